// Simulated seconds per wall-clock second: one untracked actuator holding 1000 rpm, and a
// gateway with N actuators in lockstep (counter "sim_s_per_s"; compare the N-actuator figure
// with 1/N of the single one for the lockstep overhead).
// Tracking real time: N actuators behind one gateway for 10 s of wall time, with the lag
// warnings they raised (0: real time kept) and the resident memory each actuator adds.
#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Appended, not "a" + text: GCC 12 misreads that as overlapping copies.
std::string actuator_name(std::size_t i) { return std::string(1, 'a').append(std::to_string(i)); }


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
        std::make_shared<zelk::MCSimulation>(actuator_name(i), zelk::ZelkModel::ZELK_A_450), true);
    a->set_speed(rpm_t(1000.0f));
  }
  double simulated = 0.0;
  for (auto _ : state) {
    gw.run(100ms);
    simulated += 0.1;
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["gw_steps"] = static_cast<double>(gw.simulated_steps());
}
BENCHMARK(BM_GatewayWithActuatorsInLockstep)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_TrackedActuatorsAtRealTime(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    zelk::ZelkGatewaySim gw("gw", 0, nullptr);
    gw.init_mock_sim(true, nullptr);
    const double before = resident_mb();
    for (std::size_t i = 0; i < n; ++i) {
      auto a = gw.add_zelk_mc_sim(
          std::make_shared<zelk::MCSimulation>(actuator_name(i), zelk::ZelkModel::ZELK_A_450), true);
      a->set_speed(rpm_t(1000.0f));
    }
    std::uint64_t warnings0 = gw.lag_warning_count();
    for (const auto& a : gw.get_mc_sims()) warnings0 += a->lag_warning_count();
    std::this_thread::sleep_for(10s);
    const double after = resident_mb();  // once every firmware has run for a while
    std::uint64_t warnings = gw.lag_warning_count();
    for (const auto& a : gw.get_mc_sims()) warnings += a->lag_warning_count();
    state.counters["lag_warnings"] = static_cast<double>(warnings - warnings0);
    state.counters["rss_MB_per_actuator"] = (after - before) / static_cast<double>(n);
    for (const auto& a : gw.get_mc_sims()) a->stop();
    gw.stop();
  }
}
BENCHMARK(BM_TrackedActuatorsAtRealTime)
    ->RangeMultiplier(2)
    ->Range(8, 512)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
