// zelk_mc/comm/commands_handler.hpp
//   commands::CommandsHandler      base of the actuator's and the gateway's command handlers:
//                                  default sender, text packets, ASCII command splitting,
//                                  replies built in one output buffer
//   commands::AsciiCommandParser   splits one ASCII command into blank-separated tokens
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

#include <zelk_comm/buffer.hpp>
#include <zelk_comm/packet_handler.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace commands {

class CommandsHandler : public zelk::PacketSender, public zelk::PacketProcessor {
 public:
  static constexpr std::byte SUCCESS_CODE{0};
  static constexpr std::byte ERROR_CODE{1};
  static constexpr std::size_t OUTPUT_BUFFER_SIZE = 512;

  explicit CommandsHandler(std::byte text_packet_id);
  ~CommandsHandler() override = default;
  CommandsHandler(const CommandsHandler&) = delete;
  CommandsHandler& operator=(const CommandsHandler&) = delete;

  // To the default sender; false without one.
  bool send_packet(const std::byte* data, std::size_t size) override;
  // An empty payload changes nothing; a non-null sender becomes the default sender.
  void process_packet(std::span<const std::byte> payload, zelk::PacketSender* sender) override;
  virtual void process_ascii_command(std::string_view command);
  virtual void process_packet_impl(std::span<const std::byte> payload, zelk::PacketSender* sender) = 0;

  void set_sender(zelk::PacketSender* s) { m_sender = s; }
  zelk::PacketSender* get_sender(zelk::PacketSender* s) const { return s ? s : m_sender; }

  // To `to`, or to the default sender when `to` is null; false when both are null.
  bool send_packet(std::span<const std::byte> data, zelk::PacketSender* to);

  // One text packet each, cut to the output buffer; nothing is sent without a default sender.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void print(std::string_view text);
  void print(std::string_view first, std::string_view second);

  // Calls process_ascii_command for each non-empty piece between ';' and '\n'.
  void process_ascii_commands(std::string_view text);

  // A reply assembled in the output buffer behind its packet id. It holds the print lock
  // from construction to destruction, so no text or reply of another thread changes the
  // bytes before their send has returned. Texts must not be printed while one is alive
  // (the lock does not nest).
  class Reply {
   public:
    Reply(CommandsHandler& handler, std::byte id);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Each write is checked against the buffer ("exceeding buffer capacity").
    template <class... T>
    Reply& write(const T&... values) {
      (m_writer.write(values), ...);
      return *this;
    }
    zelk::buffer::BufferWriter& writer() { return m_writer; }
    std::span<const std::byte> bytes() const { return {m_writer.data, m_writer.index}; }
    // Sends the bytes written so far to `to` (or the default sender).
    bool send(zelk::PacketSender* to) {
      m_handler.before_reply(bytes());
      return m_handler.send_packet(bytes(), to);
    }

   private:
    CommandsHandler& m_handler;
    zelk::buffer::BufferWriter m_writer;
  };

  Reply reply(std::byte id) { return Reply(*this, id); }

 protected:
  // Sees each reply just before it leaves (diagnostics); it must not print to the host.
  virtual void before_reply(std::span<const std::byte>) {}

 private:
  void send_text(std::string_view first, std::string_view second);

  std::byte m_text_packet_id;
  zelk::PacketSender* m_sender = nullptr;
  mutex_t m_print_lock{};
  std::array<std::byte, OUTPUT_BUFFER_SIZE> m_output{};
};

class AsciiCommandParser {
 public:
  static constexpr int MAX_TOKENS = 8;

  // Tokens view `command`, which must outlive them. Tokens past the eighth are dropped.
  void parse(std::string_view command);

  int count() const { return m_count; }
  std::string_view operator[](int i) const { return m_tokens[i]; }
  std::span<const std::string_view> tokens() const {
    return {m_tokens.data(), static_cast<std::size_t>(m_count)};
  }

 private:
  int m_count = 0;
  std::array<std::string_view, MAX_TOKENS> m_tokens{};
};

}  // namespace commands
