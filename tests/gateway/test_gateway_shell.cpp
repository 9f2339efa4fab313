/*
 * Sends text commands to a simulated gateway the way the host would and checks both the text that
 * comes back and what reaches the CAN bus. A command travels as byte 21 followed by its text, and
 * answers carry the same leading byte, which `texts` strips again. Each test gets a newly started
 * gateway, but within a test its settings carry over from one `say` to the next, so the order of
 * the calls matters. Reading the bus or the host's list also empties it, so a check sees only what
 * came since the one before.
 */
#include "gw_doubles.hpp"

#include <gmock/gmock.h>

#include <string>

using namespace gwtest;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// "help" becomes 21 followed by the four characters. The same bytes are expected at a node when
// the gateway passes a command on.
bytes command(std::string_view text) { return cat(b({21}), comm_test::text_bytes(text)); }

std::vector<std::string> texts(const std::vector<bytes>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    // `at(0)` throws on an empty packet, so `size() - 1` below cannot wrap around.
    EXPECT_EQ(p.at(0), std::byte{21});
    // The length is given explicitly, so a packet of byte 21 alone becomes an empty string instead
    // of being read past its end.
    out.emplace_back(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1);
  }
  return out;
}

class GatewayShell : public testing::Test {
 protected:
  void SetUp() override { gw.start_gateway(); }
  std::vector<std::string> say(std::string_view text) { return texts(gw.exchange(command(text))); }

  // `gw` is built from `bus`, so `bus` has to be declared first; it is then also destroyed last.
  RecordingBus bus;
  GatewayDevice gw{bus};
};

}  // namespace

TEST_F(GatewayShell, Help) {
  const auto t = say("help");
  // Stops here on a short answer, before the fixed indices below are read.
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(t[0], "Valid commands are:");
  EXPECT_EQ(t[1], "help");
  EXPECT_EQ(t[9], "new_style_can_packet");
  EXPECT_EQ(t[10], "auxiliary_power [0|1]");
  EXPECT_EQ(t[15], "  Else enable or disable main power supply");
  // Arguments are ignored; a newline stays in the word.
  EXPECT_EQ(say("help me").size(), 16u);
  EXPECT_EQ(say("help\n"), std::vector<std::string>{"help\n: invalid command.\nType help for a command list\n"});
}

TEST_F(GatewayShell, EchoProfilesAndCounters) {
  // Only the first word after the command comes back.
  EXPECT_EQ(say("echo a b"), std::vector<std::string>{"a"});
  EXPECT_EQ(say("echo"), std::vector<std::string>{"choe\n"});
  EXPECT_EQ(say("comm"), (std::vector<std::string>{"CAN rx_frame_drop_count:       0",
                                                   "CAN rx_invalid_crc_count:      0",
                                                   "CAN rx_multi_frame_drop_count: 0"}));
  // One packet with line breaks inside it, unlike `comm`, which sends a packet per line.
  EXPECT_EQ(say("ram_profile"),
            std::vector<std::string>{"core free memory : 0 bytes\nheap fragments   : 0\nheap free total  : 0 bytes\n"});
  const auto threads = say("cpu_profile");
  // The number of threads is left open; the assertion only protects the header and `back()` below.
  ASSERT_GE(threads.size(), 4u);
  EXPECT_EQ(threads[0], " address    stack prio refs     state               name     time");
  EXPECT_EQ(threads.back(), "");
  // Joining the rows lets the names be found whatever their order or column.
  std::string all;
  for (const auto& t : threads) all += t + "\n";
  for (const char* name : {"usb::read", "usb::process", "can::process", "comm_reset_thread"})
    EXPECT_THAT(all, HasSubstr(name));
  // Blanks only: nothing, and nothing goes on.
  EXPECT_TRUE(say("   ").empty());
  EXPECT_TRUE(say("").empty());
  EXPECT_TRUE(bus.take().empty());
}

TEST_F(GatewayShell, PowerSwitches) {
  // The rows run in order on one gateway, so a bare command reads what the row before it left. A
  // word that is no number counts as off, 7 as on, and 256 as off, just as its low eight bits (0)
  // would.
  struct Row {
    const char* command;
    const char* answer;
  } rows[] = {
      {"main_power", "main power is NOT activated"},
      {"main_power 1", "main power is activated"},
      {"main_power", "main power is activated"},
      {"main_power x", "main power is NOT activated"},
      {"main_power 7", "main power is activated"},
      {"main_power 256", "main power is NOT activated"},
      {"auxiliary_power 1 0", "auxiliary power is activated"},
      {"auxiliary_power", "auxiliary power is activated"},
      {"auxiliary_power 0", "auxiliary power is NOT activated"},
  };
  for (const auto& r : rows) EXPECT_EQ(say(r.command), std::vector<std::string>{r.answer}) << r.command;
  // The last main power row was 256, so the state itself must be off too, and the auxiliary rows
  // after it must not have changed it.
  EXPECT_FALSE(gw.on_sim([] { return zelk::gateway::get_main_power(); }));
}

TEST_F(GatewayShell, PacketStyle) {
  EXPECT_EQ(say("new_style_can_packet"), std::vector<std::string>{"has new can packet style: 0"});
  // The value is reduced to 0 or 1 before it is reported, so 5 reads back as 1.
  EXPECT_EQ(say("new_style_can_packet 5"), std::vector<std::string>{"set new can packet style to 1"});
  EXPECT_EQ(say("new_style_can_packet"), std::vector<std::string>{"has new can packet style: 1"});
  // A frame addressed to the gateway brings the adapter to its own style.
  gw.deliver(cut(3, 1, b({235, 1}), false));
  // The host sees 34, then the sending node's number 3, then the payload. Taking the list empties
  // it for the next `say`.
  EXPECT_EQ(std::exchange(gw.host.received, {}), std::vector<bytes>{b({34, 3, 235, 1})});
  EXPECT_EQ(say("new_style_can_packet"), std::vector<std::string>{"has new can packet style: 0"});
  EXPECT_EQ(say("new_style_can_packet no"), std::vector<std::string>{"set new can packet style to 0"});
}

TEST_F(GatewayShell, UnknownWordsGoToTheDefaultNode) {
  const std::string invalid = ": invalid command.\nType help for a command list\n";
  // No default node yet: the text only.
  EXPECT_EQ(say("foc_status 1 2"), std::vector<std::string>{"foc_status" + invalid});
  EXPECT_TRUE(bus.take().empty());
  // A packet of 34 and a node number without a payload makes node 4 the default.
  gw.exchange(b({34, 4}));
  EXPECT_EQ(say("foc_status 1 2"), std::vector<std::string>{"foc_status" + invalid});
  // The node gets the whole command, arguments included, although the host was still told that the
  // word is invalid.
  EXPECT_EQ(packets_seen_by(4, bus.take()), std::vector<bytes>{command("foc_status 1 2")});
  // Gateway commands stay with the gateway.
  say("echo x");
  EXPECT_TRUE(bus.take().empty());
}

// A node's packet arriving while a command is served (the power switches wait 1 ms before
// their answer) is relayed, and the answer still goes to the host, not to that node.
TEST_F(GatewayShell, NodeTrafficDuringACommandLeavesTheAnswerOnTheSerialLink) {
  for (const std::string which : {"main", "auxiliary"}) {
    SCOPED_TRACE(which);
    // Drops frames left from the start or the previous round, so the last check covers this round
    // alone.
    bus.take();
    const bytes request = gw.host.frame(command(which + "_power 1"));
    const auto frames = cut(5, 1, b({235, 1, 2, 3}));
    // In one step the command reaches the USB link, and the node's packet is due 500 us
    // later, while the command waits.
    gw.on_sim([&] {
      gw.usb.add_data(request);
      // `frames` is captured by copy, so the task does not depend on this scope still being there
      // when it wakes.
      mock::threads::ThreadSimulationContext::instance().registerInterruptTask([frames] {
        chThdSleepMicroseconds(500);
        CANAdapter& can = zelk::gateway::appGateway().can();
        mock::InterruptContextSwitch isr;
        // Each frame is filled in and signalled before the next blank one is asked for.
        for (const auto& f : frames) {
          can.get_next_blank_frame() = to_rx(f);
          can.can_msg_signals();
        }
      });
    });
    gw.run(5ms);
    // The order is part of the check: the node's packet arrives 500 us into the 1 ms wait, so it
    // reaches the host before the answer.
    EXPECT_EQ(std::exchange(gw.host.received, {}),
              (std::vector<bytes>{b({34, 5, 235, 1, 2, 3}), command(which + " power is activated")}));
    EXPECT_TRUE(bus.take().empty()) << "text sent to the node";
  }
}
