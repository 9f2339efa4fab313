// Affinity lists and policies, thread naming, and the scheduler's worker threads:
// round robin, stealing, same-thread tasks and draining on destruction.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fibers/scheduler.hpp"
#include "fibers/thread.hpp"

namespace {

using fibers::Scheduler;
using fibers::Task;
using fibers::Thread;
using Affinity = Thread::Affinity;

std::vector<int> cores(const Affinity& a) {
  std::vector<int> out;
  for (size_t i = 0; i < a.count(); ++i) out.push_back(a[i].index);
  return out;
}

Affinity of(const std::vector<uint16_t>& idx) {
  Affinity::Cores list;
  for (uint16_t i : idx) list.push_back(Thread::Core{i});
  return Affinity(list);
}

TEST(Affinity, AddAndRemoveKeepCoresSorted) {
  struct Case {
    std::vector<uint16_t> base, other;
    bool add;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{2}, {3, 1}, true, {1, 2, 3}},
      {{2}, {2}, true, {2}},
      {{0, 1, 2}, {0, 2}, false, {1}},
      {{5, 4}, {}, false, {4, 5}},
      {{}, {7, 7}, true, {7, 7}},  // the other list's duplicates are not filtered
  };
  for (const Case& c : cases) {
    Affinity b = of(c.base);
    if (c.add) b.add(of(c.other)); else b.remove(of(c.other));
    EXPECT_EQ(cores(b), c.expected);
  }
}

// The allowed processors by their numbers, also when they are not the machine's first ones
// (a process started under `taskset -c 1`): worker threads must stay where the process may run.
TEST(Affinity, AllListsTheAllowedProcessors) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &before)) allowed.push_back(i);
  std::vector<std::vector<int>> sets{allowed};
  if (allowed.size() > 1) sets.push_back({allowed.back()});
  for (const auto& expected : sets) {
    std::vector<int> got;
    Thread t(Affinity(), [&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int i : expected) CPU_SET(i, &set);
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
      const Affinity all = Affinity::all();
      for (size_t i = 0; i < all.count(); ++i) got.push_back(all[i].index);
    });
    t.join();
    EXPECT_EQ(got, expected);
  }
}

TEST(AffinityPolicy, OneOfPicksByThreadIdAnyOfGivesAll) {
  auto one = Affinity::Policy::oneOf(Affinity({{0}, {1}, {2}}));
  EXPECT_EQ(cores(one->affinityFor(4, fibers::Allocator::Default)), std::vector<int>{1});
  auto none = Affinity::Policy::oneOf(Affinity());
  EXPECT_EQ(none->affinityFor(7, fibers::Allocator::Default).count(), 0u);
  auto any = Affinity::Policy::anyOf(Affinity({{3}, {1}}));
  EXPECT_EQ(cores(any->affinityFor(9, fibers::Allocator::Default)), (std::vector<int>{3, 1}));
}

TEST(Thread, AppliesAffinityLeavingOutOfRangeCores) {
  std::vector<int> allowed;
  Thread t(Affinity({{0}, {1024}}), [&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) allowed.push_back(i);
  });
  t.join();
  t.join();  // a joined thread is idle
  EXPECT_EQ(allowed, std::vector<int>{0});
}

TEST(Thread, SetNameFormatsAndLinuxRefusesLongNames) {
  struct Case {
    int id;
    const char* expected;
  };
  for (const Case& c : {Case{5, "Thread<05>"}, Case{123, "Thread<123>"}}) {
    char name[64] = {};
    Thread t(Affinity(), [&] {
      Thread::setName("Thread<%.2d>", c.id);
      pthread_getname_np(pthread_self(), name, sizeof(name));
    });
    t.join();
    EXPECT_STREQ(name, c.expected);
  }
  char name[64] = {};
  Thread t(Affinity(), [&] {
    Thread::setName("short");
    Thread::setName("a name far longer than fifteen");
    pthread_getname_np(pthread_self(), name, sizeof(name));
  });
  t.join();
  EXPECT_STREQ(name, "short");
}

uint32_t workerId() { return Scheduler::Fiber::current()->worker()->id(); }

// Guards against a hang: the test fails instead of blocking ctest forever.
void waitOrFail(std::future<void>& f) {
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Counts arrivals; waiting gives up after 20 s so a fault fails instead of hanging.
struct Rendezvous {
  explicit Rendezvous(int n) : left(n) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lk(m);
    if (--left == 0) cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return left <= 0; });
  }
  std::mutex m;
  std::condition_variable cv;
  int left;
};

// `n` workers that wait in their initialiser until `opened` is ready: no worker holds its lock
// or announces spinning while the tasks are handed out.
Scheduler::Config gatedWorkers(int n, std::shared_future<void> opened) {
  Scheduler::Config c;
  c.workerThreadCount = n;
  c.fiberStackSize = 128 * 1024;
  c.workerThreadInitializer = [opened](int) { opened.wait(); };
  return c;
}

TEST(WorkerThreads, OutsideTasksGoRoundRobin) {
  // Workers wait until every task is queued.
  std::promise<void> gate;
  const Scheduler::Config c = gatedWorkers(4, gate.get_future().share());
  std::vector<uint32_t> ids(5, 99);
  Rendezvous allRunning(4);
  std::promise<void> fifthRan;
  std::shared_future<void> fifth = fifthRan.get_future().share();
  {
    Scheduler sched(c);
    for (int i = 0; i < 4; ++i) {
      // every worker stays busy, so none can take another's queued task
      sched.enqueue(Task([&, i, fifth] {
        ids[i] = workerId();
        allRunning.arriveAndWait();
        if (i != 0) fifth.wait_for(std::chrono::seconds(20));
      }));
    }
    sched.enqueue(Task([&] {
      ids[4] = workerId();
      fifthRan.set_value();
    }));
    gate.set_value();
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
}

// Two tasks queued on worker 0, the first blocking until the second has run: only
// an idle worker taking one of them off worker 0's queue lets both finish.
TEST(WorkerThreads, IdleWorkerStealsQueuedTask) {
  std::promise<void> gate;
  const Scheduler::Config c = gatedWorkers(2, gate.get_future().share());
  std::promise<void> secondRan;
  std::shared_future<void> second = secondRan.get_future().share();
  std::atomic<bool> firstSawSecond{false};
  std::atomic<uint32_t> firstOn{99}, secondOn{99};
  {
    Scheduler sched(c);
    sched.enqueue(Task([&, second] {  // worker 0
      firstOn = workerId();
      firstSawSecond = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }));
    sched.enqueue(Task([] {}));  // worker 1: finishes at once, then spins and steals
    sched.enqueue(Task([&] {     // worker 0, behind the blocking task
      secondOn = workerId();
      secondRan.set_value();
    }));
    gate.set_value();
    // Stealing happens while a worker spins after running out of work (about 1 ms);
    // on a loaded machine that window can pass unused, so hand out more small work
    // until the blocked task's follower has run (destruction would stop the thief).
    for (int i = 0; i < 10000 && second.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i) {
      sched.enqueue(Task([] {}));
    }
  }
  EXPECT_TRUE(firstSawSecond.load());
  EXPECT_NE(firstOn.load(), secondOn.load());
}

// A worker that ran out of work announces itself; the next outside task goes to it
// rather than to the round-robin choice (here the busy worker 0).
TEST(WorkerThreads, WorkerThatAnnouncedSpinningGetsTheNextTask) {
  Scheduler::Config c;
  c.workerThreadCount = 2;
  c.fiberStackSize = 128 * 1024;
  // Each worker starts only when let through, so worker 1 cannot steal the busy task.
  std::promise<void> gate0, gate1;
  std::shared_future<void> opened0 = gate0.get_future().share();
  std::shared_future<void> opened1 = gate1.get_future().share();
  c.workerThreadInitializer = [opened0, opened1](int id) { (id == 0 ? opened0 : opened1).wait(); };
  std::promise<void> firstStarted, secondRan, thirdRan;
  auto first = firstStarted.get_future();
  auto second = secondRan.get_future();
  std::shared_future<void> third = thirdRan.get_future().share();
  std::atomic<uint32_t> firstOn{99}, secondOn{99}, thirdOn{99};
  {
    Scheduler sched(c);
    sched.enqueue(Task([&, third] {  // round robin: worker 0, kept busy until the third task ran
      firstOn = workerId();
      firstStarted.set_value();
      third.wait_for(std::chrono::seconds(20));
    }));
    gate0.set_value();
    waitOrFail(first);
    sched.enqueue(Task([&] {  // round robin: worker 1
      secondOn = workerId();
      secondRan.set_value();
    }));
    gate1.set_value();
    waitOrFail(second);
    // worker 1 announces itself right after its task; its ring entry stays until taken
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sched.enqueue(Task([&] {  // round robin alone would pick worker 0
      thirdOn = workerId();
      thirdRan.set_value();
    }));
    EXPECT_EQ(third.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_EQ(firstOn.load(), 0u);
  EXPECT_EQ(secondOn.load(), 1u);
  EXPECT_EQ(thirdOn.load(), 1u);
}

TEST(WorkerThreads, SameThreadTaskIsNeverStolen) {
  std::promise<void> gate;
  const Scheduler::Config c = gatedWorkers(2, gate.get_future().share());
  std::atomic<uint32_t> pinnedRanOn{99};
  std::promise<void> queued;
  std::shared_future<void> pinnedQueued = queued.get_future().share();
  std::promise<void> release;
  auto released = release.get_future();
  std::promise<void> otherDone;
  auto otherF = otherDone.get_future();
  {
    Scheduler sched(c);
    sched.enqueue(Task([&] {  // worker 0: queues a pinned task behind itself, then stays busy
      const uint32_t mine = workerId();
      sched.enqueue(Task([&, mine] { pinnedRanOn = workerId() == mine ? 0u : 1u; }, Task::SameThread));
      queued.set_value();
      released.wait_for(std::chrono::seconds(20));
    }));
    sched.enqueue(Task([&, pinnedQueued] {  // worker 1: once this ends it spins and tries to steal
      pinnedQueued.wait_for(std::chrono::seconds(20));
      otherDone.set_value();
    }));
    gate.set_value();
    waitOrFail(otherF);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // room for a wrongful steal
    release.set_value();
  }
  EXPECT_EQ(pinnedRanOn.load(), 0u) << "same-thread task ran on another worker";
}

TEST(WorkerThreads, NamedAndInitialisedAndDrainedOnDestruction) {
  Scheduler::Config c;
  c.workerThreadCount = 4;
  c.fiberStackSize = 128 * 1024;
  std::mutex m;
  std::vector<std::string> names;
  c.workerThreadInitializer = [&](int id) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> g(m);
    names.push_back(std::to_string(id) + "=" + name);
  };
  std::atomic<int> ran{0};
  {
    Scheduler sched(c);
    for (int i = 0; i < 200; ++i) sched.enqueue(Task([&] { ran.fetch_add(1); }));
  }
  EXPECT_EQ(ran.load(), 200);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0=Thread<00>", "1=Thread<01>", "2=Thread<02>", "3=Thread<03>"}));
}

TEST(WorkerThreads, FibersOnWorkerThreadsWaitAndWake) {
  Scheduler::Config c;
  c.workerThreadCount = 3;
  c.fiberStackSize = 128 * 1024;
  std::atomic<int> woke{0};
  {
    Scheduler sched(c);
    for (int i = 0; i < 30; ++i) {
      sched.enqueue(Task([&] {
        const fibers::TimePoint t = sched.time_now() + std::chrono::microseconds(200);
        Scheduler::Fiber::current()->worker()->wait(&t);
        woke.fetch_add(1);
      }));
    }
  }
  EXPECT_EQ(woke.load(), 30);
}

}  // namespace
