#pragma once
// Small doubles for the firmware's links: a sender that records packets and a packet
// processor that records payloads and answers some of them.
#include <zelk_comm/packet_handler.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace comm_test {

using bytes = std::vector<std::byte>;

inline bytes text_bytes(std::string_view s) {
  bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

inline bytes hex(std::initializer_list<int> values) {
  bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

inline bytes counting_bytes(std::size_t n, unsigned start = 0) {
  bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((start + i * 7 + i / 251) & 0xFF);
  return out;
}

class RecordingSender : public zelk::PacketSender {
 public:
  bool send_packet(const std::byte* data, std::size_t size) override {
    packets.emplace_back(data, data + size);
    return result;
  }
  std::vector<bytes> packets;
  bool result = true;
};

// Records each payload and who is to be answered; `on_packet` may answer or throw.
class RecordingProcessor : public zelk::PacketProcessor {
 public:
  void process_packet(std::span<const std::byte> payload, zelk::PacketSender* reply_to) override {
    payloads.emplace_back(payload.begin(), payload.end());
    senders.push_back(reply_to);
    if (on_packet) on_packet(payload, reply_to);
  }
  std::vector<bytes> payloads;
  std::vector<zelk::PacketSender*> senders;
  std::function<void(std::span<const std::byte>, zelk::PacketSender*)> on_packet;
};

// The host's end of a serial link: frames payloads into bytes and decodes what comes back.
class HostEnd : public zelk::BufferedPacketHandler<512> {
 public:
  bytes frame(const bytes& payload) {
    m_wire.clear();
    send_packet(payload.data(), payload.size());
    return m_wire;
  }
  void send_impl(const std::byte* data, std::size_t size) override {
    m_wire.insert(m_wire.end(), data, data + size);
  }
  void process_impl(const std::byte* data, std::size_t size) override {
    received.emplace_back(data, data + size);
  }
  std::vector<bytes> received;

 private:
  bytes m_wire;
};

}  // namespace comm_test
