/*
 * Builds each text behind a packet id in one buffer and sends it while holding the mutex, so
 * concurrent texts cannot mix.
 */
#include "zelk_mc/comm/printer.hpp"

#include "zelk_mc/comm/mutex_scope.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace comm {

namespace {
constexpr std::size_t text_room = Printer::buffer_size - 2;  // 254
}

Printer::Printer(zelk::PacketSender& sender) noexcept : m_sender(sender) {
  // Set once: every text is written from byte 1 on.
  m_buffer[0] = text_packet_id;
  m_mutex.init();
}

void Printer::printf(const char* format, va_list args) {
  mutex_scope_t lock(m_mutex);
  const int n = std::vsnprintf(reinterpret_cast<char*>(m_buffer.data() + 1), text_room, format, args);
  // A formatting error leaves nothing worth sending.
  if (n < 0) return;
  // A result of 10 sends 11 bytes without the zero; 300 sends 255: the id, 253 characters and the
  // zero.
  m_sender.send_packet(m_buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), text_room) + 1);
}

void Printer::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf(format, args);
  va_end(args);
}

void Printer::print(std::string_view text) { print(text, {}); }

void Printer::print(std::string_view prefix, std::string_view text) {
  mutex_scope_t lock(m_mutex);
  const std::size_t n1 = std::min(prefix.size(), text_room);
  // The text gets what the prefix leaves: after a prefix of 200, at most 54 bytes.
  const std::size_t n2 = std::min(text.size(), text_room - n1);
  if (n1) std::memcpy(m_buffer.data() + 1, prefix.data(), n1);
  if (n2) std::memcpy(m_buffer.data() + 1 + n1, text.data(), n2);
  m_sender.send_packet(m_buffer.data(), 1 + n1 + n2);
}

}  // namespace comm
