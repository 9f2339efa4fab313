// Affinity lists and policies, thread naming, and the scheduler's worker threads:
// round robin, stealing, same-thread tasks and draining on destruction.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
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

TEST(Affinity, AllCountsTheAllowedProcessors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
  const Affinity all = Affinity::all();
  ASSERT_EQ(all.count(), static_cast<size_t>(CPU_COUNT(&set)));
  for (size_t i = 0; i < all.count(); ++i) EXPECT_EQ(all[i].index, i);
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

TEST(WorkerThreads, OutsideTasksGoRoundRobin) {
  Scheduler::Config c;
  c.workerThreadCount = 4;
  c.fiberStackSize = 128 * 1024;
  std::vector<uint32_t> ids(5, 99);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    Scheduler sched(c);
    for (int i = 0; i < 4; ++i) {
      std::promise<void> started;
      auto f = started.get_future();
      // each task keeps its worker busy, so no worker announces itself as spinning
      sched.enqueue(Task([&, i, released, p = std::make_shared<std::promise<void>>(std::move(started))] {
        ids[i] = workerId();
        p->set_value();
        released.wait();
      }));
      waitOrFail(f);
    }
    sched.enqueue(Task([&] { ids[4] = workerId(); }));
    release.set_value();
  }  // destruction runs everything queued
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
}

TEST(WorkerThreads, IdleWorkerStealsQueuedTask) {
  Scheduler::Config c;
  c.workerThreadCount = 2;
  c.fiberStackSize = 128 * 1024;
  std::atomic<uint32_t> thiefRanOn{99};
  std::promise<void> stolenRan;
  std::shared_future<void> stolen = stolenRan.get_future().share();
  std::promise<void> firstStarted;
  auto started = firstStarted.get_future();
  {
    Scheduler sched(c);
    // worker 0 stays busy until the task queued behind it has run elsewhere
    sched.enqueue(Task([&, stolen] {
      firstStarted.set_value();
      stolen.wait_for(std::chrono::seconds(20));
    }));
    waitOrFail(started);
    sched.enqueue(Task([] {}));  // worker 1: finishes, then spins and steals
    sched.enqueue(Task([&] {      // queued on worker 0
      thiefRanOn = workerId();
      stolenRan.set_value();
    }));
    stolen.wait_for(std::chrono::seconds(20));  // before destruction stops the thief
  }
  EXPECT_EQ(thiefRanOn.load(), 1u);
}

TEST(WorkerThreads, SameThreadTaskIsNeverStolen) {
  Scheduler::Config c;
  c.workerThreadCount = 2;
  c.fiberStackSize = 128 * 1024;
  std::atomic<uint32_t> pinnedRanOn{99};
  std::promise<void> queued;
  auto queuedF = queued.get_future();
  std::promise<void> release;
  auto released = release.get_future();
  std::promise<void> otherDone;
  auto otherF = otherDone.get_future();
  {
    Scheduler sched(c);  // destroyed first: its threads stop touching the promises above
    sched.enqueue(Task([&] {
      const uint32_t mine = workerId();
      sched.enqueue(Task([&, mine] { pinnedRanOn = workerId() == mine ? 0u : 1u; }, Task::SameThread));
      queued.set_value();
      released.wait_for(std::chrono::seconds(20));
    }));
    waitOrFail(queuedF);
    sched.enqueue(Task([&] { otherDone.set_value(); }));  // the other worker now spins and tries to steal
    waitOrFail(otherF);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // give it the chance to misbehave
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
