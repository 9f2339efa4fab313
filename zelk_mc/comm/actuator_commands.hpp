// zelk_mc/comm/actuator_commands.hpp
//   zelk::CommandsHandler   the actuator's answer to every packet of its USB, UART and CAN
//                           links: motion commands, configuration, faults, state feed,
//                           boot link, and the ASCII shell carried in text packets
#pragma once

#include "zelk_mc/comm/actuator_port.hpp"
#include "zelk_mc/comm/commands_handler.hpp"

#include <app_utils/reflexio_view.hpp>
#include <zelk/packet_id.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

class CommandsHandler : public commands::CommandsHandler {
 public:
  explicit CommandsHandler(actuator_port_t& controller);

  void process_packet_impl(std::span<const std::byte> payload, PacketSender* sender) override;
  void process_ascii_command(std::string_view command) override;

  // Writer shared by SetZelkConf and PushSingleParam; false only when a store was asked
  // and failed, or the configuration carried a node id no host can address.
  bool set_conf_from_data(ZelkPacketID id, const std::byte* body, std::size_t size);

  // Unsolicited packets, to the default sender.
  void upload_state();
  void send_fault_state();
  void send_hfi_L(std::uint8_t index, float microhenries);
  void send_icmu_raw_data();

  // The version text of GetVersion, without the packet id.
  std::string version_reply_text() const;

 protected:
  void before_reply(std::span<const std::byte> reply) override;

 private:
  using conf_view_t = reflexio::reflexio_view<zelk_mc_conf_t>;

  void scan_bus(std::span<const std::byte> body, PacketSender* sender);
  void read_configuration(ZelkPacketID id, std::span<const std::byte> body, PacketSender* sender);
  void fault_feed(std::span<const std::byte> body, PacketSender* sender);
  void configure_state_upload(std::span<const std::byte> body, PacketSender* sender);
  void icmu_calibration(std::span<const std::byte> body, PacketSender* sender);
  void position_zero(std::span<const std::byte> body, PacketSender* sender);
  // The text that refuses the staging record, empty when it may be applied. The change is
  // judged by the members it alters: a node id outside 1..127, or a rule of the control law.
  std::string staging_fault() const;
  // Applies the staging record; a refusal goes out as its text, and false.
  bool apply_staging();
  // A set-point or gain that is not a finite number: a text, and [id, 1] when acknowledged.
  void refuse_non_finite(ZelkPacketID id, std::span<const std::byte> rest, PacketSender* sender);
  // [id, 0] (or [id, 1] when not ok) when the bytes after the arguments ask for it.
  void ack(ZelkPacketID id, std::span<const std::byte> rest, PacketSender* sender, bool ok = true);
  void status_reply(ZelkPacketID id, bool ok, PacketSender* sender);

  actuator_port_t& m_mc;
  commands::AsciiCommandParser m_parser;
  zelk_mc_conf_t m_staging{};
  conf_view_t m_staging_view{m_staging};
};

// Reads a shell argument as a value of its type: refuses signs on unsigned values,
// non-finite and out-of-range numbers and trailing text other than a unit-less number.
std::optional<std::uint64_t> parse_unsigned_arg(std::string_view token);
std::optional<std::int64_t> parse_signed_arg(std::string_view token);
std::optional<float> parse_float_arg(std::string_view token);

// "%dd%2dh%2dm%2ds%3d" of a time since start-up, counted in 64-bit milliseconds.
std::string format_time_text(std::uint64_t ms);

}  // namespace zelk
