// Single-threaded scheduler under a small fake replay controller: deadline and
// expiry rules, determinism of wake-up and reuse order, shutdown by the
// controller, next_timeout, clear_tasks and unbind.
#include <execinfo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <app_utils/exception.hpp>

#include "fibers/event.hpp"
#include "fibers/scheduler.hpp"

namespace {

using fibers::Scheduler;
using fibers::Task;
using fibers::TimePoint;
using Fiber = Scheduler::Fiber;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

TimePoint at(int64_t us) { return TimePoint{} + microseconds(us); }

// Jumps straight to every requested deadline unless a test hooks the step.
struct FakeReplay : fibers::ReplayController {
  TimePoint now{};
  std::vector<TimePoint> steps;
  std::function<bool(TimePoint)> onStep;
  std::atomic<int> outsideWakes{0};

  TimePoint time_now() const override { return now; }
  void woken_from_outside() noexcept override { ++outsideWakes; }
  bool replay_step(TimePoint deadline) override {
    steps.push_back(deadline);
    if (onStep) return onStep(deadline);
    now = deadline;
    return true;
  }
};

struct Sim {
  explicit Sim(bool replayed = true) {
    Scheduler::Config c;
    c.fiberStackSize = 128 * 1024;
    if (replayed) c.replayController = &replay;
    sched = std::make_unique<Scheduler>(c);
    sched->bind();
  }
  ~Sim() {
    if (Scheduler::get() != nullptr) {
      sched->clear_tasks();
      Scheduler::unbind();
    }
  }
  void add(std::function<void()> fn) { sched->enqueue(Task(std::move(fn))); }
  // Parks the main fiber until the worker hands control back.
  bool park() { return Fiber::current()->worker()->wait(nullptr); }
  void finish() {
    sched->clear_tasks();
    Scheduler::unbind();
  }

  FakeReplay replay;
  std::unique_ptr<Scheduler> sched;
};

bool sleepUntil(TimePoint t) { return Fiber::current()->worker()->wait(&t); }

struct Wake {
  std::string who;
  TimePoint when;
  bool expired;
  uint32_t fiber;
  friend bool operator==(const Wake& a, const Wake& b) {
    return a.who == b.who && a.when == b.when && a.expired == b.expired && a.fiber == b.fiber;
  }
};
std::ostream& operator<<(std::ostream& os, const Wake& w) {
  return os << w.who << "@" << w.when.time_since_epoch().count() << (w.expired ? " expired" : " notified")
            << " fiber " << w.fiber;
}

TEST(SchedulerReplay, FibersWakeByDeadlineThenByOrderOfWaiting) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> sleepers;  // started in this order
    std::vector<std::string> wakeOrder;
  };
  const Case cases[] = {
      {"distinct", {{"a", 30}, {"b", 20}, {"c", 10}}, {"c", "b", "a"}},
      {"equal", {{"a", 10}, {"b", 10}, {"c", 10}}, {"a", "b", "c"}},
      {"mixed", {{"a", 20}, {"b", 10}, {"c", 20}, {"d", 10}}, {"b", "d", "a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    std::vector<std::string> woke;
    for (const auto& [who, us] : c.sleepers) {
      sim.add([&, who = who, us = us] {
        EXPECT_FALSE(sleepUntil(at(us))) << "ended by expiry";
        EXPECT_EQ(sim.replay.now, at(us));
        woke.push_back(who);
      });
    }
    EXPECT_TRUE(sim.park());
    EXPECT_EQ(woke, c.wakeOrder);
  }
}

// Equal deadlines must not be ordered by fiber address: reused fibers wait in the
// opposite order of their creation here.
TEST(SchedulerReplay, EqualDeadlinesAndFiberReuseAreIndependentOfAddresses) {
  Sim sim;
  for (int i = 0; i < 3; ++i) sim.add([] { sleepUntil(at(1)); });
  ASSERT_TRUE(sim.park());  // fibers 1, 2, 3 are idle now
  std::vector<Wake> wakes;
  for (const char* who : {"a", "b", "c"}) {
    sim.add([&, who] {
      const bool ok = sleepUntil(at(5));
      wakes.push_back({who, sim.replay.now, !ok, Fiber::current()->id()});
    });
  }
  ASSERT_TRUE(sim.park());
  const std::vector<Wake> expected = {{"a", at(5), true, 3}, {"b", at(5), true, 2}, {"c", at(5), true, 1}};
  EXPECT_EQ(wakes, expected);
}

TEST(SchedulerReplay, DeadlineEqualToNowExpiresOneNanosecondLaterDoesNot) {
  Sim sim;
  Fiber* late = nullptr;
  Fiber::State lateStateWhenEarlyWoke{};
  sim.add([&] { sleepUntil(at(10)); lateStateWhenEarlyWoke = late->state(); });
  sim.add([&] {
    late = Fiber::current();
    sleepUntil(at(10) + nanoseconds(1));
  });
  ASSERT_TRUE(sim.park());
  EXPECT_EQ(lateStateWhenEarlyWoke, Fiber::State::Waiting);
  EXPECT_EQ(sim.replay.steps, (std::vector<TimePoint>{at(10), at(10) + nanoseconds(1)}));
}

TEST(SchedulerReplay, NotifyingAWaitingFiberCancelsItsDeadline) {
  Sim sim;
  Fiber* sleeper = nullptr;
  bool result = false;
  sim.add([&] {
    sleeper = Fiber::current();
    result = sleepUntil(at(1000));
  });
  sim.add([&] {
    EXPECT_EQ(sleeper->state(), Fiber::State::Waiting);
    sleeper->notify();
    EXPECT_EQ(sleeper->state(), Fiber::State::Queued);
    sleeper->notify();  // queued: no change, not queued twice
  });
  ASSERT_TRUE(sim.park());
  EXPECT_TRUE(result) << "woken before its deadline";
  EXPECT_TRUE(sim.replay.steps.empty()) << "no time-out may fire for a notified fiber";
}

TEST(SchedulerReplay, MainFiberResumesWhenNothingWaitsOnTime) {
  Sim sim;
  bool ran = false;
  sim.add([&] { ran = true; });
  EXPECT_TRUE(sim.park());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(sim.replay.steps.empty());
  EXPECT_EQ(Fiber::current()->id(), 0u);
}

TEST(SchedulerReplay, FalseFromReplayStepStopsAndResumesOnlyTheMainFiber) {
  Sim sim;
  std::vector<std::string> ran;
  sim.replay.onStep = [&](TimePoint d) {
    sim.replay.now = d;
    sim.add([&] { ran.push_back("injected"); });
    return false;
  };
  sim.add([&] { sleepUntil(at(1)); ran.push_back("a"); });
  sim.add([&] { sleepUntil(at(1)); ran.push_back("b"); });
  EXPECT_TRUE(sim.park());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(sim.replay.steps.size(), 1u);
  sim.finish();
  EXPECT_TRUE(ran.empty());
}

TEST(SchedulerReplay, NextTimeoutOnlyWhenNothingIsPending) {
  Sim sim;
  std::vector<std::string> seen;
  auto describe = [&](const TimePoint* t) {
    return t == nullptr ? std::string("null") : std::to_string(t->time_since_epoch().count());
  };
  sim.replay.onStep = [&](TimePoint d) {
    seen.push_back("step " + describe(sim.sched->next_timeout()));
    sim.replay.now = d;
    return true;
  };
  sim.add([&] {
    seen.push_back("queued " + describe(sim.sched->next_timeout()));
    sleepUntil(at(2));
  });
  sim.add([&] { sleepUntil(at(3)); });
  ASSERT_TRUE(sim.park());
  seen.push_back("idle " + describe(sim.sched->next_timeout()));
  const std::vector<std::string> expected = {"queued null", "step " + std::to_string(at(2).time_since_epoch().count()),
                                             "step " + std::to_string(at(3).time_since_epoch().count()),
                                             "idle null"};
  EXPECT_EQ(seen, expected);
}

TEST(SchedulerReplay, ClearTasksLetsUnbindReturnWithBlockedFibers) {
  Sim sim;
  fibers::Event never;
  bool resumed = false;
  sim.add([&] {
    never.wait();
    resumed = true;
  });
  ASSERT_TRUE(sim.park());
  auto token = std::make_shared<int>(1);
  bool ran = false;
  sim.add([&ran, token] { ran = true; });
  EXPECT_EQ(token.use_count(), 2);
  sim.finish();
  EXPECT_EQ(token.use_count(), 1) << "dropped task's captures destroyed";
  EXPECT_FALSE(ran);
  EXPECT_FALSE(resumed);
}

// Without clear_tasks a replayed worker can never wake a fiber that waits for
// nothing timed; unbinding must still return.
TEST(SchedulerReplay, UnbindWithoutClearTasksDoesNotSpinForever) {
  Sim sim;
  fibers::Event never;
  sim.add([&] { never.wait(); });
  ASSERT_TRUE(sim.park());
  Scheduler::unbind();
  EXPECT_EQ(Scheduler::get(), nullptr);
}

// Fibers given up by clear_tasks stay given up, even when the main fiber parks again.
TEST(SchedulerReplay, ClearedFibersAreNeverResumed) {
  Sim sim;
  bool stop = true;
  sim.replay.onStep = [&](TimePoint d) {
    sim.replay.now = d;
    return !stop;
  };
  std::vector<std::string> ran;
  sim.add([&] { sleepUntil(at(1)); ran.push_back("a"); });
  sim.add([&] { sleepUntil(at(2)); ran.push_back("b"); });
  ASSERT_TRUE(sim.park());
  sim.sched->clear_tasks();
  EXPECT_EQ(sim.sched->next_timeout(), nullptr);
  stop = false;
  sim.add([&] { ran.push_back("later"); });
  EXPECT_TRUE(sim.park());
  EXPECT_EQ(ran, std::vector<std::string>{"later"});
}

// A controller that throws reaches the waiting fiber as an exception; the fiber is
// then running and no longer waits, so no stale deadline of it comes back later.
TEST(SchedulerReplay, ThrowingReplayStepLeavesSchedulerConsistent) {
  Sim sim;
  bool thrown = true;
  sim.replay.onStep = [&](TimePoint d) {
    if (thrown) {
      thrown = false;
      throw std::runtime_error("controller failed");
    }
    sim.replay.now = d;
    return true;
  };
  std::vector<std::string> trace;
  sim.add([&] {
    try {
      sleepUntil(at(5));
      trace.push_back("slept");
    } catch (const std::runtime_error& e) {
      trace.push_back(e.what());
    }
    EXPECT_EQ(Fiber::current()->state(), Fiber::State::Running);
    EXPECT_FALSE(sleepUntil(at(7)));
    trace.push_back("woke at 7");
  });
  ASSERT_TRUE(sim.park());
  EXPECT_EQ(trace, (std::vector<std::string>{"controller failed", "woke at 7"}));
  EXPECT_EQ(sim.replay.steps, (std::vector<TimePoint>{at(5), at(7)}));
}

TEST(SchedulerReplay, FiberIdsCountUpAndFibersAreCreatedOnlyWhenNeeded) {
  Sim sim;
  fibers::Event gate(fibers::Event::Mode::Manual);
  std::vector<uint32_t> ids;
  auto record = [&] { ids.push_back(Fiber::current()->id()); };
  // tasks that do not block all run on the first fiber
  for (int i = 0; i < 3; ++i) sim.add(record);
  // each blocking task forces the next task onto a new fiber
  for (int i = 0; i < 2; ++i) sim.add([&] { record(); gate.wait(); });
  sim.add([&] { record(); gate.signal(); });
  ASSERT_TRUE(sim.park());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 1, 1, 1, 2, 3}));
}

TEST(SchedulerReplay, ConditionalWaitChecksPredicateFirst) {
  Sim sim;
  bool checked = false;
  sim.add([&] {
    std::mutex m;
    fibers::lock lk(m);
    Fiber* me = Fiber::current();
    EXPECT_TRUE(me->worker()->wait(lk, nullptr, [] { return true; }));
    EXPECT_EQ(Fiber::current(), me);
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_THROW(me->worker()->wait(lk, nullptr, std::function<bool()>{}), std::bad_function_call);
    EXPECT_THROW(me->wait(lk, std::function<bool()>{}), std::bad_function_call);
    checked = true;
  });
  ASSERT_TRUE(sim.park());
  EXPECT_TRUE(checked);
}

TEST(Scheduler, ThreadWithoutWorkerHasNoFiberAndDropsTasks) {
  Scheduler::Config c;
  Scheduler sched(c);
  std::thread([&] {
    EXPECT_EQ(Fiber::current(), nullptr);
    EXPECT_EQ(Scheduler::get(), nullptr);
    auto token = std::make_shared<int>(0);
    sched.enqueue(Task([token] {}));
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(sched.next_timeout(), nullptr);
  }).join();
}

__attribute__((noinline)) void failDeepInside(int depth) {
  if (depth == 0) ZELK_THROW("failed on a fiber");
  failDeepInside(depth - 1);
}

// Every app_utils::Exception takes a back-trace; on a fiber stack the walk must end
// at the fiber's entry frame instead of running off the stack.
TEST(SchedulerReplay, ExceptionOnFiberStackIsCaughtWithItsBackTrace) {
  Sim sim;
  std::string text;
  int rawFrames = 0;
  sim.add([&] {
    try {
      failDeepInside(3);
    } catch (const app_utils::Exception& e) {
      text = e.what();
      void* frames[256];
      rawFrames = backtrace(frames, 256);
    }
  });
  ASSERT_TRUE(sim.park());
  EXPECT_NE(text.find("\nthrown from tests/fibers/test_scheduler.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("failDeepInside():\n failed on a fiber"), std::string::npos) << text;
  EXPECT_GT(rawFrames, 3);
  EXPECT_LT(rawFrames, 40) << "back-trace ran past the fiber's entry frame";
}

TEST(Scheduler, BindTwiceIsRefused) {
  Sim sim;
  EXPECT_THROW(sim.sched->bind(), app_utils::Exception);
}

// Without a replay controller the worker sleeps on the wall clock: until a fiber
// is notified from another thread, or until the earliest deadline.
TEST(SchedulerWallClock, SleepsUntilNotifiedOrDeadline) {
  Sim sim(false);
  Fiber* main = Fiber::current();
  fibers::Event fromOutside;
  std::vector<std::string> trace;
  std::thread helper;
  sim.add([&] {
    helper = std::thread([&] { fromOutside.signal(); });
    fromOutside.wait();
    trace.push_back("signalled");
    const TimePoint deadline = sim.sched->time_now() + std::chrono::milliseconds(2);
    EXPECT_FALSE(sleepUntil(deadline));
    EXPECT_GE(std::chrono::system_clock::now(), deadline);
    trace.push_back("expired");
    main->notify();
  });
  EXPECT_TRUE(sim.park());
  helper.join();
  EXPECT_EQ(trace, (std::vector<std::string>{"signalled", "expired"}));
}

// With nothing else to run, a waiting fiber's step goes straight to the earliest deadline and
// the fiber due then runs next. Whatever the step does (stops short, wakes the waiter, stops
// the replay), what wakes, in what order, and the steps asked for stay as in the general way:
// one step per distinct deadline, none twice for the same time.
TEST(SchedulerReplay, StepsOfALoneWaiterKeepWakeOrderAndStepCount) {
  struct Case {
    const char* name;
    // Sleeps of two fibers X and Y (Y starts once X waits), in microseconds.
    std::vector<int64_t> x, y;
    // The first step stops this many microseconds short of its deadline.
    int64_t shortOfFirst;
    std::vector<std::string> wakes;
    std::vector<int64_t> steps;
  };
  const Case cases[] = {
      {"alone", {10, 20}, {}, 0, {"x@10", "x@20"}, {10, 20}},
      {"hand over", {5, 30}, {10, 40}, 0, {"x@5", "y@10", "x@30", "y@40"}, {5, 10, 30, 40}},
      {"two due at once", {5, 10}, {10}, 0, {"x@5", "y@10", "x@10"}, {5, 10}},
      {"after the other", {10}, {10, 20}, 0, {"x@10", "y@10", "y@20"}, {10, 20}},
      {"alone, step stops short", {10, 20}, {}, 3, {"x@10", "x@20"}, {10, 10, 20}},
      {"hand over, step stops short", {5, 30}, {10}, 2, {"x@5", "y@10", "x@30"}, {5, 5, 10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    Fiber* main = Fiber::current();
    std::vector<std::string> wakes;
    std::vector<int64_t> steps;
    int running = 0;
    sim.replay.onStep = [&](TimePoint deadline) {
      const int64_t d = std::chrono::duration_cast<microseconds>(deadline.time_since_epoch()).count();
      sim.replay.now = at(steps.empty() ? d - c.shortOfFirst : d);
      steps.push_back(d);
      return true;
    };
    auto body = [&](const char* who, const std::vector<int64_t>& sleeps) {
      for (int64_t us : sleeps) {
        EXPECT_FALSE(sleepUntil(at(us)));
        wakes.push_back(std::string(who) + "@" + std::to_string(us));
      }
      if (--running == 0) main->notify();
    };
    running = c.y.empty() ? 1 : 2;
    sim.add([&] { body("x", c.x); });
    if (!c.y.empty()) sim.add([&] { body("y", c.y); });
    EXPECT_TRUE(sim.park());
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_EQ(steps, c.steps);
  }
}

// A fiber the step itself wakes (device code on the worker's thread) ends its wait notified,
// at the time the step reached; a step that stops the replay leaves it suspended for good.
TEST(SchedulerReplay, LoneWaiterWokenOrStoppedByItsOwnStep) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "woken");
    Sim sim;
    // One pointer in the task: a task left suspended for good keeps no allocation.
    struct state_t {
      Fiber* main = Fiber::current();
      Fiber* sleeper = nullptr;
      int results = 0;
      bool notified = false;
    } st;
    sim.replay.onStep = [&](TimePoint) {
      sim.replay.now = at(4);
      if (stop) return false;
      st.sleeper->notify();
      return true;
    };
    sim.add([s = &st] {
      s->sleeper = Fiber::current();
      s->notified = sleepUntil(at(10));
      ++s->results;
      s->main->notify();
    });
    EXPECT_EQ(sim.park(), true);
    EXPECT_EQ(st.results, stop ? 0 : 1);
    EXPECT_EQ(st.notified, !stop);
    EXPECT_EQ(sim.replay.now, at(4));
    EXPECT_EQ(sim.replay.steps, std::vector<TimePoint>{at(10)});
  }
}

// A fiber woken from another thread while a step runs is queued before the fibers that
// step expires, as if the wake-up had come first; the controller hears of it at once.
TEST(SchedulerReplay, WakeUpFromAnotherThreadDuringAStepComesBeforeItsExpiries) {
  Sim sim;
  Fiber* main = Fiber::current();
  fibers::Event input;
  std::vector<std::string> trace;
  sim.replay.onStep = [&](TimePoint deadline) {
    if (deadline == at(10)) std::thread([&] { input.signal(); }).join();
    sim.replay.now = deadline;
    return true;
  };
  sim.add([&] {
    input.wait();
    trace.push_back("input");
  });
  sim.add([&] {
    sleepUntil(at(10));
    trace.push_back("timer");
    sleepUntil(at(20));
    main->notify();
  });
  EXPECT_TRUE(sim.park());
  EXPECT_EQ(trace, (std::vector<std::string>{"input", "timer"}));
  EXPECT_EQ(sim.replay.outsideWakes.load(), 1);
}

// A wake-up that another thread gives a running fiber is over with the run: it does not cut
// the fiber's next wait short.
TEST(SchedulerReplay, WakeUpFromAnotherThreadWhileTheFiberRunsIsNotKeptForItsNextWait) {
  Sim sim;
  Fiber* main = Fiber::current();
  bool notified = true;
  sim.add([&] {
    Fiber* self = Fiber::current();
    std::thread([self] { self->notify(); }).join();
    notified = sleepUntil(at(100));
    main->notify();
  });
  EXPECT_TRUE(sim.park());
  EXPECT_FALSE(notified);
  EXPECT_EQ(sim.replay.now, at(100));
}

// Ping-pong between a plain thread and a fiber through two events: no wake-up is lost,
// whether the fiber is about to wait, waiting, or running when the other side signals.
TEST(SchedulerWallClock, PingPongWithAnotherThreadLosesNoWakeUp) {
  constexpr int rounds = 3000;
  Sim sim(false);
  Fiber* main = Fiber::current();
  fibers::Event ping, pong;
  int fiberRounds = 0;
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      ping.signal();
      pong.wait();
    }
  });
  sim.add([&] {
    for (int i = 0; i < rounds; ++i) {
      ping.wait();
      ++fiberRounds;
      pong.signal();
    }
    main->notify();
  });
  EXPECT_TRUE(sim.park());
  other.join();
  EXPECT_EQ(fiberRounds, rounds);
}

}  // namespace
