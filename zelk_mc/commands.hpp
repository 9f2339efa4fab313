// zelk_mc/commands.hpp
//   zelk::CommandsHandler   the actuator's packet command handler over its controller object
// The feed thread sends through it: the state feed packet (id 235, the state record under
// the controller's feed mask) and the fault notice [20, 5, fault]. Packets it does not handle
// are answered with the "unsupported packet ID: " text.
#pragma once

#include "zelk_mc/comm/commands_handler.hpp"

#include <array>
#include <cstddef>

namespace zelk {

class zelk_mc_t;

class CommandsHandler : public commands::CommandsHandler {
 public:
  static constexpr std::byte text_packet_id{21};
  static constexpr std::size_t state_packet_capacity = 83;

  explicit CommandsHandler(zelk_mc_t& mc) noexcept;

  void process_packet_impl(std::span<const std::byte> payload, zelk::PacketSender* sender) override;

  // To the default sender.
  void upload_state();
  void send_fault_state();

  zelk_mc_t& controller() noexcept { return m_mc; }

 private:
  zelk_mc_t& m_mc;
  std::array<std::byte, state_packet_capacity> m_state_packet{};
};

}  // namespace zelk
