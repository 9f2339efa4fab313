/*
 * Sends raw command payloads to a simulated actuator and checks the reply packets together with
 * the calls and settings left in the controller double. The first byte of a payload is the command
 * id, and multi-byte values travel low byte first. Bench::exchange() runs its whole list of
 * requests before returning, so r[i] holds the answers to request i, while b.mc shows the state
 * after the last one. Silence can mean that a request was ignored or rejected; the adapter's
 * rejected count tells the two apart.
 */
#include "actuator_bench.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <app_utils/reflexio.hpp>
#include "zelk_mc/fw_version.hpp"

#include <algorithm>

#include <cstring>

using actuator_test::Bench;
using actuator_test::bytes;
using actuator_test::cat;
using actuator_test::le;
using actuator_test::text_of;
using comm_test::hex;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Gives the empty reply list a type, since EXPECT_EQ cannot deduce one from a bare {}.
std::vector<bytes> none() { return {}; }

}  // namespace

// ---- motion commands ----------------------------------------------------------------------

TEST(ActuatorCommands, MotionCommandsActAndAnswerOnlyWhenAsked) {
  Bench b;
  // The byte after the value asks for an acknowledgement: 1 gets {id, 0}, while 2 or no byte gets
  // silence, though the speed is set in all three cases.
  const auto r = b.exchange({cat({hex({232}), le(100.0f)}), cat({hex({232}), le(200.0f), hex({1})}),
                             cat({hex({232}), le(300.0f), hex({2})}), hex({232}),
                             cat({hex({241}), le(2.0f), hex({1})}), cat({hex({242}), le(0.219f)}),
                             cat({hex({233}), hex({1})}), cat({hex({234}), le(1.5f)})});
  EXPECT_EQ(r[0], none());
  EXPECT_EQ(r[1], std::vector<bytes>{hex({232, 0})});
  EXPECT_EQ(r[2], none());
  EXPECT_EQ(r[3], none());  // too short: the reader refuses it, nothing changes
  EXPECT_EQ(r[4], std::vector<bytes>{hex({241, 0})});
  EXPECT_EQ(r[6], std::vector<bytes>{hex({233, 0})});
  // Requests 4 and 5 both end in "current 2 0": 241 passes its 2.0 straight on, while 242 converts
  // 0.219 to the same current.
  EXPECT_THAT(b.mc.calls, ElementsAre("speed 100", "speed 200", "speed 300", "current 2 0", "current 2 0",
                                      "release", "lockbrake 1.5"));
  EXPECT_EQ(b.mc.heartbeats, 7);
  EXPECT_EQ(b.adapter.get_rx_rejected_count(), 1u);
}

TEST(ActuatorCommands, RefusedInputDropsMotionButNotTheBrakeCurrent) {
  Bench b;
  b.mc.input_allowed = false;
  const auto r = b.exchange({cat({hex({231}), le(0.5f), hex({1})}), cat({hex({250}), le(3.0f), hex({1})})});
  EXPECT_EQ(r[0], none());
  EXPECT_EQ(r[1], std::vector<bytes>{hex({250, 0})});
  EXPECT_THAT(b.mc.calls, ElementsAre("brake 3"));
  EXPECT_EQ(b.mc.heartbeats, 1);
}

TEST(ActuatorCommands, PositionWithoutEncoderTextsThenAcknowledges) {
  Bench b;
  const auto r = b.one(cat({hex({240}), le(90.0f), hex({1})}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(text_of(r[0]), "cannot set position - encoder not configured");
  // The acknowledgement does not mean that the motor moves: it follows the error text although no
  // controller call was made.
  EXPECT_EQ(r[1], hex({240, 0}));
  EXPECT_TRUE(b.mc.calls.empty());
}

// ---- configuration ------------------------------------------------------------------------

TEST(ActuatorCommands, ConfigurationReadsByMaskAndByIndex) {
  Bench b;
  b.mc.conf.can_bus_id = 9;
  // In a 252 request the second byte picks the source, 0 for the running configuration and 1 for
  // the stored one, and the third is the member index. Index 116 is can_bus_id.
  const auto r = b.exchange({hex({14}), hex({252, 0, 116}), hex({252, 0, 129}), hex({252, 0, 130}),
                             hex({15}), hex({252})});
  ASSERT_EQ(r[0].size(), 1u);
  EXPECT_EQ(r[0][0].size(), 485u);
  EXPECT_EQ(r[1], std::vector<bytes>{hex({252, 9})});
  EXPECT_EQ(r[2], std::vector<bytes>{hex({252})});
  EXPECT_EQ(r[3], none());
  ASSERT_EQ(r[4].size(), 1u);
  // Command 15 must return the defaults, so the expected bytes come from a fresh configuration,
  // not from the running one whose node id is 9.
  bytes defaults(484);
  reflexio::to_bytes(std::span<std::byte>(defaults), zelk::zelk_mc_conf_t{});
  EXPECT_EQ(bytes(r[4][0].begin() + 1, r[4][0].end()), defaults);
  EXPECT_EQ(r[5], none());  // no index: ignored
}

TEST(ActuatorCommands, PushSingleParamMovesTheNodeAndStores) {
  Bench b;
  const auto r = b.exchange({hex({253, 1, 116, 5}), hex({252, 1, 116}), hex({244})});
  EXPECT_EQ(r[0], std::vector<bytes>{hex({253, 0})});
  EXPECT_EQ(b.mc.conf.can_bus_id, 5);
  EXPECT_EQ(r[1], std::vector<bytes>{hex({252, 5})});  // read back from storage
  EXPECT_EQ(r[2], std::vector<bytes>{hex({244, 0x33, 0x00, 5, 0})});
}

TEST(ActuatorCommands, NodeIdsNoHostCanAddressAreRefused) {
  // Each would lose the node for good: nothing applied or stored, the refusal answered.
  Bench b;
  // The third byte is the mask length; 0 means that all 484 configuration bytes follow. Only the
  // node id of 200 is changed from the defaults, so it alone can cause the refusal.
  bytes conf13 = hex({13, 1, 0});
  bytes all(484);
  zelk::zelk_mc_conf_t c{};
  c.can_bus_id = 200;
  reflexio::to_bytes(std::span<std::byte>(all), c);
  conf13.insert(conf13.end(), all.begin(), all.end());
  const auto r = b.exchange({hex({0, 1, 0}), hex({0, 1, 128}), hex({253, 1, 116, 0}),
                             hex({253, 1, 116, 255}), conf13, hex({0})});
  // A refused move is answered with the id the node keeps, here 1. Commands 253 and 13 report a
  // status of 1 instead.
  EXPECT_EQ(r[0], std::vector<bytes>{hex({0, 1})});
  EXPECT_EQ(r[1], std::vector<bytes>{hex({0, 1})});
  EXPECT_EQ(r[2], std::vector<bytes>{hex({253, 1})});
  EXPECT_EQ(r[3], std::vector<bytes>{hex({253, 1})});
  EXPECT_EQ(r[4], std::vector<bytes>{hex({13, 1})});
  EXPECT_EQ(r[5], std::vector<bytes>{hex({0, 1})});
  EXPECT_EQ(b.mc.applied, 0);
  EXPECT_EQ(b.mc.stores, 0);
}

TEST(ActuatorCommands, ScanBusAnswersReaddressesAndIgnoresOthers) {
  Bench b;
  b.mc.conf.can_bus_id = 7;
  // Three bytes mean {0, old id, new id}. The request for node 3 does not concern node 7, and {0,
  // 7} lacks the new id, so both stay unanswered.
  const auto r = b.exchange({hex({0}), hex({0, 7, 7}), hex({0, 3, 9}), hex({0, 7}), hex({0, 7, 12})});
  EXPECT_EQ(r[0], std::vector<bytes>{hex({0, 7})});
  EXPECT_EQ(r[1], std::vector<bytes>{hex({0, 7})});
  EXPECT_EQ(r[2], none());
  EXPECT_EQ(r[3], none());
  EXPECT_EQ(r[4], std::vector<bytes>{hex({0, 12})});
  EXPECT_EQ(b.mc.conf.can_bus_id, 12);
  // The double clears unsaved only when the running configuration is stored with success, so this
  // shows that the new id was saved.
  EXPECT_FALSE(b.mc.unsaved);
}

TEST(ActuatorCommands, SetConfWithEveryMemberMaskedChangesNothing) {
  Bench b;
  bytes req = hex({13, 0, 17});
  // A set bit leaves its member out, so 17 bytes of 0xFF exclude everything and no value bytes
  // need to follow.
  for (int i = 0; i < 17; ++i) req.push_back(std::byte{0xFF});
  const zelk::zelk_mc_conf_t before = b.mc.conf;
  const auto r = b.one(req);
  EXPECT_EQ(r, std::vector<bytes>{hex({13, 0})});
  EXPECT_EQ(b.mc.stores, 0);
  bytes x(484), y(484);
  reflexio::to_bytes(std::span<std::byte>(x), before);
  reflexio::to_bytes(std::span<std::byte>(y), b.mc.conf);
  EXPECT_EQ(x, y);
}

TEST(ActuatorCommands, MalformedConfigurationsRaiseAndApplyNothing) {
  Bench b;
  // In turn: a mask said to be 5 bytes long with 1 present, an unmasked configuration of 2 bytes
  // instead of 484, and a value for index 4 that does not fit that member.
  const auto r = b.exchange({hex({13, 0, 5, 1}), hex({13, 0, 0, 1, 2}), hex({253, 1, 4, 1})});
  for (const auto& x : r) EXPECT_EQ(x, none());
  EXPECT_EQ(b.mc.applied, 0);
  EXPECT_EQ(b.adapter.get_rx_rejected_count(), 3u);
}

TEST(ActuatorCommands, CanBaudrateReadsAndStores) {
  Bench b;
  const auto r = b.exchange({hex({5}), hex({5, 2}), hex({5}), hex({5, 8}), hex({5})});
  EXPECT_EQ(r[0], std::vector<bytes>{hex({5, 3, 0, 0, 0})});
  EXPECT_EQ(r[1], none());
  EXPECT_EQ(r[2], std::vector<bytes>{hex({5, 2, 0, 0, 0})});
  EXPECT_EQ(r[3], none());  // no such rate: refused
  // The refused code 8 leaves the earlier 2 in place, and stores stays at 1.
  EXPECT_EQ(r[4], std::vector<bytes>{hex({5, 2, 0, 0, 0})});
  EXPECT_EQ(b.mc.stores, 1);
}

TEST(ActuatorCommands, SpeedPidAndMaxCurrentApplyWithoutStoring) {
  Bench b;
  const auto r = b.exchange({cat({hex({236}), le(1.0f), le(2.0f), le(3.0f), hex({1})}), hex({237}),
                             cat({hex({246}), le(7.5f), hex({1})}), hex({247})});
  EXPECT_EQ(r[0], std::vector<bytes>{hex({236, 0})});
  EXPECT_EQ(r[1], std::vector<bytes>{cat({hex({237}), le(1.0f), le(2.0f), le(3.0f)})});
  EXPECT_EQ(r[2], std::vector<bytes>{hex({246, 0})});
  EXPECT_EQ(r[3], none());
  EXPECT_EQ(static_cast<float>(b.mc.conf.phase_current_max), 7.5f);
  EXPECT_EQ(b.mc.stores, 0);
}

// ---- faults, state feed, samples ------------------------------------------------------------

TEST(ActuatorCommands, FaultFeedActions) {
  Bench b;
  const auto r = b.exchange({hex({20, 4}), hex({20, 1, 1}), hex({20, 3}), hex({20, 4}), hex({20, 9}), hex({20})},
                            [&](std::size_t i) {
                              if (i == 2) {
                                b.mc.fault = zelk::FaultType::OverCurrent;
                                b.mc.count = 27;
                                // With 27 faults counted, the newest is number 26 from zero, and
                                // in a ring of 25 slots that is 26 % 25 = 1. Action 4 must find it
                                // there.
                                b.mc.history[26 % 25].fault = zelk::FaultType::Encoder;
                              }
                            });
  EXPECT_EQ(r[0], std::vector<bytes>{hex({20, 4, 0})});
  EXPECT_EQ(r[1], std::vector<bytes>{hex({20, 0})});
  EXPECT_TRUE(b.mc.notices);
  EXPECT_EQ(r[2], std::vector<bytes>{hex({20, 3, 4})});
  EXPECT_EQ(r[3], std::vector<bytes>{hex({20, 4, 8})});
  EXPECT_EQ(r[4], none());
  EXPECT_EQ(r[5], none());
}

TEST(ActuatorCommands, StateUploadFollowsTheMask) {
  Bench b;
  b.mc.feed_hz = 50;
  b.mc.state.timestamp = 0x01020304;
  // A set mask bit leaves a member out: FF FF 1F covers bits 0 to 20, so only bit 21 of the 22
  // remains.
  const auto r = b.exchange({hex({243}), cat({hex({243}), le(0.0f), hex({0xFF, 0xFF, 0x1F})}), hex({235}),
                             cat({hex({243}), le(-1.0f), hex({0xFF, 0xFF})}), hex({235}), hex({243, 0})});
  EXPECT_EQ(r[0], std::vector<bytes>{cat({hex({243}), le(50.0f), hex({0, 0, 0})})});
  EXPECT_EQ(r[1], std::vector<bytes>{hex({243, 0})});
  // Read after the whole exchange, so it also shows that the later rate of -1 was not passed on:
  // the double would have kept it.
  EXPECT_EQ(b.mc.feed_hz, 0.0f);
  EXPECT_EQ(r[2], std::vector<bytes>{hex({235, 4, 3, 2, 1})});  // only the time stamp is left in
  EXPECT_EQ(r[3], std::vector<bytes>{hex({243, 0})});
  ASSERT_EQ(r[4].size(), 1u);  // a mask byte not given is clear: members 16 to 21 come back
  EXPECT_EQ(r[4][0].size(), 1u + 5 * 4 + 4);
  EXPECT_EQ(r[5], none());                          // a 1-byte body is ignored
  EXPECT_EQ(b.mc.refreshes, 2);
}

TEST(ActuatorCommands, CollectSamplesNeedsTheWholeSpec) {
  Bench b;
  const auto r = b.exchange({hex({19, 1, 0x10, 0x00, 2, 1}), hex({19, 1, 0x10})});
  EXPECT_EQ(r[0], none());
  EXPECT_EQ(b.mc.samplings, 1);
  EXPECT_EQ(b.mc.spec.num_samples, 16);
  EXPECT_EQ(b.mc.spec.decimation, 2);
  EXPECT_EQ(b.adapter.get_rx_rejected_count(), 1u);
}

// ---- identity, unsupported ids, short bodies --------------------------------------------------

TEST(ActuatorCommands, VersionHasSixPiecesAndTheBoardId) {
  Bench b;
  const auto r = b.one(hex({230}));
  ASSERT_EQ(r.size(), 1u);
  const std::string t = text_of(r[0]);
  EXPECT_EQ(std::count(t.begin(), t.end(), '|'), 5);
  EXPECT_EQ(t.substr(0, 49), std::string(version::firmware_version_text()).substr(0, 49));
  EXPECT_EQ(t.size() - t.rfind('|') - 1, 24u);
  EXPECT_THAT(t, HasSubstr("|bench|"));
}

TEST(ActuatorCommands, UnsupportedIdsAreNamed) {
  Bench b;
  // 248 and 76 are ids the actuator sends by itself (see UnsolicitedPackets), yet it does not take
  // them as requests. 100 and 254 have no name to print.
  const auto r = b.exchange({hex({248}), hex({75}), hex({76}), hex({100}), hex({254})});
  EXPECT_EQ(text_of(r[0][0]), "unsupported packet ID: IcmuRawData");
  EXPECT_EQ(text_of(r[1][0]), "unsupported packet ID: PlotConfig");
  EXPECT_EQ(text_of(r[2][0]), "unsupported packet ID: PlotData");
  EXPECT_EQ(text_of(r[3][0]), "unsupported packet ID: <INVALID ENUM VALUE>");
  EXPECT_EQ(text_of(r[4][0]), "unsupported packet ID: <INVALID ENUM VALUE>");
}

TEST(ActuatorCommands, ShortBodiesAreIgnoredOrRefused) {
  Bench b;
  const auto r = b.exchange({hex({1}), hex({34}), hex({243, 1}), hex({243, 1, 2, 3}), hex({252, 0}),
                             hex({253}), hex({253, 1}), hex({3, 0, 0}), hex({3, 0, 0, 1, 2, 3, 4, 9, 1}),
                             hex({251}), hex({251, 0, 1})});
  for (const auto& x : r) EXPECT_EQ(x, none());
  EXPECT_EQ(b.mc.applied, 0);
}

TEST(ActuatorCommands, PositionZeroAnswersWithTheStoredZero) {
  Bench b;
  // The answer carries the zero held in the configuration. The second request returns 45 because
  // the double writes that value into conf.position_zero.
  const auto r = b.exchange({hex({251, 0}), cat({hex({251, 1}), le(45.0f)})});
  EXPECT_EQ(r[0], std::vector<bytes>{cat({hex({251, 0}), le(0.0f)})});
  EXPECT_EQ(r[1], std::vector<bytes>{cat({hex({251, 0}), le(45.0f)})});
  EXPECT_EQ(b.mc.heartbeats, 2);
}

TEST(ActuatorCommands, BootLinkCommandsAnswerTheirCodes) {
  Bench b;
  const auto r = b.exchange({hex({2}), cat({hex({3}), le(std::uint16_t{0}), le(std::uint32_t{0}), hex({2, 1, 2})}),
                             hex({4})});
  ASSERT_EQ(r[0].size(), 1u);
  EXPECT_EQ(r[0][0].size(), 5u);
  EXPECT_EQ(r[0][0][0], std::byte{2});
  EXPECT_EQ(r[1], std::vector<bytes>{cat({hex({3}), le(std::int32_t{-4})})});  // wrong CRC
  EXPECT_EQ(r[2], std::vector<bytes>{hex({4, 1})});                             // no valid update
  // Each lock is followed by an unlock, so input is open again although the write and the update
  // both failed. No reboot is noted either.
  EXPECT_THAT(b.mc.calls, ElementsAre("release", "lock", "unlock", "lock", "unlock"));
}

TEST(ActuatorCommands, UnsolicitedPackets) {
  // Sent once a request made the adapter the default sender.
  Bench c;
  c.mc.fault = zelk::FaultType::Heartbeat;
  c.exchange({hex({238}), hex({238})}, [&](std::size_t i) {
    // The first 238 request has been handled by now, so the adapter can receive these packets.
    // exchange() counts replies only after this callback, so the checks below read host.received
    // rather than its result.
    if (i == 1) {
      c.handler.send_fault_state();
      c.handler.send_hfi_L(3, 12.5f);
      c.handler.send_icmu_raw_data();
    }
  });
  ASSERT_EQ(c.host.received.size(), 3u);
  EXPECT_EQ(c.host.received[0], hex({20, 5, 13}));
  EXPECT_EQ(c.host.received[1], cat({hex({76, 3}), le(12.5f)}));
  EXPECT_EQ(c.host.received[2], hex({248, 0x34, 0x12, 0xCD, 0xAB}));
}
