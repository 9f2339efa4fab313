/*
 * Runs short firmware bodies against the mocked ChibiOS calls and checks simulated time, the order
 * of threads and the errors raised. `simulate` gives each body a fresh context on a new thread,
 * with a replay controller that jumps straight to the requested deadline, so long sleeps cost no
 * real time and times can be compared exactly. Bodies record into captured locals, which are read
 * once `simulate` has joined its thread. Spawned threads keep only the address of their function,
 * so it must outlive them. Tests of flags kept per thread use plain threads instead.
 */
#include "error_text.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"

#include <app_utils/exception.hpp>
#include <fibers/scheduler.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using mock::threads::ThreadSimulationContext;
using testing::HasSubstr;

namespace {

// Replays every step straight to the requested deadline; stops after a step budget so that
// a simulation that does not move ends instead of hanging.
struct StepToDeadline : fibers::ReplayController {
  // Starts at the epoch, so simulated times read as the time since the start of the run.
  fibers::TimePoint now{};
  int steps = 0;
  int max_steps = 10000;
  fibers::TimePoint time_now() const override { return now; }
  bool replay_step(fibers::TimePoint deadline) override {
    // Counts before comparing: with a budget of 50, the 51st request is refused and `steps` reads
    // 51.
    if (++steps > max_steps) return false;
    // A deadline that has already passed leaves the clock where it is but still uses up a step, so
    // endless zero-length waits run out of budget.
    if (deadline > now) now = deadline;
    return true;
  }
};

struct RunResult {
  // Null when nothing escaped; `error_text` then gives an empty string.
  std::exception_ptr error;
  int steps = 0;
  std::chrono::microseconds end_time{};
};

// Runs `main` as the firmware of a fresh simulation thread.
RunResult simulate(const std::function<void()>& main, int max_steps = 10000) {
  RunResult r;
  // A thread can have only one bound context, and the mock keeps flags per thread, so each run
  // starts on a thread of its own.
  std::thread th([&] {
    StepToDeadline replay;
    replay.max_steps = max_steps;
    ThreadSimulationContext ctx(&replay);
    ctx.bind();
    ctx.run(main, [] {});
    // Copied out before the context and the replay controller go out of scope.
    r.error = ctx.get_sim_error();
    r.steps = replay.steps;
    r.end_time = std::chrono::duration_cast<std::chrono::microseconds>(replay.now.time_since_epoch());
  });
  // `r` is written by the other thread and may be read only after this join.
  th.join();
  return r;
}

std::chrono::microseconds sim_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      ThreadSimulationContext::instance().timeNow().time_since_epoch());
}


// `arg` is the address of the function given to `spawn`, not a copy of it.
void thread_entry(void* arg) { (*static_cast<std::function<void()>*>(arg))(); }

// Takes a non-const reference, so a temporary cannot be passed; the caller keeps `fn` alive for as
// long as the thread may run. No stack area is given.
thread_t* spawn(std::function<void()>& fn, int prio = NORMALPRIO) {
  return chThdCreateStatic(nullptr, 0, prio, thread_entry, &fn);
}

}  // namespace

// ---- tick arithmetic ------------------------------------------------------------------------

TEST(MockRtosTicks, SleepInTicksIsWholeMillisecondsInSinglePrecision) {
  // A tick is 100 us and the result is cut to whole milliseconds: 9 ticks give 0, and 15 ticks
  // (1.5 ms) give 1000us. 2510 ticks are 251 ms, but 0.251 has no exact single-precision value and
  // the cut lands on 250.
  struct Case {
    std::uint32_t ticks;
    std::chrono::microseconds sleep;
  } cases[] = {{0, 0us},         {5, 0us},          {9, 0us},          {10, 1000us},
               {15, 1000us},     {1000, 100000us},  {2510, 250000us},  {10000, 1000000us},
               {100000, 10000000us}};
  for (const auto& c : cases) EXPECT_EQ(mock::ticks_to_sleep(c.ticks), c.sleep) << c.ticks;
}

TEST(MockRtosTicks, SystemTimeInTicks) {
  // Partial ticks are dropped, so 99us is still tick 0, and a time before the epoch gives 0
  // instead of wrapping to a huge unsigned number.
  struct Case {
    std::chrono::nanoseconds t;
    std::uint64_t ticks;
  } cases[] = {{0ns, 0}, {99us, 0}, {100us, 1}, {1s, 10000}, {2500s, 25000000}, {-5ms, 0}};
  for (const auto& c : cases) EXPECT_EQ(mock::time_to_ticks(c.t), c.ticks) << c.t.count();
}

// ---- sleeps, yields and the registry in a simulation ----------------------------------------

TEST(MockRtosThreads, SleepsBlockForSimulatedTime) {
  // The calls that take ticks share the cut to whole milliseconds, so 5 ticks do not sleep at all,
  // while the microsecond call keeps its 250us.
  struct Case {
    const char* what;
    std::function<void()> sleep;
    std::chrono::microseconds expected;
  } cases[] = {
      {"chThdSleep(5)", [] { chThdSleep(5); }, 0us},
      {"chThdSleep(15)", [] { chThdSleep(15); }, 1000us},
      {"chThdSleep(2510)", [] { chThdSleep(2510); }, 250000us},
      {"chThdSleepS(1000)", [] { chThdSleepS(1000); }, 100000us},
      {"chThdSleepMicroseconds(250)", [] { chThdSleepMicroseconds(250); }, 250us},
      {"chThdSleepMilliseconds(3)", [] { chThdSleepMilliseconds(3); }, 3000us},
      {"chThdSleepSeconds(2)", [] { chThdSleepSeconds(2); }, 2000000us},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No case expects -1, so a body that never got to the end shows up.
    std::chrono::microseconds slept{-1};
    auto r = simulate([&] {
      const auto t0 = sim_now();
      c.sleep();
      slept = sim_now() - t0;
    });
    EXPECT_EQ(error_text(r.error), "");
    EXPECT_EQ(slept, c.expected);
  }
}

TEST(MockRtosThreads, CreatedThreadStartsAfterItsCreatorBlocks) {
  std::vector<std::string> order;
  thread_t* created = nullptr;
  thread_t* self_in_thread = nullptr;
  // A non-null start value, never dereferenced, so that null at the end must have come from
  // `chThdGetSelfX` on the main fiber.
  thread_t* self_in_main = reinterpret_cast<thread_t*>(1);
  std::function<void()> body = [&] {
    order.push_back("thread");
    self_in_thread = chThdGetSelfX();
  };
  auto r = simulate([&] {
    created = spawn(body);
    order.push_back("creator");
    self_in_main = chThdGetSelfX();
    // `spawn` only makes the thread ready; it first runs when its creator gives way here.
    chThdYield();
    order.push_back("creator again");
  });
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_EQ(order, (std::vector<std::string>{"creator", "thread", "creator again"}));
  EXPECT_EQ(self_in_thread, created);
  EXPECT_EQ(self_in_main, nullptr);
}

TEST(MockRtosThreads, RegistryWalksThreadsInCreationOrder) {
  std::vector<std::string> names, after_destroy;
  std::size_t count = 0;
  std::function<void()> idle = [] { chThdSleepMilliseconds(1); };
  // Main does not block in this body, so the three threads exist but have not begun when they are
  // named, listed and counted.
  auto r = simulate([&] {
    thread_t* a = spawn(idle);
    thread_t* b = spawn(idle);
    thread_t* c = spawn(idle);
    a->name = "a";
    b->name = "b";
    c->name = "c";
    for (thread_t* t = chRegFirstThread(); t; t = chRegNextThread(t)) names.push_back(t->name);
    // Taking out the middle one shows that the rest stay listed in order.
    ThreadSimulationContext::instance().destroyThread(b);
    for (auto n : ThreadSimulationContext::instance().getThreadNames())
      after_destroy.emplace_back(n);
    // Three created less one destroyed makes 2; main is not counted.
    count = ThreadSimulationContext::instance().numRunningThreads();
  });
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(after_destroy, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(count, 2u);
}

TEST(MockRtosThreads, YieldLetsOtherReadyFibersRunFirstAndWaitsAnInterruptPeriod) {
  std::vector<int> order;
  std::chrono::microseconds yielded_for{-1};
  std::function<void()> other = [&] { order.push_back(2); };
  // Does no more than announce the next interrupt, 50us ahead.
  std::function<void()> isr = [&] {
    ThreadSimulationContext::instance().scheduleNextInterruptIn(50us);
  };
  auto r = simulate([&] {
    spawn(other);
    order.push_back(1);
    // `other` is ready and runs during this yield, which puts 2 between 1 and 3.
    chThdYield();
    order.push_back(3);
    spawn(isr);
    // Gives `isr` its turn, so the 50us are known before the measured yield.
    chThdSleepMicroseconds(10);
    EXPECT_EQ(ThreadSimulationContext::instance().latestInterruptDuration(), 50us);
    const auto t0 = sim_now();
    // With no other work ready, the yield lasts as long as the latest interrupt duration.
    chThdYield();
    yielded_for = sim_now() - t0;
  });
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(yielded_for, 50us);
}

// A thread that released itself may still be signalled by others.
TEST(MockRtosThreads, ReleasedThreadCanStillBeSignalled) {
  thread_t* finished = nullptr;
  std::function<void()> short_lived = [&] { chThdRelease(chThdGetSelfX()); };
  auto r = simulate([&] {
    finished = spawn(short_lived);
    // Long enough for the thread to run and release itself; after that it is no longer counted,
    // but its pointer must still accept signals.
    chThdSleepMicroseconds(100);
    EXPECT_EQ(ThreadSimulationContext::instance().numRunningThreads(), 0u);
    chEvtSignal(finished, 1);
    chEvtSignal(finished, 1);
  });
  EXPECT_EQ(error_text(r.error), "");
}

// ---- events ---------------------------------------------------------------------------------

TEST(MockRtosEvents, SignalsWakeTheThreadOnce) {
  std::vector<std::chrono::microseconds> woke;
  thread_t* waiter = nullptr;
  std::function<void()> body = [&] {
    // Asks for three waits although only two are to return; the third stays blocked when the run
    // ends, so an extra wake-up would add an entry.
    for (int i = 0; i < 3; ++i) {
      // A timeout of 0us means no time limit: the second wait lasts until the signal at 100us.
      mock::wait_event(chThdGetSelfX(), 0us);
      woke.push_back(sim_now());
    }
  };
  auto r = simulate([&] {
    waiter = spawn(body);
    // The new thread has not run yet, so both signals come before its first wait and together end
    // just that one, at 0us.
    chEvtSignal(waiter, 1);  // before the wait: not lost
    chEvtSignal(waiter, 2);  // two signals count as one
    chThdSleepMicroseconds(100);
    chSysLock();
    // This form needs the system lock to be held, while `chEvtSignal` is called without it.
    chEvtSignalI(waiter, 4);
    chSysUnlock();
    chThdSleepMicroseconds(100);
  });
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_EQ(woke, (std::vector<std::chrono::microseconds>{0us, 100us}));
}

TEST(MockRtosEvents, TimedWaitEndsAtTheTimeoutOrTheSignal) {
  std::vector<std::chrono::microseconds> woke;
  thread_t* waiter = nullptr;
  std::function<void()> body = [&] {
    mock::wait_event(chThdGetSelfX(), 300us);  // times out
    woke.push_back(sim_now());
    // Begins at 300us and would time out at 600us, so waking at 400us can only be the signal.
    mock::wait_event(chThdGetSelfX(), 300us);  // signalled at 400 us
    woke.push_back(sim_now());
  };
  auto r = simulate([&] {
    waiter = spawn(body);
    chThdSleepMicroseconds(400);
    chEvtSignal(waiter, 1);
    // Keeps the run going past 600us, so a lost signal would show as a wrong time instead of a
    // missing entry.
    chThdSleepMicroseconds(1000);
  });
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_EQ(woke, (std::vector<std::chrono::microseconds>{300us, 400us}));
}

// ---- system lock and interrupt context ------------------------------------------------------

TEST(MockRtosLocks, MisuseIsReported) {
  // These rows need no simulation. Some leave the lock taken or stop halfway through, which is
  // harmless because the flags go away with the row's thread.
  struct Case {
    const char* what;
    std::function<void()> calls;
    const char* error;  // empty: no error
  } cases[] = {
      {"lock, unlock", [] { chSysLock(); chSysUnlock(); }, ""},
      {"lock twice", [] { chSysLock(); chSysLock(); }, "already locked"},
      {"unlock without lock", [] { chSysUnlock(); }, "not locked"},
      {"thread lock in ISR", [] { mock::InterruptContextSwitch isr; chSysLock(); }, "in ISR context"},
      {"thread unlock in ISR", [] { mock::InterruptContextSwitch isr; chSysUnlock(); }, "in ISR context"},
      {"ISR lock in ISR", [] { mock::InterruptContextSwitch isr; chSysLockFromISR(); chSysUnlockFromISR(); }, ""},
      {"ISR lock outside ISR", [] { chSysLockFromISR(); }, "not in ISR context"},
      {"ISR unlock outside ISR", [] { chSysUnlockFromISR(); }, "not in ISR context"},
      {"ISR lock twice", [] { mock::InterruptContextSwitch isr; chSysLockFromISR(); chSysLockFromISR(); }, "already locked"},
      {"ISR unlock without lock", [] { mock::InterruptContextSwitch isr; chSysUnlockFromISR(); }, "not locked"},
      {"nested ISR", [] { mock::InterruptContextSwitch a; mock::InterruptContextSwitch b; }, "already in ISR context"},
      {"signal without lock", [] { chEvtSignalI(chThdGetSelfX(), 1); }, "not in lock state"},
      {"signal null thread", [] { chSysLock(); chEvtSignalI(nullptr, 1); }, "thread not initialized"},
      {"time stamp without lock", [] { chVTGetTimeStampI(); }, "not in sys_lock"},
      {"time stamp", [] { chVTGetTimeStamp(); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    std::thread th([&] {  // fresh thread: fresh flags
      try {
        c.calls();
      } catch (const app_utils::Exception& e) {
        // The trace is removed so that only the message itself is compared.
        text = std::string(app_utils::stripTrace(e.what()));
      }
    });
    th.join();
    // An expected empty text needs the exact comparison, since `HasSubstr("")` matches every
    // string.
    if (*c.error)
      EXPECT_THAT(text, HasSubstr(c.error));
    else
      EXPECT_EQ(text, "");
  }
}

TEST(MockRtosLocks, InterruptContextEndsWithItsScope) {
  {
    mock::InterruptContextSwitch isr;
    EXPECT_TRUE(mock::is_in_interrupt_context);
  }
  EXPECT_FALSE(mock::is_in_interrupt_context);
  // This test runs on the test program's own thread, so the lock has to be given back for the
  // tests that follow.
  chSysLock();
  EXPECT_TRUE(mock::is_in_sys_lock);
  chSysUnlock();
}

// ---- mutex ----------------------------------------------------------------------------------

TEST(MockRtosMutex, MisuseIsReported) {
  struct Case {
    const char* what;
    std::function<void(mutex_t&)> calls;
    const char* error;
  } cases[] = {
      {"lock uninitialised", [](mutex_t& m) { m.lock(); }, "mutex was not initialized"},
      {"unlock uninitialised", [](mutex_t& m) { m.unlock(); }, "mutex was not initialized"},
      {"lock in ISR", [](mutex_t& m) { m.init(); mock::InterruptContextSwitch isr; m.lock(); },
       "should not be called in an interrupt context"},
      {"unlock unlocked", [](mutex_t& m) { m.init(); m.unlock(); }, "mutex is not locked"},
      {"lock twice", [](mutex_t& m) { m.init(); m.lock(); m.lock(); }, "mutex is already locked"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    auto r = simulate([&] {
      // Left without `init()` on purpose; the rows that need a working mutex call it themselves.
      mutex_t m{};
      // Caught inside the body, so the misuse does not also become the error of the simulation,
      // which has to stay empty.
      try {
        c.calls(m);
      } catch (const app_utils::Exception& e) {
        text = std::string(app_utils::stripTrace(e.what()));
      }
    });
    EXPECT_EQ(error_text(r.error), "");
    EXPECT_THAT(text, HasSubstr(c.error));
  }
}

TEST(MockRtosMutex, SecondLockFromTheSameFiberNamesTheFiber) {
  std::string text;
  std::uint32_t id = 0;
  simulate([&] {
    mutex_t m{};
    m.init();
    m.lock();
    // Read on the fiber that locks twice, because the message has to begin its text with that
    // fiber's id.
    id = ThreadSimulationContext::instance().get_current_thread_id();
    try {
      m.lock();
    } catch (const app_utils::Exception& e) {
      text = std::string(app_utils::stripTrace(e.what()));
    }
  });
  EXPECT_NE(id, 0u);
  EXPECT_THAT(text, HasSubstr(std::to_string(id) + " mutex is already locked"));
}

// The holder sleeps with the mutex held: the waiter must block (letting time move) and get
// the mutex when it is unlocked, not spin on zero-length yields.
TEST(MockRtosMutex, ContendedLockBlocksUntilUnlocked) {
  mutex_t m{};
  std::vector<std::string> events;
  // Starts true, so false proves that `trylock` ran and was refused.
  bool try_result = true;
  std::function<void()> holder = [&] {
    m.lock();
    events.push_back("holder locked @" + std::to_string(sim_now().count()));
    // The contender gets its turn during this sleep: its `trylock` fails at 0us and its `lock`
    // blocks until the unlock at 1000us.
    chThdSleepMilliseconds(1);
    events.push_back("holder unlocks @" + std::to_string(sim_now().count()));
    m.unlock();
  };
  std::function<void()> contender = [&] {
    try_result = m.trylock();
    m.lock();
    events.push_back("contender locked @" + std::to_string(sim_now().count()));
    m.unlock();
  };
  // The budget is 50 steps instead of 10000, so a waiter that spun would soon end the run without
  // the last event.
  auto r = simulate(
      [&] {
        m.init();
        spawn(holder);
        spawn(contender);
        chThdSleepMilliseconds(5);
      },
      50);
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_FALSE(try_result);
  EXPECT_EQ(events, (std::vector<std::string>{"holder locked @0", "holder unlocks @1000",
                                              "contender locked @1000"}));
  // Blocking takes a handful of steps; waiting by repeated yields would take many more.
  EXPECT_LT(r.steps, 10);
}

TEST(MockRtosMutex, LastWaiterGetsTheMutexFirst) {
  mutex_t m{};
  std::vector<std::string> order;
  std::function<void()> holder = [&] {
    m.lock();
    chThdSleepMilliseconds(1);
    m.unlock();
  };
  // `name` is captured by copy because it is a parameter, gone by the time the returned function
  // runs.
  auto waiter = [&](const char* name) {
    return std::function<void()>([&m, &order, name] {
      m.lock();
      order.push_back(name);
      m.unlock();
    });
  };
  // Kept in named variables because `spawn` stores their addresses.
  std::function<void()> first = waiter("first"), second = waiter("second");
  auto r = simulate([&] {
    m.init();
    spawn(holder);
    // Both queue up at 0us while the holder sleeps, `first` ahead of `second`; the unlock at
    // 1000us then serves the later arrival first.
    spawn(first);
    spawn(second);
    chThdSleepMilliseconds(5);
  });
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST(MockRtosMutex, SeveralWaitersAllGetTheMutex) {
  mutex_t m{};
  int holders = 0;
  int max_inside = 0, inside = 0;
  std::function<void()> worker = [&] {
    m.lock();
    max_inside = std::max(max_inside, ++inside);
    // Sleeping inside the lock gives the other workers the chance to enter if the mutex let them,
    // which would raise `max_inside` above 1.
    chThdSleepMicroseconds(100);
    --inside;
    ++holders;
    m.unlock();
  };
  auto r = simulate([&] {
    m.init();
    // All four threads share one function object and one set of counters.
    for (int i = 0; i < 4; ++i) spawn(worker);
    // Four turns of 100us each take 400us, well within this sleep.
    chThdSleepMilliseconds(1);
  });
  EXPECT_EQ(error_text(r.error), "");
  EXPECT_EQ(holders, 4);
  EXPECT_EQ(max_inside, 1);
}

// ---- time -----------------------------------------------------------------------------------

TEST(MockRtosTime, SystemTimeFollowsSimulatedTime) {
  systime_t at_one_second = 0, elapsed_across_wrap = 0;
  std::uint64_t stamp = 0;
  simulate([&] {
    chThdSleepMicroseconds(1600);
    // 1600us is tick 16, and the start value lies 16 ticks before the 32-bit counter wraps, so the
    // unsigned difference is 16 + 16 = 32.
    elapsed_across_wrap = chVTTimeElapsedSinceX(0xFFFFFFF0u);
    // Fills up to exactly one second, which is tick 10000.
    chThdSleepMicroseconds(1000000 - 1600);
    at_one_second = chVTGetSystemTimeX();
    stamp = chVTGetTimeStamp();
  });
  EXPECT_EQ(at_one_second, 10000u);
  EXPECT_EQ(stamp, 10000u);
  EXPECT_EQ(elapsed_across_wrap, 32u);
}

// ---- the context ----------------------------------------------------------------------------

TEST(ThreadSimulationContext, UnboundThreadUsesItsOwnWallClockContext) {
  // This thread never binds a context, so `instance()` has to supply one by itself and return the
  // same one on each call.
  std::thread th([] {
    auto& a = ThreadSimulationContext::instance();
    auto& b = ThreadSimulationContext::instance();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(&a, &ThreadSimulationContext::preInitinstance());
    const auto wall = std::chrono::system_clock::now();
    // The two clock readings are taken at different moments, so a generous gap is allowed.
    EXPECT_LT(std::chrono::abs(a.timeNow() - wall), 5s);
  });
  th.join();
}

TEST(ThreadSimulationContext, BindingTwiceFails) {
  std::thread th([] {
    StepToDeadline replay;
    ThreadSimulationContext a(&replay), b(&replay);
    a.bind();
    // `b` itself was never bound; it is refused because this thread already has `a`.
    EXPECT_THROW(b.bind(), app_utils::Exception);
    // `a` was bound but never run, so the thread is released from it by hand before `a` is
    // destroyed.
    a.unbind_unused();
  });
  th.join();
}

TEST(ThreadSimulationContext, EscapingExceptionsBecomeTheSimulationError) {
  struct Case {
    const char* what;
    std::function<void()> main;
    const char* error;
  } cases[] = {
      {"firmware thread",
       [] {
         // Static, so that it outlives the lambda that spawns a thread on its address, and so that
         // the lambda needs no capture.
         static std::function<void()> body;
         body = [] { throw std::runtime_error("thread broke"); };
         spawn(body);
         // Without this sleep main could return before the thread ever got to throw.
         chThdSleepMilliseconds(1);
       },
       "thread broke"},
      {"interrupt task",
       [] {
         ThreadSimulationContext::instance().registerInterruptTask(
             [] { throw std::runtime_error("isr broke"); });
         chThdSleepMilliseconds(1);
       },
       "isr broke"},
      {"main", [] { throw std::runtime_error("main broke"); }, "main broke"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = simulate(c.main);
    // Compared in full, so the message must arrive unchanged from all three places.
    EXPECT_EQ(error_text(r.error), c.error);
  }
}

TEST(ThreadSimulationContext, OtherThreadsKeepRunningAfterAnError) {
  int ticks = 0;
  // Spawned first, so it throws before `ticking` has counted; the count must still reach 3, at 0,
  // 10 and 20us.
  std::function<void()> broken = [] { throw std::runtime_error("x"); };
  std::function<void()> ticking = [&] {
    for (int i = 0; i < 3; ++i) {
      ++ticks;
      chThdSleepMicroseconds(10);
    }
  };
  auto r = simulate([&] {
    spawn(broken);
    spawn(ticking);
    chThdSleepMicroseconds(100);
  });
  EXPECT_EQ(error_text(r.error), "x");
  EXPECT_EQ(ticks, 3);
}

// ---- watchdog -------------------------------------------------------------------------------

TEST(Watchdog, BiteNeedsInitAndSetsTheResetFlag) {
  // The watchdog's state belongs to the thread, so the whole sequence runs on one thread and
  // leaves nothing behind for others.
  std::thread th([] {
    EXPECT_FALSE(watchdog::had_reset());
    try {
      watchdog::mock::trigger_watchdog();
      // Reached only if the call did not throw.
      ADD_FAILURE() << "no error";
    } catch (const app_utils::Exception& e) {
      EXPECT_THAT(std::string(app_utils::stripTrace(e.what())), HasSubstr("watchdog called when not initialized"));
    }
    // The refused bite must not leave the reset flag set.
    EXPECT_FALSE(watchdog::had_reset());
    watchdog::init();
    watchdog::reload_counter();
    // Once initialised, the bite is reported as a reboot exception, and the flag is set before it
    // leaves the call.
    EXPECT_THROW(watchdog::mock::trigger_watchdog(), zelk::reboot_exception_t);
    EXPECT_TRUE(watchdog::had_reset());
    watchdog::clear_reset();
    EXPECT_FALSE(watchdog::had_reset());
    // Sets the flag without a bite, so no exception comes with it.
    watchdog::mock::set_was_triggered();
    EXPECT_TRUE(watchdog::had_reset());
    watchdog::indulgent_context scope;
  });
  th.join();
  // Started after the first thread has set both states, to show that a new thread sees neither of
  // them.
  std::thread fresh([] {
    EXPECT_FALSE(watchdog::mock::_was_init);
    EXPECT_FALSE(watchdog::had_reset());
  });
  fresh.join();
}
