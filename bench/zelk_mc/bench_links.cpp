// The firmware's links: a USB round trip through an echo processor (frame in through the
// byte connection, "usb::read" and "usb::process", reply framed back out), in wall and in
// simulated time; CAN cutting plus reassembly of 8-, 83- and 512-byte packets in both
// styles, with the allocations they make.
#include "../../tests/zelk_mc/comm/comm_doubles.hpp"
#include "alloc_counter.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/thread_sim.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/instance.hpp"

#include <benchmark/benchmark.h>
#include <fibers/event.hpp>

#include <array>
#include <chrono>
#include <thread>

using zelk::bench::allocation_count;

namespace {

// Simulated clock that starts at zero and moves when replay_step hands it a deadline, jumping
// straight there. A wait therefore costs simulated time without a real sleep in this class.
struct StepToDeadline : fibers::ReplayController {
  fibers::TimePoint now{};
  fibers::TimePoint time_now() const override { return now; }
  bool replay_step(fibers::TimePoint deadline) override {
    // Keeps the clock from running backwards: at 5 ms, a deadline of 3 ms leaves it at 5 ms.
    if (deadline > now) now = deadline;
    return true;
  }
};

// Runs `main` as the main fiber of a firmware instance on a thread of its own.
void run_firmware(const std::function<void()>& main) {
  // The join blocks the caller until main has finished, so the lambda passed in may capture the
  // caller's locals by reference. Inside, replay is declared before ctx and instance before bind,
  // so each outlives the object that was given it.
  std::thread([&] {
    StepToDeadline replay;
    mock::threads::ThreadSimulationContext ctx(&replay);
    ctx.bind();
    zelk::firmware_instance_t instance;
    zelk::instance_binder_t bind(instance);
    ctx.run(main, [] {});
  }).join();
}

// Called from the body given to run_firmware, after ctx.bind(). The cast truncates to whole
// microseconds: 1999 ns reads as 1 us.
std::chrono::microseconds sim_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

class Host : public comm_test::HostEnd {
 public:
  void process_impl(const std::byte*, std::size_t) override {
    // Counted before the signal, so a fiber woken by reply already finds this packet in the total.
    ++replies;
    reply.signal();
  }
  std::size_t replies = 0;
  fibers::Event reply;
};

struct Echo : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte> p, zelk::PacketSender* to) override {
    ++packets;
    to->send_packet(p.data(), p.size());
  }
  std::size_t packets = 0;
};

// Round-trip allocations: those of the byte connection (its queue) are shown apart.
void BM_UsbRoundTrip(benchmark::State& state) {
  Host host;
  zelk::mock::MockConnection conn(host);
  Echo echo;
  USBAdapter usb(echo);
  // Built once, ahead of the firmware, so framing the request stays out of both the timing and the
  // allocation counts.
  const comm_test::bytes frame = host.frame(comm_test::counting_bytes(state.range(0)));
  std::chrono::microseconds sim_time{};
  std::uint64_t allocs = 0;
  run_firmware([&] {
    zelk::mock::usb_connection() = &conn;
    usb.init();
    // Start-up work that falls due within this millisecond runs before the baselines are taken and
    // stays out of the figures.
    chThdSleepMilliseconds(1);
    const auto allocs0 = allocation_count();
    const auto t0 = sim_now();
    std::uint64_t in_push = 0;
    for (auto _ : state) {
      const auto a = allocation_count();
      conn.add_data(frame);
      in_push += allocation_count() - a;
      // One frame is in flight at a time: the next push waits for this reply, so the loop measures
      // latency and not the throughput of a filled queue.
      host.reply.wait();
    }
    state.counters["allocs_in_connection"] = static_cast<double>(in_push) / state.iterations();
    sim_time = sim_now() - t0;
    // Includes the pushes already summed in in_push, so the two allocation counters overlap.
    allocs = allocation_count() - allocs0;
    usb.stop();
    // Cleared before the wake-up below, otherwise the woken reader would still find conn.
    zelk::mock::usb_connection() = nullptr;
    conn.add_data(std::span<const std::byte>{});  // wakes the reader, which finds no link
  });
  const auto n = static_cast<double>(state.iterations());
  if (echo.packets != host.replies) state.SkipWithError("replies lost");
  state.counters["sim_us/round_trip"] = static_cast<double>(sim_time.count()) / n;
  state.counters["allocs/round_trip"] = static_cast<double>(allocs) / n;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()) * 2);
}
// Wall time is used because the loop runs on the thread made by run_firmware, whose work the CPU
// time of the benchmark's own thread would miss.
BENCHMARK(BM_UsbRoundTrip)->Arg(1)->Arg(83)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A node whose frames go straight into the receiving node.
class Wire : public CANAdapter {
 public:
  Wire(zelk::PacketProcessor& p, CANAdapter& to)
      : CANAdapter(p, std::span<comm::can::rx_can_frame_t>(), std::span<comm::can::multi_frame_rx_buffer_t>()),
        m_to(to) {
    set_node_id(2);
  }
  // Delivers synchronously: the receiver's process_frame runs inside this call, with no queue
  // between the nodes. One m_frame is refilled for each frame, so length must not exceed the size
  // of its data array.
  void send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                      std::uint8_t length) override {
    m_frame.id = comm::can::make_can_id(target, kind, get_node_id());
    m_frame.id_type = 1;
    m_frame.length = length;
    std::copy(data, data + length, m_frame.data.begin());
    m_to.process_frame(m_frame);
  }

 private:
  CANAdapter& m_to;
  comm::can::rx_can_frame_t m_frame;
};

struct Count : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte> p, zelk::PacketSender*) override {
    ++packets;
    bytes += p.size();
  }
  std::size_t packets = 0;
  std::size_t bytes = 0;
};

void BM_CanCutAndReassemble(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool new_style = state.range(1) != 0;
  Count rx_count, none;
  std::array<comm::can::rx_can_frame_t, 128> ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 16> buffers{};  // gateway-sized
  CANAdapter gateway(rx_count, ring, buffers);
  Wire node(none, gateway);
  node.set_new_packet_style(new_style);
  const comm_test::bytes payload = comm_test::counting_bytes(size);
  const auto allocs0 = allocation_count();
  // Cutting and reassembly both happen inside this call, so the allocation difference covers both
  // ends and the packet count can be checked right after the loop without waiting.
  for (auto _ : state) node.send_buffer(1, payload);
  const auto allocs = allocation_count() - allocs0;
  if (rx_count.packets != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("packets lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetLabel(new_style ? "new style" : "old style");
}
BENCHMARK(BM_CanCutAndReassemble)->ArgsProduct({{8, 83, 512}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
