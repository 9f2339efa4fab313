#include "gw_doubles.hpp"

#include <gmock/gmock.h>

#include <string>

using namespace gwtest;
using testing::HasSubstr;

namespace {

class GatewayRouting : public testing::Test {
 protected:
  void SetUp() override { gw.start_gateway(); }

  // What the bus saw since the last call, as packets per target.
  std::vector<bytes> to_node(std::uint8_t target) { return packets_seen_by(target, frames()); }
  std::vector<Frame> frames() {
    auto f = bus.take();
    all.insert(all.end(), f.begin(), f.end());
    return f;
  }
  int default_target() {
    return gw.on_sim([] { return zelk::gateway::appGateway().get_default_target(); });
  }

  RecordingBus bus;
  GatewayDevice gw{bus};
  std::vector<Frame> all;
};

}  // namespace

// One host packet (or node answer) per row, in order: the default target carries over.
TEST_F(GatewayRouting, TableOfRoutes) {
  struct Row {
    const char* what;
    bytes from_host;          // empty: the row delivers a node packet instead
    std::uint8_t node = 0;    // the sending node of a node packet
    bytes from_node;
    int target = -1;          // CAN target expected, -1: nothing on the bus
    bytes on_bus;             // the packet the target reassembles
    std::vector<bytes> host;  // what reaches the host
    int default_after;
  };
  const bytes state5 = cat(b({235}), counting_bytes(20, 5));
  const Row rows[] = {
      {"no default target: dropped", b({235}), 0, {}, -1, {}, {}, -1},
      {"[0] broadcasts", b({0}), 0, {}, 255, b({0}), {}, -1},
      {"targeted scan", b({0, 4, 9}), 0, {}, 4, b({0, 4, 9}), {}, -1},
      {"two-byte scan broadcasts", b({0, 4}), 0, {}, 255, b({0, 4}), {}, -1},
      {"heartbeat as scan", b({238}), 0, {}, 255, b({238}), {}, -1},
      {"first scan answer", {}, 7, b({0, 7}), -1, {}, {b({0, 7})}, 7},
      {"later scan answer", {}, 9, b({0, 9}), -1, {}, {b({0, 9})}, 7},
      {"unknown id to default", b({231, 1, 2, 3, 4}), 0, {}, 7, b({231, 1, 2, 3, 4}), {}, 7},
      {"[34, 3] sets the default", b({34, 3}), 0, {}, -1, {}, {}, 3},
      {"now [235] reaches node 3", b({235}), 0, {}, 3, b({235}), {}, 3},
      {"envelope to node 6", b({34, 6, 14}), 0, {}, 6, b({14}), {}, 3},
      {"node answer wrapped", {}, 5, state5, -1, {}, {cat(b({34, 5}), state5)}, 3},
      {"envelope to 0 unchanged", b({34, 0, 235}), 0, {}, 0, b({235}), {}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<bytes> host;
    if (!r.from_host.empty()) {
      host = gw.exchange(r.from_host);
    } else {
      gw.deliver(cut(r.node, 1, r.from_node));
      host = std::exchange(gw.host.received, {});
    }
    const auto f = frames();
    if (r.target < 0) {
      EXPECT_TRUE(f.empty());
    } else {
      ASSERT_FALSE(f.empty());
      for (const auto& x : f) EXPECT_EQ(x.target(), r.target);
      EXPECT_EQ(packets_seen_by(static_cast<std::uint8_t>(r.target), f), std::vector<bytes>{r.on_bus});
    }
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(default_target(), r.default_after);
  }
  // Every frame the gateway sent carries its own id as sender.
  for (const auto& x : all) EXPECT_EQ(x.sender(), 1);
}

TEST_F(GatewayRouting, LongestNodePacketFillsTheEnvelope) {
  for (bool new_style : {false, true}) {
    const bytes p = cat(b({19}), counting_bytes(509, 3));
    gw.deliver(cut(12, 1, p, new_style), 5ms);
    ASSERT_EQ(gw.host.received.size(), 1u);
    EXPECT_EQ(gw.host.received[0].size(), 512u);
    EXPECT_EQ(gw.host.received[0], cat(b({34, 12}), p));
    gw.host.received.clear();
  }
}

// A node packet may hold any of the host's ids: it is relayed, never answered.
TEST_F(GatewayRouting, NodePacketsAreRelayedWhateverTheirId) {
  for (int id : {5, 21, 34, 230, 239, 252, 253}) {
    const bytes p = b({id, 1, 2});
    gw.deliver(cut(8, 1, p));
    EXPECT_EQ(gw.host.received, std::vector<bytes>{cat(b({34, 8}), p)}) << id;
    gw.host.received.clear();
  }
  EXPECT_TRUE(frames().empty());
}

// Malformed packets raise inside the handler; the adapter that delivered them counts and
// drops them, and the next packet is routed as usual.
TEST_F(GatewayRouting, MalformedPacketsAreDroppedAtTheAdapter) {
  gw.send(b({34, 3}));
  gw.run(2ms);
  struct Case {
    const char* what;
    bytes packet;
    const char* error;
  } cases[] = {
      {"envelope without node", b({34}), "exceeding buffer capacity"},
      {"app data shorter than its count", b({3, 0, 0, 1, 2, 3, 4, 5, 9, 9}), "exceeding buffer capacity"},
      {"push without value", b({253, 1, 0}), "no data left for deserialization of"},
      {"push of a short name", cat(b({253, 1, 0}), comm_test::text_bytes("abc")),
       "not enough data for deserialization of"},
      {"push of index 3", b({253, 0, 3, 5}), "bitset"},
  };
  testing::internal::CaptureStdout();
  gw.set_verbose(1);
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(gw.exchange(c.packet).empty());
    EXPECT_EQ(gw.on_sim([] { return zelk::gateway::appGateway().usb().get_rx_rejected_count(); }), ++n);
    // Routing goes on.
    EXPECT_EQ(gw.exchange(b({235})), std::vector<bytes>{});
    EXPECT_EQ(to_node(3), std::vector<bytes>{b({235})});
  }
  // A node packet too long for the envelope.
  gw.deliver(cut(4, 1, cat(b({235}), counting_bytes(510))), 5ms);
  EXPECT_TRUE(gw.host.received.empty());
  EXPECT_EQ(gw.on_sim([] { return zelk::gateway::appGateway().can().get_rx_rejected_count(); }), 1u);
  gw.deliver(cut(4, 1, b({235, 1})));
  EXPECT_EQ(gw.host.received, std::vector<bytes>{b({34, 4, 235, 1})});
  gw.set_verbose(0);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& c : cases) EXPECT_THAT(out, HasSubstr(c.error));
  EXPECT_THAT(out, HasSubstr("USB dropped malformed packet 34 of 1 bytes: exceeding buffer capacity"));
  EXPECT_THAT(out, HasSubstr("CAN dropped malformed packet"));
  // The name is unchanged by the short push.
  EXPECT_EQ(gw.on_sim([] { return std::string(zelk::gateway::appGateway().get_name()); }).substr(0, 8),
            "zelk_gw-");
}

// Requests too short for their key, flag or index are ignored without reading beyond them.
TEST_F(GatewayRouting, ShortRequestsAreIgnored) {
  for (const bytes& p : {b({1}), b({252}), b({252, 0}), b({253}), b({253, 1})}) {
    EXPECT_TRUE(gw.exchange(p).empty());
    EXPECT_TRUE(frames().empty());
  }
  EXPECT_EQ(gw.on_sim([] { return zelk::gateway::appGateway().usb().get_rx_rejected_count(); }), 0u);
  EXPECT_EQ(gw.reboots, 0);
}

TEST_F(GatewayRouting, LogLinesNameTheEvents) {
  gw.set_verbose(1);
  testing::internal::CaptureStdout();
  gw.exchange(b({34, 6, 235, 1}));
  gw.exchange(b({230}));
  gw.deliver(cut(6, 1, ScriptedNode::state_answer(6)));
  const std::string out = testing::internal::GetCapturedStdout();
  gw.set_verbose(0);
  EXPECT_THAT(out, HasSubstr("gw [GW]receives (serial) GatewayWrap 6 GetState 2 B @"));
  EXPECT_THAT(out, HasSubstr("gw [GW]send_to_CAN 6 GetState 2 B @"));
  EXPECT_THAT(out, HasSubstr("gw [GW]receives (serial) GetVersion 1 B @"));
  EXPECT_THAT(out, HasSubstr("gw [GW]receives (CAN) GetState 83 B @"));
}

// "comm_reset_thread" ticks the serial decoder: a frame cut short by the host is given up
// after its time-out, so the next frame is decoded whole.
TEST_F(GatewayRouting, CutFrameIsGivenUpAfterTheReceiveTimeOut) {
  // Without the time-out the next frame would vanish inside this one's 200 bytes.
  const bytes whole = gw.host.frame(cat(b({238}), counting_bytes(199)));
  gw.usb.add_data(bytes(whole.begin(), whole.begin() + 10));
  gw.run(1100ms);
  EXPECT_EQ(gw.exchange(b({252, 0, 1})), std::vector<bytes>{b({252, 1})});
}
