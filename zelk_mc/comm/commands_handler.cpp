/*
 * Routes packets between a derived handler and whichever sender last delivered one, and builds
 * outgoing texts and replies. Incoming payloads set the default sender, then go to
 * process_packet_impl; texts leave through that same sender. Texts and replies share one output
 * buffer, so each holds the print lock from its first byte until its send returns. ASCII input is
 * first split into commands, which AsciiCommandParser can cut into tokens.
 */
#include "zelk_mc/comm/commands_handler.hpp"

#include "zelk_mc/comm/mutex_scope.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace commands {

CommandsHandler::CommandsHandler(std::byte text_packet_id) : m_text_packet_id(text_packet_id) {
  m_print_lock.init();
}

bool CommandsHandler::send_packet(const std::byte* data, std::size_t size) {
  return m_sender ? m_sender->send_packet(data, size) : false;
}

bool CommandsHandler::send_packet(std::span<const std::byte> data, zelk::PacketSender* to) {
  zelk::PacketSender* target = get_sender(to);
  return target ? target->send_packet(data.data(), data.size()) : false;
}

void CommandsHandler::process_packet(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  if (payload.empty()) return;
  // Stored before the dispatch, so texts printed while the packet is processed already go to its
  // sender. A null sender keeps the previous default.
  if (sender) m_sender = sender;
  process_packet_impl(payload, sender);
}

void CommandsHandler::process_ascii_command(std::string_view) {}

void CommandsHandler::printf(const char* format, ...) {
  comm::mutex_scope_t lock(m_print_lock);
  // Written anew for each text, because a Reply puts its own id in this byte.
  m_output[0] = m_text_packet_id;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(reinterpret_cast<char*>(m_output.data() + 1), m_output.size() - 1,
                               format, args);
  va_end(args);
  // A cut text keeps its terminating zero as the last byte.
  const std::size_t chars = n < 0 ? 0 : std::min<std::size_t>(n, m_output.size() - 1);
  send_packet(m_output.data(), 1 + chars);
}

void CommandsHandler::print(std::string_view text) { send_text(text, {}); }

void CommandsHandler::print(std::string_view first, std::string_view second) {
  send_text(first, second);
}

void CommandsHandler::send_text(std::string_view first, std::string_view second) {
  comm::mutex_scope_t lock(m_print_lock);
  m_output[0] = m_text_packet_id;
  const std::size_t room = m_output.size() - 1;
  const std::size_t n1 = std::min(first.size(), room);
  // The first part takes precedence: with 511 bytes of room, parts of 500 and 20 bytes are sent as
  // 500 and 11.
  const std::size_t n2 = std::min(second.size(), room - n1);
  if (n1) std::memcpy(m_output.data() + 1, first.data(), n1);
  if (n2) std::memcpy(m_output.data() + 1 + n1, second.data(), n2);
  send_packet(m_output.data(), 1 + n1 + n2);
}

void CommandsHandler::process_ascii_commands(std::string_view text) {
  while (!text.empty()) {
    const std::size_t sep = text.find_first_of(";\n");
    const std::string_view piece = text.substr(0, sep);
    if (!piece.empty()) process_ascii_command(piece);
    // Needed before the prefix is removed: npos + 1 wraps to 0, so the loop would repeat the last
    // piece forever.
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
}

CommandsHandler::Reply::Reply(CommandsHandler& handler, std::byte id)
    : m_handler(handler), m_writer(handler.m_output.data(), handler.m_output.size()) {
  // The writer has only taken the buffer's address and size so far; the first byte is written
  // under the lock.
  handler.m_print_lock.lock();
  m_writer.write(id);
}

CommandsHandler::Reply::~Reply() { m_handler.m_print_lock.unlock(); }

void AsciiCommandParser::parse(std::string_view command) {
  m_count = 0;
  while (true) {
    const std::size_t start = command.find_first_not_of(' ');
    if (start == std::string_view::npos) return;
    command.remove_prefix(start);
    // A terminating zero sent along with the text must not become part of the last token: "set 5"
    // plus a zero gives "set" and "5".
    if (command.back() == '\0') {
      command.remove_suffix(1);
      if (command.empty()) return;
    }
    const std::size_t blank = command.find(' ');
    const std::string_view token = command.substr(0, blank);
    if (m_count < MAX_TOKENS) m_tokens[m_count++] = token;
    if (blank == std::string_view::npos) return;
    command.remove_prefix(blank);
  }
}

}  // namespace commands
