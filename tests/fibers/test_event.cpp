// Fiber events: signal/wait semantics per mode, wake order, timed waits in
// simulated time, plain-thread waiters, and wake-ups racing with time-outs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fibers/event.hpp"
#include "fibers/scheduler.hpp"

namespace {

using fibers::Event;
using fibers::Scheduler;
using fibers::Task;
using fibers::TimePoint;
using Fiber = Scheduler::Fiber;
using std::chrono::microseconds;

TimePoint at(int64_t us) { return TimePoint{} + microseconds(us); }

struct StepToDeadline : fibers::ReplayController {
  TimePoint now{};
  int steps = 0;
  TimePoint time_now() const override { return now; }
  bool replay_step(TimePoint deadline) override {
    ++steps;
    now = deadline;
    return true;
  }
};

// Runs `body` as a task of a replayed single-threaded scheduler bound to this thread.
void simulate(StepToDeadline& replay, const std::function<void(Scheduler&)>& body) {
  Scheduler::Config c;
  c.fiberStackSize = 128 * 1024;
  c.replayController = &replay;
  Scheduler sched(c);
  sched.bind();
  sched.enqueue(Task([&] { body(sched); }));
  Fiber::current()->worker()->wait(nullptr);
  sched.clear_tasks();
  Scheduler::unbind();
}

TEST(Event, SignalBeforeWaitIsKeptPerMode) {
  struct Case {
    Event::Mode mode;
    int signals;
    bool secondWaitReturnsAtOnce;
  };
  const Case cases[] = {
      {Event::Mode::Auto, 1, false},
      {Event::Mode::Auto, 2, false},  // several signals before a wait count as one
      {Event::Mode::Manual, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.signals);
    StepToDeadline replay;
    bool first = false, second = false, signalledAfter = false;
    TimePoint secondEnded{};
    simulate(replay, [&](Scheduler& s) {
      Event e(c.mode);
      for (int i = 0; i < c.signals; ++i) e.signal();
      first = e.wait_until(at(100));
      EXPECT_EQ(s.time_now(), TimePoint{}) << "first wait must not block";
      second = e.wait_for(microseconds(50));
      secondEnded = s.time_now();
      signalledAfter = e.test();
    });
    EXPECT_TRUE(first);
    EXPECT_EQ(second, c.secondWaitReturnsAtOnce);
    EXPECT_EQ(secondEnded, c.secondWaitReturnsAtOnce ? TimePoint{} : at(50));
    EXPECT_EQ(signalledAfter, c.mode == Event::Mode::Manual);
  }
}

TEST(Event, AutoSignalWakesNewestWaiterOnly) {
  StepToDeadline replay;
  std::vector<std::string> woke;
  Event e;  // outlives the fibers left waiting on it
  simulate(replay, [&](Scheduler& s) {
    s.enqueue(Task([&] { e.wait(); woke.push_back("older"); }));
    s.enqueue(Task([&] { e.wait(); woke.push_back("newer"); }));
    s.enqueue(Task([&] { e.signal(); }));
  });
  EXPECT_EQ(woke, std::vector<std::string>{"newer"});
}

TEST(Event, ManualSignalWakesEveryWaiter) {
  StepToDeadline replay;
  std::vector<std::string> woke;
  simulate(replay, [&](Scheduler& s) {
    auto e = std::make_shared<Event>(Event::Mode::Manual);
    for (const char* who : {"a", "b", "c"}) s.enqueue(Task([&, e, who] { e->wait(); woke.push_back(who); }));
    s.enqueue(Task([e] { e->signal(); }));
  });
  EXPECT_EQ(woke.size(), 3u);
}

TEST(Event, TimedWaitEndsInSimulatedTimeAndLeavesEventClear) {
  StepToDeadline replay;
  bool result = true, signalled = true;
  TimePoint ended{};
  const auto realStart = std::chrono::steady_clock::now();
  simulate(replay, [&](Scheduler& s) {
    Event e;
    result = e.wait_for(std::chrono::hours(1));
    ended = s.time_now();
    signalled = e.test();
  });
  EXPECT_FALSE(result);
  EXPECT_FALSE(signalled);
  EXPECT_EQ(ended, TimePoint{} + std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::minutes(1)) << "waited on a real clock";
}

TEST(Event, HugeTimeoutSaturatesInsteadOfWrappingIntoThePast) {
  struct Recorder : StepToDeadline {
    std::vector<TimePoint> asked;
    bool replay_step(TimePoint deadline) override {
      asked.push_back(deadline);
      return StepToDeadline::replay_step(deadline);
    }
  } replay;
  replay.now = at(100);
  bool result = true;
  simulate(replay, [&](Scheduler&) { result = Event().wait_for(std::chrono::nanoseconds::max()); });
  EXPECT_FALSE(result);
  EXPECT_EQ(replay.asked, std::vector<TimePoint>{TimePoint::max()});
}

TEST(Event, PlainThreadWaiterIsWokenBySignal) {
  Event e;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    e.wait();
    woke = true;
  });
  e.signal();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(e.test()) << "auto event consumed by the waiter";
  EXPECT_FALSE(e.wait_until(std::chrono::system_clock::now()));
}

TEST(Event, CopiesShareOneState) {
  Event a;
  Event b = a;
  b.signal();
  EXPECT_TRUE(a.test());
  a.wait();
  EXPECT_FALSE(b.test());
}

// A waiter whose time-out expired is picked by a signal that comes before it runs
// again: it reports the time-out, so the wake-up must pass to the other waiter
// instead of leaving it asleep on a signalled event.
TEST(Event, SignalRacingATimeoutIsNotLost) {
  StepToDeadline replay;
  std::vector<std::string> trace;
  simulate(replay, [&](Scheduler& s) {
    auto e = std::make_shared<Event>();
    s.enqueue(Task([&, e] {
      Fiber::current()->worker()->wait(std::make_unique<TimePoint>(at(10)).get());
      e->signal();
      trace.push_back("signalled");
    }));
    s.enqueue(Task([&, e] {
      e->wait();
      trace.push_back("patient woke");
    }));
    s.enqueue(Task([&, e] {
      const bool ok = e->wait_until(at(10));
      trace.push_back(ok ? "timed got it" : "timed expired");
    }));
  });
  EXPECT_EQ(trace, (std::vector<std::string>{"signalled", "timed expired", "patient woke"}));
}

}  // namespace

namespace {

// A simulation that ends gives up its blocked fibers and frees their stacks; the
// events they waited on live on (a device's byte queue outlives a firmware run) and
// may be signalled later from a host thread.
TEST(Event, SignalAfterTheWaitingFiberWasGivenUp) {
  Event e;
  {
    StepToDeadline replay;
    simulate(replay, [&](Scheduler& s) { s.enqueue(Task([&] { e.wait(); })); });
  }
  std::thread([&] { e.signal(); }).join();
  EXPECT_TRUE(e.test()) << "nobody consumed the signal";
  e.wait();  // and it is still usable
}

TEST(Event, EventDroppedWhileAFiberStillWaitsOnIt) {
  auto e = std::make_unique<Event>();
  StepToDeadline replay;
  Scheduler::Config c;
  c.fiberStackSize = 128 * 1024;
  c.replayController = &replay;
  Scheduler sched(c);
  sched.bind();
  Event* raw = e.get();
  sched.enqueue(Task([raw] { raw->wait(); }));
  Fiber::current()->worker()->wait(nullptr);
  e.reset();  // the waiting fiber keeps the shared state alive
  sched.clear_tasks();
  Scheduler::unbind();  // gives the fiber up and releases the state
}

}  // namespace

namespace {

// A device's byte queue is reused by the next simulation thread after a reboot: forgetting
// the fibers of the old one leaves no waiter, no pending signal, and waiting still works.
TEST(Event, ClearAndForgetWaiters) {
  Event e;
  e.signal();
  e.clear();
  EXPECT_FALSE(e.test());

  StepToDeadline replay;
  int waiting = -1, after = -1;
  bool woke = false, timed_out_waiter_left = false;
  simulate(replay, [&](Scheduler& s) {
    s.enqueue(Task([&] {
      e.wait();
      woke = true;
    }));
    s.enqueue(Task([&] { timed_out_waiter_left = !e.wait_for(microseconds(500)); }));
    s.enqueue(Task([&] {
      waiting = e.num_waiting_fibers();
      e.signal();  // not consumed yet: the woken fiber runs after this task
      e.forget_waiters();
      after = e.num_waiting_fibers();
    }));
  });
  EXPECT_EQ(waiting, 2);
  EXPECT_EQ(after, 0);
  EXPECT_FALSE(e.test()) << "the pending signal is cleared as well";
  EXPECT_TRUE(timed_out_waiter_left) << "a forgotten timed waiter still ends at its deadline";
  EXPECT_FALSE(woke) << "a forgotten waiter is not woken by the event";
  std::thread([&] { e.signal(); }).join();
  e.wait();  // still usable from a plain thread
}

}  // namespace
