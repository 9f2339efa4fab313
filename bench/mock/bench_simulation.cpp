// Steps per wall-clock second of untracked simulations: a 33 us interrupt task (a 30 kHz
// PWM-like period), a 250 us and a 1 ms periodic firmware thread; alone and two in lockstep.
// Floor: the same three timers on a minimal fiber event loop (three fiber contexts and a
// deadline heap, no scheduler, no controller); compare its steps/s with the simulation's, or
// see both side by side in CPU time per step (BM_StepAgainstFloor, which holds on a loaded
// machine too).
#include "cpu_turns.hpp"
#include "alloc_counter.hpp"
#include "fibers/context.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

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
// For a single simulation and its floor: long enough that the host's run() (two thread
// wake-ups per call) weighs little against the steps.
constexpr auto step_chunk = 1000ms;
constexpr double step_chunk_ms = 1000.0;

void BM_StepsUntracked(benchmark::State& state) {
  zelk::SimulationController sim(firmware, "bench");
  sim.init(false);
  sim.run(step_chunk);  // warm-up: fibers created, containers grown
  const auto steps0 = sim.simulated_steps();
  const auto allocs0 = allocation_count();
  for (auto _ : state) sim.run(step_chunk);
  const auto steps = sim.simulated_steps() - steps0;
  // The host side of run() (and its thread wake-ups) may allocate a little per call.
  state.counters["allocs/step"] = static_cast<double>(allocation_count() - allocs0) /
                                  static_cast<double>(steps);
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps),
                                                 benchmark::Counter::kIsRate);
  state.counters["steps/sim_ms"] = static_cast<double>(steps) /
      (static_cast<double>(state.iterations()) * step_chunk_ms);
  sim.stop();
}
BENCHMARK(BM_StepsUntracked)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same steps under run_while: every step calls the host's predicate.
void BM_StepsUntrackedRunWhile(benchmark::State& state) {
  zelk::SimulationController sim(firmware, "bench");
  sim.init(false);
  sim.run(step_chunk);
  const auto steps0 = sim.simulated_steps();
  for (auto _ : state) {
    const auto end = sim.simulated_time() + step_chunk;
    sim.run_while([&sim, end] { return sim.simulated_time() < end; });
  }
  const auto steps = sim.simulated_steps() - steps0;
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps),
                                                 benchmark::Counter::kIsRate);
  sim.stop();
}
BENCHMARK(BM_StepsUntrackedRunWhile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of one step: pop the earliest deadline, move the clock, resume every fiber due
// then (each sets its next deadline and switches back).
struct MinimalLoop {
  struct timer_t {
    std::int64_t due_us;
    std::int64_t period_us;
    fibers::FiberContext* fiber;
  };
  fibers::FiberContext main{fibers::Allocator::Default};
  std::array<timer_t, 3> timers{};
  std::int64_t now_us = 0;
  std::uint64_t steps = 0;
  std::array<std::unique_ptr<fibers::FiberContext>, 3> contexts;

  // The simulation's timers: 33 us, 250 us and 1 ms.
  MinimalLoop() {
    const std::array<std::int64_t, 3> periods{33, 250, 1000};
    for (std::size_t i = 0; i < 3; ++i) {
      timers[i] = {periods[i], periods[i], nullptr};
      contexts[i] = std::make_unique<fibers::FiberContext>(fibers::Allocator::Default, 64 * 1024, [this, i] {
        for (;;) {
          auto& t = timers[i];
          t.due_us = now_us + t.period_us;
          t.fiber->switchTo(main);
        }
      });
      timers[i].fiber = contexts[i].get();
    }
  }
  MinimalLoop(const MinimalLoop&) = delete;
  MinimalLoop& operator=(const MinimalLoop&) = delete;

  void run_until(std::int64_t end_us) {
    while (now_us < end_us) {
      const auto earliest = std::min_element(timers.begin(), timers.end(), [](const auto& a, const auto& b) {
        return a.due_us < b.due_us;
      });
      now_us = earliest->due_us;
      ++steps;
      for (auto& t : timers)
        if (t.due_us <= now_us) main.switchTo(*t.fiber);
    }
  }
};

void BM_MinimalFiberLoopFloor(benchmark::State& state) {
  MinimalLoop loop;
  const std::int64_t chunk_us = std::chrono::duration_cast<std::chrono::microseconds>(step_chunk).count();
  loop.run_until(chunk_us);  // warm-up, as for the simulation
  const auto steps0 = loop.steps;
  for (auto _ : state) loop.run_until(loop.now_us + chunk_us);
  const auto steps = loop.steps - steps0;
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["steps/sim_ms"] = static_cast<double>(steps) / (static_cast<double>(state.iterations()) * step_chunk_ms);
}
BENCHMARK(BM_MinimalFiberLoopFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench::median;
using bench::thread_cpu_ns;

// The untracked step next to its floor, in turns of 1 s of simulated time each, both on the
// simulation thread (the floor as a task injected between the turns) and timed by that
// thread's CPU time: on a loaded machine the two share one core's conditions, and time given
// to other processes counts for neither. Counters: ns per step of each and their ratio over
// all turns, and the same from the median turn of each (a turn that shared its core with a
// busy neighbour weighs no more than any other).
void BM_StepAgainstFloor(benchmark::State& state) {
  zelk::SimulationController sim(firmware, "bench");
  sim.init(false);
  clockid_t sim_clock_id{};
  sim.inject_custom_task_ll([&] { pthread_getcpuclockid(pthread_self(), &sim_clock_id); },
                            zelk::SimulationController::run_now_value);
  sim.run(step_chunk);  // warm-up

  MinimalLoop loop;
  const std::int64_t chunk_us = std::chrono::duration_cast<std::chrono::microseconds>(step_chunk).count();
  double floor_turn_ns = 0.0;
  const auto floor_turn = [&] {
    const double c = thread_cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    loop.run_until(loop.now_us + chunk_us);
    floor_turn_ns = thread_cpu_ns(CLOCK_THREAD_CPUTIME_ID) - c;
  };
  sim.run_custom_task("floor", floor_turn, true, true);  // warm-up

  double sim_ns = 0.0, floor_ns = 0.0;
  std::uint64_t sim_steps = 0, floor_steps = 0;
  std::vector<double> sim_turns, floor_turns;
  for (auto _ : state) {
    const auto s0 = sim.simulated_steps();
    const double c0 = thread_cpu_ns(sim_clock_id);
    sim.run(step_chunk);
    const double sim_turn_ns = thread_cpu_ns(sim_clock_id) - c0;
    const auto sim_turn_steps = sim.simulated_steps() - s0;
    sim_ns += sim_turn_ns;
    sim_steps += sim_turn_steps;
    sim_turns.push_back(sim_turn_ns / static_cast<double>(sim_turn_steps));

    const auto f0 = loop.steps;
    sim.run_custom_task("floor", floor_turn, true, true);
    const auto floor_turn_steps = loop.steps - f0;
    floor_ns += floor_turn_ns;
    floor_steps += floor_turn_steps;
    floor_turns.push_back(floor_turn_ns / static_cast<double>(floor_turn_steps));
  }
  const double sim_per_step = sim_ns / static_cast<double>(sim_steps);
  const double floor_per_step = floor_ns / static_cast<double>(floor_steps);
  state.counters["sim_ns/step"] = sim_per_step;
  state.counters["floor_ns/step"] = floor_per_step;
  state.counters["ratio"] = sim_per_step / floor_per_step;
  const double sim_median = median(sim_turns), floor_median = median(floor_turns);
  state.counters["sim_ns/step_median"] = sim_median;
  state.counters["floor_ns/step_median"] = floor_median;
  state.counters["ratio_median"] = sim_median / floor_median;
  sim.stop();
}
BENCHMARK(BM_StepAgainstFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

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
