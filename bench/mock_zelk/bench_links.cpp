// Simulated links: bytes per wall-clock second from the host through a device's USB
// connection pair to its firmware fibers and back (an echo, the device not tracking real
// time), and one frame from publish_frame into the rings of the eight other adapters on a
// bus of nine nodes, with the publisher's operating-system yield.
#include "../../tests/mock_zelk/echo_device.hpp"
#include "alloc_counter.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/can_bus.hpp"
#include "zelk_mc/instance.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

using zelk::bench::allocation_count;
using simdev_test::bytes;
using simdev_test::EchoDevice;

namespace {

struct Host : zelk::BufferedPacketHandler<512> {
  bytes frame(const bytes& payload) {
    wire.clear();
    send_packet(payload.data(), payload.size());
    return wire;
  }
  void send_impl(const std::byte* d, std::size_t n) override { wire.insert(wire.end(), d, d + n); }
  void process_impl(const std::byte*, std::size_t) override { ++replies; }
  bytes wire;
  std::size_t replies = 0;
};

// The host writes one framed packet, then polls the USB output until the echo is back.
void BM_DeviceUsbEcho(benchmark::State& state) {
  EchoDevice dev("bench");
  const ConnectionType usb = ConnectionType::USB;
  dev.init(false);
  dev.init_mock_sim(false, &usb);  // runs free, untracked
  Host host;
  bytes payload(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::byte>(i * 7);
  const bytes frame = host.frame(payload);
  bytes in(4096);
  for (auto _ : state) {
    const std::size_t before = host.replies;
    if (!dev.receive_bytes(usb, frame)) {
      state.SkipWithError("unplugged");
      break;
    }
    while (host.replies == before) {
      std::span<std::byte> s(in);
      dev.pop_bytes(usb, s);
      for (std::byte x : s) host.process_byte(x);
      // Nothing yet: let the simulation thread have the processor.
      if (s.empty()) std::this_thread::yield();
    }
  }
  dev.stop();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()) * 2);
}
BENCHMARK(BM_DeviceUsbEcho)->Arg(1)->Arg(83)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same, 32 packets in flight: the host writes them at once, then collects the echoes.
void BM_DeviceUsbEchoStream(benchmark::State& state) {
  constexpr std::size_t in_flight = 32;
  EchoDevice dev("bench");
  const ConnectionType usb = ConnectionType::USB;
  dev.init(false);
  dev.init_mock_sim(false, &usb);
  Host host;
  bytes payload(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::byte>(i * 7);
  const bytes frame = host.frame(payload);
  bytes batch;
  for (std::size_t i = 0; i < in_flight; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  bytes in(1 << 16);
  for (auto _ : state) {
    const std::size_t target = host.replies + in_flight;
    dev.receive_bytes(usb, batch);
    while (host.replies < target) {
      std::span<std::byte> s(in);
      dev.pop_bytes(usb, s);
      for (std::byte x : s) host.process_byte(x);
      if (s.empty()) std::this_thread::yield();
    }
  }
  dev.stop();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()) * 2);
}
BENCHMARK(BM_DeviceUsbEchoStream)->Arg(83)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct NullProcessor : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte>, zelk::PacketSender*) override {}
};

struct Node {
  explicit Node(std::uint8_t id) : adapter(proc, ring, buffers) { adapter.set_node_id(id); }
  NullProcessor proc;
  std::array<comm::can::rx_can_frame_t, 8> ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers{};
  CANAdapter adapter;
};

// Nine nodes of one simulation (their receive loops are its fibers); the benchmark loop is a
// fiber of the same simulation and yields until the eight receivers hold the frame.
void BM_BusFrameToEightRings(benchmark::State& state) {
  comm::can::CANBus bus;
  std::array<std::unique_ptr<Node>, 9> nodes;
  for (std::uint8_t i = 0; i < 9; ++i) nodes[i] = std::make_unique<Node>(static_cast<std::uint8_t>(i + 1));
  struct Dev : zelk::SimulationController {
    using SimulationController::SimulationController;
    ~Dev() override { shutdown(); }
    void sim_thread_local_init_hook() override { zelk::bind_instance(&inst); }
    void sim_thread_local_deinit_hook() override { zelk::bind_instance(nullptr); }
    zelk::firmware_instance_t inst;
  };
  std::uint64_t allocs = 0;
  Dev dev(
      [&] {
        chThdSleepMilliseconds(1);  // the receive loops start at this step
        const std::array<std::byte, 8> data{};
        const std::uint32_t id = comm::can::make_can_id(255, CANPacketId::SINGLE_FRAME, 1);
        CANAdapter& sender = nodes[0]->adapter;
        const auto a0 = allocation_count();
        for (auto _ : state) {
          bus.publish_frame(comm::can::CANBus::make_frame(id, data.data(), 8), 1, &sender, CAN_Baudrate::_1M);
          for (std::size_t i = 1; i < nodes.size(); ++i) {
            CANAdapter& rx = nodes[i]->adapter;
            while (rx.rx_queue_size() == 0) chThdYield();
            rx.advance_rx_read_index();
          }
        }
        allocs = allocation_count() - a0;
      },
      "bus9");
  for (auto& n : nodes) bus.connect_node(n->adapter, dev);
  dev.run();
  for (auto& n : nodes) bus.disconnect_node(n->adapter);
  state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BusFrameToEightRings)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
