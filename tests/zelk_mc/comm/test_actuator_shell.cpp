/*
 * Sends shell commands as packets to a bench controller and compares the text replies word for
 * word. Commands go through exchange, which gives one list of reply packets per command in the
 * same order, so r[i] answers the i-th shell call. Text from the controller's own printer and the
 * calls made on the controller collect in b.mc, apart from the replies. State persists between the
 * commands of one Bench, so their order within a list matters. The time and number helpers behind
 * the commands are also tested directly, without a bench.
 */
#include "actuator_bench.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using actuator_test::Bench;
using actuator_test::bytes;
using actuator_test::text_of;
using comm_test::text_bytes;
using testing::ElementsAre;

namespace {

// The id byte 21 goes in front of the command text, the same framing that texts checks on every
// reply.
bytes shell(std::string_view text) {
  bytes out{std::byte{21}};
  const bytes t = text_bytes(text);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// A wrong id is reported but the text is still collected, so the comparison afterwards shows what
// came. On an empty packet at(0) throws, and nothing is read out of bounds.
std::vector<std::string> texts(const std::vector<bytes>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    EXPECT_EQ(p.at(0), std::byte{21});
    out.push_back(text_of(p));
  }
  return out;
}

}  // namespace

TEST(ActuatorShell, WordsAndSeparators) {
  Bench b;
  // Eight packets give r[0] to r[7]. The last one holds two commands split by a semicolon, and the
  // replies to both land in r[7] in the order they ran.
  const auto r = b.exchange({shell("help"), shell("STOP"), shell("   "), shell(";\n;"), shell("echo a b"),
                             shell("echo"), shell("fault"), shell("stop;ram_profile")});
  EXPECT_EQ(r[0].size(), 49u);
  EXPECT_EQ(text_of(r[0][0]), "Valid commands are:");
  EXPECT_EQ(text_of(r[0][48]), "encoder_relative_check [0|1]");
  // An unknown word goes out through the controller's printer, not the reply path.
  EXPECT_TRUE(r[1].empty());
  EXPECT_THAT(b.mc.texts, ElementsAre("STOP: invalid command.\nType help for a command list\n"));
  // A packet of blanks gets a reply, while one of separators alone gets none.
  EXPECT_THAT(texts(r[2]), ElementsAre("No command received\n"));
  EXPECT_TRUE(r[3].empty());
  EXPECT_THAT(texts(r[4]), ElementsAre("a"));
  EXPECT_THAT(texts(r[5]), ElementsAre("choe\n"));
  EXPECT_THAT(texts(r[6]), ElementsAre("NoFault\n"));
  EXPECT_THAT(texts(r[7]), ElementsAre("Motor stopped\n",
                                       "core free memory : 0 bytes\nheap fragments   : 0\nheap free total  : 0 bytes\n"));
  // The lower-case stop in the last packet made the only recorded call. STOP in capitals was an
  // unknown word and released nothing.
  EXPECT_THAT(b.mc.calls, ElementsAre("release"));
}

TEST(ActuatorShell, TimeTextInSixtyFourBits) {
  // 3661500 ms is 3600000 + 60000 + 1000 + 500. Milliseconds are padded with blanks to three
  // places, hence the two blanks before the 0 below.
  EXPECT_EQ(zelk::format_time_text(3661500), "0d 1h 1m 1s500");
  EXPECT_EQ(zelk::format_time_text(0), "0d 0h 0m 0s  0");
  // Past 24.8 days a 32-bit millisecond count wrapped; 40 days and a bit stay readable.
  EXPECT_EQ(zelk::format_time_text(40ull * 86400000 + 7), "40d 0h 0m 0s  7");
  Bench b;
  b.mc.uptime = 3661500;
  EXPECT_THAT(texts(b.one(shell("uptime"))), ElementsAre("0d 1h 1m 1s500"));
}

TEST(ActuatorShell, FaultHistoryShowsTheNewest) {
  Bench b;
  // The slots are filled oldest first, so with a count of 3 the newest fault is in history[2].
  // "faults 1" must pick that one, while plain "faults" lists from history[0] on.
  b.mc.count = 3;
  b.mc.history[0].fault = zelk::FaultType::OverVoltage;
  b.mc.history[1].fault = zelk::FaultType::UnderVoltage;
  b.mc.history[2].fault = zelk::FaultType::PowerStage;
  b.mc.history[2].time = decltype(b.mc.history[2].time)(2.5f);
  b.mc.history[2].drv8353_fault1 = 0x12;
  const auto r = b.exchange({shell("faults 1"), shell("faults"), shell("faults -1")});
  const auto t = texts(r[0]);
  // One fault gives twelve texts: the heading, ten lines about the fault and an empty closing
  // text.
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t[0], "Faults since startup:\n");
  EXPECT_EQ(t[1], "0d 0h 0m 2s500");
  EXPECT_EQ(t[2], "Fault            : PowerStage");
  EXPECT_EQ(t[10], "DRV faults 1: 0x0012 2: 0x0000");
  EXPECT_EQ(t[11], "");
  EXPECT_EQ(texts(r[1])[2], "Fault            : OverVoltage");
  EXPECT_THAT(texts(r[2]), ElementsAre("Invalid argument(s).\n"));
  // The first bench already holds three faults, so the empty history needs one of its own.
  Bench empty;
  EXPECT_THAT(texts(empty.one(shell("faults"))), ElementsAre("No faults since startup\n"));
}

TEST(ActuatorShell, ArgumentsAreCheckedAgainstTheirType) {
  Bench b;
  // The three multi_turn commands depend on their order: read 0, set, read 1. The sleeping chrono
  // comes last so that it delays no other reply.
  const auto r = b.exchange({shell("multi_turn"), shell("multi_turn 1"), shell("multi_turn"),
                             shell("chrono"), shell("chrono -1"), shell("chrono 1e30"), shell("chrono nan"),
                             shell("bip 440 300 2"), shell("multi_turn 99999999999999999999"),
                             shell("chrono 1")});
  EXPECT_THAT(texts(r[0]), ElementsAre("multi_turn: 0\n"));
  EXPECT_TRUE(r[1].empty());
  EXPECT_THAT(texts(r[2]), ElementsAre("multi_turn: 1\n"));
  EXPECT_THAT(texts(r[3]), ElementsAre("missing argument (seconds)\n"));
  // 1e30 fits a float, so it is refused for being too long a time and not for failing to parse.
  for (int i : {4, 5, 6}) EXPECT_THAT(texts(r[i]), ElementsAre("Invalid argument(s).\n")) << i;
  EXPECT_THAT(texts(r[7]), ElementsAre("invalid volume arg - must be in [0-1]\n"));
  // The number is above 2^64 - 1 and must be refused, not wrapped into some value that sets the
  // flag.
  EXPECT_THAT(texts(r[8]), ElementsAre("Invalid argument(s).\n"));
  EXPECT_TRUE(b.mc.unsaved);
  // chrono 1 sleeps past the 5 ms the bench waits: its text comes with the next exchange.
}

TEST(ActuatorShell, CanInitTakesOnlyAddressableIds) {
  Bench b;
  // Cut to a byte, 300 would become 44 and -1 would become 255, both plausible looking ids. They
  // must be refused before any narrowing.
  const auto r = b.exchange({shell("can_init"), shell("can_init 0"), shell("can_init 300"), shell("can_init -1"),
                             shell("can_init 128"), shell("can_init 5")});
  EXPECT_THAT(texts(r[0]), ElementsAre("missing controller_id arg"));
  for (int i : {1, 2, 3, 4}) EXPECT_THAT(texts(r[i]), ElementsAre("Invalid argument(s).\n")) << i;
  EXPECT_THAT(texts(r[5]), ElementsAre("CAN periph initialized"));
  EXPECT_THAT(b.mc.calls, ElementsAre("can_init 5"));
}

TEST(ActuatorShell, NumericArgumentConversions) {
  using zelk::parse_float_arg;
  using zelk::parse_signed_arg;
  using zelk::parse_unsigned_arg;
  EXPECT_EQ(parse_unsigned_arg("12"), 12u);
  EXPECT_EQ(parse_unsigned_arg("abc"), 0u);  // text converts to 0, as a scanf conversion gives
  // An empty optional means the number cannot be represented. A minus sign alone is no reason for
  // that: -0 is still zero.
  EXPECT_EQ(parse_unsigned_arg("-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned_arg("-0"), 0u);
  EXPECT_EQ(parse_unsigned_arg("18446744073709551616"), std::nullopt);
  // The two ends of the 64-bit range: the minimum itself is accepted, and one past the maximum is
  // refused.
  EXPECT_EQ(parse_signed_arg("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_signed_arg("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_float_arg("-2.5"), -2.5f);
  // The largest float is about 3.4e38, so this would turn into infinity.
  EXPECT_EQ(parse_float_arg("1e39"), std::nullopt);
  EXPECT_EQ(parse_float_arg("inf"), std::nullopt);
  EXPECT_EQ(parse_float_arg("x"), 0.0f);
}

TEST(ActuatorShell, OpenLoopAndInjectionPlotCommands) {
  Bench b;
  const auto r = b.exchange({shell("openloop 5"), shell("openloop_duty 0.1 2 3"), shell("openloop 1 inf"),
                             shell("plot_hfi"), shell("plot_hfi"), shell("plot_hfi 3"), shell("plot_hfi -9999999999"),
                             shell("e_speed")});
  // One argument is too few and three are too many; both get the same text.
  EXPECT_THAT(texts(r[0]), ElementsAre("This command requires two arguments.\n"));
  EXPECT_THAT(texts(r[1]), ElementsAre("This command requires two arguments.\n"));
  EXPECT_THAT(texts(r[2]), ElementsAre("Invalid argument(s).\n"));
  // The selection is kept between commands: two plain calls report -1 and then 0, while a number
  // is taken as given.
  EXPECT_THAT(texts(r[3]), ElementsAre("plot hfi -1"));
  EXPECT_THAT(texts(r[4]), ElementsAre("plot hfi 0"));
  EXPECT_THAT(texts(r[5]), ElementsAre("plot hfi 3"));
  EXPECT_THAT(texts(r[6]), ElementsAre("Invalid argument(s).\n"));
  EXPECT_THAT(texts(r[7]), ElementsAre("Electrical speed: 0.00 rpm\n"));
  // No start-up initialised this controller: the set-point is dropped, not dereferenced.
  EXPECT_TRUE(b.one(shell("openloop 5 3000")).empty());
  EXPECT_TRUE(b.one(shell("openloop_duty 0.1 3000")).empty());
}
