// Lockstep over cores. A gateway with 8 actuators streaming their state at 50 Hz, its group
// spread over as many carriers as there are cores, against its floor, the same 8 actuators run
// alone one after the other (each streaming to its USB link), all measured in the same set-up:
// all cores, all cores beside as many busy threads, and 2 cores; counters "floor_s",
// "lockstep_s", "ratio" (lockstep / floor) and "goal" (the ratio to stay under), and for
// comparison "side_by_side_s" (the lone actuators at once, each on a thread of its own) and
// "one_carrier_s" (the group on one carrier, the default), and "batch_s" / "ratio_batch": the
// spread group with the gateway's quiet slack set to the whole run (`set_quiet_slack`), as a
// batch run with no host input during it may. 48 streaming actuators behind one
// gateway, spread: "sim_s_per_s" against "goal" 1 (real time). Each is run 5 times (a run of
// 2 simulated s lasts a few hundredths of a second here, which one time slice of another
// program can double): the median is the figure. The group runs 2 and 10 simulated s: start-up
// weighs less in the longer run, time slices taken by other programs more. A long check that runs repeat
// byte for byte (frames, host payloads, samples, motor states, flash) with the gateway and 8
// actuators on one carrier and spread, on 1, 2 and all cores, alone and beside busy threads:
// "identical" is 1 when they do.
//   build/bench/bench/mock_zelk_mc/bench_lockstep
#include "gateway_bench.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using gateway_bench::bench_t;
using gateway_bench::packet;

namespace {

using wall_clock = std::chrono::steady_clock;

// Actuator i alone (on a bus of its own), streaming at 50 Hz to its USB link.
std::shared_ptr<zelk::MCSimulation> lone_actuator(int i) {
  auto a = gateway_bench::make_actuator(i + 2);
  a->set_track_real_time(false);
  a->set_can_bus({});
  a->run_until_init_done();
  a->plug_can();
  a->plug(ConnectionType::USB);
  // Its feed goes where the command came from: its USB link.
  a->send_to_zelk_USB(packet(zelk::ZelkPacketID::ConfigureStateUpload, 50.0f), false);
  a->send_to_zelk_USB(packet(zelk::ZelkPacketID::SetSpeed, gateway_bench::speed_of(i), std::uint8_t{1}),
                      false);
  a->run(1ms);
  return a;
}

// One lone actuator after the other.
double floor_seconds(int n, std::chrono::microseconds span) {
  double wall = 0.0;
  for (int i = 0; i < n; ++i) {
    auto a = lone_actuator(i);
    const auto t0 = wall_clock::now();
    a->run(span);
    wall += std::chrono::duration<double>(wall_clock::now() - t0).count();
    a->stop();
  }
  return wall;
}

// The same lone actuators side by side, each on a thread of its own: what the cores give
// when nothing ties the simulations together.
double side_by_side_seconds(int n, std::chrono::microseconds span) {
  std::vector<std::shared_ptr<zelk::MCSimulation>> all;
  for (int i = 0; i < n; ++i) all.push_back(lone_actuator(i));
  const auto t0 = wall_clock::now();
  std::vector<std::thread> runs;
  for (const auto& a : all) runs.emplace_back([&a, span] { a->run(span); });
  for (auto& t : runs) t.join();
  const double wall = std::chrono::duration<double>(wall_clock::now() - t0).count();
  for (const auto& a : all) a->stop();
  return wall;
}

int all_cores() { return static_cast<int>(std::thread::hardware_concurrency()); }


// Args: cores (0: all), busy threads beside (-1: one per core), the ratio to stay under, the
// simulated seconds each simulation runs.
void BM_StreamingGatewayAgainstActuatorsOneAfterTheOther(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  const int busy = state.range(1) < 0 ? all_cores() : static_cast<int>(state.range(1));
  const double goal = static_cast<double>(state.range(2)) / 100.0;
  constexpr int n = 8;
  const auto span = std::chrono::seconds(state.range(3));
  gateway_bench::pinned_t pinned(cores);
  gateway_bench::load_t load(busy);
  double floor = 0.0, lockstep = 0.0, side_by_side = 0.0, one_carrier = 0.0, batch = 0.0;
  for (auto _ : state) {
    floor += floor_seconds(n, span);
    side_by_side += side_by_side_seconds(n, span);
    {
      bench_t b(n, 0);
      one_carrier += b.run(span);
    }
    gateway_bench::carriers_t spread(0);  // as many carriers as cores
    {
      bench_t b(n, 0);
      lockstep += b.run(span);
    }
    // A batch run: no host input during it, so the gateway may promise quiet to its end.
    bench_t b(n, 0);
    b.gw->set_quiet_slack(span);
    batch += b.run(span);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["batch_s"] = batch / runs;
  state.counters["ratio_batch"] = batch / floor;
  state.counters["floor_s"] = floor / runs;
  state.counters["side_by_side_s"] = side_by_side / runs;
  state.counters["one_carrier_s"] = one_carrier / runs;
  state.counters["lockstep_s"] = lockstep / runs;
  state.counters["ratio"] = lockstep / floor;
  state.counters["goal"] = goal;
}
BENCHMARK(BM_StreamingGatewayAgainstActuatorsOneAfterTheOther)
    ->ArgNames({"cores", "busy", "goal%", "sim_s"})
    ->Args({0, 0, 25, 2})
    ->Args({0, -1, 50, 2})
    ->Args({2, 0, 80, 2})
    ->Args({0, 0, 25, 10})
    ->Args({0, -1, 50, 10})
    ->Args({2, 0, 80, 10})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

void BM_ManyStreamingActuatorsBehindOneGateway(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr auto span = 2s;
  double wall = 0.0;
  for (auto _ : state) {
    gateway_bench::carriers_t spread(0);  // as many carriers as cores
    bench_t b(n, 0);
    wall += b.run(span);
  }
  state.counters["sim_s_per_s"] =
      static_cast<double>(state.iterations()) * std::chrono::duration<double>(span).count() / wall;
  state.counters["goal"] = 1.0;
}
BENCHMARK(BM_ManyStreamingActuatorsBehindOneGateway)
    ->ArgNames({"actuators"})
    ->Arg(48)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

void BM_RunsRepeatOnAnyCoresAndLoad(benchmark::State& state) {
  constexpr int n = 8;
  constexpr auto span = 2s;
  const int all = all_cores();
  bool identical = true;
  for (auto _ : state) {
    gateway_bench::outcome_t first;
    bool have_first = false;
    for (const auto& [cores, busy, carriers] :
         {std::tuple{all, 0, 1}, std::tuple{1, 0, 1}, std::tuple{2, 0, 1}, std::tuple{2, 4, 1},
          std::tuple{all, all, 1}, std::tuple{all, 0, 0}, std::tuple{2, 4, 0}, std::tuple{all, all, 0}}) {
      gateway_bench::pinned_t pinned(cores);
      gateway_bench::load_t load(busy);
      gateway_bench::carriers_t on(static_cast<std::size_t>(carriers));
      bench_t b(n, 10000, 1000000);
      b.run(span);
      for (std::size_t i = 0; i < b.actuators.size(); ++i)
        if (b.actuators[i]->lockstep_give_up_count() != b.give_ups_at_start[i]) identical = false;
      const auto out = b.outcome();
      if (!have_first) {
        first = out;
        have_first = true;
      } else if (!(out == first)) {
        identical = false;
        std::cerr << "runs differ on " << cores << " core(s) beside " << busy << " busy thread(s), "
                  << (carriers == 1 ? "one carrier" : "spread") << "\n";
      }
    }
  }
  state.counters["identical"] = identical ? 1.0 : 0.0;
}
BENCHMARK(BM_RunsRepeatOnAnyCoresAndLoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

