// A running gateway firmware gets a sequence of packets from the host and from CAN nodes:
// its own packets (scan, boot link, bit rate, version, reboot, single-parameter pulls and
// pushes), envelopes for nodes, shell texts and node answers. Each packet takes one of four
// ways in: framed over the USB link, or handed to the gateway in a buffer of its exact size
// (so any read beyond it fails under ASan); from a node, cut into CAN frames by a node
// adapter and put in the gateway's receive ring, or handed over directly.
// Input: records of [way byte, length byte, payload]; the way byte's bits 0-1 pick the way,
// bit 2 adds 256 to the length, bit 3 sends a node's frames in the new style, bits 4-7 are
// the node (1 to 16).
// The gateway must keep running (an error other than the documented refusals ends the
// firmware run), send the host only well-framed packets of 1 to 512 bytes, put on the bus
// only frames that reassemble with their CRC, and answer its version at the end.
#include "../threads_settled.hpp"

#include "gateway/app_gateway.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/storage/flash.hpp"

#include <zelk_comm/packet_handler.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::byte>;
using comm::can::rx_can_frame_t;

// The host's end of the USB link: frames what it sends, decodes what the gateway sends.
class HostEnd : public zelk::BufferedPacketHandler<512> {
 public:
  bytes frame(const bytes& payload) {
    m_wire.clear();
    send_packet(payload.data(), payload.size());
    return m_wire;
  }
  void send_impl(const std::byte* data, std::size_t size) override { m_wire.insert(m_wire.end(), data, data + size); }
  void process_impl(const std::byte* data, std::size_t size) override { received.emplace_back(data, data + size); }
  std::vector<bytes> received;

 private:
  bytes m_wire;
};

// The bus as the gateway sees it: what it publishes is kept.
class RecordingBus final : public comm::can::CANBusInterface {
 public:
  void publish_frame(std::shared_ptr<const rx_can_frame_t> frame, std::uint8_t, void*, CAN_Baudrate) override {
    std::lock_guard lk(m);
    published.push_back(*frame);
  }
  void connect_node(CANAdapter& a, zelk::SimulationController&) override {
    std::lock_guard lk(m);
    nodes.push_back(&a);
  }
  void disconnect_node(CANAdapter& a) override {
    std::lock_guard lk(m);
    nodes.erase(std::remove(nodes.begin(), nodes.end(), &a), nodes.end());
  }
  bool is_connected(const CANAdapter& a) const override {
    std::lock_guard lk(m);
    return std::find(nodes.begin(), nodes.end(), &a) != nodes.end();
  }
  mutable std::mutex m;
  std::vector<rx_can_frame_t> published;
  std::vector<const CANAdapter*> nodes;
};

// A node adapter off any bus: what it sends is kept as frames.
class Cutter final : public CANAdapter {
 public:
  Cutter(zelk::PacketProcessor& p, std::uint8_t id) : CANAdapter(p, ring, buffers) { set_node_id(id); }
  void send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data, std::uint8_t length) override {
    rx_can_frame_t f;
    f.id = comm::can::make_can_id(target, kind, get_node_id());
    f.id_type = 1;
    f.length = length;
    std::copy(data, data + length, f.data.begin());
    frames.push_back(f);
  }
  std::array<rx_can_frame_t, 8> ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers{};
  std::vector<rx_can_frame_t> frames;
};

struct Nothing final : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte>, zelk::PacketSender*) override {}
};

// Checks what the gateway put on the bus: every multi-frame packet must arrive whole.
struct BusChecker final : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte> p, zelk::PacketSender*) override {
    if (p.empty() || p.size() > CANAdapter::RX_BUFFER_SIZE) {
      std::fprintf(stderr, "the gateway sent a packet of %zu bytes on the bus\n", p.size());
      std::abort();
    }
  }
};

class Gateway final : public zelk::SimulationController {
 public:
  Gateway() : SimulationController(zelk_gateway_main, "gw", whole_later) {
    usb.output = &host;
    enlist();
  }
  ~Gateway() override { shutdown(); }

  void sim_thread_local_init_hook() override {
    m_instance = std::make_unique<zelk::firmware_instance_t>(&m_memory);
    zelk::bind_instance(m_instance.get());
    zelk::mock::bind_flash_sectors(&flash);
    zelk::mock::usb_connection() = &usb;
    zelk::mock::plugged_can_bus() = &bus;
  }
  void sim_thread_local_deinit_hook() override {
    zelk::bind_instance(nullptr);
    m_instance.reset();
  }
  bool filter_out_error(const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const zelk::reboot_exception_t&) {
      ++reboots;
      return true;
    } catch (...) {
      return false;
    }
  }

  void run_until_started() {
    run_while([] {
      auto* inst = zelk::instance_ptr();
      return !(inst && inst->gateway.app && inst->gateway.app->init_sequence_done());
    });
  }
  // Runs `f` on the simulation thread, as a firmware thread of the gateway.
  void on_sim(const std::function<void()>& f) { run_custom_task("fuzz", f, true, true); }

  HostEnd host;
  zelk::mock::MockConnection usb{host};
  RecordingBus bus;
  zelk::mock::flash_sectors_t flash;
  std::atomic<int> reboots{0};

 private:
  zelk::device_memory_t m_memory;
  std::unique_ptr<zelk::firmware_instance_t> m_instance;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// What the gateway's adapters do with a packet the handler refuses: the documented refusals
// drop it, a reset goes on to the simulation, anything else is a fault.
void hand_over(zelk::gateway::AppGateway& gw, std::span<const std::byte> payload, zelk::PacketSender* from) {
  try {
    gw.process_packet(payload, from);
  } catch (const zelk::reboot_exception_t&) {
    throw;
  } catch (const app_utils::Exception&) {
  } catch (const std::out_of_range&) {
  }
}

void deliver(Gateway& g, std::uint8_t way, const bytes& payload) {
  switch (way & 3) {
    case 0:
      g.usb.add_data(g.host.frame(payload));
      break;
    case 1:
      g.on_sim([&] {
        auto& gw = zelk::gateway::appGateway();
        auto exact = std::make_unique<std::byte[]>(payload.size());
        std::copy(payload.begin(), payload.end(), exact.get());
        hand_over(gw, {exact.get(), payload.size()}, &gw.usb());
      });
      break;
    case 2: {
      std::uint8_t gateway_node = 0;
      g.on_sim([&] { gateway_node = zelk::gateway::appGateway().can().get_node_id(); });
      Nothing none;
      Cutter node(none, static_cast<std::uint8_t>(1 + (way >> 4)));
      node.set_new_packet_style((way & 8) != 0);
      node.send_buffer(gateway_node, payload);
      g.on_sim([&] {
        CANAdapter& can = zelk::gateway::appGateway().can();
        mock::InterruptContextSwitch isr;
        for (const auto& f : node.frames) {
          can.get_next_blank_frame() = f;
          can.can_msg_signals();
        }
      });
      break;
    }
    default:
      g.on_sim([&] {
        auto& gw = zelk::gateway::appGateway();
        auto exact = std::make_unique<std::byte[]>(payload.size());
        std::copy(payload.begin(), payload.end(), exact.get());
        hand_over(gw, {exact.get(), payload.size()}, &gw.can());
      });
      break;
  }
}

void check_bus(const Gateway& g) {
  BusChecker seen;
  std::array<rx_can_frame_t, 8> ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers{};
  CANAdapter node(seen, ring, buffers);
  node.set_node_id(200);
  std::lock_guard lk(g.bus.m);
  for (rx_can_frame_t f : g.bus.published) {
    f.id = (f.id & ~0xFFu) | 0xFFu;  // every packet, whatever node it is for
    node.process_frame(f);
  }
  if (node.get_rx_invalid_crc_count() != 0) fail("a packet on the bus failed its CRC");
  // A reset may cut a packet the gateway was sending.
  if (g.reboots == 0 && node.get_rx_multi_frame_drop_count() != 0) fail("a packet on the bus came apart");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the firmware's log lines are not under test
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ThreadsSettled settled;
  Gateway g;
  try {
    g.run_until_started();
    std::size_t i = 0;
    while (i + 2 <= size) {
      const std::uint8_t way = data[i];
      const std::size_t n = std::min<std::size_t>(data[i + 1] + ((way & 4) ? 256u : 0u), size - i - 2);
      const bytes payload(reinterpret_cast<const std::byte*>(data + i + 2),
                          reinterpret_cast<const std::byte*>(data + i + 2 + n));
      i += 2 + n;
      if (payload.empty()) continue;
      deliver(g, way, payload);
      g.run(3ms);
      // A reset runs the firmware's start-up again.
      g.run_until_started();
    }
    g.run(20ms);
    g.run_until_started();
    g.host.received.clear();
    g.usb.add_data(g.host.frame(bytes{std::byte{230}}));
    g.run(5ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the gateway firmware ended with: %s\n", e.what());
    std::abort();
  }
  const auto stats = g.host.get_rx_tx_stats();
  if (stats.invalid_count != 0) fail("the host got bytes outside well-formed frames");
  if (g.host.received.empty() || g.host.received.back().empty() || g.host.received.back()[0] != std::byte{230})
    fail("the gateway did not answer its version at the end");
  check_bus(g);
  return 0;
}
