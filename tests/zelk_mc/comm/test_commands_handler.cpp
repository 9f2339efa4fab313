/*
 * Checks how a command handler splits console text into commands and tokens, and how it builds and
 * routes its packets. A small handler records the commands and payloads it is given and answers
 * each packet, while recording senders stand at the other end and keep what goes out. The handler
 * remembers the sender of the last non-empty request, and texts or replies without a named target
 * go there. The last case runs two threads in simulation to show that a reply's bytes hold still
 * until its send returns.
 */
#include "zelk_mc/comm/commands_handler.hpp"

#include <gtest/gtest.h>

#include "comm_doubles.hpp"
#include "sim_run.hpp"

#include <string>
#include <vector>

using comm_test::bytes;
using comm_test::RecordingSender;
using comm_test::text_bytes;

namespace {

// Records the commands it is given and answers packets with [id, 0].
class TestHandler : public commands::CommandsHandler {
 public:
  // 21 is the id byte that this handler puts in front of its texts; text_packet below must use the
  // same value.
  TestHandler() : CommandsHandler(std::byte{21}) {}
  void process_ascii_command(std::string_view command) override { commands.emplace_back(command); }
  void process_packet_impl(std::span<const std::byte> payload, zelk::PacketSender* sender) override {
    seen.emplace_back(payload.begin(), payload.end());
    // Sent through the sender it was given, which may be null; the reply then goes to the
    // remembered one.
    reply(payload[0]).write(SUCCESS_CODE).send(sender);
  }
  std::vector<std::string> commands;
  std::vector<bytes> seen;
};

// Builds the expected packet: the id, then the characters with no closing zero.
bytes text_packet(const std::string& text) {
  bytes p{std::byte{21}};
  auto t = text_bytes(text);
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

}  // namespace

TEST(AsciiCommands, SplitAtSemicolonsAndNewlines) {
  struct Case {
    std::string text;
    std::vector<std::string> commands;
  } cases[] = {
      {"help;stop\nvbus", {"help", "stop", "vbus"}},
      {";;\n;\n\n", {}},
      {"help;", {"help"}},
      {"", {}},
      {" a\r\n\nb ", {" a\r", "b "}},  // blanks and carriage returns stay in the pieces
  };
  for (const auto& c : cases) {
    // A fresh handler per case keeps the recorded commands apart. Empty pieces between separators
    // are never passed on.
    TestHandler h;
    h.process_ascii_commands(c.text);
    EXPECT_EQ(h.commands, c.commands) << c.text;
  }
}

TEST(AsciiCommands, ParserTokens) {
  using namespace std::string_literals;
  // The command is a std::string so that the case with a trailing zero really contains it; the
  // parser must leave that zero out of the token.
  struct Case {
    std::string command;
    std::vector<std::string_view> tokens;
  } cases[] = {
      {"  openloop  5 3000", {"openloop", "5", "3000"}},
      {"    ", {}},
      {"", {}},
      {"vbus\0"s, {"vbus"}},
      {"a\tb c", {"a\tb", "c"}},  // only blanks separate
      {"x ", {"x"}},
  };
  commands::AsciiCommandParser parser;
  for (const auto& c : cases) {
    parser.parse(c.command);
    // The tokens are compared as views, so the command text has to stay alive until the comparison
    // is done.
    std::vector<std::string_view> got(parser.tokens().begin(), parser.tokens().end());
    EXPECT_EQ(got, c.tokens) << '"' << c.command << '"';
  }
}

TEST(AsciiCommands, ParserKeepsTheFirstEightTokensAndWritesNothingBeyond) {
  // The canary is declared right after the parser, so a ninth token written past the parser's end
  // would overwrite it.
  struct Guarded {
    commands::AsciiCommandParser parser;
    std::string_view canary = "canary";
  } g;
  const std::string command = "t1 t2 t3 t4 t5 t6 t7 t8 t9";
  g.parser.parse(command);
  ASSERT_EQ(g.parser.count(), 8);
  EXPECT_EQ(g.parser[0], "t1");
  EXPECT_EQ(g.parser[7], "t8");
  EXPECT_EQ(g.canary, "canary");
  // The parser is reused: a shorter command leaves no stale count.
  g.parser.parse("one");
  EXPECT_EQ(g.parser.count(), 1);
}

TEST(TextPackets, PrintfCutsAtTheBufferAndKeepsTheZero) {
  RecordingSender link;
  TestHandler h;
  h.set_sender(&link);
  h.printf("%d", 42);
  // The longest text that fits whole: 512 bytes less the id and the zero that printf formatting
  // needs leave 510 characters.
  h.printf("%s", std::string(510, 'x').c_str());
  h.printf("%s", std::string(600, 'y').c_str());
  ASSERT_EQ(link.packets.size(), 3u);
  EXPECT_EQ(link.packets[0], text_packet("42"));
  EXPECT_EQ(link.packets[1], text_packet(std::string(510, 'x')));
  bytes cut = text_packet(std::string(510, 'y'));
  // Only a cut text carries the zero in the packet: 1 + 510 + 1 = 512. Texts that fit are sent
  // without it.
  cut.push_back(std::byte{0});
  EXPECT_EQ(link.packets[2], cut);
  EXPECT_EQ(link.packets[2].size(), 512u);
}

TEST(TextPackets, PrintCopiesVerbatimUpTo511Characters) {
  RecordingSender link;
  TestHandler h;
  h.set_sender(&link);
  // Print needs no closing zero, so it has room for one character more than printf: 512 - 1 = 511.
  h.print(std::string(511, 'a'));
  h.print(std::string(600, 'b'));
  h.print("CAN Fault:", "none");
  // Both parts share the one limit: after 500 characters, 11 of the 20 still fit.
  h.print(std::string(500, 'c'), std::string(20, 'd'));
  // An empty text is still sent, as a packet with only the id.
  h.print("");
  ASSERT_EQ(link.packets.size(), 5u);
  EXPECT_EQ(link.packets[0], text_packet(std::string(511, 'a')));
  EXPECT_EQ(link.packets[1], text_packet(std::string(511, 'b')));
  EXPECT_EQ(link.packets[2], text_packet("CAN Fault:none"));
  EXPECT_EQ(link.packets[3], text_packet(std::string(500, 'c') + std::string(11, 'd')));
  EXPECT_EQ(link.packets[4], text_packet(""));
}

TEST(DefaultSender, FollowsTheLastNonEmptyRequest) {
  RecordingSender usb, can;
  TestHandler h;
  // No sender yet: nothing goes out and the sends report it.
  h.printf("lost");
  h.print("lost");
  const bytes one{std::byte{7}};
  // The plain overload has no target to name, so it depends wholly on the remembered sender and
  // returns false without one.
  EXPECT_FALSE(h.send_packet(one.data(), one.size()));
  EXPECT_FALSE(h.send_packet(std::span<const std::byte>(one), nullptr));
  EXPECT_EQ(h.get_sender(nullptr), nullptr);

  h.process_packet(bytes{std::byte{235}}, &usb);
  EXPECT_EQ(h.get_sender(nullptr), &usb);
  // An empty request changes nothing, not even the sender.
  h.process_packet({}, &can);
  EXPECT_EQ(h.get_sender(nullptr), &usb);
  EXPECT_EQ(h.seen.size(), 1u);
  // Without a sender the previous one is answered.
  h.process_packet(bytes{std::byte{230}}, nullptr);
  h.printf("to usb");
  // Two replies and one text. The second request came without a sender and left the first one in
  // place.
  ASSERT_EQ(usb.packets.size(), 3u);
  EXPECT_EQ(usb.packets[0], (bytes{std::byte{235}, std::byte{0}}));
  EXPECT_EQ(usb.packets[1], (bytes{std::byte{230}, std::byte{0}}));
  EXPECT_EQ(usb.packets[2], text_packet("to usb"));
  EXPECT_TRUE(can.packets.empty());
  // A named target wins over the default sender.
  EXPECT_TRUE(h.send_packet(std::span<const std::byte>(one), &can));
  EXPECT_EQ(can.packets.size(), 1u);
  // The link's own result is handed back to the caller, so a failed send does not pass for a
  // success.
  can.result = false;
  EXPECT_FALSE(h.send_packet(std::span<const std::byte>(one), &can));
}

TEST(Replies, WritesAreCheckedAgainstTheBuffer) {
  RecordingSender link;
  TestHandler h;
  h.set_sender(&link);
  {
    auto r = h.reply(std::byte{14});
    r.write(std::uint32_t{0x04030201}, float{1.0f});
    // One id byte, four for the integer and four for the float.
    EXPECT_EQ(r.bytes().size(), 9u);
    EXPECT_TRUE(r.send(nullptr));
  }
  ASSERT_EQ(link.packets.size(), 1u);
  EXPECT_EQ(link.packets[0][0], std::byte{14});
  // The integer is written low byte first, so 0x04030201 starts with 1.
  EXPECT_EQ(link.packets[0][1], std::byte{1});
  {
    auto r = h.reply(std::byte{34});
    // The id already takes one byte, so 512 more would need 513. The write throws, and the block's
    // end destroys the reply, which the text below relies on.
    EXPECT_THROW(r.write(std::array<std::byte, 512>{}), std::exception);
  }
  // The lock was released by the failed reply.
  h.printf("after");
  EXPECT_EQ(link.packets.back(), text_packet("after"));
}

namespace {

// Reads a packet in two halves with a sleep between them, as a throttled CAN send does.
class SlowSender : public zelk::PacketSender {
 public:
  // Reads the second half from the caller's memory only after the sleep, so a buffer rewritten
  // meanwhile shows up as a packet with mixed content.
  bool send_packet(const std::byte* data, std::size_t size) override {
    bytes got(data, data + size / 2);
    chThdSleepMilliseconds(1);
    got.insert(got.end(), data + size / 2, data + size);
    packets.push_back(std::move(got));
    return true;
  }
  std::vector<bytes> packets;
};

}  // namespace

// A reply in flight on one link is not changed by a text or reply another thread builds meanwhile.
TEST(Replies, BytesStayUnchangedUntilTheSendReturns) {
  SlowSender can;
  RecordingSender usb;
  TestHandler h;
  h.set_sender(&usb);
  // Uses both ways of building a packet, a long text and a reply, with bytes unlike those of the
  // reply in flight.
  std::function<void()> other = [&] {
    h.printf("%s", std::string(300, 't').c_str());
    h.reply(std::byte{235}).write(std::uint32_t{0xFFFFFFFF}).send(&usb);
  };
  auto r = sim_test::simulate([&] {
    sim_test::spawn(other);
    auto reply = h.reply(std::byte{14});
    for (int i = 0; i < 100; ++i) reply.write(static_cast<std::uint8_t>(i));
    // The send sleeps halfway, which lets the other thread run while this reply is still being
    // read.
    reply.send(&can);
  });
  EXPECT_EQ(sim_test::error_text(r.error), "");
  ASSERT_EQ(can.packets.size(), 1u);
  bytes expected{std::byte{14}};
  for (int i = 0; i < 100; ++i) expected.push_back(static_cast<std::byte>(i));
  EXPECT_EQ(can.packets[0], expected);
  ASSERT_EQ(usb.packets.size(), 2u);
  EXPECT_EQ(usb.packets[0], text_packet(std::string(300, 't')));
  // One id byte and the four bytes of the integer: the other thread's packets must come out whole
  // too.
  EXPECT_EQ(usb.packets[1].size(), 5u);
}
