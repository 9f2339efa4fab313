// gateway/app_gateway.hpp
//   zelk::gateway::AppGateway          the gateway application: routes packets between the
//                                      host's serial link and the CAN bus, answers its own
//                                      packets and ASCII commands
//   zelk::gateway::appGateway()        the instance's one AppGateway, made on first use
//   zelk::gateway::comm_reset_thread_t "comm_reset_thread": the serial decoder's time-out tick
//   zelk::gateway::gateway_state_t     the gateway's part of a firmware instance
//   zelk_gateway_main()                the gateway firmware's main function
//
// The host speaks over USB or UART. Host packets are handled on "usb::process" or
// "uart::process", node packets on "can::process"; all are fibers of the one instance, so
// the routing shares the handler's output buffer (under its print lock) without any other
// lock.
#pragma once

#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/commands_handler.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/threads.hpp"

#include <zelk/gw_configuration.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zelk::gateway {

class AppGateway final : public commands::CommandsHandler {
 public:
  static constexpr std::size_t rx_ring_size = 128;
  static constexpr std::size_t rx_buffer_count = 16;
  static constexpr std::uint16_t conf_key = 1000;
  static constexpr std::uint8_t broadcast_target = 255;

  AppGateway();
  ~AppGateway() override = default;

  // Configuration from the EEPROM (defaults when none is stored), then both links and the
  // receive time-out thread.
  void init();
  bool init_sequence_done() const noexcept { return m_init_done; }
  // True while a host packet is being handled: only then does the gateway send on the bus
  // (what nodes send goes to the host).
  bool handles_host_packet() const noexcept { return m_host_packets_in_hand != 0; }

  // The node ids the host's scan uses.
  static bool is_valid_zelk_id(int id) noexcept { return id >= 1 && id <= 127; }

  // The stored name up to its first zero byte, or "zelk_gw-" and the board identifier in hex.
  std::string_view get_name() const;
  float get_uptime() const;

  // Sends `packet` unchanged to `target` (255: every node).
  void send_to_CAN(std::uint8_t target, std::span<const std::byte> packet);

  // True for an empty text or a gateway command; false (after the "invalid command" text)
  // for anything else, which the caller forwards to the default node.
  bool process_one_ascii_command(std::string_view text);

  // Node packets (from the CAN adapter) never become the default sender: the shell's text
  // goes to the serial link that delivered the command.
  void process_packet(std::span<const std::byte> payload, zelk::PacketSender* sender) override;
  void process_packet_impl(std::span<const std::byte> payload, zelk::PacketSender* sender) override;

  int get_default_target() const noexcept { return m_default_target; }
  const gw_configuration& configuration() const noexcept { return m_conf; }
  USBAdapter& usb() noexcept { return m_usb; }
  UARTAdapter& uart() noexcept { return m_uart; }
  CANAdapter& can() noexcept { return m_can; }

 private:
  void from_node(std::span<const std::byte> payload);
  void from_host(std::span<const std::byte> payload, zelk::PacketSender* sender);
  void forward_to_default(std::span<const std::byte> payload);
  void reload_configuration();
  std::uint8_t store_configuration();
  void answer_version(zelk::PacketSender* sender);
  void can_baudrate(std::span<const std::byte> payload, zelk::PacketSender* sender);
  void pull_single_param(std::span<const std::byte> payload, zelk::PacketSender* sender);
  void push_single_param(std::span<const std::byte> payload, zelk::PacketSender* sender);
  void write_app_data(std::span<const std::byte> payload, zelk::PacketSender* sender);
  void log_received(std::span<const std::byte> payload, bool from_can) const;

  void print_help();

  bool m_init_done = false;
  int m_host_packets_in_hand = 0;
  int m_default_target = -1;
  std::array<comm::can::rx_can_frame_t, rx_ring_size> m_rx_ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, rx_buffer_count> m_rx_buffers{};
  commands::AsciiCommandParser m_parser;
  gw_configuration m_conf{};
  USBAdapter m_usb{*this};
  UARTAdapter m_uart{*this};
  CANAdapter m_can{*this, m_rx_ring, m_rx_buffers};
  // The serial link the host spoke on last: node packets go back there.
  zelk::PacketSender* m_host_link = &m_usb;
  // The default name; lives as long as the application.
  mutable std::array<char, 32> m_default_name{};
};

class comm_reset_thread_t final : public PeriodicThread {
 public:
  comm_reset_thread_t() noexcept;
  void run_inside_loop() override;
};

struct gateway_state_t {
  gateway_state_t();
  ~gateway_state_t();
  gateway_state_t(const gateway_state_t&) = delete;
  gateway_state_t& operator=(const gateway_state_t&) = delete;

  std::unique_ptr<AppGateway> app;  // made by the first appGateway()
  comm_reset_thread_t comm_reset_thread;
  bool main_power = false;
  bool auxiliary_power = false;
};

// The calling thread's instance's gateway application, constructed on first use.
AppGateway& appGateway();
comm_reset_thread_t& comm_reset_thread();

// GPIO of the gateway board: nothing to set up in the simulation; the two power outputs
// are only remembered.
void init_gpio();
void set_main_power(bool on);
bool get_main_power();
void set_auxiliary_power(bool on);
bool get_auxiliary_power();

}  // namespace zelk::gateway

// Never returns: the simulation ends it.
void zelk_gateway_main();
