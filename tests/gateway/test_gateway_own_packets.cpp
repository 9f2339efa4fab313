#include "gw_doubles.hpp"

#include "version/version.hpp"
#include "zelk_mc/fw_version.hpp"
#include "zelk_mc/storage/bootlink_format.hpp"

#include <gmock/gmock.h>

#include <cctype>
#include <string>

using namespace gwtest;
using testing::HasSubstr;

namespace {

std::string as_text(const bytes& p, std::size_t from = 0) {
  return std::string(reinterpret_cast<const char*>(p.data()) + from, p.size() - from);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out{""};
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

class GatewayOwnPackets : public testing::Test {
 protected:
  void SetUp() override { gw.start_gateway(); }

  bytes ask(const bytes& p, std::chrono::microseconds d = 5ms) {
    const auto r = gw.exchange(p, d);
    EXPECT_EQ(r.size(), 1u) << "one answer to " << testing::PrintToString(p);
    return r.empty() ? bytes{} : r[0];
  }
  void restart() {
    EXPECT_TRUE(gw.exchange(b({239})).empty());
    gw.start_gateway();
  }
  std::string name() {
    return gw.on_sim([] { return std::string(zelk::gateway::appGateway().get_name()); });
  }
  int node_id() {
    return gw.on_sim([] { return static_cast<int>(zelk::gateway::appGateway().can().get_node_id()); });
  }

  RecordingBus bus;
  GatewayDevice gw{bus};
};

}  // namespace

TEST(GatewayIds, ValidNodeIds) {
  for (int id : {-1, 0, 128, 255, 256}) EXPECT_FALSE(zelk::gateway::AppGateway::is_valid_zelk_id(id)) << id;
  for (int id : {1, 64, 127}) EXPECT_TRUE(zelk::gateway::AppGateway::is_valid_zelk_id(id)) << id;
}

TEST_F(GatewayOwnPackets, VersionAndDefaultName) {
  const bytes v = ask(b({230}));
  ASSERT_GE(v.size(), 49u);
  EXPECT_EQ(v[0], std::byte{230});
  EXPECT_LE(v.size(), 137u);
  const std::string text = as_text(v, 1);
  EXPECT_EQ(text.substr(0, 48), version::gateway_version_text());
  EXPECT_EQ(text.substr(0, 26), "zelk_gateway-2023.3.0-g474");
  const auto pieces = split(text, '|');
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[1], "GCC10.2.1-02");
  EXPECT_EQ(pieces[2], version::compilation_timestamp());
  EXPECT_EQ(pieces[3], version::git_rev());
  EXPECT_EQ(pieces[4], name());
  ASSERT_EQ(pieces[5].size(), 24u);
  for (char c : pieces[5]) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << pieces[5];
  // The default name: "zelk_gw-" and the same 24 digits.
  EXPECT_EQ(name(), "zelk_gw-" + pieces[5]);
  EXPECT_EQ(pieces[5].substr(18, 4), "FEFF");  // bytes 9 and 10 of the board identifier

  // With a node byte only [230] goes to that node; the gateway answers nothing.
  EXPECT_TRUE(gw.exchange(b({230, 6, 1})).empty());
  EXPECT_EQ(packets_seen_by(6, bus.take()), std::vector<bytes>{b({230})});
}

TEST_F(GatewayOwnPackets, NamesThroughPushAndPull) {
  bytes abc = cat(b({253, 0, 0}), comm_test::text_bytes("abc"));
  abc.resize(3 + 32);
  EXPECT_EQ(ask(abc), b({253, 0}));
  EXPECT_EQ(name(), "abc");
  const bytes pulled = ask(b({252, 0, 0}));
  ASSERT_EQ(pulled.size(), 33u);
  EXPECT_EQ(bytes(pulled.begin() + 1, pulled.end()), bytes(abc.begin() + 3, abc.end()));
  // 32 letters without a zero byte: all of them.
  const bytes full = cat(b({253, 0, 0}), bytes(32, std::byte{'x'}));
  EXPECT_EQ(ask(cat(full, b({1, 2}))), b({253, 0}));  // bytes after the value are ignored
  EXPECT_EQ(name(), std::string(32, 'x'));
  // A zero first byte is the default name again.
  EXPECT_EQ(ask(cat(b({253, 0, 0}), bytes(32, std::byte{0}))), b({253, 0}));
  EXPECT_EQ(name().substr(0, 8), "zelk_gw-");
  EXPECT_EQ(name().size(), 32u);
}

TEST_F(GatewayOwnPackets, PullSingleParam) {
  EXPECT_EQ(ask(b({252, 0, 1})), b({252, 1}));
  EXPECT_EQ(ask(b({252, 7, 2})), b({252, 3}));
  EXPECT_EQ(ask(b({252, 0, 0})).size(), 33u);
  EXPECT_EQ(ask(b({252, 0, 3})), b({252}));  // the member count names no member
  EXPECT_TRUE(gw.exchange(b({252, 0, 4})).empty());
  EXPECT_TRUE(gw.exchange(b({252, 0, 255})).empty());
}

TEST_F(GatewayOwnPackets, NodeIdAppliesAtOnceAndPersistsOnlyWhenStored) {
  EXPECT_EQ(ask(b({253, 0, 1, 9})), b({253, 0}));
  EXPECT_EQ(node_id(), 9);
  gw.exchange(b({34, 2, 235}));
  const auto f = bus.take();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].sender(), 9);
  restart();
  EXPECT_EQ(node_id(), 1);
  EXPECT_EQ(ask(b({252, 0, 1})), b({252, 1}));

  EXPECT_EQ(ask(b({253, 1, 1, 9})), b({253, 0}));
  EXPECT_EQ(node_id(), 9);
  restart();
  EXPECT_EQ(node_id(), 9);
  EXPECT_EQ(ask(b({252, 0, 1})), b({252, 9}));
  EXPECT_EQ(gw.reboots, 2);
}

// Ids outside the scan's range (0, 128 and above, the broadcast 255) are refused: the
// gateway stays reachable and nothing is stored.
TEST_F(GatewayOwnPackets, NodeIdsOutsideTheRangeAreRefused) {
  for (int id : {0, 128, 200, 255}) {
    EXPECT_EQ(ask(b({253, 1, 1, id})), b({253, 1})) << id;
    EXPECT_EQ(ask(b({253, 0, 1, id})), b({253, 1})) << id;
    EXPECT_EQ(node_id(), 1);
    EXPECT_EQ(ask(b({252, 0, 1})), b({252, 1}));
  }
  restart();
  EXPECT_EQ(node_id(), 1);
  EXPECT_EQ(ask(b({252, 0, 1})), b({252, 1}));
  EXPECT_EQ(ask(b({253, 0, 1, 127})), b({253, 0}));
  EXPECT_EQ(node_id(), 127);
}

TEST_F(GatewayOwnPackets, CanBaudrateSwitchesAfterTheNodesAndStores) {
  EXPECT_EQ(ask(b({5})), b({5, 3, 0, 0, 0}));
  EXPECT_EQ(ask(b({5, 0, 0})), b({5, 3, 0, 0, 0}));  // any size but 2 queries
  bus.take();
  const auto connects_before = bus.connect_times.size();
  const bytes answer = ask(b({5, 2}), 20ms);
  EXPECT_EQ(answer, b({5, 0}));
  const auto f = bus.take();
  EXPECT_EQ(packets_seen_by(255, f), std::vector<bytes>{b({5, 2})});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].baudrate, CAN_Baudrate::_1M);
  // The gateway leaves the bus and comes back at the new rate 8 ms after the broadcast.
  ASSERT_EQ(bus.connect_times.size(), connects_before + 1);
  EXPECT_EQ(bus.connect_times.back() - f[0].at, 8ms);
  gw.exchange(b({34, 2, 235}));
  const auto after = bus.take();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].baudrate, CAN_Baudrate::_500K);
  EXPECT_EQ(ask(b({5})), b({5, 2, 0, 0, 0}));
  restart();
  EXPECT_EQ(gw.on_sim([] { return zelk::gateway::appGateway().can().get_baudrate(); }), CAN_Baudrate::_500K);
  EXPECT_EQ(ask(b({5})), b({5, 2, 0, 0, 0}));
}

TEST_F(GatewayOwnPackets, CanBaudrateReloadsTheStoredRecordFirst) {
  bytes abc = cat(b({253, 0, 0}), comm_test::text_bytes("abc"));
  abc.resize(35);
  EXPECT_EQ(ask(abc), b({253, 0}));
  EXPECT_EQ(ask(b({253, 0, 1, 9})), b({253, 0}));
  EXPECT_EQ(ask(b({5})), b({5, 3, 0, 0, 0}));
  // The unstored changes are gone from the record (the adapter keeps its id until a restart).
  EXPECT_EQ(ask(b({252, 0, 1})), b({252, 1}));
  EXPECT_EQ(name().substr(0, 8), "zelk_gw-");
}

TEST_F(GatewayOwnPackets, BootLinkPackets) {
  // Erase of the staging sector, one chunk into it, no valid update to install.
  const bytes erased = ask(b({2}));
  EXPECT_EQ(erased, b({2, 0, 0, 0, 0}));
  bytes chunk(128);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::byte>(i);
  const std::uint32_t crc = bootlink::crc32(chunk);
  bytes req = b({3, 1, 0});
  for (int i = 0; i < 4; ++i) req.push_back(static_cast<std::byte>((crc >> (8 * i)) & 0xFF));
  req.push_back(std::byte{128});
  EXPECT_EQ(ask(cat(req, chunk)), b({3, 1, 0, 0, 0}));
  EXPECT_EQ(ask(b({4})), b({4, 1}));
  // Keys other than 1 and 2 do nothing; key 1 resets into the system boot loader.
  EXPECT_TRUE(gw.exchange(b({1, 3})).empty());
  EXPECT_EQ(gw.reboots, 0);
  gw.exchange(b({1, 1}));
  EXPECT_EQ(gw.reboots, 1);
  gw.start_gateway();
}
