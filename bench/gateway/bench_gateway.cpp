// Relay round trips host -> gateway -> CAN -> node -> gateway -> host, gateway and scripted
// nodes as simulations in lockstep (not tracking real time): [34, node, 235] (an 83-byte
// answer) and [34, node, 14] (485 bytes, throttled at 1 Mbit/s); and a scan of three nodes.
// Counters: simulated time, gateway steps and wall time per round trip.
#include "../../tests/gateway/gw_doubles.hpp"
#include "mock/zelk/can_bus.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace gwtest;

namespace {

// Sees when each answer reaches the host, in the gateway's simulated time.
class TimedHost : public comm_test::HostEnd {
 public:
  void process_impl(const std::byte* data, std::size_t size) override {
    HostEnd::process_impl(data, size);
    last_at = fwtest::sim_now();
  }
  std::chrono::microseconds last_at{};
};

struct Setup {
  explicit Setup(int nodes) {
    gw.usb.output = &host;
    for (int i = 0; i < nodes; ++i) {
      const auto id = static_cast<std::uint8_t>(2 + i);
      const char name[] = {'n', static_cast<char>('0' + id), '\0'};
      this->nodes.push_back(std::make_unique<ScriptedNode>(bus, id, name));
      gw.sync_with_sim(this->nodes.back()->sim);
    }
    run_all(2ms);
  }
  ~Setup() {
    gw.shutdown();
    for (auto& n : nodes) n->sim.shutdown();
  }
  void run_all(std::chrono::microseconds d) {
    std::vector<std::thread> ts;
    for (auto& n : nodes) ts.emplace_back([&n, d] { n->sim.run(d); });
    gw.run(d);
    for (auto& t : ts) t.join();
  }
  // One request; runs until `expected` answers have come. Returns simulated microseconds
  // from the request to the last answer.
  std::chrono::microseconds round_trip(const bytes& request, std::size_t expected) {
    const auto t0 = gw.simulated_time();
    gw.usb.add_data(host.frame(request));
    while (host.received.size() < expected) run_all(500us);
    host.received.clear();
    return host.last_at - t0;
  }

  comm::can::CANBus bus;
  GatewayDevice gw{bus, "gw"};
  TimedHost host;
  std::vector<std::unique_ptr<ScriptedNode>> nodes;
};

void report(benchmark::State& state, std::chrono::microseconds sim, std::uint64_t steps) {
  const double n = static_cast<double>(state.iterations());
  state.counters["sim_us_per_rt"] = static_cast<double>(sim.count()) / n;
  state.counters["gw_steps_per_rt"] = static_cast<double>(steps) / n;
}

void BM_RelayRoundTrip(benchmark::State& state) {
  Setup s(1);
  const int id = static_cast<int>(state.range(0));
  const std::size_t answer = id == 235 ? 83 : 485;
  std::chrono::microseconds sim{};
  const std::uint64_t steps0 = s.gw.simulated_steps();
  for (auto _ : state) {
    sim += s.round_trip(b({34, 2, id}), 1);
  }
  report(state, sim, s.gw.simulated_steps() - steps0);
  state.SetLabel(std::to_string(answer) + "-byte answer");
}
BENCHMARK(BM_RelayRoundTrip)->Arg(235)->Arg(14)->Unit(benchmark::kMicrosecond);

void BM_ScanOfThreeNodes(benchmark::State& state) {
  Setup s(3);
  std::chrono::microseconds sim{};
  const std::uint64_t steps0 = s.gw.simulated_steps();
  for (auto _ : state) {
    sim += s.round_trip(b({0}), 3);
  }
  report(state, sim, s.gw.simulated_steps() - steps0);
}
BENCHMARK(BM_ScanOfThreeNodes)->Unit(benchmark::kMicrosecond);

}  // namespace
