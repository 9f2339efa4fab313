// Simulated seconds per wall-clock second: one untracked actuator holding 1000 rpm, and a
// gateway with N actuators in lockstep (counter "sim_s_per_s"; compare the N-actuator figure
// with 1/N of the single one for the lockstep overhead).
#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

void BM_ActuatorHolding1000Rpm(benchmark::State& state) {
  zelk::MCSimulation sim("bench", zelk::ZelkModel::ZELK_A_450);
  sim.set_track_real_time(false);
  sim.init(false);
  sim.run_until_init_done();
  sim.set_speed(rpm_t(1000.0f));
  sim.run(200ms);  // up to speed
  double simulated = 0.0;
  for (auto _ : state) {
    sim.run(100ms);
    simulated += 0.1;
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["steps"] = static_cast<double>(sim.simulated_steps());
}
BENCHMARK(BM_ActuatorHolding1000Rpm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayWithActuatorsInLockstep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  zelk::ZelkGatewaySim gw("gw", 0, nullptr);
  gw.set_track_real_time(false);
  gw.init(false);
  gw.run_until_init_done();
  for (std::size_t i = 0; i < n; ++i) {
    auto a = gw.add_zelk_mc_sim(
        std::make_shared<zelk::MCSimulation>("a" + std::to_string(i), zelk::ZelkModel::ZELK_A_450), true);
    a->set_speed(rpm_t(1000.0f));
  }
  double simulated = 0.0;
  for (auto _ : state) {
    gw.run(100ms);
    simulated += 0.1;
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GatewayWithActuatorsInLockstep)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
