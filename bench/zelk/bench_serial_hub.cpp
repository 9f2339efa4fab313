// One state-polling cycle of the gateway hub (every registered client pulls one state) over
// eight actuators behind one simulated gateway that tracks real time, with the heartbeat
// running. Counters: wall time p50 and p99 per cycle, and the polling period they must fit.
#include <ZelkClient.hpp>
#include <ZelkSerialHub.hpp>
#include <mock_port_names.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// The polling function, called here instead of on the polling thread.
class TimedHub : public zelk::ZelkSerialHub {
public:
    using ZelkSerialHub::ZelkSerialHub;
    ~TimedHub() override { disconnect(true); }
    using ZelkSerialHub::refresh_all_client_states;
};

void polling_cycle(benchmark::State& state) {
    const int actuators = static_cast<int>(state.range(0));
    std::string spec = "bench_hub=ZELK_GW:gw";
    for (int i = 0; i < actuators; ++i) spec += "+ZELK_A_450:a" + std::to_string(i + 1);
    zelk::register_mock_device(spec, true, ConnectionType_wrapper_t::USB);
    {
        auto hub = std::make_shared<TimedHub>("bench_hub");
        if (!hub->connect() || hub->get_scanned_zelk_nodes().size() != static_cast<size_t>(actuators)) {
            state.SkipWithError("gateway or its actuators not found");
            zelk::clear_mock_devices();
            return;
        }
        std::vector<std::unique_ptr<zelk::ZelkClient>> clients;
        for (const auto& node : hub->get_scanned_zelk_nodes())
            clients.push_back(std::make_unique<zelk::ZelkClient>(hub, node.id));
        hub->start_heartbeat();

        std::vector<double> millis;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            hub->refresh_all_client_states();
            millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(millis.begin(), millis.end());
        if (!millis.empty()) {
            state.counters["p50_ms"] = millis[millis.size() / 2];
            state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
        }
        state.counters["period_ms"] = static_cast<double>(hub->get_polling_period().count());
        clients.clear();
        hub->disconnect(true);
    }
    zelk::clear_mock_devices();
}

}  // namespace

BENCHMARK(polling_cycle)->ArgName("actuators")->Arg(8)->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);
