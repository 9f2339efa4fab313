// A small communication-capable device for tests: its firmware main starts the USB and UART
// adapters (and, given a node id, the CAN adapter) over a processor that echoes every
// packet, then idles, throwing a reboot when asked. Each simulation thread binds a fresh
// firmware instance.
#pragma once

#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/comm_sim_controller.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/instance.hpp"

#include <app_utils/exception.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simdev_test {

using bytes = std::vector<std::byte>;

// Each value keeps only its low 8 bits, so 258 becomes 0x02 and -1 becomes 0xFF.
inline bytes b(std::initializer_list<int> v) {
  bytes out;
  for (int x : v) out.push_back(static_cast<std::byte>(x));
  return out;
}

struct EchoProcessor : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte> payload, zelk::PacketSender* reply_to) override {
    // The span is only a view, so the bytes are copied to outlive this call. A packet without a
    // sender to reply to is still recorded.
    received.emplace_back(payload.begin(), payload.end());
    if (echo && reply_to) reply_to->send_packet(payload.data(), payload.size());
  }
  bool echo = true;
  std::vector<bytes> received;
};

// Member order matters: the adapters hold on to `proc` and the CAN arrays, so those are declared
// first and destroyed last.
struct Firmware {
  EchoProcessor proc;
  USBAdapter usb{proc};
  UARTAdapter uart{proc};
  std::array<comm::can::rx_can_frame_t, 64> can_ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 4> can_buffers{};
  CANAdapter can{proc, can_ring, can_buffers};
};

class EchoDevice : public zelk::CommSimController {
 public:
  explicit EchoDevice(std::string_view name = "echo", std::uint8_t can_node = 0)
      : CommSimController([this] { firmware_main(); }, name), m_can_node(can_node) {
    enlist();
  }
  // Must happen here: once this destructor ends, the members are destroyed and virtual calls no
  // longer reach the hooks below.
  ~EchoDevice() override { shutdown(); }

  // The instance is bound before the adapters are constructed. `m_memory` belongs to the device,
  // so it outlasts each instance built over it.
  void sim_thread_local_init_hook() override {
    m_instance = std::make_unique<zelk::firmware_instance_t>(&m_memory);
    zelk::bind_instance(m_instance.get());
    fw = std::make_unique<Firmware>();
    // Copied once per firmware; changing the device's `echo` later takes effect only at the next
    // start.
    fw->proc.echo = echo;
    init_done = false;
    CommSimController::sim_thread_local_init_hook();
  }
  // Undoes the init hook in reverse: the firmware goes while its instance is still bound, and the
  // binding is cleared before the instance is freed.
  void sim_thread_local_deinit_hook() override {
    CommSimController::sim_thread_local_deinit_hook();
    fw.reset();
    zelk::bind_instance(nullptr);
    m_instance.reset();
  }

  void run_until_init_done() override {
    run_while([this] { return !init_done.load(); });
  }
  const std::string& usb_vid_pid() const override {
    static const std::string id = "USB VID:PID=0483:5740";
    return id;
  }
  // `fw` is null outside the simulation thread's lifetime, which reads as no connection here and
  // below.
  bool has_usb() const override { return fw && fw->usb.is_active(); }
  bool has_uart() const override { return fw && fw->uart.is_active(); }
  bool has_can() const override { return fw && fw->can.is_configured(); }
  // CAN alone does not count and throws. The throw also covers a null `fw`, so the lambda may
  // dereference it. Both serial links must then be drained, not just the plugged one.
  void wait_messages_processed() override {
    if (!((is_usb_plugged() && has_usb()) || (is_uart_plugged() && has_uart())))
      ZELK_THROW("no serial connection found");
    run_while([this] {
      return !(usb_input.is_all_data_processed() && fw->usb.process_done() &&
               uart_input.is_all_data_processed() && fw->uart.process_done());
    });
  }

  // Runs `fn` on the simulation thread as a task and returns with the simulation paused.
  void on_sim(std::function<void()> fn) { run_custom_task("test", std::move(fn), true, true); }

  // What the tests look at.
  zelk::mock::MockConnection& input(ConnectionType t) { return t == ConnectionType::USB ? usb_input : uart_input; }
  zelk::mock::MockConnection& output(ConnectionType t) { return t == ConnectionType::USB ? usb_output : uart_output; }
  rx_tx_stats_t& usb_stats() { return stats; }

  bool echo = true;
  std::unique_ptr<Firmware> fw;
  std::atomic<bool> init_done{false};
  std::atomic<bool> reboot_requested{false};
  std::function<void(Firmware&)> app;  // runs after start-up, as the main fiber
  std::atomic<bool> app_done{false};

 private:
  void firmware_main() {
    fw->usb.init();
    fw->uart.init(115200);
    if (m_can_node) fw->can.init(m_can_node, false);
    // Set before `app` runs, so waiting for start-up does not wait for `app`.
    init_done = true;
    if (app) app(*fw);
    app_done = true;
    for (;;) {
      // The exchange clears the request as it reads it, so the restarted main does not reboot
      // again. Requests are noticed only once `app` has returned.
      if (reboot_requested.exchange(false)) throw zelk::reboot_exception_t();
      chThdSleepMilliseconds(10);
    }
  }

  std::uint8_t m_can_node;
  zelk::device_memory_t m_memory;
  std::unique_ptr<zelk::firmware_instance_t> m_instance;
};

}  // namespace simdev_test
