#pragma once
// Small doubles for the firmware's links: a sender that records packets and a packet
// processor that records payloads and answers some of them.
#include <zelk_comm/packet_handler.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace comm_test {

using bytes = std::vector<std::byte>;

inline bytes text_bytes(std::string_view s) {
  bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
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

}  // namespace comm_test
