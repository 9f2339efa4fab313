// Steps per wall-clock second of untracked simulations: a 33 us interrupt task (a 30 kHz
// PWM-like period), a 250 us and a 1 ms periodic firmware thread; alone and two in lockstep.
#include "alloc_counter.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

using zelk::bench::allocation_count;

using namespace std::chrono_literals;

namespace {

void periodic_250us(void*) {
  for (;;) chThdSleepMicroseconds(250);
}
void periodic_1ms(void*) {
  for (;;) chThdSleepMilliseconds(1);
}

void firmware() {
  auto& ctx = mock::threads::ThreadSimulationContext::instance();
  ctx.registerInterruptTask([] {
    auto& c = mock::threads::ThreadSimulationContext::instance();
    for (;;) c.scheduleNextInterruptIn(33us);
  });
  chThdCreateStatic(nullptr, 0, NORMALPRIO, periodic_250us, nullptr);
  chThdCreateStatic(nullptr, 0, NORMALPRIO, periodic_1ms, nullptr);
  for (;;) chThdSleepMilliseconds(100);
}

constexpr auto chunk = 100ms;  // simulated time per benchmark iteration

void BM_StepsUntracked(benchmark::State& state) {
  zelk::SimulationController sim(firmware, "bench");
  sim.init(false);
  sim.run(chunk);  // warm-up: fibers created, containers grown
  const auto steps0 = sim.simulated_steps();
  const auto allocs0 = allocation_count();
  for (auto _ : state) sim.run(chunk);
  const auto steps = sim.simulated_steps() - steps0;
  // The host side of run() (and its thread wake-ups) may allocate a little per call.
  state.counters["allocs/step"] = static_cast<double>(allocation_count() - allocs0) /
                                  static_cast<double>(steps);
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps),
                                                 benchmark::Counter::kIsRate);
  state.counters["steps/sim_ms"] = static_cast<double>(steps) /
      (static_cast<double>(state.iterations()) * 100.0);
  sim.stop();
}
BENCHMARK(BM_StepsUntracked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StepsTwoInLockstep(benchmark::State& state) {
  zelk::SimulationController a(firmware, "a");
  zelk::SimulationController b(firmware, "b");
  a.sync_with_sim(b);
  a.init(false);
  b.init(false);
  const auto a0 = a.simulated_steps(), b0 = b.simulated_steps();
  for (auto _ : state) {
    std::thread other([&] { b.run(chunk); });
    a.run(chunk);
    other.join();
  }
  const auto steps = (a.simulated_steps() - a0) + (b.simulated_steps() - b0);
  state.counters["steps/s (both)"] = benchmark::Counter(static_cast<double>(steps),
                                                        benchmark::Counter::kIsRate);
  state.counters["steps/s (each)"] = benchmark::Counter(static_cast<double>(steps) / 2.0,
                                                        benchmark::Counter::kIsRate);
  a.stop();
  b.stop();
}
BENCHMARK(BM_StepsTwoInLockstep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
