/*
 * Drives the CAN adapter from cutting a packet into frames, through reassembly and the receive
 * ring, to the driver's bit rates and throttle. Most cases use a node that records what it sends:
 * one such node cuts a payload into frames, the test reorders, damages or omits some, and a second
 * node takes them and hands finished packets to a recording processor. Those cases bypass the ring
 * by processing frames directly; the ring cases must fill a blank frame, then signal it, then
 * process. Driver cases run inside a simulated firmware device, where a bus is plugged before the
 * node is initialised and time advances only in simulation.
 */
#include "../fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"
#include "mock/zelk/can_bus.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/instance.hpp"

#include <app_utils/exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm_doubles.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using comm::can::make_can_id;
using comm::can::multi_frame_rx_buffer_t;
using comm::can::rx_can_frame_t;
using comm_test::bytes;
using comm_test::counting_bytes;
using comm_test::RecordingProcessor;
using fwtest::FirmwareDevice;
using testing::HasSubstr;

namespace {

// Splits the identifier back into its bytes: bits 0-7 are the target, 8-15 the packet kind, 16-23
// the sender. For 0x030801 that gives target 1, kind 8 and sender 3. The narrow return types cut
// off the higher bits.
struct Frame {
  std::uint32_t id;
  bytes data;
  std::uint8_t target() const { return id & 0xFF; }
  CANPacketId kind() const { return static_cast<CANPacketId>((id >> 8) & 0xFF); }
  std::uint8_t sender() const { return (id >> 16) & 0xFF; }
};

// Copies without a bounds check, so the data must fit the frame's array. Length comes from the
// vector's size, which is why a test wanting a false length sets it after this call.
rx_can_frame_t to_rx(const Frame& f) {
  rx_can_frame_t r;
  r.id = f.id;
  r.id_type = 1;
  r.length = static_cast<std::uint8_t>(f.data.size());
  std::copy(f.data.begin(), f.data.end(), r.data.begin());
  return r;
}

// An adapter with its own ring and reassembly buffers; its frames are recorded instead of
// going to a bus.
template <std::size_t Ring, std::size_t Buffers>
class Node : public CANAdapter {
 public:
  // The base is constructed before the two arrays, so their initialisers run after it has been
  // given them. Anything the base constructor wrote into the arrays would be cleared again.
  explicit Node(zelk::PacketProcessor& p, std::uint8_t id = 1) : CANAdapter(p, ring, buffers) {
    // The identifier is set here so that a node can send and filter frames without init, and thus
    // without a firmware instance.
    set_node_id(id);
  }
  void send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                      std::uint8_t length) override {
    // Copies the bytes, because the record has to outlive the buffer that the adapter cut the
    // frame from.
    sent.push_back({make_can_id(target, kind, get_node_id()), bytes(data, data + length)});
  }
  void receive(const std::vector<Frame>& frames) {
    // Goes straight to process_frame, so neither the ring nor the process thread takes part and
    // any exception reaches the caller.
    for (const auto& f : frames) process_frame(to_rx(f));
  }
  std::vector<Frame> take_sent() { return std::exchange(sent, {}); }

  std::array<rx_can_frame_t, Ring> ring{};
  std::array<multi_frame_rx_buffer_t, Buffers> buffers{};
  std::vector<Frame> sent;
};

using Actuator = Node<64, 1>;
using Gateway = Node<128, 16>;

// Produces frames with the adapter's own send_buffer, so the reassembly tests feed a receiver what
// a real node would emit. The throwaway node's id becomes the sender byte. The payload must not be
// empty, since send_buffer returns false for that and the expectation here would fail.
std::vector<Frame> cut(std::uint8_t sender, std::uint8_t target, const bytes& payload, bool new_style) {
  RecordingProcessor none;
  Actuator n(none, sender);
  n.set_new_packet_style(new_style);
  EXPECT_TRUE(n.send_buffer(target, payload));
  return n.sent;
}

bytes b(std::initializer_list<int> v) { return comm_test::hex(v); }

}  // namespace


// ---- cutting packets into frames ------------------------------------------------------------

TEST(CANFrames, IdentifierAndSingleFrames) {
  // The identifier is sender << 16 | kind << 8 | target: 3 << 16, 8 << 8 and 1 give 0x030801.
  EXPECT_EQ(make_can_id(1, CANPacketId::SINGLE_FRAME_PACKET, 3), 0x030801u);
  EXPECT_EQ(make_can_id(255, CANPacketId::MULTI_FRAME_END, 7), 0x0702FFu);

  // Node 3 answers node 1 in the old style.
  RecordingProcessor proc;
  Actuator node3(proc, 3);
  proc.on_packet = [](std::span<const std::byte> p, zelk::PacketSender* to) {
    const bytes reply{p[0], std::byte{0}, std::byte{0x42}};
    to->send_packet(reply.data(), reply.size());
  };
  // An old-style single frame starts with the sender's id and a zero, so of {1, 0, 235} only {235}
  // is delivered as payload.
  node3.receive({{make_can_id(3, CANPacketId::SINGLE_FRAME_PACKET, 1), b({1, 0, 235})}});
  ASSERT_EQ(proc.payloads, (std::vector<bytes>{b({235})}));
  EXPECT_EQ(node3.get_last_sender_id(), 1);
  auto sent = node3.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The reply names no target: the adapter addresses it to the node whose request is being
  // handled, here 1, and puts its own id 3 in the sender byte.
  EXPECT_EQ(sent[0].id, 0x030801u);
  EXPECT_EQ(sent[0].data, b({3, 0, 235, 0, 0x42}));

  // Old style: 6 bytes still fit one frame; new style: 8.
  EXPECT_EQ(cut(3, 1, counting_bytes(6), false).size(), 1u);
  // Two header bytes and six payload bytes fill the eight-byte frame exactly.
  EXPECT_EQ(cut(3, 1, counting_bytes(6), false)[0].data.size(), 8u);
  // A new-style frame has no header, so all eight bytes carry payload.
  const auto one_new = cut(3, 1, counting_bytes(8), true);
  ASSERT_EQ(one_new.size(), 1u);
  EXPECT_EQ(one_new[0].kind(), CANPacketId::SINGLE_FRAME);
  EXPECT_EQ(one_new[0].data, counting_bytes(8));
}

TEST(CANFrames, MultiFrameLayouts) {
  const bytes seven = counting_bytes(7);
  // Seven bytes are the smallest payload the old style must split: with the two-byte single-frame
  // header they would need nine. One frame takes offset 0 and all seven bytes, and the END
  // follows.
  auto f = cut(3, 1, seven, false);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].kind(), CANPacketId::MULTI_FRAME_PACKET);
  bytes first{std::byte{0}};
  first.insert(first.end(), seven.begin(), seven.end());
  EXPECT_EQ(f[0].data, first);
  const std::uint16_t crc7 = zelk::crc16(seven.data(), 7);
  EXPECT_EQ(f[1].kind(), CANPacketId::MULTI_FRAME_PACKET_END);
  // The END holds the sender, the packet's first byte, then length and CRC-16, both high byte
  // first. The length 7 is therefore sent as 0, 7.
  EXPECT_EQ(f[1].data, b({3, std::to_integer<int>(seven[0]), 0, 7, crc7 >> 8, crc7 & 0xFF}));

  const bytes nine = counting_bytes(9);
  f = cut(3, 1, nine, true);
  // Nine bytes become 8 + 1, then the END. New-style data frames carry no offset, so the receiver
  // depends on their order.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].kind(), CANPacketId::MULTI_FRAME);
  EXPECT_EQ(f[0].data, bytes(nine.begin(), nine.begin() + 8));
  EXPECT_EQ(f[1].kind(), CANPacketId::MULTI_FRAME);
  EXPECT_EQ(f[1].data, bytes(nine.begin() + 8, nine.end()));
  EXPECT_EQ(f[2].kind(), CANPacketId::MULTI_FRAME_END);
  EXPECT_EQ(f[2].data.size(), 6u);

  // 512 bytes, old style: offsets 0..252 in steps of 7, then XL frames from 259 in steps of 6.
  const bytes full = counting_bytes(512);
  f = cut(3, 1, full, false);
  // The one-byte offset reaches 255, so the 37 short frames end with offset 252 and cover 37 * 7 =
  // 259 bytes. The remaining 253 need 43 XL frames of six bytes, the last holding 253 - 42 * 6 =
  // 1.
  ASSERT_EQ(f.size(), 37u + 43u + 1u);
  for (int i = 0; i < 37; ++i) {
    EXPECT_EQ(f[i].kind(), CANPacketId::MULTI_FRAME_PACKET);
    EXPECT_EQ(std::to_integer<int>(f[i].data[0]), i * 7);
    EXPECT_EQ(f[i].data.size(), 8u);
  }
  for (int i = 0; i < 43; ++i) {
    const Frame& x = f[37 + i];
    EXPECT_EQ(x.kind(), CANPacketId::MULTI_FRAME_PACKET_XL);
    // XL frames spend two bytes on the offset, high byte first, which leaves six for payload.
    // Offset 259 is sent as 1, 3.
    const int offset = std::to_integer<int>(x.data[0]) << 8 | std::to_integer<int>(x.data[1]);
    EXPECT_EQ(offset, 259 + 6 * i);
    // The last XL frame is its two offset bytes plus one payload byte, at 259 + 6 * 42 = 511.
    EXPECT_EQ(x.data.size(), i == 42 ? 3u : 8u);  // 511: the last byte only
    EXPECT_EQ(x.data[2], full[offset]);
  }
  const std::uint16_t crc = zelk::crc16(full.data(), full.size());
  EXPECT_EQ(f.back().kind(), CANPacketId::MULTI_FRAME_PACKET_END);
  EXPECT_EQ(f.back().data, b({3, std::to_integer<int>(full[0]), 0x02, 0x00, crc >> 8, crc & 0xFF}));

  // Nothing to cut.
  RecordingProcessor none;
  Actuator n(none);
  // An empty payload is refused with false and puts no frame on the wire, not even an END.
  EXPECT_FALSE(n.send_buffer(1, {}));
  EXPECT_TRUE(n.sent.empty());
}

// ---- reassembly -------------------------------------------------------------------------------

TEST(CANReassembly, EverySizeRoundTripsInBothStyles) {
  for (bool new_style : {false, true}) {
    RecordingProcessor proc;
    Actuator rx(proc, 4);
    std::vector<bytes> expected;
    // The sizes sit on both sides of each change of layout: 6 and 7 for the old single frame, 8
    // and 9 for the new one, 259 and 260 for the first XL frame, and 512 as the largest packet.
    for (std::size_t n : {1, 2, 6, 7, 8, 9, 15, 16, 83, 252, 259, 260, 265, 300, 511, 512}) {
      expected.push_back(counting_bytes(n, static_cast<unsigned>(n)));
      // One receiver with a single buffer takes all sizes in turn, so a length or CRC left over
      // from one packet would spoil the next.
      rx.receive(cut(2, 4, expected.back(), new_style));
    }
    EXPECT_EQ(proc.payloads, expected) << "new style " << new_style;
    EXPECT_EQ(rx.get_last_sender_id(), 2);
    // Nobody told the receiver which style to use; it takes it from the frames it gets, so that
    // its answers match what the peer speaks.
    EXPECT_EQ(rx.has_new_packet_style(), new_style);
    EXPECT_EQ(rx.get_rx_multi_frame_drop_count(), 0u);
    EXPECT_EQ(rx.get_rx_invalid_crc_count(), 0u);
  }
}

TEST(CANReassembly, CorruptedByteIsCountedAndTheSendersNextPacketArrives) {
  for (bool new_style : {false, true}) {
    RecordingProcessor proc;
    Actuator rx(proc, 4);
    auto frames = cut(2, 4, counting_bytes(40), new_style);
    // Byte 3 is payload in both styles: payload byte 16 in the old one (offset 14, after the
    // offset byte) and 19 in the new one. Offset and length stay right, so only the CRC can catch
    // the change.
    frames[2].data[3] ^= std::byte{0x10};
    testing::internal::CaptureStdout();
    rx.receive(frames);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rx.get_rx_invalid_crc_count(), 1u);
    EXPECT_TRUE(proc.payloads.empty());
    EXPECT_THAT(out, HasSubstr("ERROR - invalid multi-can-frame packet CRC from 2 seen by 4"));
    // The failed packet must have given back the only buffer, or this one could not be collected.
    // Its content differs, so stale bytes would show.
    rx.receive(cut(2, 4, counting_bytes(40, 9), new_style));
    EXPECT_EQ(proc.payloads, std::vector<bytes>{counting_bytes(40, 9)});
  }
}

// Nodes answering the gateway at once: frames of two packets interleave on the bus.
TEST(CANReassembly, InterleavedSendersBothArriveAtTheGateway) {
  for (bool new_style : {false, true}) {
    RecordingProcessor proc;
    Gateway gw(proc, 1);
    const bytes p2 = counting_bytes(300, 2), p3 = counting_bytes(83, 3), p4 = counting_bytes(9, 4);
    const auto f2 = cut(2, 1, p2, new_style), f3 = cut(3, 1, p3, new_style),
               f4 = cut(4, 1, p4, new_style);
    std::vector<Frame> mixed;
    // The 300-byte packet has the most frames, so its count bounds the loop; the shorter packets
    // run out and finish earlier.
    for (std::size_t i = 0; i < f2.size(); ++i) {
      mixed.push_back(f2[i]);
      if (i < f3.size()) mixed.push_back(f3[i]);
      if (i < f4.size()) mixed.push_back(f4[i]);
    }
    gw.receive(mixed);
    // Packets arrive in order of completion, not of their start, so they are looked up by their
    // distinct sizes. The count of three is checked separately, as the map would hide a duplicate.
    std::map<std::size_t, bytes> by_size;
    for (const auto& p : proc.payloads) by_size[p.size()] = p;
    EXPECT_EQ(proc.payloads.size(), 3u) << "new style " << new_style;
    EXPECT_EQ(by_size[300], p2);
    EXPECT_EQ(by_size[83], p3);
    EXPECT_EQ(by_size[9], p4);
    EXPECT_EQ(gw.get_rx_multi_frame_drop_count(), 0u);
  }
}

// More senders than buffers: an unfinished packet is only given up when no buffer is free.
TEST(CANReassembly, FreeBuffersAreUsedBeforeAnUnfinishedPacketIsDropped) {
  RecordingProcessor proc;
  Node<16, 2> gw(proc, 1);
  const auto slow = cut(2, 1, counting_bytes(30, 2), true);  // 4 frames + END
  gw.receive({slow[0], slow[1]});
  gw.receive(cut(3, 1, counting_bytes(20, 3), true));  // done: its buffer is free again
  // Node 2's buffer is now the older one, but the free one is taken.
  gw.receive(cut(5, 1, counting_bytes(20, 5), true));
  // The slow packet gets its last two data frames and its END only after two other senders have
  // come and gone, so it completes only if its buffer was left alone throughout.
  gw.receive({slow[2], slow[3], slow[4]});
  EXPECT_EQ(proc.payloads.size(), 3u);
  EXPECT_EQ(proc.payloads.back(), counting_bytes(30, 2));
  EXPECT_EQ(gw.get_rx_multi_frame_drop_count(), 0u);
  // With both buffers busy, a third sender evicts the oldest unfinished packet.
  const auto a = cut(2, 1, counting_bytes(20, 2), true), c = cut(3, 1, counting_bytes(20, 3), true);
  // One frame from each of nodes 2 and 3 occupies both buffers, node 2's being the older.
  gw.receive({a[0], c[0]});
  gw.receive(cut(6, 1, counting_bytes(20, 6), true));
  // Only node 2's packet is given up. Node 6 then completes in the buffer it took over.
  EXPECT_EQ(gw.get_rx_multi_frame_drop_count(), 1u);
  EXPECT_EQ(proc.payloads.back(), counting_bytes(20, 6));
}

// More senders than buffers, old style: the evicted sender's later frames and its END find
// no buffer and are dropped there, instead of evicting in turn the packets still under way.
TEST(CANReassembly, AnEvictedPacketTakesNoOtherSendersBuffer) {
  RecordingProcessor proc;
  Node<16, 2> gw(proc, 1);
  const bytes p2 = counting_bytes(30, 2), p3 = counting_bytes(30, 3), p6 = counting_bytes(30, 6);
  const auto f2 = cut(2, 1, p2, false), f3 = cut(3, 1, p3, false), f6 = cut(6, 1, p6, false);
  // Thirty bytes are cut as 7 + 7 + 7 + 7 + 2.
  ASSERT_EQ(f2.size(), 6u);  // 5 frames of 7 bytes at most, then END
  testing::internal::CaptureStdout();
  gw.receive({f2[0], f3[0], f6[0]});  // node 6 evicts node 2's unfinished packet
  // Node 2's frame comes first in every round, so it would be the first to seize a buffer if a
  // frame with a non-zero offset could start a packet.
  for (std::size_t i = 1; i < f2.size(); ++i) gw.receive({f2[i], f3[i], f6[i]});
  const std::string out = testing::internal::GetCapturedStdout();
  // Both survivors finish in the last round, node 3's END just ahead of node 6's, which fixes this
  // order.
  EXPECT_EQ(proc.payloads, (std::vector<bytes>{p3, p6}));
  // The eviction and the END that found no buffer.
  EXPECT_EQ(gw.get_rx_multi_frame_drop_count(), 2u);
  // Node 2's data frames at offsets 7 to 28 vanish without being counted, so the total stays at
  // two and the END alone prints the mismatch.
  EXPECT_THAT(out, HasSubstr("ERROR - message size mismatch 2 seen by 1"));
  EXPECT_EQ(gw.get_last_sender_id(), 6);
  // Node 2's next packet has a buffer again.
  gw.receive(f2);
  EXPECT_EQ(proc.payloads.back(), p2);
}

// A packet whose END was lost is given up when the same sender begins its next old-style
// packet (offset 0), so that one arrives; new-style frames carry no offset to tell.
TEST(CANReassembly, TheNextPacketAfterALostEndArrives) {
  // The node is taken as auto& because each ring and buffer size makes a different type.
  const auto run = [](auto& node, RecordingProcessor& proc, const char* what) {
    SCOPED_TRACE(what);
    auto first = cut(2, 4, counting_bytes(20, 1), false);
    // Without its END the first packet stays unfinished: its 20 bytes are collected, but nothing
    // triggers the checks or the delivery.
    first.pop_back();
    testing::internal::CaptureStdout();
    node.receive(first);
    // Its first frame has offset 0 while node 2 still owns an unfinished buffer, which is the sign
    // that the old packet will never end.
    node.receive(cut(2, 4, counting_bytes(20, 2), false));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(proc.payloads, std::vector<bytes>{counting_bytes(20, 2)});
    EXPECT_EQ(node.get_rx_multi_frame_drop_count(), 1u);
    EXPECT_THAT(out, HasSubstr("ERROR - unfinished multi-frame packet dropped from 2 seen by 4"));
  };
  RecordingProcessor p1, p2;
  // With one buffer the new packet has to reuse the very buffer it abandons.
  Node<64, 1> actuator(p1, 4);
  // Here 15 buffers are free, yet the stale one must still be given up. Otherwise the sender would
  // own two and its frames would be ambiguous.
  Node<128, 16> gateway(p2, 4);
  run(actuator, p1, "one buffer");
  run(gateway, p2, "a buffer per sender");
}

TEST(CANReassembly, BrokenPacketsAreCountedAndFreed) {
  RecordingProcessor proc;
  Actuator rx(proc, 4);
  testing::internal::CaptureStdout();
  // An END whose length does not match what was collected.
  auto f = cut(2, 4, counting_bytes(20), false);
  // The frame with bytes 7 to 13 is lost, so 13 of the 20 bytes announced by the END arrive.
  f.erase(f.begin() + 1);
  rx.receive(f);
  // More than 512 bytes: the overflowing frames are ignored, the END does not match.
  RecordingProcessor none;
  Actuator big(none, 2);
  const bytes huge = counting_bytes(600);
  // The sender does not enforce the 512-byte limit, which is what lets this case produce an
  // oversized packet. The END announces 600 bytes, more than the receiver can have collected.
  big.send_buffer(4, huge);
  rx.receive(big.sent);
  // An END alone announcing an empty packet (CRC-16 of nothing is 0): nothing to deliver.
  rx.receive({{make_can_id(4, CANPacketId::MULTI_FRAME_END, 2), b({2, 0, 0, 0, 0, 0})}});
  const std::string out = testing::internal::GetCapturedStdout();
  // One drop for each of the three broken packets above; the overflowing frames add none of their
  // own.
  EXPECT_EQ(rx.get_rx_multi_frame_drop_count(), 3u);
  EXPECT_THAT(out, HasSubstr("ERROR - message size mismatch 2 seen by 4"));
  EXPECT_TRUE(proc.payloads.empty());
  // The receiver has a single buffer, so this delivery shows that each failure released it.
  rx.receive(cut(2, 4, counting_bytes(20), false));
  EXPECT_EQ(proc.payloads.size(), 1u);
}

// Frames of the system never come shorter than their kind's fixed part; such frames are
// dropped and counted without reading beyond their length.
TEST(CANReassembly, ShortFramesAreDroppedAndCounted) {
  // Nearly every length is one below the smallest that is useful for its kind: an old single frame
  // needs two header bytes and one of payload, so 2 is too short, and an END needs six bytes, so 5
  // is. The last case is an END with no bytes at all.
  struct Case {
    CANPacketId kind;
    std::size_t length;
  } cases[] = {{CANPacketId::SINGLE_FRAME, 0},       {CANPacketId::SINGLE_FRAME_PACKET, 2},
               {CANPacketId::MULTI_FRAME_PACKET, 1}, {CANPacketId::MULTI_FRAME_PACKET_XL, 2},
               {CANPacketId::MULTI_FRAME_XL, 2},     {CANPacketId::MULTI_FRAME_END, 5},
               {CANPacketId::MULTI_FRAME_PACKET_END, 0}};
  RecordingProcessor proc;
  Actuator rx(proc, 4);
  std::size_t n = 0;
  for (const auto& c : cases) {
    // Bytes beyond the length are poison: a reader that used them would deliver something.
    rx_can_frame_t frame = to_rx({make_can_id(4, c.kind, 2), bytes(c.length, std::byte{0})});
    std::fill(frame.data.begin() + c.length, frame.data.end(), std::byte{0xAB});
    rx.process_frame(frame);
    // The counter must rise by exactly one per frame, so a kind that is skipped or counted twice
    // fails at its own case.
    EXPECT_EQ(rx.get_rx_malformed_frame_count(), ++n) << CANPacketId_wrapper_t::to_string(c.kind);
  }
  rx_can_frame_t too_long = to_rx({make_can_id(4, CANPacketId::SINGLE_FRAME, 2), b({1})});
  // Set after to_rx, which derives the length from the data: the frame now claims 65 bytes while
  // just one was filled in.
  too_long.length = 65;
  rx.process_frame(too_long);
  EXPECT_EQ(rx.get_rx_malformed_frame_count(), n + 1);
  EXPECT_TRUE(proc.payloads.empty());
  // The node still takes what follows.
  rx.receive(cut(2, 4, counting_bytes(30), false));
  EXPECT_EQ(proc.payloads.size(), 1u);
}

TEST(CANReassembly, BroadcastReachesEveryNodeAndOthersAreIgnored) {
  RecordingProcessor p4, p5;
  Actuator n4(p4, 4), n5(p5, 5);
  // Both nodes see the same three packets, as on a shared bus. Target 255 is taken by either; the
  // packet for 5 must leave node 4 untouched. The styles alternate, so each receiver also has to
  // switch between them.
  for (auto* n : {&n4, &n5}) {
    n->receive(cut(1, 255, counting_bytes(20), false));
    n->receive(cut(1, 255, b({0}), true));
    n->receive(cut(1, 5, b({230}), false));
  }
  EXPECT_EQ(p4.payloads, (std::vector<bytes>{counting_bytes(20), b({0})}));
  EXPECT_EQ(p5.payloads, (std::vector<bytes>{counting_bytes(20), b({0}), b({230})}));
}

// ---- the receive ring -------------------------------------------------------------------------

TEST(CANRing, FullRingDropsTheOldestFrameWithAWarning) {
  RecordingProcessor proc;
  // One slot always stays blank for the next arrival, so a ring of four holds three waiting
  // frames.
  Node<4, 1> rx(proc, 4);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    // The order matters: the frame is written into the blank slot first, and can_msg_signals then
    // makes it visible to the reader and moves on to the next slot.
    rx.get_next_blank_frame() = to_rx({make_can_id(4, CANPacketId::SINGLE_FRAME, 2), b({i})});
    rx.can_msg_signals();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // The fourth frame leaves no blank slot, so frame 0 is given up and 1, 2 and 3 remain.
  EXPECT_EQ(rx.get_rx_frame_drop_count(), 1u);
  EXPECT_EQ(rx.rx_queue_size(), 3u);
  EXPECT_THAT(out, HasSubstr("CANAdapter::advance_rx_write_index WARNING - node 4 dropping CAN Frames - buffer capacity: 4"));
  rx.process_received();
  EXPECT_EQ(proc.payloads, (std::vector<bytes>{b({1}), b({2}), b({3})}));
  EXPECT_EQ(rx.rx_queue_size(), 0u);
}

// ---- the node in a firmware instance ----------------------------------------------------------

TEST(CANAdapter, FramesAreProcessedOnTheProcessThreadAndRejectedPacketsDropped) {
  RecordingProcessor proc;
  proc.on_packet = [](std::span<const std::byte> p, zelk::PacketSender*) {
    // The out-of-range access throws std::out_of_range, standing for a handler that reads past a
    // short packet. Only packets starting with 9 do so.
    if (p[0] == std::byte{9}) (void)std::vector<int>(2).at(5);
  };
  Actuator node(proc, 4);
  testing::internal::CaptureStdout();
  FirmwareDevice dev([&] {
    node.init(4, false);
    EXPECT_EQ(CANAdapter::instance(), &node);
    EXPECT_TRUE(node.is_configured());
    // The bus's node fiber delivers in interrupt context.
    std::vector<Frame> frames = cut(2, 4, b({9, 1}), false);
    // The good packet follows the bad one in the same burst, so it arrives only if the process
    // thread survives the exception. Together they are 1 + 13 + 1 = 15 frames, well within the
    // ring of 64.
    for (const auto& f : cut(2, 4, counting_bytes(100), true)) frames.push_back(f);
    {
      // The inner scope ends the interrupt context before the sleep below, which has to be called
      // from a thread.
      mock::InterruptContextSwitch isr;
      for (const auto& f : frames) {
        node.get_next_blank_frame() = to_rx(f);
        node.can_msg_signals();
      }
    }
    // Gives the process thread its turn; until this thread sleeps, the frames just wait in the
    // ring.
    chThdSleepMilliseconds(1);
    EXPECT_EQ(node.rx_queue_size(), 0u);
    node.deinit();
    EXPECT_FALSE(node.is_configured());
    // Deinit also ends the process thread, so no handle to it may remain.
    EXPECT_EQ(comm::links().can.process_thread.get_handle(), nullptr);
  });
  dev.set_verbose(1);
  dev.run_to_end();
  const std::string out = testing::internal::GetCapturedStdout();
  // The recorder notes a packet before its handler throws, so the rejected one is included in the
  // two.
  EXPECT_EQ(proc.payloads.size(), 2u);
  EXPECT_EQ(node.get_rx_rejected_count(), 1u);
  EXPECT_THAT(out, HasSubstr("CAN dropped malformed packet 9 of 2 bytes:"));
}

TEST(CANAdapter, RebootsPassTheDelivery) {
  RecordingProcessor proc;
  // A reboot request travels as an exception, so the catch that turns handler errors into rejected
  // packets must let this type through.
  proc.on_packet = [](auto, auto*) { throw zelk::reboot_exception_t(); };
  Actuator node(proc, 4);
  EXPECT_THROW(node.receive(cut(2, 4, b({239}), false)), zelk::reboot_exception_t);
  // Multi-frame packets are delivered from the END, a different path from the single frame above,
  // and both must pass the exception on.
  EXPECT_THROW(node.receive(cut(2, 4, counting_bytes(40), true)), zelk::reboot_exception_t);
  EXPECT_EQ(node.get_rx_rejected_count(), 0u);
}

TEST(CANAdapter, ReinitReleasesTheBusFirstButInitHwRefusesASecondConnection) {
  comm::can::CANBus bus;
  RecordingProcessor proc;
  // No frame is received here, so the node gets by with an empty ring and no reassembly buffers.
  CANAdapter node(proc, {}, {});
  std::string second_connect;
  FirmwareDevice dev([&] {
    zelk::mock::plugged_can_bus() = &bus;
    node.init(3, false);
    // A second init without a deinit must first disconnect the node, or connecting it again would
    // fail as init_hw does below.
    node.init(3, true);  // leaving the virtual motor, can_init, retry mode
    EXPECT_TRUE(bus.is_connected(node));
    EXPECT_EQ(bus.num_connected_nodes(), 1u);
    EXPECT_TRUE(node.autoretry_on_error());
    EXPECT_EQ(zelk::mock::initialized_can_adapter(), &node);
    // Unlike init, init_hw does not release the bus itself. The caller has to call deinit_hw
    // first, as the bit-rate change does next.
    second_connect = fwtest::thrown_text([&] { node.init_hw(true); });
    node.deinit_hw();  // a bit-rate change
    node.set_baudrate(CAN_Baudrate::_500K);
    node.init_hw(true);
    EXPECT_EQ(bus.num_connected_nodes(), 1u);
    node.deinit();
    EXPECT_EQ(bus.num_connected_nodes(), 0u);
    EXPECT_EQ(zelk::mock::initialized_can_adapter(), nullptr);
  });
  dev.run_to_end();
  EXPECT_THAT(second_connect, HasSubstr("already connected"));
}

TEST(CANDriver, BitRateTable) {
  RecordingProcessor proc;
  CANAdapter node(proc, {}, {});
  std::vector<float> rates;
  FirmwareDevice dev([&] {
    // Starts one below the first rate and ends one above the last; both strays fall back to 1
    // Mbit/s. Entry i + 1 of the expected list belongs to value i, so 1e6 at value 3 is a real
    // table entry.
    for (int i = -1; i <= 8; ++i) {
      node.set_baudrate(static_cast<CAN_Baudrate>(i));
      rates.push_back(comm::links().can.can_throughput);
    }
  });
  dev.run_to_end();
  EXPECT_EQ(rates, (std::vector<float>{1e6f, 125e3f, 250e3f, 500e3f, 1e6f, 2e6f, 3e6f, 5e6f, 8e6f,
                                       1e6f}));
}

// Frames are published with the node's identifier; at 1 Mbit/s 15 frames pass in one
// millisecond and the 16th makes the sender sleep 1 ms.
TEST(CANDriver, TransmitThrottleSleepsOnTheSixteenthFrameOfAMillisecond) {
  comm::can::CANBus bus;
  RecordingProcessor proc;
  CANAdapter node(proc, {}, {});
  std::vector<std::chrono::microseconds> after;
  std::chrono::microseconds slow_sleep{};
  FirmwareDevice dev([&] {
    zelk::mock::plugged_can_bus() = &bus;
    node.init(3, false);
    // Moves the clock to 5000 us and into a fresh throttle window, so the times below are exact.
    chThdSleepMilliseconds(5);
    const bytes one{std::byte{1}};
    for (int i = 0; i < 17; ++i) {
      node.send_buffer(1, one);
      after.push_back(fwtest::sim_now());
    }
    // At 125 kbit/s the limit is 125 bits: the second frame of a window sleeps.
    chThdSleepMilliseconds(5);
    // The pause before this lets the old window expire, so the frames sent at 1 Mbit/s do not
    // count against the lower limit. At 125 kbit/s one millisecond has room for 125 bits.
    node.set_baudrate(CAN_Baudrate::_125K);
    const auto t0 = fwtest::sim_now();
    node.send_buffer(1, one);
    node.send_buffer(1, one);
    slow_sleep = fwtest::sim_now() - t0;
    node.deinit();
  });
  dev.run_to_end();
  ASSERT_EQ(after.size(), 17u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(after[i], 5000us) << i;
  // The time is taken after send_buffer returns, so it includes the sleep. The 17th frame falls in
  // the new window and goes out at the same 6000 us.
  EXPECT_EQ(after[15], 6000us);
  EXPECT_EQ(after[16], 6000us);
  EXPECT_EQ(slow_sleep, 1000us);
  const auto history = bus.get_bus_history();
  // 17 frames at the first rate and 2 at the second: the throttle delays frames but drops none.
  ASSERT_EQ(history.size(), 19u);
  const rx_can_frame_t& first = *history[0].frame;
  EXPECT_EQ(first.id, 0x030801u);
  EXPECT_EQ(bytes(first.data.begin(), first.data.begin() + first.length), b({3, 0, 1}));
  EXPECT_EQ(history[0].sender_id, 3);
}

TEST(CANDriver, FramesWithoutABusAreLostWithAWarning) {
  RecordingProcessor proc;
  CANAdapter node(proc, {}, {});
  testing::internal::CaptureStdout();
  FirmwareDevice dev([&] {
    node.init(3, false);
    // A missing bus does not stop the sender: the frame is gone, and the printed warning is what
    // tells of it.
    node.send_buffer(1, b({1}));
    node.deinit();
  });
  dev.run_to_end();
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("comm::can::transmit_eid WARNING: CAN is not plugged"));
}

TEST(CANDriver, FramesAreCheckedWhenMade) {
  // Nine real bytes back the over-long request. Each failing call breaks one limit only:
  // 0x20000000 is the first identifier beyond 29 bits, and length 9 is the first beyond 8. The
  // last call sits on both limits.
  const bytes nine(9, std::byte{0});
  EXPECT_THAT(fwtest::thrown_text([&] { comm::can::CANBus::make_frame(0x20000000, nine.data(), 1); }),
              HasSubstr("CAN (Extended) ID must not exceed 29 bits"));
  EXPECT_THAT(fwtest::thrown_text([&] { comm::can::CANBus::make_frame(1, nine.data(), 9); }),
              HasSubstr("max CAN payload exceeded: 9"));
  const auto f = comm::can::CANBus::make_frame(0x1FFFFFFF, nine.data(), 8);
  EXPECT_EQ(f->id_type, 1u);
  EXPECT_EQ(f->length, 8);
}

// Frames keep arriving (interrupts) while a packet is handled: the payload being handled and
// the frames still waiting are not overwritten or skipped.
TEST(CANRing, FramesArrivingDuringHandlingLeaveThePayloadInFlightAlone) {
  RecordingProcessor proc;
  Node<4, 1> rx(proc, 4);
  int arrivals = 0;
  bool unchanged = true;
  proc.on_packet = [&](std::span<const std::byte> p, zelk::PacketSender*) {
    const bytes before(p.begin(), p.end());
    // Only the first packet triggers arrivals. Three is as many as a ring of four can keep
    // waiting, so none may be dropped.
    if (arrivals++ == 0) {
      for (int i = 0; i < 3; ++i) {
        rx.get_next_blank_frame() = to_rx({make_can_id(4, CANPacketId::SINGLE_FRAME, 2), b({10 + i, 10 + i})});
        rx.can_msg_signals();
      }
    }
    // Compared after the arrivals, since the payload may be a view of memory that a new frame
    // could overwrite.
    unchanged = unchanged && bytes(p.begin(), p.end()) == before;
  };
  rx.get_next_blank_frame() = to_rx({make_can_id(4, CANPacketId::SINGLE_FRAME, 2), b({1, 1})});
  rx.can_msg_signals();
  testing::internal::CaptureStdout();
  rx.process_received();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(rx.get_rx_frame_drop_count(), 0u);
  // A single process_received call also drains the frames that came in while it ran, in order of
  // arrival.
  EXPECT_EQ(proc.payloads, (std::vector<bytes>{b({1, 1}), b({10, 10}), b({11, 11}), b({12, 12})}));
}
