// The actuator client on simulated devices behind a gateway mock port.
//   client_command_speed      acknowledged command_speed(1000 rpm, 100 ms) round trip through
//                             the gateway to actuator a1, wall time p50 and p99; tracked (the
//                             devices pace on real time) and untracked (they run free; reply
//                             time-outs on their clock that expire first are counted, not timed)
//   client_streaming_gateway  N actuators behind one untracked gateway, each streaming its state
//                             at 50 Hz to its own client: simulated seconds per wall second
//                             (1 or more: real time or better) and states received per
//                             actuator per simulated second
#include <host_clock/host_wait.hpp>
#include <MockSerialPort.hpp>
#include <ZelkClient.hpp>
#include <mock_port_names.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

void client_command_speed(benchmark::State& state) {
    const bool tracked = state.range(0) != 0;
    zelk::register_mock_device("bench_gw=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", tracked,
                               ConnectionType_wrapper_t::USB);
    {
        auto hub = std::make_shared<zelk::ZelkSerialHub>("bench_gw");
        zelk::ZelkClient client(hub, 2);
        bool connected = false;
        try {
            connected = client.connect();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        if (!connected) {
            if (!state.error_occurred()) state.SkipWithError("no connection");
        } else {
            std::vector<double> micros;
            size_t timeouts = 0, refused = 0;
            for (auto _ : state) {
                const auto t0 = std::chrono::steady_clock::now();
                try {
                    if (!client.command_speed(rpm_t(1000.0f), 100ms)) ++refused;
                } catch (const zelk::TimeoutException&) {
                    ++timeouts;
                    continue;
                }
                micros.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
            std::sort(micros.begin(), micros.end());
            state.counters["timeouts"] = double(timeouts);
            state.counters["refused"] = double(refused);
            if (!micros.empty()) {
                state.counters["p50_us"] = micros[micros.size() / 2];
                state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
            }
            try {
                client.stop(0ms);
            } catch (const std::exception&) {
            }
        }
    }
    zelk::clear_mock_devices();
}

// Retries a call whose reply may miss a time-out on a free-running clock.
template <class F>
bool retried(F&& f) {
    for (int i = 0; i < 20; ++i) {
        try {
            if (f()) return true;
        } catch (const zelk::TimeoutException&) {
        }
    }
    return false;
}

void client_streaming_gateway(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string spec = "bench_stream=ZELK_GW:gw";
    for (int i = 0; i < n; ++i) spec += "+ZELK_A_450:a" + std::to_string(i + 1);
    auto& handle = zelk::register_mock_device(spec, false, ConnectionType_wrapper_t::USB);
    const auto device = handle.sim_instance;
    {
        auto hub = std::make_shared<zelk::ZelkSerialHub>("bench_stream");
        std::vector<std::unique_ptr<zelk::ZelkClient>> clients;
        bool ok = false;
        try {
            ok = hub->connect();
            for (int i = 0; ok && i < n; ++i) {
                clients.push_back(std::make_unique<zelk::ZelkClient>(hub, static_cast<uint8_t>(i + 2)));
                auto& c = *clients.back();
                ok = retried([&] { return c.connect(); }) &&
                     retried([&] { return c.configure_state_feed(hertz_t(50.0f), nullptr); });
                c.set_feed_state_history(second_t(120.0f));
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        if (!ok) {
            if (!state.error_occurred()) state.SkipWithError("set-up failed");
        } else {
            const auto& clock = device->device_clock();
            // This thread connected, so it follows the bench, which would stand at its hold
            // while it sleeps on the wall clock: it lets go, and the hub's threads drive it.
            zelk::host_wait::let_go(clock);
            double sim_s = 0.0, wall_s = 0.0;
            size_t states = 0;
            for (auto _ : state) {
                for (auto& c : clients) c->reset_states(0);
                const auto sim0 = clock.time_now();
                const auto wall0 = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(500ms);
                wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
                sim_s += std::chrono::duration<double>(clock.time_now() - sim0).count();
                for (auto& c : clients) states += c->collected_states().size();
            }
            state.counters["sim_per_wall"] = sim_s / wall_s;
            state.counters["states_per_actuator_per_sim_s"] = sim_s > 0 ? double(states) / n / sim_s : 0.0;
        }
        clients.clear();
    }
    zelk::clear_mock_devices();
}

}  // namespace

BENCHMARK(client_command_speed)->ArgName("tracked")->Arg(1)->UseRealTime()->Iterations(500);
BENCHMARK(client_command_speed)->ArgName("tracked")->Arg(0)->UseRealTime()->Iterations(200);
BENCHMARK(client_streaming_gateway)->ArgName("actuators")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(12)->Arg(16)->Arg(32)->Arg(48)
    ->UseRealTime()->Iterations(4);
