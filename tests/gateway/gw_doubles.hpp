// Doubles around a gateway firmware: a simulated gateway with a host on its USB link and a
// CAN bus double, frames cut and reassembled the way nodes do, and scripted CAN nodes as
// simulations of their own.
#pragma once

#include "../zelk_mc/comm/comm_doubles.hpp"
#include "../zelk_mc/fw_device.hpp"
#include "../zelk_mc/storage/flash_sim_double.hpp"

#include "gateway/app_gateway.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace gwtest {

using namespace std::chrono_literals;
using comm::can::make_can_id;
using comm::can::multi_frame_rx_buffer_t;
using comm::can::rx_can_frame_t;
using comm_test::bytes;
using comm_test::counting_bytes;

inline bytes b(std::initializer_list<int> v) { return comm_test::hex(v); }

inline bytes cat(bytes a, const bytes& tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

struct Frame {
  std::uint32_t id = 0;
  bytes data;
  CAN_Baudrate baudrate = CAN_Baudrate::_1M;
  std::chrono::microseconds at{};
  std::uint8_t target() const { return id & 0xFF; }
  std::uint8_t sender() const { return (id >> 16) & 0xFF; }
};

inline rx_can_frame_t to_rx(const Frame& f) {
  rx_can_frame_t r;
  r.id = f.id;
  r.id_type = 1;
  r.length = static_cast<std::uint8_t>(f.data.size());
  std::copy(f.data.begin(), f.data.end(), r.data.begin());
  return r;
}

// An adapter off any bus: what it sends is recorded as frames.
class CuttingNode : public CANAdapter {
 public:
  CuttingNode(zelk::PacketProcessor& p, std::uint8_t id) : CANAdapter(p, ring, buffers) { set_node_id(id); }
  void send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                      std::uint8_t length) override {
    sent.push_back({make_can_id(target, kind, get_node_id()), bytes(data, data + length)});
  }
  std::array<rx_can_frame_t, 8> ring{};
  std::array<multi_frame_rx_buffer_t, 16> buffers{};
  std::vector<Frame> sent;
};

// The frames node `sender` puts on the bus for `payload`.
inline std::vector<Frame> cut(std::uint8_t sender, std::uint8_t target, const bytes& payload,
                              bool new_style = false) {
  comm_test::RecordingProcessor none;
  CuttingNode n(none, sender);
  n.set_new_packet_style(new_style);
  n.send_buffer(target, payload);
  return n.sent;
}

// The packets that node `id` reassembles from `frames` (255: the broadcasts only).
inline std::vector<bytes> packets_seen_by(std::uint8_t id, const std::vector<Frame>& frames) {
  comm_test::RecordingProcessor proc;
  CuttingNode n(proc, id == 255 ? 254 : id);
  for (const auto& f : frames)
    if (id != 255 || f.target() == 255) n.process_frame(to_rx(f));
  return proc.payloads;
}

// The bus as one gateway sees it: what it publishes is recorded with time and bit rate.
class RecordingBus : public comm::can::CANBusInterface {
 public:
  void publish_frame(std::shared_ptr<const rx_can_frame_t> frame, std::uint8_t, void*,
                     CAN_Baudrate baudrate) override {
    std::lock_guard lk(m);
    published.push_back({frame->id, bytes(frame->data.begin(), frame->data.begin() + frame->length),
                         baudrate, fwtest::sim_now()});
  }
  void connect_node(CANAdapter& a, zelk::SimulationController&) override {
    std::lock_guard lk(m);
    nodes.push_back(&a);
    connect_times.push_back(fwtest::sim_now());
  }
  void disconnect_node(CANAdapter& a) override {
    std::lock_guard lk(m);
    nodes.erase(std::find(nodes.begin(), nodes.end(), &a));
  }
  bool is_connected(const CANAdapter& a) const override {
    std::lock_guard lk(m);
    return std::find(nodes.begin(), nodes.end(), &a) != nodes.end();
  }
  std::vector<Frame> take() {
    std::lock_guard lk(m);
    return std::exchange(published, {});
  }

  mutable std::mutex m;
  std::vector<Frame> published;
  std::vector<const CANAdapter*> nodes;
  std::vector<std::chrono::microseconds> connect_times;
};

// A simulated gateway: zelk_gateway_main on a firmware instance with flash, a host on its
// USB link and the given bus.
class GatewayDevice : public fwtest::FirmwareDevice, public fwtest::FlashSimDouble {
 public:
  explicit GatewayDevice(comm::can::CANBusInterface& bus, std::string_view name = "gw")
      : FirmwareDevice(zelk_gateway_main, name), m_bus(&bus) {
    usb.output = &host;
  }
  ~GatewayDevice() override { shutdown(); }

  // Runs until the application has finished its start-up.
  void start_gateway() {
    run_while([] {
      auto* inst = zelk::instance_ptr();
      return !(inst && inst->gateway.app && inst->gateway.app->init_sequence_done());
    });
  }

  void send(const bytes& payload) { usb.add_data(host.frame(payload)); }
  // Sends, runs `d`, returns what the host received meanwhile.
  std::vector<bytes> exchange(const bytes& payload, std::chrono::microseconds d = 5ms) {
    send(payload);
    run(d);
    return std::exchange(host.received, {});
  }

  // Runs `f` on the simulation thread and returns its result.
  template <class F>
  auto on_sim(F f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      run_custom_task("test", f, true, true);
    } else {
      R r{};
      run_custom_task("test", [&] { r = f(); }, true, true);
      return r;
    }
  }

  // Frames of nodes arrive at the gateway's CAN adapter as its receive interrupt would
  // deliver them; then the simulation runs `d`.
  void deliver(const std::vector<Frame>& frames, std::chrono::microseconds d = 2ms) {
    on_sim([&] {
      CANAdapter& can = zelk::gateway::appGateway().can();
      mock::InterruptContextSwitch isr;
      for (const auto& f : frames) {
        can.get_next_blank_frame() = to_rx(f);
        can.can_msg_signals();
      }
    });
    run(d);
  }

  comm_test::HostEnd host;
  zelk::mock::MockConnection usb{host};

 protected:
  void bind_world(zelk::firmware_instance_t&) override {
    FlashSimDouble::sim_thread_local_init_hook();
    zelk::mock::usb_connection() = &usb;
    zelk::mock::plugged_can_bus() = m_bus;
  }

 private:
  comm::can::CANBusInterface* m_bus;
};

// A CAN node that answers by script: a scan with [0, id], [235] with an 83-byte state,
// [14] with 485 bytes; everything it receives is recorded.
class ScriptedNode : public zelk::PacketProcessor {
 public:
  explicit ScriptedNode(comm::can::CANBusInterface& bus, std::uint8_t id, std::string_view name)
      : id(id), sim([this] { main(); }, name), m_bus(&bus) {}
  ~ScriptedNode() { sim.shutdown(); }

  static bytes state_answer(std::uint8_t id) { return cat(b({235}), counting_bytes(82, id)); }
  static bytes conf_answer(std::uint8_t id) { return cat(b({14}), counting_bytes(484, id)); }

  void process_packet(std::span<const std::byte> p, zelk::PacketSender* to) override {
    {
      std::lock_guard lk(m);
      received.emplace_back(p.begin(), p.end());
    }
    bytes answer;
    switch (std::to_integer<int>(p[0])) {
      case 0: answer = b({0, id}); break;
      case 235: answer = state_answer(id); break;
      case 14: answer = conf_answer(id); break;
      default: return;
    }
    to->send_packet(answer.data(), answer.size());
  }

  std::vector<bytes> take_received() {
    std::lock_guard lk(m);
    return std::exchange(received, {});
  }

  std::uint8_t id;
  std::array<rx_can_frame_t, 64> ring{};
  std::array<multi_frame_rx_buffer_t, 1> buffers{};
  CANAdapter adapter{*this, ring, buffers};
  fwtest::FirmwareDevice sim;

 private:
  void main() {
    zelk::mock::plugged_can_bus() = m_bus;
    adapter.init(id, true);
    // An actuator steps at least every PWM period; frames are taken at each step.
    while (true) chThdSleepMicroseconds(50);
  }
  comm::can::CANBusInterface* m_bus;
  std::mutex m;
  std::vector<bytes> received;
};

}  // namespace gwtest
