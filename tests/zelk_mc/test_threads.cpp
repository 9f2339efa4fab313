/*
 * Runs periodic, event-driven and hybrid threads inside a simulated device and checks the exact
 * simulated microsecond of each iteration. A test that runs a thread builds the thread object,
 * hands FirmwareDevice a lambda that starts, signals and stops it, and calls run_to_end before
 * comparing the recorded times. The lambda sleeps to move simulated time on and so let the thread
 * run. The thread object is declared before the device, so it outlives the device and its record
 * can still be read at the end.
 */
#include "fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/sys_lock.hpp"
#include "zelk_mc/threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace std::chrono_literals;
using fwtest::FirmwareDevice;
using fwtest::sim_now;
using std::chrono::microseconds;

namespace {

// Each iteration records its simulated time and runs an optional action.
template <class Base>
struct Recorder : Base {
  template <class... A>
  explicit Recorder(A&&... a) : Base("test::thread", std::forward<A>(a)...) {}
  // The time is stored before the action runs, so an action that tests times.size() already counts
  // the current iteration.
  void run_inside_loop() override {
    times.push_back(sim_now());
    if (action) action(*this);
  }
  std::vector<microseconds> times;
  std::function<void(Recorder&)> action;
};

using Periodic = Recorder<PeriodicThread>;
using Hybrid = Recorder<HybridThread>;
using EventDriven = Recorder<EventDrivenThread>;

// chEvtSignalI is an I-class ChibiOS call and needs a locked system, which the scope object holds
// until return. Such a call does not reschedule, so the tests sleep afterwards to let the woken
// thread run.
void signal(thread_t* t) {
  utils::sys_lock_scope_t lock;
  chEvtSignalI(t, 0);
}

}  // namespace

// ---- periodic -------------------------------------------------------------------------------

TEST(PeriodicThread, SleepsItsPeriodAfterEachIterationUntilStopped) {
  Periodic th(250us);
  microseconds stopped_at{};
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    EXPECT_STREQ(th.get_handle()->name, "test::thread");
    // Iterations start at 0, 250, 500 and 750 us, so at 900 us the thread is in the sleep that
    // ends at 1000 us.
    chThdSleepMicroseconds(900);
    th.stop(true);
    stopped_at = sim_now();
    EXPECT_EQ(th.get_handle(), nullptr);
    EXPECT_FALSE(th.is_running());
  });
  dev.run_to_end();
  EXPECT_EQ(th.times, (std::vector<microseconds>{0us, 250us, 500us, 750us}));
  // The loop noticed the stop after its current sleep (1000 us); stop polls every 1 ms.
  EXPECT_EQ(stopped_at, 1900us);
}

TEST(PeriodicThread, ZeroPeriodRunsBackToBackAndSecondStartAddsNothing) {
  Periodic th(0us);
  th.action = [](Periodic& t) {
    // The fifth iteration asks for the stop from inside the loop. It must not wait there, since
    // the loop can end only after this action returns.
    if (t.times.size() == 5) t.stop(false);
  };
  std::size_t threads_after_second_start = 0, threads_before = 0;
  FirmwareDevice dev([&] {
    threads_before = mock::threads::ThreadSimulationContext::instance().numRunningThreads();
    th.start(NORMALPRIO);
    thread_t* h = th.get_handle();
    th.start(NORMALPRIO);
    EXPECT_EQ(th.get_handle(), h);
    threads_after_second_start =
        mock::threads::ThreadSimulationContext::instance().numRunningThreads();
    chThdSleepMilliseconds(1);
    EXPECT_EQ(th.get_handle(), nullptr);
  });
  dev.run_to_end();
  EXPECT_EQ(threads_after_second_start, threads_before + 1);
  EXPECT_EQ(th.times, std::vector<microseconds>(5, 0us));
}

TEST(PeriodicThread, StopThenStartAtOnceLeavesOneLoop) {
  Periodic th(1000us);
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    chThdSleepMicroseconds(500);
    th.stop(false);
    th.start(NORMALPRIO);  // the old loop is still asleep
    // This reaches 3200 us, between the new loop's iterations at 2500 and 3500 us, so the stop
    // adds no entry.
    chThdSleepMicroseconds(2700);
    th.stop(true);
  });
  dev.run_to_end();
  // Old loop: 0. New loop: 500, 1500, 2500. The old one woke at 1000 and left.
  EXPECT_EQ(th.times, (std::vector<microseconds>{0us, 500us, 1500us, 2500us}));
}

// ---- event driven ---------------------------------------------------------------------------

TEST(EventDrivenThread, RunsOncePerSignal) {
  EventDriven th;
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    chThdSleepMicroseconds(10);
    signal(th.get_handle());
    chThdSleepMicroseconds(10);
    signal(th.get_handle());
    chThdSleepMicroseconds(10);
    th.stop(true);
  });
  dev.run_to_end();
  EXPECT_EQ(th.times, (std::vector<microseconds>{10us, 20us}));
}

TEST(EventDrivenThread, StopWithoutWaitLeavesItBlockedUntilItsNextEvent) {
  EventDriven th;
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    chThdSleepMicroseconds(10);
    th.stop(false);
    chThdSleepMilliseconds(5);
    EXPECT_FALSE(th.is_running());
    EXPECT_NE(th.get_handle(), nullptr);  // still waiting for its event
    signal(th.get_handle());
    chThdSleepMicroseconds(1);
    EXPECT_EQ(th.get_handle(), nullptr);  // left its loop without an iteration
  });
  dev.run_to_end();
  EXPECT_TRUE(th.times.empty());
}

TEST(EventDrivenThread, StopWithWaitReturnsOnceReleased) {
  EventDriven th;
  microseconds returned_at{-1};
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    chThdSleepMicroseconds(10);
    // Called at 10 us; the expected return at 1010 us is one 1 ms poll later, so the next signal
    // falls at 1020 us.
    th.stop(true);
    returned_at = sim_now();
    EXPECT_EQ(th.get_handle(), nullptr);
    th.start(NORMALPRIO);  // can start again
    chThdSleepMicroseconds(10);
    signal(th.get_handle());
    chThdSleepMicroseconds(10);
    th.stop(true);
  });
  dev.run_to_end();
  EXPECT_EQ(returned_at, 1010us);
  EXPECT_EQ(th.times, (std::vector<microseconds>{1020us}));
}

// ---- hybrid ---------------------------------------------------------------------------------

TEST(HybridThread, PeriodInTicksBecomesWholeMilliseconds) {
  // Ten ticks make one millisecond and the remainder is dropped: 333 gives 33 ms and 9 gives 0.
  // The no_period result is about 71.6 minutes, so it is still a finite wait.
  struct Case {
    std::uint32_t ticks;
    microseconds timeout;
  } cases[] = {
      {333, 33000us},       {10, 1000us},           {10000, 1000000us},
      {9, 0us},             {HybridThread::no_period, 4294934528us},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HybridThread::period_to_timeout(c.ticks), c.timeout) << c.ticks;
}

TEST(HybridThread, RunsEveryPeriodAndAtOnceWhenSignalled) {
  Hybrid th(333u);
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    chThdSleepMicroseconds(40000);
    signal(th.get_handle());  // during the wait that began at 33 ms
    // The lambda stops the thread at 120 ms. After 106 ms the next full period would end at 139
    // ms, so no fifth entry appears.
    chThdSleepMicroseconds(80000);
    th.stop(true);
  });
  dev.run_to_end();
  // 33, then the signal at 40, then full periods from there.
  EXPECT_EQ(th.times, (std::vector<microseconds>{33000us, 40000us, 73000us, 106000us}));
}

TEST(HybridThread, PeriodZeroNeverWaits) {
  Hybrid th(0u);
  th.action = [](Hybrid& t) {
    if (t.times.size() == 4) t.stop(false);
  };
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    chThdSleepMicroseconds(5);
  });
  dev.run_to_end();
  EXPECT_EQ(th.times, std::vector<microseconds>(4, 0us));
}

TEST(HybridThread, NoPeriodWakesOnlyOnSignalsAndStopEndsTheWaitAtOnce) {
  Hybrid th(HybridThread::no_period);
  microseconds stopped_at{-1};
  FirmwareDevice dev([&] {
    th.start(NORMALPRIO);
    // 60 s is far below the finite timeout of no_period, so an entry before the signal would mean
    // a wrong wake-up.
    chThdSleepSeconds(60);
    signal(th.get_handle());
    chThdSleepMicroseconds(5);
    th.stop(true);
    stopped_at = sim_now();
  });
  dev.run_to_end();
  EXPECT_EQ(th.times, (std::vector<microseconds>{60000000us}));
  // The stop's signal ended the wait; polling adds its 1 ms.
  EXPECT_EQ(stopped_at, 60000000us + 5us + 1000us);
}
