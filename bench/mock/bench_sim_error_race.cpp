// Stress: a run whose last step finds a firmware error must always throw it. The error is
// thrown by an emulated interrupt just before the run's end, so the step that reaches the
// end both pauses the run and finds the error; the host must wait for the simulation
// thread to decide that it is no reboot. 10,000 runs, with busy threads loading the machine.
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

void failing_firmware() {
  auto& ctx = mock::threads::ThreadSimulationContext::instance();
  ctx.registerInterruptTask([&ctx] {
    for (;;) {
      ctx.scheduleNextInterruptIn(100us);
      if (zelk::SimulationController::get_tls_instance()->simulated_time() >= 900us)
        throw std::runtime_error("irq broke");
    }
  });
  for (;;) chThdSleepMilliseconds(100);
}

void BM_RunEndingAtAStoredError(benchmark::State& state) {
  std::atomic<bool> stop_load{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i)
    load.emplace_back([&] {
      volatile unsigned long x = 0;
      while (!stop_load.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::int64_t missed = 0;
  std::ostringstream quiet;  // one "exiting simulation" line per run
  std::streambuf* const out = std::cout.rdbuf(quiet.rdbuf());
  for (auto _ : state) {
    quiet.str({});
    zelk::SimulationController sim(failing_firmware, "race");
    bool thrown = false;
    try {
      sim.run(1ms);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    if (!thrown || !sim.had_exception()) ++missed;
  }
  std::cout.rdbuf(out);
  stop_load = true;
  for (auto& t : load) t.join();
  state.counters["missed"] = static_cast<double>(missed);
  if (missed != 0) state.SkipWithError("a run returned without the stored error");
}
BENCHMARK(BM_RunEndingAtAStoredError)->Iterations(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
