// Feeds arbitrary byte streams to the frame decoder. Every delivered payload must
// carry a matching CRC and end byte, and the streaming decoder must find exactly
// the frames a plain scan over the whole stream finds.
#include <zelk_comm/packet_handler.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t max_payload = 512;

struct Collector : zelk::BufferedPacketHandler<max_payload> {
    void process_impl(const std::byte* data, size_t size) override {
        if (size == 0 || size > max_payload) std::abort();
        // the trailer sits right behind the payload inside the receive buffer
        const uint16_t crc = zelk::crc16(data, size);
        if (std::to_integer<unsigned>(data[size]) != (crc >> 8u)) std::abort();
        if (std::to_integer<unsigned>(data[size + 1]) != (crc & 0xFFu)) std::abort();
        if (data[size + 2] != std::byte{0x03}) std::abort();
        payloads.emplace_back(data, data + size);
    }
    std::vector<std::vector<std::byte>> payloads;
};

// Plain scan: a frame at i, else drop one byte.
std::vector<std::vector<std::byte>> scan(const std::byte* d, size_t n, size_t& invalid) {
    std::vector<std::vector<std::byte>> out;
    size_t i = 0;
    while (n - i >= 6) {
        const auto b0 = std::to_integer<unsigned>(d[i]);
        size_t header = b0 == 2 ? 2 : b0 == 3 ? 3 : 0;
        size_t len = 0;
        if (header == 2) len = std::to_integer<size_t>(d[i + 1]);
        if (header == 3) len = std::to_integer<size_t>(d[i + 1]) * 256 + std::to_integer<size_t>(d[i + 2]);
        if (header != 0 && len != 0 && len <= max_payload) {
            const size_t total = header + len + 3;
            if (n - i < total) break;  // incomplete: the decoder keeps waiting
            const std::byte* p = d + i + header;
            const unsigned crc = std::to_integer<unsigned>(p[len]) << 8 | std::to_integer<unsigned>(p[len + 1]);
            if (p[len + 2] == std::byte{0x03} && crc == zelk::crc16(p, len)) {
                out.emplace_back(p, p + len);
                i += total;
                continue;
            }
        }
        ++invalid;
        ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    Collector decoder;
    for (size_t i = 0; i < size; ++i) decoder.process_byte(bytes[i]);

    size_t invalid = 0;
    const auto expected = scan(bytes, size, invalid);
    if (decoder.payloads != expected) std::abort();
    const auto& stats = decoder.get_rx_tx_stats();
    if (stats.num_rx_packets != expected.size() || stats.invalid_count != invalid) std::abort();
    if (stats.rx_max_write_pos > decoder.buffer_size) std::abort();
    return 0;
}
