// Arbitrary frame sequences (identifier, 0-8 data bytes) into a gateway-sized CAN adapter
// (128-frame ring, 16 reassembly buffers), through its receive ring in batches. The bytes
// of each ring slot beyond the frame's length are poisoned, so any read outside a frame
// fails under ASan. Every delivered payload must hold 1 to 512 bytes and be either the
// payload of a single frame of its batch or match the length and CRC-16 of one of its END
// frames. Some inputs also carry well-formed packets cut by a sending node, so that the
// delivery path is reached.
#include "zelk_mc/comm/can_adapter.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef POISON
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

using comm::can::rx_can_frame_t;

constexpr std::uint8_t own_id = 1;

struct Input {
  const std::uint8_t* d;
  std::size_t n;
  std::size_t i = 0;
  bool more() const { return i < n; }
  std::uint8_t next() { return i < n ? d[i++] : 0; }
};

std::vector<rx_can_frame_t> batch;

void check(std::span<const std::byte> p) {
  if (p.empty() || p.size() > CANAdapter::RX_BUFFER_SIZE) std::abort();
  const std::uint16_t crc = zelk::crc16(p.data(), p.size());
  for (const auto& f : batch) {
    const auto kind = static_cast<CANPacketId>((f.id >> 8) & 0xFF);
    const auto* d = f.data.data();
    if (f.id_type != 1) continue;
    if (kind == CANPacketId::SINGLE_FRAME && f.length == p.size() && std::memcmp(d, p.data(), p.size()) == 0) return;
    if (kind == CANPacketId::SINGLE_FRAME_PACKET && f.length == p.size() + 2 &&
        std::memcmp(d + 2, p.data(), p.size()) == 0)
      return;
    if ((kind == CANPacketId::MULTI_FRAME_END || kind == CANPacketId::MULTI_FRAME_PACKET_END) && f.length >= 6) {
      const std::size_t L = std::to_integer<std::size_t>(d[2]) << 8 | std::to_integer<std::size_t>(d[3]);
      const std::uint16_t c = static_cast<std::uint16_t>(std::to_integer<unsigned>(d[4]) << 8 | std::to_integer<unsigned>(d[5]));
      if (L == p.size() && c == crc) return;
    }
  }
  std::abort();
}

struct Checker : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte> p, zelk::PacketSender*) override { check(p); }
};

// Cuts packets like a node of the bus and keeps the frames.
class Cutter : public CANAdapter {
 public:
  explicit Cutter(zelk::PacketProcessor& p) : CANAdapter(p, {}, {}) {}
  void send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                      std::uint8_t length) override {
    rx_can_frame_t f;
    f.id = comm::can::make_can_id(target, kind, get_node_id());
    f.id_type = 1;
    f.length = length;
    std::memcpy(f.data.data(), data, length);
    frames.push_back(f);
  }
  std::vector<rx_can_frame_t> frames;
};

std::array<rx_can_frame_t, 128> ring;
std::array<comm::can::multi_frame_rx_buffer_t, 16> buffers;

void put(CANAdapter& gw, const rx_can_frame_t& f) {
  rx_can_frame_t& slot = gw.get_next_blank_frame();
  UNPOISON(&slot, sizeof slot);
  slot = f;
  POISON(slot.data.data() + slot.length, slot.data.size() - slot.length);
  gw.can_msg_signals();
  batch.push_back(f);
}

rx_can_frame_t raw_frame(Input& in) {
  rx_can_frame_t f;
  const std::uint8_t flags = in.next();
  const std::uint8_t sel = in.next();
  const std::uint8_t target = (sel & 3) == 0 ? 255 : (sel & 3) == 3 ? in.next() : own_id;
  const std::uint8_t kind = in.next() % 10;
  const std::uint8_t sender = in.next() % 6;
  f.id_type = (flags & 1) ? 0 : 1;
  f.id = f.id_type ? comm::can::make_can_id(target, static_cast<CANPacketId>(kind), sender)
                   : (flags & 2 ? CANAdapter::test_frame_id : sel);
  f.length = in.next() % 9;
  for (std::size_t k = 0; k < f.length; ++k) f.data[k] = std::byte{in.next()};
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UNPOISON(ring.data(), sizeof ring);
  ring = {};
  buffers = {};
  Checker checker;
  CANAdapter gw(checker, ring, buffers);
  gw.set_node_id(own_id);
  Input in{data, size};
  while (in.more()) {
    batch.clear();
    const std::uint8_t count = in.next() % 200;  // beyond 127 the ring drops its oldest frames
    for (std::uint8_t k = 0; k < count && in.more(); ++k) {
      if ((in.next() & 0x0F) != 0) {
        put(gw, raw_frame(in));
        continue;
      }
      // A well-formed packet from a node, possibly cut short or with a byte flipped later.
      Checker none;
      Cutter node(none);
      node.set_node_id(static_cast<std::uint8_t>(2 + in.next() % 4));
      node.set_new_packet_style(in.next() & 1);
      const std::size_t len = 1 + (in.next() << 8 | in.next()) % 600;
      std::vector<std::byte> payload(len);
      for (std::size_t j = 0; j < len; ++j) payload[j] = std::byte{static_cast<std::uint8_t>(j * 31 + k)};
      node.send_buffer(own_id, payload);
      const std::size_t keep = node.frames.size() - in.next() % 2;
      for (std::size_t j = 0; j < keep; ++j) put(gw, node.frames[j]);
    }
    gw.process_received();
  }
  UNPOISON(ring.data(), sizeof ring);
  return 0;
}
