// Round trip through the serial packet handler to a device behind a mock port:
// [232, float32, 1] answered [232, 0]. Counters: wall time p50 and p99 per round trip.
// Devices: a scripted stand-in answering at once, a firmware echo device, and a simulated
// actuator on "p=ZELK_A_450" (its figures include the firmware's own reply time).
// The acknowledged round trip through a simulated gateway to its actuator, tracking real
// time, runs next to the direct one and to its floor: a device on a pseudo-terminal that
// answers from a thread of its own (the operating system's own round trip).
#include "../../tests/mock_zelk/echo_device.hpp"
#include "../../tests/zelk/pty_device.hpp"
#include "../../tests/zelk/scripted_device.hpp"

#include <SerialPacketHandler.hpp>
#include <ZelkSerialHub.hpp>
#include <mock_port_names.hpp>
#include <serial/list_ports.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// [232, speed as f32, 1]: a speed command the actuator acknowledges with [232, 0].
std::vector<std::byte> acknowledged_speed_request(float speed) {
    std::vector<std::byte> request(5);
    request[0] = std::byte{232};
    std::memcpy(request.data() + 1, &speed, sizeof speed);
    request.push_back(std::byte{1});
    return request;
}

void round_trip(benchmark::State& state) {
    const bool tracked = state.range(0) != 0;
    scripted::Registry registry;
    auto dev = std::make_shared<scripted::Device>("bench", tracked);
    scripted::Script script;
    script.answers.push_back({232, {std::byte{232}, std::byte{0}}});
    dev->set_script(script);
    registry.add("bench_port", dev);

    zelk::SerialPacketHandler handler(34, {});
    if (!handler.connect("bench_port")) {
        state.SkipWithError("no connection");
        return;
    }
    const auto request = acknowledged_speed_request(10.0f);

    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = handler.send_bytes_wait_reply(request, std::chrono::milliseconds(2000));
        benchmark::DoNotOptimize(reply);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    handler.disconnect();
}

}  // namespace

BENCHMARK(round_trip)->ArgName("tracked")->Arg(1)->Arg(0)->UseRealTime()->Iterations(2000);

namespace {

// The same round trip to a device whose firmware runs on a simulation thread (it echoes the
// request), tracked and in simulated time.
// One request and its reply per iteration: wall-time percentiles of the round trips; time-outs
// are counted, not timed.
void time_round_trips(benchmark::State& state, zelk::SerialPacketHandler& handler,
                      const std::vector<std::byte>& request, std::chrono::milliseconds timeout) {
    std::vector<double> micros;
    size_t timeouts = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            auto reply = handler.send_bytes_wait_reply(request, timeout);
            benchmark::DoNotOptimize(reply);
        } catch (const zelk::TimeoutException&) {
            ++timeouts;
            continue;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["timeouts"] = double(timeouts);
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}

void round_trip_firmware(benchmark::State& state) {
    const bool tracked = state.range(0) != 0;
    auto dev = std::make_shared<simdev_test::EchoDevice>("echo");
    const ConnectionType usb = ConnectionType_wrapper_t::USB;
    dev->init_mock_sim(tracked, &usb);
    zelk::register_mock_instance("bench_fw", dev, usb);
    {
        zelk::SerialPacketHandler handler(34, {});
        if (!handler.connect("bench_fw")) {
            state.SkipWithError("no connection");
            return;
        }
        std::vector<std::byte> request{std::byte{232}, std::byte{0}, std::byte{0}, std::byte{32}, std::byte{65},
                                       std::byte{1}};
        time_round_trips(state, handler, request, std::chrono::milliseconds(2000));
    }
    dev.reset();
    zelk::clear_mock_devices();
}

}  // namespace

BENCHMARK(round_trip_firmware)->ArgName("tracked")->Arg(1)->UseRealTime()->Iterations(500);
BENCHMARK(round_trip_firmware)->ArgName("tracked")->Arg(0)->UseRealTime()->Iterations(5);

namespace {

// A simulated actuator behind "p=ZELK_A_450", tracking real time or free-running in
// simulated time (where the handler's read loop holds the device at its due times).
void round_trip_actuator(benchmark::State& state) {
    const bool tracked = state.range(0) != 0;
    zelk::register_mock_device("p=ZELK_A_450", tracked, ConnectionType_wrapper_t::USB);
    {
        zelk::SerialPacketHandler handler(34, {});
        if (!handler.connect("p")) {
            state.SkipWithError("no connection");
            return;
        }
        const auto request = acknowledged_speed_request(10.0f);
        time_round_trips(state, handler, request, std::chrono::milliseconds(500));
        handler.disconnect();
    }
    zelk::clear_mock_devices();
}

}  // namespace

BENCHMARK(round_trip_actuator)->ArgName("tracked")->Arg(1)->Arg(0)->UseRealTime()->Iterations(1000);

namespace {

// The floor: a scripted device on the master side of a pseudo-terminal.
void round_trip_pty(benchmark::State& state) {
    scripted::Script script;
    script.answers.push_back({232, {std::byte{232}, std::byte{0}}});
    scripted::PtyDevice pty(script);
    zelk::SerialPacketHandler handler(34, {});
    if (!handler.connect(pty.slave)) {
        state.SkipWithError("no connection");
        return;
    }
    time_round_trips(state, handler, acknowledged_speed_request(10.0f), std::chrono::milliseconds(500));
    handler.disconnect();
}

// Through a simulated gateway tracking real time to the actuator behind it (node 2).
void round_trip_gateway(benchmark::State& state) {
    zelk::register_mock_device("bench_gw_rt=ZELK_GW:gw+ZELK_A_450:a1", true, ConnectionType_wrapper_t::USB);
    {
        zelk::ZelkSerialHub hub("bench_gw_rt");
        if (!hub.connect()) {
            state.SkipWithError("no connection");
            zelk::clear_mock_devices();
            return;
        }
        auto request = acknowledged_speed_request(10.0f);
        request.insert(request.begin(), {std::byte{zelk::ZelkSerialHub::gateway_wrap_id}, std::byte{2}});
        time_round_trips(state, hub, request, std::chrono::milliseconds(500));
        hub.disconnect(true);
    }
    zelk::clear_mock_devices();
}

}  // namespace

BENCHMARK(round_trip_pty)->UseRealTime()->Iterations(1000);
BENCHMARK(round_trip_gateway)->UseRealTime()->Iterations(1000);
