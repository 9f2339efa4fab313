// zelk_mc/comm/printer.hpp
//   comm::Printer       formats firmware text into one text packet (id 21) and sends it
// Texts are cut to the packet buffer, never split: a printf text to 253 characters (a cut
// packet ends with the terminating zero), a string to 254.
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

#include <zelk_comm/packet_handler.hpp>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace comm {

class Printer {
 public:
  static constexpr std::byte text_packet_id{21};
  static constexpr std::size_t buffer_size = 256;

  explicit Printer(zelk::PacketSender& sender) noexcept;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void printf(const char* format, va_list args);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void print(std::string_view text);
  // The prefix directly followed by the text, no separator.
  void print(std::string_view prefix, std::string_view text);

 private:
  mutex_t m_mutex{};
  std::array<std::byte, buffer_size> m_buffer{};
  zelk::PacketSender& m_sender;
};

}  // namespace comm
