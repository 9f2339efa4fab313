#pragma once
// Runs firmware code as the main fiber of a fresh simulation thread, each step jumping
// straight to the next deadline.
#include "error_text.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/thread_sim.hpp"

#include <fibers/scheduler.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace sim_test {

struct StepToDeadline : fibers::ReplayController {
  fibers::TimePoint now{};
  int steps = 0;
  int max_steps = 100000;
  std::function<void()> on_step;  // runs at each step, before time moves
  fibers::TimePoint time_now() const override { return now; }
  bool replay_step(fibers::TimePoint deadline) override {
    if (++steps > max_steps) return false;
    if (on_step) on_step();
    if (deadline > now) now = deadline;
    return true;
  }
};

struct RunResult {
  std::exception_ptr error;
  int steps = 0;
};

using ::error_text;

// `setup` runs on the simulation thread before the scheduler starts (binding per-instance
// state), `main` as its main fiber.
inline RunResult simulate(const std::function<void()>& main, int max_steps = 100000,
                          const std::function<void()>& setup = {},
                          const std::function<void()>& teardown = {}) {
  RunResult r;
  std::thread th([&] {
    StepToDeadline replay;
    replay.max_steps = max_steps;
    mock::threads::ThreadSimulationContext ctx(&replay);
    ctx.bind();
    if (setup) setup();
    ctx.run(main, [] {});
    if (teardown) teardown();
    r.error = ctx.get_sim_error();
    r.steps = replay.steps;
  });
  th.join();
  return r;
}

inline std::chrono::microseconds sim_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

inline thread_t* spawn(std::function<void()>& fn, int prio = NORMALPRIO) {
  return chThdCreateStatic(
      nullptr, 0, prio, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &fn);
}

}  // namespace sim_test
