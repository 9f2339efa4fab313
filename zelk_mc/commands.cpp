/*
 * Builds the actuator's outgoing state and fault packets from the controller object, and answers a
 * packet ID it does not support with a text.
 */
#include "zelk_mc/commands.hpp"

#include "zelk_mc/zelk_mc.hpp"

#include <app_utils/reflexio.hpp>
#include <zelk/packet_id.hpp>

#include <string>

namespace zelk {

CommandsHandler::CommandsHandler(zelk_mc_t& mc) noexcept
    : commands::CommandsHandler(text_packet_id), m_mc(mc) {}

// Needs a payload of at least one byte, the ID.
void CommandsHandler::process_packet_impl(std::span<const std::byte> payload, zelk::PacketSender*) {
  const auto id = static_cast<ZelkPacketID>(payload[0]);
  print("unsupported packet ID: ", ZelkPacketID_wrapper_t::to_string(id));
}

void CommandsHandler::upload_state() {
  m_state_packet[0] = std::byte{235};
  std::size_t n = 1;
  // With every mask bit set nothing is serialized and the first byte goes out alone; otherwise n
  // is 1 plus what to_bytes wrote, 41 for 40 bytes.
  if (!m_mc.state_feed_mask.all())
    n += reflexio::to_bytes(std::span<std::byte>(m_state_packet.data() + 1, m_state_packet.size() - 1),
                            m_mc.state, m_mc.state_feed_mask);
  send_packet(std::span<const std::byte>(m_state_packet.data(), n), nullptr);
}

void CommandsHandler::send_fault_state() {
  const std::array<std::byte, 3> notice{std::byte{20}, std::byte{5}, static_cast<std::byte>(m_mc.get_fault())};
  send_packet(std::span<const std::byte>(notice), nullptr);
}

}  // namespace zelk
