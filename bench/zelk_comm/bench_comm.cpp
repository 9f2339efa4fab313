// Request/reply round trip through the host handler over the in-process loopback
// link, and framing plus decoding throughput.
#include "../../tests/zelk_comm/loopback.hpp"
#include "alloc_counter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zelk::bench::allocation_count;

void BM_RoundTrip(benchmark::State& state) {
    loopback::Host host;
    host.device.set_handler(loopback::echo_id(loopback::hex({1, 2, 3, 4})));
    if (!host.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    const auto request = loopback::hex({230});
    std::vector<double> samples;
    // Reserved before allocs0 is read, so the growth of samples is not counted in
    // allocs/round_trip; with the registration below that is room for 2000 values.
    samples.reserve(state.max_iterations);
    // Counts every thread's allocations: the caller's, the read thread's and the device's.
    const auto allocs0 = allocation_count();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = host.send_bytes_wait_reply(request, 1000ms);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reply);
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.counters["allocs/round_trip"] =
        static_cast<double>(allocation_count() - allocs0) / static_cast<double>(state.iterations());
    std::sort(samples.begin(), samples.end());
    // Needs sorted, non-empty samples, as size() - 1 would wrap at zero. With 2000 samples at(0.5)
    // reads index 1000 and at(0.99) index 1980; the min keeps q = 1 on the last element.
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * samples.size()))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}
// Real time, because the read thread and the device do part of the work and the caller's CPU time
// would miss it.
BENCHMARK(BM_RoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Serves as either end: the encoder collects its framed bytes in wire, the decoder only adds up
// the payload sizes it unpacks.
struct Sink : zelk::BufferedPacketHandler<512> {
    std::vector<std::byte> wire;
    size_t delivered = 0;
    void send_impl(const std::byte* data, size_t size) override { wire.insert(wire.end(), data, data + size); }
    void process_impl(const std::byte*, size_t size) override { delivered += size; }
};

void BM_FrameAndDecode(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<std::byte> payload(size);
    // The cast keeps the low eight bits: i = 9 gives 279, stored as 23.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<std::byte>(i * 31);
    Sink encoder, decoder;
    encoder.wire.reserve(64 * (size + 6));
    for (auto _ : state) {
        // clear() keeps the capacity, so later iterations refill the same buffer without
        // allocating.
        encoder.wire.clear();
        for (int i = 0; i < 64; ++i) encoder.send_packet(payload.data(), payload.size());
        for (const auto b : encoder.wire) decoder.process_byte(b);
    }
    benchmark::DoNotOptimize(decoder.delivered);
    // Counts payload only, not framing: 64 packets of 8 bytes are 512 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * static_cast<int64_t>(size));
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 64, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameAndDecode)->Arg(8)->Arg(64)->Arg(255)->Arg(512);

}  // namespace
