#include <host_clock/internal/turns.hpp>
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"

#include "cancel_probe.hpp"
#include "stall_guard.hpp"

#include <app_utils/cancel.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/trace.hpp>
#include <host_clock/async_task.hpp>
#include <host_clock/host_wait.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using std::chrono::microseconds;
using testing::HasSubstr;
using zelk::SimulationController;

namespace {

using zelk::host_wait::detail::turns;

// Firmware thread bodies must outlive the fibers that run them.
struct Bodies {
  std::deque<std::function<void()>> fns;
  thread_t* spawn(std::function<void()> fn) {
    fns.push_back(std::move(fn));
    return chThdCreateStatic(nullptr, 0, NORMALPRIO,
                             [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); },
                             &fns.back());
  }
};

struct TraceEntry {
  std::uint64_t step;
  microseconds time;
  std::uint32_t fiber;
  bool operator==(const TraceEntry&) const = default;
};

// A device double: records its hooks, treats reboot exceptions as resets.
class TestSim : public SimulationController {
 public:
  TestSim(std::function<void()> main, std::string_view name)
      : SimulationController(std::move(main), name, whole_later) {
    enlist();
  }
  ~TestSim() override { shutdown(); }

  void update_world(microseconds now, microseconds dt) override {
    step_times.push_back(now + dt);
    if (partner) {
      // Lockstep: the partner has reached the time this step started from.
      const auto theirs = partner->simulated_time();
      if (theirs < now && !partner->is_ended()) ++lockstep_violations;
    }
  }
  void sim_thread_local_init_hook() override {
    init_threads.push_back(std::this_thread::get_id());
    if (remembered_watchdog) watchdog::mock::set_was_triggered();
    remembered_watchdog = false;
  }
  void sim_thread_local_deinit_hook() override { ++deinits; }
  bool filter_out_error(const std::exception_ptr& e) override {
    try {
      std::rethrow_exception(e);
    } catch (const zelk::reboot_exception_t&) {
      remembered_watchdog = watchdog::had_reset();
      ++reboots;
      return true;
    } catch (...) {
      return false;
    }
  }

  using SimulationController::advance_real_time;

  std::vector<microseconds> step_times;  // simulation thread only
  std::vector<std::thread::id> init_threads;
  std::atomic<int> deinits{0};
  std::atomic<int> reboots{0};
  bool remembered_watchdog = false;
  SimulationController* partner = nullptr;
  std::atomic<int> lockstep_violations{0};
};

SimulationController& self() { return *SimulationController::get_tls_instance(); }

// Firmware main: periodic threads that log each wake-up, then an idle loop.
std::function<void()> periodic_firmware(Bodies& bodies, std::vector<microseconds> periods,
                                        std::vector<TraceEntry>* trace = nullptr) {
  return [&bodies, periods, trace] {
    for (auto p : periods)
      bodies.spawn([p, trace] {
        for (;;) {
          chThdSleepMicroseconds(static_cast<long>(p.count()));
          if (trace)
            trace->push_back({self().simulated_steps(), self().simulated_time(),
                              mock::threads::ThreadSimulationContext::instance()
                                  .get_current_thread_id()});
        }
      });
    for (;;) chThdSleepMilliseconds(100);
  };
}

// A device whose every wake, each 100 us of simulated time, costs `real` of wall time: a clock
// that moves slowly.
std::function<void()> slow_firmware(Bodies& bodies, std::chrono::microseconds real) {
  return [&bodies, real] {
    bodies.spawn([real] {
      for (;;) {
        chThdSleepMicroseconds(100);
        std::this_thread::sleep_for(real);
      }
    });
    for (;;) chThdSleepMilliseconds(100);
  };
}

// Polls pred until it holds; false after 5 s, so that a regression fails instead of hanging.
template <class Pred>
bool eventually(Pred&& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Firmware whose emulated interrupt throws once it wakes at or after `at`.
std::function<void()> interrupt_failing_at(microseconds at) {
  return [at] {
    auto& ctx = mock::threads::ThreadSimulationContext::instance();
    ctx.registerInterruptTask([&ctx, at] {
      for (;;) {
        ctx.scheduleNextInterruptIn(100us);
        if (self().simulated_time() >= at) throw std::runtime_error("irq broke");
      }
    });
    for (;;) chThdSleepMilliseconds(100);
  };
}

std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const app_utils::Exception& e) {
    return std::string(app_utils::stripTrace(e.what()));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------------------------

TEST(SimulationController, NewControllerIsPausedWithoutThread) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {}), "sim");
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.is_running());
  EXPECT_FALSE(sim.is_sim_init_done());
  EXPECT_EQ(sim.num_thread_tasks(), 0u);
  EXPECT_EQ(sim.simulated_time(), 0us);
  EXPECT_THAT(message_of([&] { sim.get_thread_sim_context(); }), HasSubstr("sim not started"));
  EXPECT_THAT(message_of([&] { sim.set_task_switch_callback([] {}); }),
              HasSubstr("sim not initialized"));
  EXPECT_THAT(message_of([&] { sim.sim_sleep_for(1ms); }), HasSubstr("waiting while not running"));
}

TEST(SimulationController, StartRunsTheInitHookOnTheSimulationThread) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {250us}), "sim");
  sim.init(false);
  EXPECT_TRUE(sim.is_sim_init_done());
  ASSERT_EQ(sim.init_threads.size(), 1u);
  EXPECT_NE(sim.init_threads[0], std::this_thread::get_id());
  EXPECT_TRUE(sim.is_paused());
  EXPECT_TRUE(sim.is_running());
  sim.run(1ms);
  EXPECT_EQ(sim.num_thread_tasks(), 2u);
  sim.stop();
  EXPECT_EQ(sim.deinits.load(), 1);
}

TEST(SimulationController, LifecycleMisuseIsReported) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "dev");
  sim.run(2ms);
  EXPECT_THAT(message_of([&] { sim.start(); }), HasSubstr("sim_thread not done yet"));
  EXPECT_THAT(message_of([&] { sim.init(true); }), HasSubstr("called on wrong thread"));
  EXPECT_EQ(sim.simulated_time(), 2ms);
  EXPECT_TRUE(sim.is_sim_init_done()) << "a refused start leaves the run as it was";
  EXPECT_GT(sim.real_time(), 0us);
  sim.set_run_predicate([] { return true; });
  EXPECT_THAT(message_of([&] { sim.run(1ms); }), HasSubstr("there already is a pause condition"));
  EXPECT_THAT(message_of([&] { sim.run(std::size_t{1}); }),
              HasSubstr("there already is a pause condition"));
  sim.clear_pause_conditions();
  EXPECT_EQ(sim.simulated_time(), 2ms);
  sim.stop();
  EXPECT_THAT(message_of([&] { sim.start(); }),
              HasSubstr("dev simulation must be reset before starting it again (calling .reset())"));
  sim.reset();
  sim.init(false);  // halted: start() would let it run on
  EXPECT_EQ(sim.simulated_time(), 0us);
  EXPECT_EQ(sim.simulated_steps(), 0u);
  sim.run(1ms);
  EXPECT_EQ(sim.simulated_time(), 1ms);
}

TEST(SimulationController, RunZeroStepsReturnsAtOnceWithoutOutput) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  sim.set_verbose(1);
  testing::internal::CaptureStdout();
  sim.run(std::size_t{0});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(sim.is_running());
}

TEST(SimulationController, LogLinesFollowTheVerbosity) {
  struct Case {
    int verbosity;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {}},
      {1, {"[s] >>>    running sim for 1ms @ 0ns...", "[s] <<<   ...done after 4 step(s) + 1ms"}},
      {2, {"[s] >>>    running sim for 1ms @ 0ns...", "[s] step 1 done @ 250us",
           "[s] step 2 done @ 500us", "[s] step 3 done @ 750us", "[s] step 4 done @ 1ms",
           "[s] <<<   ...done after 4 step(s) + 1ms"}},
      {3, {"[s] >>>    running sim for 1ms @ 0ns...", "[s] step 2 done @ 500us",
           "[s] step 4 done @ 1ms", "[s] <<<   ...done after 4 step(s) + 1ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbosity);
    Bodies b;
    TestSim sim(periodic_firmware(b, {250us}), "s");
    sim.init(false);
    sim.set_verbose(c.verbosity);
    testing::internal::CaptureStdout();
    sim.run(1ms);
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    sim.set_verbose(0);
  }
}

// A fast simulation that pauses right after its start must not be resumed past its pause.
TEST(SimulationController, RunOnAFreshSimulationResumesOnce) {
  for (int i = 0; i < 100; ++i) {
    Bodies b;
    TestSim sim(periodic_firmware(b, {1us}), "sim");
    sim.run(std::size_t{1});
    ASSERT_EQ(sim.simulated_steps(), 1u) << "round " << i;
    ASSERT_TRUE(sim.is_paused());
  }
}

TEST(SimulationController, TaskSwitchCallbackRunsAfterEveryBlock) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {250us}), "sim");
  sim.init(false);
  std::atomic<int> calls{0};
  sim.set_task_switch_callback([&] { ++calls; });
  sim.run(1ms);
  // Wake-ups at 250, 500 and 750 us; the one at 1 ms follows the step the run paused in.
  EXPECT_EQ(calls.load(), 3);
}

TEST(SimulationController, StepCountsThatDoNotFitAreRejected) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  EXPECT_THAT(message_of([&] { sim.run(std::size_t{0xFFFFFFFFu}); }),
              HasSubstr("step count too large"));
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(sim.get_run_steps(), -1);
}

TEST(SimulationController, MainReturningEndsTheRun) {
  TestSim sim([] {
    for (int i = 0; i < 3; ++i) chThdSleepMicroseconds(10);
  }, "sim");
  sim.run(std::size_t{5});
  EXPECT_TRUE(sim.is_ended());
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(sim.simulated_time(), 30us);
  sim.stop();
}

// A run that ends returns only once the simulation thread is done with the device: the
// caller may destroy the device right away.
TEST(SimulationController, EndedRunReturnsAfterTheDeinitHook) {
  class SlowDeinit : public TestSim {
   public:
    using TestSim::TestSim;
    void sim_thread_local_deinit_hook() override {
      std::this_thread::sleep_for(50ms);
      TestSim::sim_thread_local_deinit_hook();
    }
  };
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "firmware error" : "main returns");
    SlowDeinit sim([fails] {
      chThdSleepMicroseconds(10);
      if (fails) throw std::runtime_error("firmware broke");
    }, "sim");
    testing::internal::CaptureStdout();
    EXPECT_EQ(message_of([&] { sim.run(1ms); }), fails ? "firmware broke" : "");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sim.is_ended());
    EXPECT_EQ(sim.deinits.load(), 1);
  }
}

TEST(SimulationController, UnmanagedFirmwareErrorEndsTheSimulationAndIsRethrown) {
  auto sim = std::make_unique<TestSim>([] {
    chThdSleepMicroseconds(100);
    throw std::runtime_error("firmware broke");
  }, "sim");
  testing::internal::CaptureStdout();
  EXPECT_EQ(message_of([&] { sim->run(1ms); }), "firmware broke");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[sim] ERROR: exiting simulation on unmanaged exception: firmware broke"));
  EXPECT_TRUE(sim->had_exception());
  EXPECT_TRUE(sim->is_ended());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(message_of([&] { sim->stop(); }), "firmware broke");
  sim->reset();
  EXPECT_THAT(message_of([&] { sim->start(); }), HasSubstr("sim_thread not done yet"));
  EXPECT_THAT(message_of([&] { sim->run(1ms); }), HasSubstr("sim_thread not done yet"));
  sim.reset();  // joins the finished thread
}

// A stored firmware error must not escape the destructor.
TEST(SimulationController, DestroyingARunningSimulationWithAnErrorDoesNotThrow) {
  Bodies b;
  auto sim = std::make_unique<SimulationController>(periodic_firmware(b, {1ms}), "sim");
  sim->init(false);
  sim->get_thread_sim_context().set_sim_error(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_TRUE(sim->is_running());
  EXPECT_NO_THROW(sim.reset());
}

TEST(SimulationController, DestroyingAnUnpausedSimulationWarns) {
  Bodies b;
  auto sim = std::make_unique<SimulationController>(periodic_firmware(b, {1ms}), "sim");
  sim->start();
  testing::internal::CaptureStderr();
  sim.reset();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("WARNING: simulation is not done - call stop in most derived destructor"));
}

// ---- steps ----------------------------------------------------------------------------------

TEST(SimulationController, TimeAdvancesEventByEvent) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {250us, 1ms}), "sim");
  sim.run(1ms);
  EXPECT_EQ(sim.step_times, (std::vector<microseconds>{250us, 500us, 750us, 1000us}));
  EXPECT_EQ(sim.simulated_steps(), 4u);
  EXPECT_TRUE(sim.is_paused());
}

TEST(SimulationController, RunForStepsCountsStepsThatDoNotMoveTheClock) {
  Bodies b;
  TestSim sim([&b] {
    b.spawn([] {
      for (;;) chThdYield();
    });
    for (;;) chThdSleepMilliseconds(100);
  }, "sim");
  sim.run(std::size_t{3});
  EXPECT_EQ(sim.simulated_steps(), 3u);
  EXPECT_EQ(sim.simulated_time(), 0us);
  sim.run(std::size_t{2});
  EXPECT_EQ(sim.simulated_steps(), 5u);
  EXPECT_EQ(sim.get_run_steps(), -1);
}

TEST(SimulationController, RunForDurationEndsAtTheExactTime) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  sim.run(1234us);
  EXPECT_EQ(sim.simulated_time(), 1234us);
  sim.run(766us);
  EXPECT_EQ(sim.simulated_time(), 2000us);
  EXPECT_EQ(sim.get_run_time(), -1us);
}

// run(d) on a simulation about to start afresh measures its end from time 0.
TEST(SimulationController, RunAfterResetMeasuresFromTheFreshClock) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  sim.run(5ms);
  sim.stop();
  sim.reset();
  sim.run(1ms);
  EXPECT_EQ(sim.simulated_time(), 1ms);
}

TEST(SimulationController, RunWhilePauseAndResume) {
  Bodies b;
  std::atomic<int> ticks{0};
  TestSim sim([&] {
    b.spawn([&] {
      for (;;) {
        chThdSleepMilliseconds(1);
        ++ticks;
      }
    });
    for (;;) chThdSleepMilliseconds(100);
  }, "sim");
  const std::size_t steps = sim.run_while([&] { return ticks.load() < 10; });
  // The tenth tick happens after the step to 10 ms; the step after it sees the predicate fail.
  EXPECT_EQ(ticks.load(), 10);
  EXPECT_EQ(steps, 11u);
  EXPECT_EQ(sim.simulated_time(), 11ms);
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.get_run_predicate());

  sim.resume(false);
  sim.sim_sleep_for(5ms);
  sim.pause();
  sim.wait_until_pause_or_end();
  // The thread halts at its next step boundary, however long it takes to get there.
  const auto guard = test_support::stall_guard(60s);
  while (!sim.is_halted() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sim.is_halted());
  const auto held = sim.simulated_time();
  EXPECT_GE(held, 15ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim.simulated_time(), held);
  sim.run(1ms);
  EXPECT_EQ(sim.simulated_time(), held + 1ms);
}

TEST(SimulationController, EarlyStopEndsAHaltedSimulation) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  sim.run(1ms);
  sim.request_early_stop();
  sim.reset();  // returns once the halted thread has seen the stop and finished
  EXPECT_FALSE(sim.is_running());
  sim.stop();
  sim.reset();
  sim.run(2ms);
  EXPECT_EQ(sim.simulated_time(), 2ms);
}

// A run left waiting past a minute is ended from here, so that a regression fails the test
// instead of hanging it (a busy machine may take seconds for one).
std::string bounded_run(SimulationController& sim, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, [&] { return message_of(call); });
  if (done.wait_for(60s) == std::future_status::timeout) {
    sim.pause();
    done.wait();
    return "the run did not return";
  }
  return done.get();
}

TEST(SimulationController, NegativeRunDurationsAreRefused) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  // -1 us from time 0 would be the "no end" value itself.
  EXPECT_THAT(bounded_run(sim, [&] { sim.run(-1us); }),
              HasSubstr("run duration must not be negative: -1us"));
  EXPECT_FALSE(sim.is_running());
  sim.run(1ms);
  EXPECT_THAT(bounded_run(sim, [&] { sim.run(-1001us); }),
              HasSubstr("run duration must not be negative: -1ms1us"));
  EXPECT_THAT(bounded_run(sim, [&] { sim.run(-5ms); }), HasSubstr("must not be negative"));
  EXPECT_EQ(sim.simulated_time(), 1ms);
  EXPECT_EQ(sim.get_run_time(), -1us);
  EXPECT_TRUE(sim.is_paused());
  sim.run(0us);  // zero is a valid (empty) run
  EXPECT_EQ(sim.simulated_time(), 1ms);
}

// A run on a simulation that already runs free may meet its condition at the very next step,
// before the run has resumed it; that pause must hold.
TEST(SimulationController, RunOnARunningSimulationPausesAtItsCondition) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {10us}), "sim");
  sim.start();
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(bounded_run(sim, [&] {
                if (round % 2 == 0)
                  sim.run(0us);
                else
                  sim.run(std::size_t{1});
              }),
              "")
        << "round " << round;
    ASSERT_TRUE(sim.is_paused());
    sim.resume(false);  // free again for the next round
  }
  sim.stop();
}

// A simulation running free takes its steps without looking at each run condition, its
// verbosity, pacing and partners one by one; whatever a host changes meanwhile still reaches
// its next steps. (Plain controllers: a device double would record millions of steps.)
TEST(SimulationController, ChangesMadeWhileRunningFreeReachTheNextSteps) {
  // Holds when the step count stood still for a moment: the simulation halts or waits.
  const auto stands = [](SimulationController& s) {
    const auto before = s.simulated_steps();
    std::this_thread::sleep_for(5ms);
    return s.simulated_steps() == before;
  };
  // Steps logged one in this many at the verbosity below.
  constexpr std::uint64_t logged_every = 100000;
  Bodies bp;
  SimulationController partner(periodic_firmware(bp, {250us}), "partner");
  std::string logged;
  struct Case {
    const char* change;
    std::function<void(SimulationController&)> make;
    std::function<bool(SimulationController&)> seen;
  } cases[] = {
      {"pause", [](SimulationController& s) { s.pause(); },
       [](SimulationController& s) { return s.is_halted(); }},
      {"step budget", [](SimulationController& s) { s.set_run_steps(5); },
       [](SimulationController& s) { return s.is_paused() && s.get_run_steps() == -1; }},
      {"run predicate",
       [](SimulationController& s) { s.set_run_predicate([] { return false; }); },
       [](SimulationController& s) { return s.is_paused() && !s.has_pause_condition(); }},
      {"real-time tracking", [](SimulationController& s) { s.set_track_real_time(true); },
       [](SimulationController& s) { return s.total_slept_time() > 0us; }},
      // The partner is halted: each step now waits for it.
      {"lockstep partner",
       [&](SimulationController& s) {
         partner.init(false);
         s.sync_with_sim(partner);
       },
       stands},
      {"verbosity",
       [&](SimulationController& s) {
         testing::internal::CaptureStdout();
         s.set_verbose(static_cast<int>(logged_every) + 1);
         const auto before = s.simulated_steps();
         eventually([&] { return s.simulated_steps() > before + 2 * logged_every; });
         s.set_verbose(0);
         logged = testing::internal::GetCapturedStdout();
       },
       [&](SimulationController&) { return logged.find("done @") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Bodies b;
    SimulationController sim(periodic_firmware(b, {10us}), "sim");
    sim.start();  // free, without a condition
    ASSERT_TRUE(eventually([&] { return sim.simulated_steps() > 1000; }));
    c.make(sim);
    EXPECT_TRUE(eventually([&] { return c.seen(sim); }));
    sim.stop();
  }
  partner.stop();
}

// A pause decided for the conditions of a run that just ended must not land on the next run:
// that run would return at once with its own condition still armed. (A predicate slow to
// destroy holds the step between clearing the old condition and pausing.)
TEST(SimulationController, PauseOfTheLastConditionDoesNotEndTheNextRun) {
  struct SlowToDrop {
    ~SlowToDrop() { std::this_thread::sleep_for(50ms); }
  };
  Bodies b;
  TestSim sim(periodic_firmware(b, {10us}), "sim");
  sim.run(std::size_t{1});
  auto calls = std::make_shared<int>(0);
  sim.set_run_predicate([calls, slow = std::make_shared<SlowToDrop>()] { return ++*calls < 2; });
  sim.resume(false);
  ASSERT_TRUE(eventually([&] { return !sim.has_pause_condition(); }));
  ASSERT_EQ(bounded_run(sim, [&] { sim.run(std::size_t{3}); }), "");
  EXPECT_EQ(sim.get_run_steps(), -1);
  EXPECT_TRUE(sim.is_paused());
  sim.stop();
}

// An end time the clock cannot reach is no end: the run goes on until the firmware ends.
TEST(SimulationController, RunBeyondTheClocksRangeHasNoEnd) {
  TestSim sim([] {
    for (int i = 0; i < 10; ++i) chThdSleepMilliseconds(1);
  }, "sim");
  sim.run(1ms);
  EXPECT_EQ(bounded_run(sim, [&] { sim.run(microseconds::max()); }), "");
  EXPECT_EQ(sim.simulated_time(), 10ms);
  EXPECT_TRUE(sim.is_ended());
  EXPECT_EQ(sim.get_run_time(), -1us);
}

// A run from the simulation thread would wait for a pause that only that thread can make.
TEST(SimulationController, RunFromTheSimulationThreadIsRefused) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  std::mutex m;
  std::vector<std::string> seen;
  sim.inject_custom_task([&] {
    auto note = [&](const std::function<void()>& call) {
      const std::string text = message_of(call);
      std::lock_guard<std::mutex> lk(m);
      seen.push_back(text);
    };
    note([] { self().run(std::size_t{5}); });
    note([] { self().run(5ms); });
    note([] { self().run(); });
    note([] { self().run_while([] { return true; }); });
    note([] { self().run_until_pause_or_end(); });
    note([] { self().run_custom_task("nested", [] {}, true, true); });
    note([] { self().stop(); });
  }, 200us);
  sim.start();
  const bool answered = eventually([&] {
    std::lock_guard<std::mutex> lk(m);
    return seen.size() == 7;
  });
  if (!answered) {
    ADD_FAILURE() << "the simulation thread blocked in a nested run";
    sim.pause();
    sim.stop();
    return;
  }
  for (const auto& text : seen) EXPECT_THAT(text, HasSubstr("called on wrong thread"));
  // The simulation runs on, unpaused.
  EXPECT_TRUE(eventually([&] { return sim.simulated_time() >= 5ms; }));
  EXPECT_FALSE(sim.is_paused());
  EXPECT_FALSE(sim.had_exception());
  sim.stop();
}

// The step that finds an error may pause the run; the error is only the simulation's once
// the simulation thread has decided it is no reboot, and the host must wait for that.
TEST(SimulationController, HostWaitsForTheDecisionOnAStoredError) {
  class SlowDecision : public TestSim {
   public:
    using TestSim::TestSim;
    bool filter_out_error(const std::exception_ptr& e) override {
      std::this_thread::sleep_for(100ms);
      return TestSim::filter_out_error(e);
    }
  };
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "run");
    // The interrupt fails at 900 us; the step to the end at 1 ms finds it and pauses.
    SlowDecision sim(interrupt_failing_at(900us), "sim");
    sim.init(false);
    sim.set_run_time(1ms);
    sim.resume(false);
    ASSERT_TRUE(eventually([&] { return sim.is_paused(); }));
    testing::internal::CaptureStdout();
    if (by_stop) {
      EXPECT_EQ(message_of([&] { sim.stop(); }), "irq broke");
    } else {
      sim.wait_until_pause_or_end();
      EXPECT_EQ(message_of([&] { sim.rethrow_if_errored(); }), "irq broke");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sim.had_exception());
    EXPECT_TRUE(sim.is_ended());
  }
}

// The same through plain runs, a few hundred times (bench/mock has the long stress).
TEST(SimulationController, RunEndingAtAStoredErrorAlwaysThrowsIt) {
  for (int round = 0; round < 200; ++round) {
    TestSim sim(interrupt_failing_at(900us), "sim");
    testing::internal::CaptureStdout();
    const std::string text = message_of([&] { sim.run(1ms); });
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(text, "irq broke") << "round " << round;
    ASSERT_TRUE(sim.had_exception());
  }
}

// A reboot found by the pausing step is no error: the run returns, paused, and goes on later.
TEST(SimulationController, RebootAtThePausingStepIsNoError) {
  TestSim sim([] {
    watchdog::init();
    chThdSleepMicroseconds(900);
    watchdog::mock::trigger_watchdog();
  }, "sim");
  sim.run(1ms);
  EXPECT_FALSE(sim.had_exception());
  EXPECT_EQ(sim.reboots.load(), 1);
  EXPECT_TRUE(sim.is_paused());
  sim.run(1ms);
  EXPECT_EQ(sim.simulated_time(), 2ms);
  sim.stop();
}

TEST(SimulationController, StepOutsideTheSimulationThreadFails) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  microseconds target = 1ms;
  EXPECT_THAT(message_of([&] { sim.task_control(target); }),
              HasSubstr("should only be called on the simulation thread"));
  EXPECT_EQ(sim.simulated_steps(), 1u);
}

// A host that gives up on a run (Ctrl-C in Python) gets its thread back within the ask
// period; the simulation stays paused without a condition, so the next run just works.
TEST(SimulationController, GivingUpOnARunPausesTheSimulationAndLeavesNoCondition) {
  struct Case {
    const char* name;
    bool track_real_time;
    std::function<void(SimulationController&)> run;
  };
  const std::vector<Case> cases = {
      {"duration", false, [](SimulationController& s) { s.run(microseconds(86400000000LL)); }},
      {"tracked duration", true, [](SimulationController& s) { s.run(microseconds(86400000000LL)); }},
      {"predicate", false, [](SimulationController& s) { s.run_while([] { return true; }); }},
      {"until pause", false, [](SimulationController& s) { s.run_until_pause_or_end(); }},
  };
  for (const auto& c : cases) {
    Bodies b;
    TestSim sim(periodic_firmware(b, {1ms}), "sim");
    sim.set_track_real_time(c.track_real_time);
    CancelProbe probe;
    auto running = probe.start([&] { c.run(sim); });
    ASSERT_TRUE(probe.wait_for_asks()) << c.name;
    probe.tripped = true;
    ASSERT_TRUE(ends(running)) << c.name;
    EXPECT_TRUE(running.get()) << c.name;
    EXPECT_TRUE(sim.is_paused()) << c.name;
    EXPECT_FALSE(sim.has_pause_condition()) << c.name;
    const auto t0 = sim.simulated_time();
    sim.run(5ms);
    EXPECT_GE(sim.simulated_time(), t0 + 5ms) << c.name;
  }
}

// A caller waiting for its task on a simulation whose step is stuck gives up within the ask
// period; the task left behind never runs the caller's work, and the next call's does.
TEST(SimulationController, GivingUpOnAnExclusiveCallLeavesItsWorkUndone) {
  class Stuck : public TestSim {
   public:
    using TestSim::TestSim;
    ~Stuck() override { shutdown(); }
    void update_world(microseconds now, microseconds dt) override {
      TestSim::update_world(now, dt);
      while (stuck.load()) {
        inside = true;
        std::this_thread::sleep_for(1ms);
      }
    }
    std::atomic<bool> stuck{false};
    std::atomic<bool> inside{false};
  };
  Bodies b;
  Stuck sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  sim.resume(false);
  sim.stuck = true;
  ASSERT_TRUE(eventually([&] { return sim.inside.load(); }));
  std::atomic<int> ran{0};
  CancelProbe probe;
  auto waiting = probe.start([&] { sim.run_exclusive([&] { ran += 1; }); });
  ASSERT_TRUE(probe.wait_for_asks());
  probe.tripped = true;
  ASSERT_TRUE(ends(waiting));
  EXPECT_TRUE(waiting.get());
  sim.stuck = false;
  sim.run_exclusive([&] { ran += 10; });
  EXPECT_EQ(ran.load(), 10);
  sim.stop();
}

TEST(SimulationController, HostSleepingInSimulatedTimeWakesAtItsTarget) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  microseconds woke_at{-1};
  std::thread host([&] {
    sim.sleep_for(5ms);
    woke_at = sim.simulated_time();
  });
  while (sim.get_clock().waiting_threads() == 0) std::this_thread::yield();
  sim.run(10ms);
  host.join();
  EXPECT_GE(woke_at, 5ms);
}

TEST(SimulationController, IdenticalRunsGiveIdenticalTraces) {
  auto trace_of = [] {
    Bodies b;
    std::vector<TraceEntry> trace;
    {
      TestSim sim(periodic_firmware(b, {250us, 1ms, 330us}, &trace), "sim");
      sim.run(20ms);
      sim.stop();
    }
    return trace;
  };
  const auto first = trace_of();
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first, trace_of());
}

// ---- injected tasks -------------------------------------------------------------------------

TEST(SimulationController, InjectedTasksRunInDueOrderAndAreReplayedAfterAFreshStart) {
  Bodies b;
  std::vector<std::pair<std::string, microseconds>> ran;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  auto note = [&](std::string name) {
    return [&ran, name] { ran.emplace_back(name, self().simulated_time()); };
  };
  auto* a = sim.inject_custom_task(note("A"), 500us);
  sim.inject_custom_task(note("B"), 500us);
  sim.inject_custom_task(note("C"), 200us);
  sim.inject_custom_task(note("D"), SimulationController::run_now_value);
  sim.inject_custom_task_ll(note("low-level"), 700us);
  EXPECT_THAT(message_of([&] { sim.clear_injected_tasks(); }),
              HasSubstr("some injected tasks are pending"));
  sim.run(1ms);
  using Ran = std::vector<std::pair<std::string, microseconds>>;
  EXPECT_EQ(ran, (Ran{{"D", 100us}, {"C", 300us}, {"B", 600us}, {"A", 600us}, {"low-level", 800us}}));
  EXPECT_TRUE(a->done.load());

  ran.clear();
  sim.stop();
  sim.reset();
  sim.run(1ms);
  EXPECT_EQ(ran, (Ran{{"D", 100us}, {"C", 300us}, {"B", 600us}, {"A", 600us}}));
  sim.clear_injected_tasks();
  sim.stop();
  sim.reset();
  ran.clear();
  sim.run(1ms);
  EXPECT_TRUE(ran.empty());
}

TEST(SimulationController, TaskDueAfterTheRunEndStaysPending) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  std::atomic<bool> ran{false};
  sim.inject_custom_task([&] { ran = true; }, 1500us);
  sim.run(1ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(sim.num_pending_tasks(), 1u);
  sim.run(1ms);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(sim.num_pending_tasks(), 0u);
}

TEST(SimulationController, FailingInjectedTaskIsMarkedDoneAndEndsTheSimulation) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  auto* t = sim.inject_custom_task([] { throw std::runtime_error("task broke"); }, 0us);
  testing::internal::CaptureStdout();
  EXPECT_EQ(message_of([&] { sim.run(1ms); }), "task broke");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(t->done.load());
}

TEST(SimulationController, RunCustomTaskBlocksUntilTheTaskIsDone) {
  Bodies b;
  std::vector<std::string> order;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  sim.set_injected_task_schedule_callback([&](std::string_view name) { order.emplace_back(name); });
  sim.run(2ms);
  const auto before = sim.simulated_steps();
  sim.run_custom_task("Set Conf", [&] {
    chThdSleepMicroseconds(1500);
    order.push_back("fn");
  }, true, true);
  EXPECT_EQ(order, (std::vector<std::string>{"Set Conf", "fn"}));
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.get_run_predicate());
  EXPECT_GT(sim.simulated_steps(), before);
  // Picked up by the step to 3 ms, done at 4.5 ms, paused by the step after that.
  EXPECT_EQ(sim.simulated_time(), 5ms);
}

// ---- watchdog and reboot --------------------------------------------------------------------

// A blocking task cut off by a reboot in its own step can never finish: it counts as done, so
// the host's call returns instead of waiting for good.
TEST(SimulationController, BlockingTaskCutOffByARebootStillReturns) {
  TestSim sim([] {
    watchdog::init();
    for (;;) chThdSleepMicroseconds(250);
  }, "sim");
  sim.run(1ms);
  sim.inject_custom_task_ll([] { watchdog::mock::trigger_watchdog(); },
                            SimulationController::run_now_value);
  std::atomic<bool> finished{false};
  EXPECT_EQ(bounded_run(sim, [&] {
              sim.run_custom_task("Set Conf", [&] {
                chThdSleepMicroseconds(500);
                finished = true;
              }, true, true);
            }),
            "");
  EXPECT_EQ(sim.reboots.load(), 1);
  EXPECT_FALSE(finished.load());
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.had_exception());
  sim.stop();
}

// A reboot made by a fiber that the host woke while the clock stood at the host's hold (a
// packet reader given a reboot request): the step after it takes the host's next task, and
// the instance ends without starting it. The task runs on the instance the reboot started, at
// the time the host stands at: a task run exclusively (its caller waited for it for good), a
// blocking task (its call returned without it) and a setter (lost).
TEST(SimulationController, HostTasksTheRebootingInstanceNeverStartedRunOnTheNextOne) {
  Bodies b;
  std::atomic<thread_t*> reader{nullptr};
  std::atomic<int> boots{0};
  TestSim sim([&] {
    watchdog::init();
    boots.fetch_add(1);
    reader = b.spawn([] {
      mock::wait_event(chThdGetSelfX(), 0us);
      watchdog::mock::trigger_watchdog();
    });
    for (;;) chThdSleepMicroseconds(100);
  }, "sim");
  struct case_t {
    const char* name;
    std::function<void(std::function<void()>)> call;
  };
  const std::vector<case_t> cases = {
      {"run_exclusive", [&](std::function<void()> fn) { sim.run_exclusive(fn); }},
      {"blocking task", [&](std::function<void()> fn) {
         sim.run_custom_task("task", std::move(fn), true, true);
         sim.resume(false);
       }},
      {"setter",
       [&](std::function<void()> fn) { sim.inject_custom_task(std::move(fn), SimulationController::run_now_value); }},
  };
  sim.init(false);
  sim.resume(false);
  turns::follow(sim);
  sim.sleep_for(1ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return reader.load() != nullptr; }));
    const auto t = sim.simulated_time();
    const int boot = boots.load();
    static_cast<mock::threads::sim_thread_t*>(reader.exchange(nullptr))->signal_event();
    std::atomic<int> ran_on{0};
    std::atomic<microseconds> ran_at{-1us};
    EXPECT_EQ(bounded_run(sim, [&] {
                c.call([&] {
                  ran_on = boots.load();
                  ran_at = sim.simulated_time();
                });
              }),
              "");
    // The clock stands at t meanwhile: the setter's task runs there too.
    ASSERT_TRUE(eventually([&] { return ran_on.load() != 0; }));
    EXPECT_EQ(ran_on.load(), boot + 1);
    EXPECT_EQ(ran_at.load(), t);
    EXPECT_EQ(sim.reboots.load(), boot);
    sim.sleep_for(1ms);
  }
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  EXPECT_FALSE(sim.had_exception());
  turns::release_thread_hold(sim);
  sim.stop();
}

TEST(SimulationController, WatchdogRebootRestartsTheFirmwareOnANewThread) {
  std::vector<bool> saw_reset;
  std::vector<microseconds> started_at;
  TestSim sim([&] {
    started_at.push_back(self().simulated_time());
    saw_reset.push_back(watchdog::had_reset());
    if (watchdog::had_reset()) watchdog::clear_reset();
    watchdog::init();
    for (;;) chThdSleepMicroseconds(250);
  }, "sim");
  sim.set_verbose(1);
  sim.inject_custom_task_ll([] { watchdog::mock::trigger_watchdog(); }, 1000us);
  testing::internal::CaptureStdout();
  sim.run(3ms);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("reinit on reboot: detaching from thread"));
  EXPECT_EQ(sim.simulated_time(), 3ms);
  EXPECT_EQ(sim.reboots.load(), 1);
  ASSERT_EQ(sim.init_threads.size(), 2u);
  EXPECT_NE(sim.init_threads[0], sim.init_threads[1]);
  EXPECT_EQ(saw_reset, (std::vector<bool>{false, true}));
  // The bite runs at 1.25 ms; the next step (to 1.5 ms) finds it and restarts the firmware.
  EXPECT_EQ(started_at, (std::vector<microseconds>{0us, 1500us}));
  EXPECT_GT(sim.simulated_steps(), 10u);
  EXPECT_FALSE(sim.had_exception());
  sim.stop();
}

// Host threads read the controller while reboots swap its thread and context.
TEST(SimulationController, RebootsAreSafeAgainstConcurrentHostReaders) {
  TestSim sim([] {
    watchdog::init();
    for (int i = 0; i < 4; ++i) chThdSleepMicroseconds(250);
    watchdog::mock::trigger_watchdog();
  }, "sim");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)sim.had_exception();
      (void)sim.num_thread_tasks();
      (void)sim.is_running();
      (void)sim.simulated_time();
    }
  });
  sim.run(20ms);
  done = true;
  reader.join();
  EXPECT_EQ(sim.reboots.load(), 19);  // at 1, 2, ... 19 ms; the run pauses at 20 ms first
  EXPECT_EQ(sim.simulated_time(), 20ms);
  sim.stop();
}

// An init hook that fails on the thread of a reboot ends the simulation with that error.
TEST(SimulationController, FailingSetUpAfterARebootIsTheSimulationError) {
  class FailsSecondInit : public TestSim {
   public:
    using TestSim::TestSim;
    void sim_thread_local_init_hook() override {
      if (++inits == 2) throw std::runtime_error("no second firmware");
    }
    int inits = 0;
  };
  FailsSecondInit sim([] {
    watchdog::init();
    chThdSleepMicroseconds(100);
    watchdog::mock::trigger_watchdog();
  }, "sim");
  testing::internal::CaptureStdout();
  EXPECT_EQ(message_of([&] { sim.run(1ms); }), "no second firmware");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sim.had_exception());
  EXPECT_TRUE(sim.is_ended());
  EXPECT_FALSE(sim.is_running());
}

// A stop may land in the middle of a reboot: every thread is joined, nothing hangs.
TEST(SimulationController, StopDuringRebootsJoinsEveryThread) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TestSim sim([] {
      watchdog::init();
      chThdSleepMicroseconds(50);
      watchdog::mock::trigger_watchdog();
    }, "sim");
    sim.start();
    std::this_thread::sleep_for(std::chrono::microseconds(97 * round));
    sim.stop();
    EXPECT_FALSE(sim.is_running());
    EXPECT_FALSE(sim.had_exception());
  }
}

// ---- real-time pacing -----------------------------------------------------------------------

TEST(SimulationController, TrackedRunTakesAtLeastItsSimulatedTime) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  sim.set_track_real_time(true);
  EXPECT_TRUE(sim.is_tracking_real_time());
  const auto t0 = std::chrono::steady_clock::now();
  sim.run(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_GT(sim.total_slept_time(), 0us);
  testing::internal::CaptureStdout();
  sim.print_sim_stats();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[sim] Simulated 200ms / 200 steps in"));
  EXPECT_THAT(out, HasSubstr("[real time]"));
  EXPECT_THAT(out, HasSubstr("[sim] slept"));
}

// Switching tracking on again later, or starting afresh, paces from that point on.
TEST(SimulationController, TrackingPacesAfterAToggleAndAfterAFreshStart) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {1ms}), "sim");
  sim.set_track_real_time(true);
  sim.run(100ms);
  sim.set_track_real_time(true);
  auto t0 = std::chrono::steady_clock::now();
  sim.run(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  sim.stop();
  sim.reset();
  t0 = std::chrono::steady_clock::now();
  sim.run(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
}

// A tracked device answers when its input comes, not at its next tick (here 10 s away):
// input from another thread, and work injected by a host, end the real-time sleep, and the
// step moves the clock to the real time of that moment.
TEST(SimulationController, TrackedSleepEndsWhenInputArrives) {
  fibers::Event input(fibers::Event::Mode::Auto, false, fibers::Allocator::Default);
  std::atomic<std::int64_t> input_at_us{-1};
  std::atomic<std::int64_t> task_at_us{-1};
  Bodies b;
  TestSim sim(
      [&] {
        b.spawn([&] {
          input.wait();
          input_at_us = self().simulated_time().count();
        });
        for (;;) chThdSleepMilliseconds(10000);
      },
      "sim");
  sim.set_track_real_time(true);
  sim.start();
  ASSERT_TRUE(eventually([&] { return input.num_waiting_fibers() == 1; }));
  input.signal();
  ASSERT_TRUE(eventually([&] { return input_at_us.load() >= 0; }));
  sim.inject_custom_task([&] { task_at_us = self().simulated_time().count(); },
                         SimulationController::run_now_value);
  ASSERT_TRUE(eventually([&] { return task_at_us.load() >= 0; }));
  sim.stop();
  EXPECT_GT(input_at_us.load(), 0);
  EXPECT_LT(input_at_us.load(), microseconds(10s).count());
  EXPECT_GE(task_at_us.load(), input_at_us.load());
  EXPECT_LT(task_at_us.load(), microseconds(10s).count());
  // The clock stopped at the times of the input, not at a fiber's time-out.
  ASSERT_FALSE(sim.step_times.empty());
  EXPECT_EQ(sim.step_times.front(), microseconds(input_at_us.load()));
  EXPECT_LT(sim.step_times.back(), 10s);
}

TEST(SimulationController, LagWarningAtMostOncePerThreeSimulatedSeconds) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100ms}), "sim");
  sim.run(10s);  // untracked: fast
  sim.set_track_real_time(true);  // real time now counts from 10 s of simulated time
  struct Case {
    microseconds target;
    int verbosity;
    bool warns;
  } cases[] = {
      {2s, 1, false},        // no earlier than 3 s after the start
      {3200ms, 0, false},    // quiet at verbosity 0, but counts as the warning time
      {5s, 1, false},        {6200ms, 1, false},
      {6300ms, 1, true},     {9s, 1, false},
      {9400ms, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.count());
    sim.set_verbose(c.verbosity);
    testing::internal::CaptureStdout();
    sim.advance_real_time(c.target);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("WARNING: Simulation is lagging real time by") != std::string::npos, c.warns)
        << out;
  }
  sim.set_verbose(0);
  EXPECT_EQ(sim.lag_warning_count(), 3u);  // the quiet one counts too
}

// ---- clock holds ----------------------------------------------------------------------------

namespace {
SimulationController::time_point at(microseconds d) { return SimulationController::time_point(d); }
}  // namespace

TEST(SimulationController, ClockStandsAtAHoldUntilItMovesAndInjectedWorkStillRuns) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  // Not a fiber's time: the step is cut short at the hold.
  const auto id = turns::hold_clock(sim, at(5050us));
  EXPECT_EQ(sim.num_clock_holds(), 1u);
  sim.resume(false);
  ASSERT_TRUE(eventually([&] { return sim.simulated_time() == 5050us; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim.simulated_time(), 5050us);
  // A host waiting for injected work may be the holder: the work runs at the held time.
  microseconds ran_at{-1};
  sim.run_custom_task("probe", [&] { ran_at = self().simulated_time(); }, true, true);
  EXPECT_EQ(ran_at, 5050us);
  sim.resume(false);
  turns::move_clock_hold(sim, id, at(8ms));
  ASSERT_TRUE(eventually([&] { return sim.simulated_time() == 8ms; }));
  turns::release_clock_hold(sim, id);
  EXPECT_EQ(sim.num_clock_holds(), 0u);
  ASSERT_TRUE(eventually([&] { return sim.simulated_time() > 20ms; }));
  sim.stop();
}

TEST(SimulationController, HostFollowingTheClockFindsItAtEachDueTime) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {30us}), "sim");
  sim.init(false);
  std::shared_ptr<const zelk::TimeSourceInterface> clock(std::shared_ptr<void>(), &sim);
  std::vector<microseconds> seen;
  auto hold = std::make_unique<zelk::ClockHold>();
  auto due = sim.time_now() + 1ms;
  hold->hold(clock, due);  // before the run starts
  std::thread host([&] {
    for (int i = 0; i < 20; ++i, due += 1ms) {
      hold->hold(clock, due);
      sim.sleep_until(due);
      // However late this thread runs, the free-running simulation has not gone on.
      std::this_thread::sleep_for(200us);
      seen.push_back(sim.simulated_time());
    }
    hold.reset();
  });
  sim.resume(false);
  host.join();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], microseconds(1000 * (i + 1)));
  ASSERT_TRUE(eventually([&] { return sim.simulated_time() > 30ms; }));  // released
  sim.stop();
}

// Threads following the clock resume at exactly their due times, once every fiber due by then
// has run, one at a time, at equal times in rank order; while one runs the clock stands.
// A thread whose late turn is kept from it by another thread's turn under way (at a later
// time) for the whole real-time bound takes it once, with one warning, instead of giving up
// again and again while the other turn lasts.
TEST(SimulationController, AThreadThatWaitedTheBoundTakesItsTurnOnce) {
  Bodies b;
  TestSim sim(
      [&b] {
        b.spawn([] {
          for (;;) chThdSleepMicroseconds(100);
        });
        for (;;) chThdSleepMilliseconds(100);
      },
      "sim");
  sim.init(false);
  const auto start = sim.time_now();
  std::atomic<bool> x_active{false}, a_done{false};
  std::uint64_t give_ups_after = 0;
  std::thread x([&] {
    turns::sleep_until_holding(sim, start + 5ms, {});
    x_active = true;
    // Its turn lasts until the other thread has given up waiting, and a little beyond.
    const auto guard = test_support::stall_guard(60s);
    while (sim.hold_give_up_count() == 0 && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    give_ups_after = sim.hold_give_up_count();
    turns::release_thread_hold(sim);
  });
  ASSERT_TRUE(eventually([&] { return sim.num_clock_holds() == 1; }));
  sim.resume(false);
  ASSERT_TRUE(eventually([&] { return x_active.load(); }));
  sim.pause();
  sim.wait_until_pause_or_end();
  std::thread a([&] {
    turns::sleep_until_holding(sim, start + 2ms, {});  // late: the clock stands at 5 ms
    a_done = true;
    turns::release_thread_hold(sim);
  });
  x.join();
  a.join();
  EXPECT_TRUE(a_done.load());
  EXPECT_EQ(give_ups_after, 1u);
}

TEST(SimulationController, FollowersTakeTurnsWhereTheStepStandsInRankOrder) {
  Bodies b;
  std::atomic<std::int64_t> last_wake{-1};
  TestSim sim(
      [&b, &last_wake] {
        b.spawn([&last_wake] {
          for (;;) {
            chThdSleepMicroseconds(30);
            last_wake = self().simulated_time().count();
          }
        });
        for (;;) chThdSleepMilliseconds(100);
      },
      "sim");
  sim.init(false);
  const auto start = sim.time_now();
  struct turn_t {
    int rank;
    microseconds at;
    std::int64_t last_wake;
    bool clock_stood;
  };
  std::mutex m;
  std::vector<turn_t> turns;
  constexpr int rounds = 10;
  auto follower = [&](int rank) {
    return std::thread([&, rank] {
      zelk::set_thread_hold_rank(rank);
      for (int i = 1; i <= rounds; ++i) {
        turns::sleep_until_holding(sim, start + i * 1ms, {});
        const auto at = sim.simulated_time();
        // However long it takes, nobody else runs and the clock does not move.
        std::this_thread::sleep_for(300us);
        std::lock_guard<std::mutex> lk(m);
        turns.push_back({rank, at, last_wake.load(), sim.simulated_time() == at});
      }
      turns::release_thread_hold(sim);
    });
  };
  std::vector<std::thread> threads;
  for (int rank : {zelk::hold_rank::poller, zelk::hold_rank::script, zelk::hold_rank::reader})
    threads.push_back(follower(rank));
  ASSERT_TRUE(eventually([&] { return sim.num_clock_holds() == 3; }));
  sim.resume(false);
  for (auto& t : threads) t.join();
  ASSERT_EQ(turns.size(), 3u * rounds);
  const microseconds t0 = start.time_since_epoch() / 1us * 1us;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto& t = turns[i];
    const microseconds due = t0 + static_cast<int>(i / 3 + 1) * 1ms;
    EXPECT_EQ(t.rank, static_cast<int>(i % 3)) << i;
    EXPECT_EQ(t.at, due) << i;
    EXPECT_TRUE(t.clock_stood) << i;
    // The fiber due at or just before this time has run.
    EXPECT_GT(t.last_wake, (due - 30us).count()) << i;
    EXPECT_LE(t.last_wake, due.count()) << i;
  }
  ASSERT_TRUE(eventually([&] { return sim.simulated_time() > t0 + 30ms; }));  // all let go
  sim.stop();
}

#if ZELK_DEBUG_HOOKS  // it delays a thread at a point of the run trace's hooks
// A follower whose look at the clocks finds them short of its turn is slow to judge what it saw
// (a busy machine's processor): the step reaches its time meanwhile, and it still waits for the
// threads of lower rank due there, which take their turns first, the clock standing.
TEST(SimulationController, AFollowerSlowToJudgeALookShortOfItsTurnStillWaitsForItsTurn) {
  Bodies b;
  TestSim sim(slow_firmware(b, 50us), "sim");  // slow to reach each turn
  sim.init(false);
  const auto start = sim.time_now();
  const microseconds t0 = start.time_since_epoch() / 1us * 1us;
  static TestSim* s_sim = nullptr;
  s_sim = &sim;
  app_utils::trace::set_hook(app_utils::trace::point::turn_short, [](app_utils::trace::point, std::int64_t due_us) {
    if (zelk::thread_hold_rank() != zelk::hold_rank::poller) return;
    const auto until = std::chrono::steady_clock::now() + 50ms;
    while (s_sim->simulated_time().count() < due_us && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  });
  std::mutex m;
  std::vector<std::pair<int, bool>> turns;  // rank, the turn came at its time, the clock standing
  constexpr int rounds = 10;
  auto follower = [&](int rank) {
    return std::thread([&, rank] {
      zelk::set_thread_hold_rank(rank);
      for (int i = 1; i <= rounds; ++i) {
        turns::sleep_until_holding(sim, start + i * 1ms, {});
        const auto at = sim.simulated_time();
        std::this_thread::sleep_for(1ms);  // nobody else acts meanwhile
        std::lock_guard<std::mutex> lk(m);
        turns.emplace_back(rank, at == t0 + i * 1ms && sim.simulated_time() == at);
      }
      turns::release_thread_hold(sim);
    });
  };
  std::vector<std::thread> threads;
  for (int rank : {zelk::hold_rank::poller, zelk::hold_rank::reader})
    threads.push_back(follower(rank));
  ASSERT_TRUE(eventually([&] { return sim.num_clock_holds() == 2; }));
  sim.resume(false);
  for (auto& t : threads) t.join();
  app_utils::trace::set_hook(app_utils::trace::point::turn_short, nullptr);
  ASSERT_EQ(turns.size(), 2u * rounds);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(turns[i].first, i % 2 == 0 ? zelk::hold_rank::reader : zelk::hold_rank::poller) << i;
    EXPECT_TRUE(turns[i].second) << i;
  }
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  sim.stop();
}
#endif

// A thread that follows the clock and waits on it in any way holds it at its wake time; a
// hold placed for a thread that has not run yet keeps the clock until that thread's turn.
TEST(SimulationController, FollowingThreadsSleepHoldingAndStartedThreadsFollowFromTheirStart) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  sim.resume(false);
  turns::follow(sim);  // where the clock stands now
  const auto t = sim.simulated_time();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim.simulated_time(), t);
  EXPECT_TRUE(sim.thread_holds());
  std::promise<microseconds> first_turn;
  std::atomic<bool> go{false};
  std::thread late([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    turns::follow(sim);
    first_turn.set_value(sim.simulated_time());
    sim.sleep_for(5ms);
    turns::release_thread_hold(sim);
  });
  // However late the thread gets to run, its first turn is where the clock stood here.
  turns::hold_for_thread(sim, late.get_id(), zelk::hold_rank::script);
  go = true;
  sim.sleep_for(2ms);  // a plain sleep of a following thread holds at its end
  EXPECT_EQ(sim.simulated_time(), t + 2ms);
  EXPECT_EQ(first_turn.get_future().get(), t);
  turns::release_thread_hold(sim);
  late.join();
  EXPECT_EQ(sim.num_clock_holds(), 0u);
  sim.stop();
}

// The hold kept for an asynchronous call's task keeps the task's place in the order of turns:
// a loop of a later rank due at the call's time takes its turn there after the task's, however
// late the task's thread gets to run.
TEST(SimulationController, ATasksStartHoldKeepsItsPlaceAmongTheTurnsAtItsTime) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  sim.resume(false);
  turns::follow(sim);  // the caller
  const auto t = sim.simulated_time();
  const std::shared_ptr<const zelk::TimeSourceInterface> clock(std::shared_ptr<void>(), &sim);
  std::mutex m;
  std::vector<std::pair<std::string, microseconds>> order;
  const auto note = [&](const char* who) {
    std::lock_guard<std::mutex> lk(m);
    order.emplace_back(who, sim.simulated_time());
  };
  std::atomic<bool> go{false};
  std::thread poller([&] {
    zelk::set_thread_hold_rank(zelk::hold_rank::poller);
    while (!go) std::this_thread::sleep_for(1ms);
    turns::follow(sim);
    note("poll");
    turns::release_thread_hold(sim);
  });
  turns::hold_for_thread(sim, poller.get_id(), zelk::hold_rank::poller);
  auto task = std::make_shared<zelk::host_wait::task_turns>(clock);
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);  // a thread slow to start
    ASSERT_TRUE(task->begins());
    note("task");
    task->ends();
  });
  go = true;
  turns::release_thread_hold(sim);  // the caller waits for the result elsewhere
  poller.join();
  worker.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], std::make_pair(std::string("task"), t));
  EXPECT_EQ(order[1], std::make_pair(std::string("poll"), t));
  task.reset();
  EXPECT_EQ(sim.num_clock_holds(), 0u);
  sim.stop();
}

// Every sleep of a host thread on the clock keeps one set of rules: a C++ thread's sim_sleep_for
// beside a thread that follows the clock wakes at exactly its time and holds the clock there,
// as a following thread's sleep_for does; nobody waits out the real-time bound.
class ClockSleeps : public testing::TestWithParam<std::string> {};

TEST_P(ClockSleeps, AThreadBesideAFollowerWakesAtExactTimesHoldingTheClock) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {30us}), "sim");
  sim.init(false);
  sim.resume(false);
  turns::follow(sim);  // this thread drives the bench
  const auto t0 = sim.simulated_time();
  struct seen_t {
    microseconds at;
    bool stood;
  };
  std::vector<seen_t> seen;
  std::thread other([&] {
    if (GetParam() == "sleep_for") turns::follow(sim);  // a time-source sleep holds for a follower
    for (int i = 0; i < 4; ++i) {
      if (GetParam() == "sleep_for") sim.sleep_for(3ms);
      else sim.sim_sleep_for(3ms);
      const auto at = sim.simulated_time();
      std::this_thread::sleep_for(300us);  // however late it acts, the clock waits for it
      seen.push_back({at, sim.simulated_time() == at});
    }
    turns::release_thread_hold(sim);
  });
  // The other thread starts where this one stands.
  EXPECT_TRUE(eventually([&] { return sim.num_clock_holds() == 2; }));
  for (int i = 0; i < 15; ++i) sim.sleep_for(1ms);
  EXPECT_EQ(sim.simulated_time(), t0 + 15ms);
  turns::release_thread_hold(sim);
  other.join();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].at, t0 + static_cast<int>(i + 1) * 3ms) << i;
    EXPECT_TRUE(seen[i].stood) << i;
  }
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  sim.stop();
}

INSTANTIATE_TEST_SUITE_P(SimulationController, ClockSleeps, testing::Values("sleep_for", "sim_sleep_for"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A following thread's sleep lasts until the clock reaches its end, however slowly the clock
// moves (a starved machine): longer than the real-time bound is no reason to act early.
TEST(SimulationController, AFollowingThreadSleepsUntilASlowClockGetsThere) {
  Bodies b;
  TestSim sim(slow_firmware(b, 10ms), "sim");  // 100 us of simulated time per 10 ms of wall time
  sim.init(false);
  sim.resume(false);
  turns::follow(sim);
  const auto t = sim.simulated_time();
  sim.sleep_for(40ms);  // about 4 s of wall time, beyond the bound
  EXPECT_EQ(sim.simulated_time(), t + 40ms);
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  turns::release_thread_hold(sim);
  sim.stop();
}

// A bench that waits for its host stands until a thread follows it, however late the host
// comes (beyond the real-time bound that ends waits for a host thread that holds the clock).
TEST(SimulationController, ClockStandsUntilTheFirstThreadFollowsIt) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  const auto t = sim.simulated_time();
  sim.resume_for_host();
  std::this_thread::sleep_for(zelk::sim_clock::real_time_bound + 300ms);
  EXPECT_EQ(sim.simulated_time(), t);
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  sim.sleep_for(3ms);
  EXPECT_EQ(sim.simulated_time(), t + 3ms);
  turns::release_thread_hold(sim);
  ASSERT_TRUE(eventually([&] { return sim.simulated_time() > t + 20ms; }));
  sim.stop();
}

#if ZELK_DEBUG_HOOKS  // it delays a thread at a point of the run trace's hooks
// The first thread that follows such a bench takes the start hold's place in one step: however
// long it takes over placing its hold (a busy machine's processor), the clock never runs on
// meanwhile, so the thread's first turn comes where the bench waited, in every run.
TEST(SimulationController, TheFirstThreadsHoldTakesTheStartHoldsPlaceAtOnce) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  sim.resume_for_host();
  const auto t = sim.simulated_time();
  // The follower is slow just before its hold is published, and the bench is resumed (again)
  // then, as a device's start resumes it while the script connects.
  static TestSim* s_sim = nullptr;
  static microseconds s_t{};
  static std::thread s_resume;
  s_sim = &sim;
  s_t = t;
  app_utils::trace::set_hook(app_utils::trace::point::hold_published, [](app_utils::trace::point, std::int64_t) {
    app_utils::trace::set_hook(app_utils::trace::point::hold_published, nullptr);  // once
    s_resume = std::thread([] { s_sim->resume(false); });
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (s_sim->simulated_time() == s_t && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  });
  turns::follow(sim);
  s_resume.join();
  EXPECT_EQ(sim.simulated_time(), t);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim.simulated_time(), t);
  sim.sleep_for(3ms);
  EXPECT_EQ(sim.simulated_time(), t + 3ms);
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  turns::release_thread_hold(sim);
  sim.stop();
}
#endif

// A host that runs such a bench itself is the host it waited for.
TEST(SimulationController, RunningABenchThatWaitsForItsHostEndsTheWait) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  sim.resume_for_host();
  const auto t = sim.simulated_time();
  sim.run(2ms);
  EXPECT_EQ(sim.simulated_time(), t + 2ms);
  EXPECT_EQ(sim.num_clock_holds(), 0u);
  sim.stop();
}

// The waits of host threads: a hold ends with its thread, a wait for anything but the clock's
// move lets the clock go and follows again where it ends, the simulation's own run passes its
// caller's hold, and a script thread between calls is passed by a thread that waits inside one.
// A running simulation whose clock the test's threads follow.
class HostTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.init(false);
    sim.resume(false);
  }
  Bodies b;
  TestSim sim{periodic_firmware(b, {100us}), "sim"};
};

TEST_F(HostTurns, AThreadsHoldEndsWithTheThread) {
  std::thread([&] { turns::follow(sim); }).join();
  EXPECT_EQ(sim.num_clock_holds(), 0u);
  const auto t = sim.simulated_time();
  ASSERT_TRUE(eventually([&] { return sim.simulated_time() > t + 5ms; }));
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  sim.stop();
}

TEST_F(HostTurns, AWaitOffTheClockLetsItGoAndFollowsAgainWhereItEnds) {
  turns::follow(sim);
  const auto t = sim.simulated_time();
  microseconds after{};
  {
    const zelk::host_wait::off_clock waiting_for_another_thread;
    EXPECT_FALSE(sim.thread_holds());
    ASSERT_TRUE(eventually([&] { return sim.simulated_time() > t + 5ms; }));
  }
  EXPECT_TRUE(sim.thread_holds());
  after = sim.simulated_time();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim.simulated_time(), after);
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  turns::release_thread_hold(sim);
  sim.stop();
}

TEST_F(HostTurns, TheSimulationsOwnRunPassesItsCallersHold) {
  turns::follow(sim);
  const auto t = sim.simulated_time();
  const auto t0 = std::chrono::steady_clock::now();
  sim.run(2ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, zelk::sim_clock::real_time_bound);
  EXPECT_EQ(sim.simulated_time(), t + 2ms);
  EXPECT_TRUE(sim.thread_holds());
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  turns::release_thread_hold(sim);
  sim.stop();
}

TEST_F(HostTurns, AThreadBetweenCallsIsPassedByAWaitInsideOne) {
  std::promise<void> followed, done;
  std::thread between([&] {
    {
      const zelk::host_wait::call_scope call;
      turns::follow(sim);
    }
    followed.set_value();
    done.get_future().wait();  // waits outside any call, as a pool worker between tasks
  });
  followed.get_future().wait();
  const auto t = sim.simulated_time();
  {
    const zelk::host_wait::call_scope call;
    turns::follow(sim);
    sim.sleep_for(5ms);
  }
  EXPECT_EQ(sim.simulated_time(), t + 5ms);
  // Alone again, the hold of the thread between calls keeps the clock standing.
  turns::release_thread_hold(sim);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim.simulated_time(), t + 5ms);
  done.set_value();
  between.join();
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  sim.stop();
}

// A C++ thread that follows the bench and then waits outside the libraries (a join of the
// thread that drives the bench) holds the clock: the other thread's sleep waits out the real-time
// bound, and the warning names the cause and its cure. Let go first, it holds nothing.
TEST_F(HostTurns, AThreadThatWaitsElsewhereHoldsTheClockUntilItLetsGo) {
  for (const bool lets_go : {false, true}) {
    SCOPED_TRACE(lets_go ? "let go" : "kept");
    turns::follow(sim);  // as after a request of its own
    if (lets_go) zelk::host_wait::let_go(sim);
    const auto give_ups = sim.hold_give_up_count();
    const auto t = sim.simulated_time();
    testing::internal::CaptureStderr();
    std::thread driver([&] { sim.sleep_for(5ms); });
    driver.join();
    // Kept, the step gives up on the hold once the bound has passed (the sleep has a bound of
    // its own, which may pass first).
    if (!lets_go) {
      EXPECT_TRUE(eventually([&] { return sim.hold_give_up_count() > give_ups; }));
    }
    const auto warned = testing::internal::GetCapturedStderr();
    if (lets_go) {
      EXPECT_GE(sim.simulated_time(), t + 5ms);
      EXPECT_EQ(sim.hold_give_up_count(), give_ups);
      EXPECT_EQ(warned, "");
    } else {
      EXPECT_EQ(sim.hold_give_up_count(), give_ups + 1);
      EXPECT_THAT(warned, HasSubstr("held the clock for 3 s"));
      EXPECT_THAT(warned, HasSubstr("host_wait::let_go(clock)"));
      turns::release_thread_hold(sim);
    }
  }
  sim.stop();
}

// A thread a following thread starts follows from the starter's time however late it runs,
// and stands as a thread between calls until its first one; a start nobody took up (it failed,
// or its thread is the starting one) leaves no hold behind.
TEST_F(HostTurns, AStartedThreadFollowsFromTheStartersTime) {
  turns::follow(sim);
  const auto t = sim.simulated_time();
  std::promise<microseconds> first_look;
  std::thread late;
  {
    const auto start = zelk::host_wait::thread_start::begins();
    ASSERT_TRUE(start);
    late = std::thread([&, start] {
      std::this_thread::sleep_for(50ms);  // a slow start on a busy machine
      start->started();
      first_look.set_value(sim.simulated_time());
      const zelk::host_wait::call_scope call;
      sim.sleep_for(1ms);
      turns::release_thread_hold(sim);
    });
  }
  {
    const zelk::host_wait::call_scope call;
    sim.sleep_for(10ms);
  }
  EXPECT_EQ(first_look.get_future().get(), t);
  EXPECT_EQ(sim.simulated_time(), t + 10ms);
  late.join();
  EXPECT_EQ(sim.num_clock_holds(), 1u);
  {
    const auto failed = zelk::host_wait::thread_start::begins();
    ASSERT_TRUE(failed);
    EXPECT_EQ(sim.num_clock_holds(), 2u);
  }
  EXPECT_EQ(sim.num_clock_holds(), 1u);
  {
    const auto in_place = zelk::host_wait::thread_start::begins();
    ASSERT_TRUE(in_place);
    in_place->started();  // refused: the starting thread follows already
    EXPECT_EQ(sim.num_clock_holds(), 1u);
  }
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  turns::release_thread_hold(sim);
  std::thread([] { EXPECT_FALSE(zelk::host_wait::thread_start::begins()); }).join();
  sim.stop();
}

// A thread started right after its starter's turn began takes its own turn there before its
// first act: a clock of the group neither keeps back (an actuator behind its gateway) is read
// or run from where it rests behind the turn, as the starter finds it, not from where the
// machine got it by the new thread's first act. Here that clock takes real time for each step,
// so it is still on its way when the new thread acts.
enum class first_act { read, run };

class StartedThreadsFirstAct : public testing::TestWithParam<first_act> {
 protected:
  // Where `slow` stands after the act, done by the thread whose turn on `gw` just began, or by a
  // thread it starts right then.
  static microseconds slow_after_act(first_act what, bool by_new_thread) {
    Bodies bg, bs;
    std::atomic<bool> slowed{true};
    TestSim gw(periodic_firmware(bg, {100us}), "gw");
    TestSim slow(
        [&bs, &slowed] {
          bs.spawn([&slowed] {
            for (;;) {
              chThdSleepMicroseconds(250);
              if (slowed) std::this_thread::sleep_for(20ms);
            }
          });
          for (;;) chThdSleepMilliseconds(100);
        },
        "slow");
    // `slow` may run 1 ms ahead of the gateway's promise; the gateway runs free of `slow` and
    // publishes its promise now and then only: `slow` catches up once the gateway stands.
    gw.set_lockstep_lookahead(1ms);
    slow.set_lockstep_lookahead(5ms);
    gw.sync_with_sim(slow);
    slow.init(false);
    gw.init(false);
    slow.resume(false);
    // The gateway stands until this thread follows it: where the thread's turns fall does not
    // hang on how soon it got to follow.
    gw.resume_for_host();
    const auto act = [&] {
      const zelk::host_wait::call_scope call;
      if (what == first_act::run) {
        const zelk::host_wait::script_step step;
        slow.run_and_resume(1ms);
      }
      return slow.get_clock().time_since_start(slow.thread_time_now());
    };
    turns::follow(gw);
    {
      const zelk::host_wait::call_scope call;
      gw.sleep_for(1ms);  // the turn begins: `slow` has yet to come to rest behind it
    }
    microseconds seen{};
    if (!by_new_thread) {
      seen = act();
    } else {
      std::promise<microseconds> first;
      std::thread started;
      {
        const auto start = zelk::host_wait::thread_start::begins();
        EXPECT_TRUE(start);
        started = std::thread([&, start] {
          start->started();
          first.set_value(act());
          turns::release_thread_hold(gw);
        });
      }
      {
        const zelk::host_wait::call_scope call;
        gw.sleep_for(5ms);
      }
      seen = first.get_future().get();
      started.join();
    }
    EXPECT_EQ(gw.hold_give_up_count() + slow.hold_give_up_count(), 0u);
    turns::release_thread_hold(gw);
    slowed = false;  // a partner that takes 20 ms a step leaves lockstep slowly
    slow.stop();
    gw.stop();
    return seen;
  }
};

TEST_P(StartedThreadsFirstAct, FindsAClockItDoesNotKeepBackWhereItRestsBehindTheTurn) {
  EXPECT_EQ(slow_after_act(GetParam(), true), slow_after_act(GetParam(), false));
}

INSTANTIATE_TEST_SUITE_P(SimulationController, StartedThreadsFirstAct,
                         testing::Values(first_act::read, first_act::run),
                         [](const auto& info) { return info.param == first_act::read ? "Read" : "Run"; });

// A waiter that work hands over goes on where the work ended, also when its cancel hook runs
// after the hand-over but before the work's thread tells it the work is done.
TEST_F(HostTurns, AHandedOverWaiterStaysWhereTheWorkEndedThroughItsCancelHook) {
  const std::shared_ptr<const zelk::TimeSourceInterface> clock(&sim, [](const zelk::TimeSourceInterface*) {});
  turns::follow(sim);
  zelk::host_wait::task_turns task(clock);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  microseconds ended{};
  std::thread worker([&] {
    task.begins();
    sim.sleep_for(2ms);
    ended = sim.simulated_time();
    task.ends();
    std::this_thread::sleep_for(200ms);  // several of the waiter's hook calls
    {
      const std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
  });
  {
    struct none_t {
      static void hook(void*) {}
    };
    const app_utils::cancel::hook_scope armed(&none_t::hook, nullptr);
    zelk::host_wait::wait w(zelk::host_wait::waits_for::handover(task.ended()));
    std::unique_lock lock(m);
    w.on(lock, cv, [&] { return done; });
  }
  worker.join();
  EXPECT_EQ(sim.simulated_time(), ended);
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  turns::release_thread_hold(sim);
  sim.stop();
}

// A wait left by its caller giving up (Ctrl-C) stands where the clock is when it goes, also when
// the caller catches that inside the wait's scope: it never waits for its turn behind a thread
// that holds the clock meanwhile.
TEST_F(HostTurns, AWaitLeftByAnErrorCaughtInItsScopeWaitsForNoTurn) {
  turns::follow(sim);
  std::atomic<bool> holds{false};
  std::promise<void> go;
  std::thread holder([&] {
    // Takes its turn once the waiter has let the clock go, and keeps it until told.
    turns::follow(sim);
    holds = true;
    go.get_future().wait();
    turns::release_thread_hold(sim);
  });
  // Gives up once the other thread has its turn (once: a signal handler runs once).
  struct stop_t {
    std::atomic<bool>& holds;
    bool thrown = false;
    static void hook(void* self) {
      auto& s = *static_cast<stop_t*>(self);
      if (!s.holds || std::exchange(s.thrown, true)) return;
      throw app_utils::cancel::cancelled();
    }
  } stop{holds};
  {
    const app_utils::cancel::hook_scope armed(&stop_t::hook, &stop);
    zelk::host_wait::wait w(zelk::host_wait::waits_for::another_thread());
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    EXPECT_THROW(w.on(lock, cv, [] { return false; }), app_utils::cancel::cancelled);
  }
  go.set_value();
  holder.join();
  EXPECT_EQ(sim.hold_give_up_count(), 0u);
  turns::release_thread_hold(sim);
  sim.stop();
}

// A sleep cut short by its caller's cancel hook holds where the clock stands, not at the
// time it was sleeping for: the next sleep ends its own length later.
TEST_F(HostTurns, AnInterruptedSleepLeavesNoTargetBehind) {
  turns::follow(sim);
  struct stop_t {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + 100ms;
    static void hook(void* self) {
      if (std::chrono::steady_clock::now() >= static_cast<stop_t*>(self)->at) throw app_utils::cancel::cancelled();
    }
  } stop;
  {
    const app_utils::cancel::hook_scope armed(&stop_t::hook, &stop);
    EXPECT_THROW(sim.sleep_for(3600s), app_utils::cancel::cancelled);
  }
  const auto t = sim.simulated_time();
  sim.sleep_for(1ms);
  EXPECT_EQ(sim.simulated_time(), t + 1ms);
  turns::release_thread_hold(sim);
  sim.stop();
}

#if ZELK_LOCK_ORDER_CHECK && ZELK_DEBUG_HOOKS  // it counts the locks held where the clock's last owner goes
// An asynchronous task's clock, once the bench is torn down, may have its last owner in the task
// (its turns, its state, a taker's look at where the task ends): a simulation, whose end must run
// outside every lock. The clock here records how many locks its last owner's thread held.
class TakenTask : public HostTurns {
 protected:
  static inline std::atomic<int> s_held_at_end{-1};
  static inline std::atomic<bool> s_finish{false};
  static inline std::atomic<bool> s_alone{false};
  static inline std::weak_ptr<const zelk::TimeSourceInterface> s_watched;
  std::shared_ptr<const zelk::TimeSourceInterface> recording_clock() {
    s_held_at_end = -1;
    std::shared_ptr<const zelk::TimeSourceInterface> clock(
        &sim, [](const zelk::TimeSourceInterface*) { s_held_at_end = app_utils::lock_order::held(); });
    s_watched = clock;
    return clock;
  }
  // A task deferred into its take, as when no thread is to be had (EAGAIN).
  std::unique_ptr<zelk::AsyncTask<int>> deferred_task() {
    auto turns = std::make_shared<zelk::host_wait::task_turns>(recording_clock());
    auto abandon = std::make_shared<zelk::async_task_detail::abandon_t>();
    auto future = std::async(std::launch::deferred, [turns, abandon] {
      auto work = [] { return 7; };
      return zelk::async_task_detail::run_task(work, turns, abandon.get());
    });
    return std::make_unique<zelk::AsyncTask<int>>(nullptr, std::move(future), std::move(turns), std::move(abandon),
                                                  nullptr);
  }
};

TEST_F(TakenTask, ADeferredTaskLetsItsClockGoOutsideItsLock) {
  // Run by a caller that follows the clock, the work acts in its turns and its turns keep the
  // clock until they go with the task; run by one that follows none, the work's end lets it go.
  for (const bool follows : {true, false}) {
    if (follows) turns::follow(sim);
    auto task = deferred_task();
    EXPECT_EQ(task->take(), 7);
    task.reset();
    EXPECT_EQ(s_held_at_end.load(), 0) << "caller follows the clock: " << follows;
    if (follows) turns::release_thread_hold(sim);
  }
  sim.stop();
}

TEST_F(TakenTask, ATakerThatLookedAtTheClockWhileTheTaskEndedLetsItGoOutsideItsLock) {
  // The taker has looked at the task's clock (to go on where the task ends) when the task ends
  // and lets the clock go: the look's copy is its last owner.
  turns::follow(sim);
  s_finish = false;
  s_alone = false;
  std::unique_ptr<zelk::AsyncTask<int>> task =
      zelk::start_async_task<int>(nullptr, recording_clock(), nullptr, [] {
        while (!s_finish) std::this_thread::sleep_for(1ms);
        return 7;
      });
  // At the look, the task ends; the look goes on once the task let the clock go.
  app_utils::trace::set_hook(app_utils::trace::point::clock_looked, [](app_utils::trace::point, std::int64_t) {
    s_finish = true;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (s_watched.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    s_alone = s_watched.use_count() == 1;
  });
  const int result = task->take();
  app_utils::trace::set_hook(app_utils::trace::point::clock_looked, nullptr);
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(s_alone.load()) << "the look's copy was not the clock's last owner";
  EXPECT_EQ(s_held_at_end.load(), 0);
  task.reset();
  turns::release_thread_hold(sim);
  sim.stop();
}
#endif

TEST(SimulationController, StaleHoldGivesWayAfterTheRealTimeBound) {
  Bodies b;
  TestSim sim(periodic_firmware(b, {100us}), "sim");
  sim.init(false);
  const auto id = turns::hold_clock(sim, at(1ms));
  const auto t0 = std::chrono::steady_clock::now();
  sim.run(2ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, zelk::sim_clock::real_time_bound);
  EXPECT_EQ(sim.simulated_time(), 2ms);
  sim.run(2ms);  // ignored until moved
  turns::move_clock_hold(sim, id, at(5ms));
  std::thread mover([&] {
    std::this_thread::sleep_for(50ms);
    turns::move_clock_hold(sim, id, at(7ms));
  });
  sim.run(3ms);
  mover.join();
  EXPECT_EQ(sim.simulated_time(), 7ms);
  turns::release_clock_hold(sim, id);
  sim.stop();
}

// ---- lockstep -------------------------------------------------------------------------------

TEST(SimulationController, SyncedSimulationsStayWithinOneStep) {
  Bodies ba, bb;
  TestSim a(periodic_firmware(ba, {250us, 1ms}), "a");
  TestSim b(periodic_firmware(bb, {330us, 700us}), "b");
  a.partner = &b;
  b.partner = &a;
  a.sync_with_sim(b);
  EXPECT_TRUE(a.is_synced_with(&b));
  EXPECT_TRUE(b.is_synced_with(&a));
  std::thread tb([&] { b.run(50ms); });
  a.run(50ms);
  tb.join();
  EXPECT_EQ(a.simulated_time(), 50ms);
  EXPECT_EQ(b.simulated_time(), 50ms);
  EXPECT_EQ(a.lockstep_violations.load(), 0);
  EXPECT_EQ(b.lockstep_violations.load(), 0);
  a.stop();
  EXPECT_FALSE(a.is_synced_with(&b));
  EXPECT_FALSE(b.is_synced_with(&a));
}

// One simulation in lockstep with two (a gateway with its actuators): a slow partner is
// waited for as well when the other one is behind at every step too.
TEST(SimulationController, EveryPartnerBehindIsWaitedFor) {
  Bodies bh, bslow, bfast;
  TestSim hub(periodic_firmware(bh, {1ms}), "hub");
  TestSim slow(slow_firmware(bslow, 20us), "slow");  // lags unless waited for
  TestSim fast(periodic_firmware(bfast, {100us}), "fast");
  hub.sync_with_sim(slow);
  hub.sync_with_sim(fast);
  hub.partner = &slow;
  std::thread ts([&] { slow.run(20ms); });
  std::thread tf([&] { fast.run(20ms); });
  hub.run(20ms);
  ts.join();
  tf.join();
  EXPECT_EQ(hub.lockstep_violations.load(), 0);
  hub.stop();
}

TEST(SimulationController, PausedPartnerCostsEachStepTheRealTimeBound) {
  Bodies ba, bb;
  TestSim b(periodic_firmware(bb, {250us}), "b");
  TestSim a(periodic_firmware(ba, {250us}), "a");
  a.sync_with_sim(b);
  b.init(false);  // started, halted
  const auto t0 = std::chrono::steady_clock::now();
  a.run(std::size_t{2});  // the second step waits for b to reach 250 us
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(a.simulated_time(), 500us);
  EXPECT_EQ(b.simulated_time(), 0us);
  EXPECT_EQ(a.lockstep_give_up_count(), 1u);
  EXPECT_EQ(b.lockstep_give_up_count(), 0u);
}

// A partner that keeps moving, however slowly, is waited for as long as it takes: going on
// without it would lose what it sends.
TEST(SimulationController, SlowPartnerIsWaitedForBeyondTheRealTimeBound) {
  Bodies bslow, bfast;
  TestSim slow(
      [&bslow] {
        bslow.spawn([] {
          for (;;) {
            chThdSleepMicroseconds(1000);
            std::this_thread::sleep_for(400ms);
          }
        });
        for (;;) chThdSleepMilliseconds(100);
      },
      "slow");
  // Its second step waits for `slow` to cover 10 ms, ten steps of 400 ms each.
  TestSim fast(periodic_firmware(bfast, {10ms}), "fast");
  fast.sync_with_sim(slow);
  fast.partner = &slow;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread ts([&] { slow.run(10ms); });
  fast.run(20ms);
  ts.join();
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(fast.lockstep_give_up_count(), 0u);
  EXPECT_EQ(fast.lockstep_violations.load(), 0);
  fast.stop();
}

// A simulation paused by a host while it waits for a partner halts at once instead.
TEST(SimulationController, PauseEndsTheWaitForAPartner) {
  Bodies ba, bb;
  TestSim b(periodic_firmware(bb, {250us}), "b");
  TestSim a(periodic_firmware(ba, {250us}), "a");
  a.sync_with_sim(b);
  b.init(false);  // started, halted at 0
  a.start();
  std::this_thread::sleep_for(50ms);  // a waits for b to reach 250 us
  const auto t0 = std::chrono::steady_clock::now();
  a.pause();
  a.wait_until_pause_or_end();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(a.simulated_time(), 250us);
  EXPECT_EQ(a.lockstep_give_up_count(), 0u);
  a.stop();
}

// A partner that leaves while the hub waits for another one (halted at a pause: waited for
// without a bound) does not wait for that wait to end: the hub takes its new partner list and
// lets it go.
TEST(SimulationController, LeavingPartnerDoesNotWaitForTheHubsWaitToEnd) {
  Bodies bh, bl, bw;
  TestSim halted(periodic_firmware(bw, {250us}), "halted");
  TestSim leaver(periodic_firmware(bl, {250us}), "leaver");
  TestSim hub(periodic_firmware(bh, {250us}), "hub");
  hub.sync_with_sim(halted);
  hub.sync_with_sim(leaver);
  halted.init(false);  // started, halted at 0
  leaver.start();
  hub.start();
  ASSERT_TRUE(eventually([&] { return hub.simulated_time() >= 250us; }));
  std::this_thread::sleep_for(20ms);  // the hub waits for `halted` to reach 250 us
  auto stopped = std::async(std::launch::async, [&] { leaver.stop(); });
  const bool prompt = stopped.wait_for(5s) == std::future_status::ready;
  halted.resume(false);  // ends the hub's wait, should the stop still wait for it
  stopped.get();
  EXPECT_TRUE(prompt);
  EXPECT_FALSE(hub.is_synced_with(&leaver));
  EXPECT_TRUE(hub.is_synced_with(&halted));
  EXPECT_EQ(hub.lockstep_give_up_count(), 0u);
  hub.stop();
  halted.stop();
}

// A partner that leaves waits, under the lockstep lock, for the hub to end its look at its
// partners; the hub's lane shares its carrier with a third simulation that ends its run
// meanwhile and leaves lockstep too. That lane must not block the carrier on the lock, or
// the hub never runs again and both wait for good. Ends the process: 0 when the leave ended.
[[noreturn]] void leave_beside_a_lane_that_ends() {
  Bodies bh, ba;
  std::atomic<bool> go{false};
  TestSim hub(periodic_firmware(bh, {100us}), "hub");
  TestSim leaver(periodic_firmware(ba, {100us}), "leaver");
  // Keeps its carrier for a while once told, then its run ends.
  TestSim ender(
      [&go] {
        for (;;) {
          chThdSleepMicroseconds(100);
          if (go.load()) {
            std::this_thread::sleep_for(300ms);
            return;
          }
        }
      },
      "ender");
  hub.sync_with_sim(leaver);
  hub.sync_with_sim(ender);
  hub.start();
  leaver.start();
  ender.start();
  if (!eventually([&] { return hub.simulated_time() >= 5ms; })) std::_Exit(2);
  go = true;
  std::this_thread::sleep_for(100ms);  // the hub waits for `ender`, its look open
  auto stopped = std::async(std::launch::async, [&] { leaver.stop(); });
  if (stopped.wait_for(20s) != std::future_status::ready) std::_Exit(1);  // nothing ends it
  stopped.get();
  if (!eventually([&] { return ender.is_ended(); })) std::_Exit(3);
  hub.stop();
  std::_Exit(0);
}

// In a child process: such a wait never ends.
TEST(SimulationControllerDeathTest, ALeavingLaneDoesNotBlockItsCarrierOnTheLockstepLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leave_beside_a_lane_that_ends(), testing::ExitedWithCode(0), "");
}

TEST(SimulationController, LockstepLinksMustBeMutual) {
  Bodies ba, bb;
  TestSim b(periodic_firmware(bb, {1ms}), "b");
  TestSim a(periodic_firmware(ba, {1ms}), "a");
  EXPECT_THAT(message_of([&] { a.unregister_synced_sim(&b); }), HasSubstr("sims are not synced"));
  EXPECT_THAT(message_of([&] { a.sync_with_sim(a); }), HasSubstr("cannot be sync'ed with itself"));
  b.sync_with_sim(a);
  b.unregister_synced_sim(&a);
  EXPECT_THAT(message_of([&] { a.unsync_sims(); }), HasSubstr("sims are not synced"));
  EXPECT_FALSE(a.is_synced_with(&b));
}

TEST(SimulationController, SyncAlignsTheClockThatIsBehind) {
  Bodies ba, bb;
  TestSim a(periodic_firmware(ba, {1ms}), "a");
  TestSim b(periodic_firmware(bb, {1ms}), "b");
  a.run(3ms);
  a.sync_with_sim(b);
  EXPECT_EQ(b.simulated_time(), 3ms);
  a.stop();
}

// ---- errors of the step itself --------------------------------------------------------------

// The step may run on an idle worker fiber, where an escaping exception would end the process;
// run in a child process so that a regression cannot take the suite down.
TEST(SimulationControllerDeathTest, ThrowingRunPredicateIsTheRunsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        for (int round = 0; round < 10; ++round) {
          Bodies b;
          TestSim sim([&b] {
            b.spawn([] {
              for (;;) chThdSleepMicroseconds(100);
            });
            for (;;) chThdSleepMilliseconds(100);
          }, "sim");
          const std::string text = message_of([&] {
            sim.run_while([]() -> bool { throw std::runtime_error("predicate broke"); });
          });
          if (text != "predicate broke" || !sim.had_exception() || !sim.is_ended()) ++failures;
          if (sim.get_run_predicate()) ++failures;
        }
        std::exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A device hook that throws on the simulation thread ends the simulation with its error.
TEST(SimulationControllerDeathTest, ThrowingWorldUpdateIsTheRunsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  class BrokenWorld : public TestSim {
   public:
    using TestSim::TestSim;
    void update_world(microseconds now, microseconds dt) override {
      if (now + dt >= 500us) throw std::runtime_error("world broke");
    }
  };
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          Bodies b;
          BrokenWorld sim(periodic_firmware(b, {100us}), "sim");
          ok = message_of([&] { sim.run(1ms); }) == "world broke" && sim.had_exception() &&
               sim.is_ended();
        }  // joins the simulation thread before the process ends
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Every host thread that ends reaches the turn tables that are live at that moment, on any
// thread: a simulation made or ended meanwhile is reached only while it is whole.
TEST(SimulationController, ThreadsEndingWhileSimulationsAreMadeAndEndedReachOnlyWholeOnes) {
  std::atomic<bool> done{false};
  std::vector<std::thread> enders;
  for (int k = 0; k < 3; ++k)
    enders.emplace_back([&] {
      while (!done) zelk::host_wait::thread_ends();
    });
  for (int i = 0; i < 300; ++i) {
    auto sim = std::make_unique<TestSim>([] {}, "made and ended");
    if (i % 3 == 0) sim->set_track_real_time(false);
    sim.reset();
  }
  done = true;
  for (auto& t : enders) t.join();
}
