/*
 * Frames payloads for a byte stream and recovers them on the other end. Sending passes header,
 * payload and trailer to send_impl in turn; receiving collects single bytes in rx_buffer until
 * try_decode_packet finds a whole frame, whose payload goes to process_impl. A frame is a start
 * byte, a one or two byte length, the payload, its CRC with the high byte first, and an end byte.
 * The read and write positions and rx_bytes_needed are shared by decoding, clearing and the
 * timeout tick, so they must change together.
 */
#include "zelk_comm/packet_handler.hpp"

#include <cstring>

namespace zelk {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();
// Index 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth shifts that bit out
// and leaves the polynomial.
static_assert(crc_table[1] == 0x1021);

constexpr std::byte start_short{0x02};
constexpr std::byte start_long{0x03};
constexpr std::byte end_byte{0x03};
// Short header 2, payload 1, trailer 3. With this many bytes present, both length bytes of a long
// header can be read too.
constexpr size_t min_frame = 6;

}  // namespace

uint16_t crc16(const std::byte* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto idx = static_cast<uint8_t>((crc >> 8) ^ std::to_integer<uint8_t>(data[i]));
        crc = static_cast<uint16_t>((crc << 8) ^ crc_table[idx]);
    }
    return crc;
}

// Frame bytes for a payload: 255 gives 260, 256 needs the long header and gives 262. Too large a
// payload gives the all-ones value.
uint32_t PacketHandler::packet_size(size_t size) {
    if (size <= 255) return static_cast<uint32_t>(size + 5);
    if (size <= max_frame_payload) return static_cast<uint32_t>(size + 6);
    return 0xFFFFFFFFu;
}

bool PacketHandler::send_packet(const std::byte* data, size_t size) {
    if (!send_frame(data, size)) return false;
    ++stats.num_tx_packets;
    return true;
}

bool PacketHandler::send_frame(const std::byte* data, size_t size) {
    if (size == 0 || size > max_frame_payload) return false;
    std::array<std::byte, 3> header{};
    size_t header_len;
    if (size <= 255) {
        header = {start_short, static_cast<std::byte>(size), std::byte{0}};
        header_len = 2;
    } else {
        // High byte first: 300 bytes give 0x01, 0x2C.
        header = {start_long, static_cast<std::byte>(size >> 8), static_cast<std::byte>(size & 0xFF)};
        header_len = 3;
    }
    send_impl(header.data(), header_len);
    send_impl(data, size);
    const uint16_t crc = crc16(data, size);
    const std::array<std::byte, 3> trailer{static_cast<std::byte>(crc >> 8), static_cast<std::byte>(crc & 0xFF),
                                           end_byte};
    send_impl(trailer.data(), trailer.size());
    return true;
}

// Returns the frame's total length, -1 when no valid frame starts here, or -2 when more bytes are
// needed, with the shortfall in rx_bytes_needed. Only success changes data and size, which then
// describe the payload inside the caller's buffer.
int PacketHandler::try_decode_packet(const std::byte*& data, size_t& size) {
    rx_bytes_needed = 0;
    if (size < min_frame) {
        rx_bytes_needed = min_frame - size;
        return -2;
    }
    size_t length;
    size_t header;
    if (data[0] == start_short) {
        length = std::to_integer<size_t>(data[1]);
        header = 2;
    } else if (data[0] == start_long) {
        length = std::to_integer<size_t>(data[1]) * 256 + std::to_integer<size_t>(data[2]);
        header = 3;
    } else {
        return -1;
    }
    // Checked before waiting for the rest, so a false start byte with an oversized length cannot
    // stall reception.
    if (length == 0 || length > max_payload_size) return -1;
    const size_t total = header + length + 3;
    if (size < total) {
        rx_bytes_needed = total - size;
        return -2;
    }
    if (data[header + length + 2] != end_byte) return -1;
    const uint16_t received = static_cast<uint16_t>(std::to_integer<unsigned>(data[header + length]) << 8 |
                                                    std::to_integer<unsigned>(data[header + length + 1]));
    if (received != crc16(data + header, length)) return -1;
    data += header;
    size = length;
    return static_cast<int>(total);
}

void PacketHandler::process_byte(std::byte b) {
    rx_timeout_count = rx_timeout_reload;
    if (rx_write_pos >= rx_buffer_capacity) {
        ++stats.num_out_of_space;
        // Room comes from bytes already consumed; with none, the oldest pending byte is dropped.
        const size_t shift = rx_read_pos > 0 ? rx_read_pos : 1;
        std::memmove(rx_buffer, rx_buffer + shift, rx_buffer_capacity - shift);
        rx_write_pos -= shift;
        rx_read_pos = 0;
    }
    rx_buffer[rx_write_pos++] = b;
    if (rx_write_pos > stats.rx_max_write_pos) stats.rx_max_write_pos = rx_write_pos;

    size_t pending = rx_write_pos - rx_read_pos;
    if (pending == 1) return;
    // Skips decoding until the awaited bytes are in: the second byte of a frame sets 4, so the
    // next attempt comes at the sixth.
    if (rx_bytes_needed > 0 && --rx_bytes_needed > 0) return;

    while (pending > 0) {
        const std::byte* payload = rx_buffer + rx_read_pos;
        size_t length = pending;
        const int r = try_decode_packet(payload, length);
        if (r == -2) return;
        if (r > 0) {
            process_impl(payload, length);
            ++stats.num_rx_packets;
            rx_read_pos += static_cast<size_t>(r);
            pending -= static_cast<size_t>(r);
        } else {
            // Counts skipped bytes, not frames: the search for a start resumes one byte further
            // on.
            ++stats.invalid_count;
            ++rx_read_pos;
            --pending;
        }
    }
    rx_read_pos = 0;
    rx_write_pos = 0;
}

void PacketHandler::clear_rx_buffer() {
    rx_read_pos = 0;
    rx_write_pos = 0;
    // A leftover count would delay decoding of a shorter next frame.
    rx_bytes_needed = 0;
}

// Drops a partial frame once the line is quiet: with a reload of 3, the fourth tick after the last
// byte clears it.
void PacketHandler::rx_timeout_tick() {
    if (rx_timeout_count > 0) {
        --rx_timeout_count;
        return;
    }
    if (rx_write_pos == 0) return;
    ++stats.num_resets_on_timeout;
    clear_rx_buffer();
    rx_timeout_count = rx_timeout_reload;
}

void PacketHandler::print_status(printf_fn fn) const {
    // Counters print only after a byte has been received; print_status_impl runs regardless.
    if (stats.rx_max_write_pos != 0) {
        fn("# rx packets        : %u\n# tx packets        : %u\n# resets on timeout : %u\n# invalid count     : %u\n"
           "# out of space      : %u\nrx max write pos    : %u",
           static_cast<unsigned>(stats.num_rx_packets), static_cast<unsigned>(stats.num_tx_packets),
           static_cast<unsigned>(stats.num_resets_on_timeout), static_cast<unsigned>(stats.invalid_count),
           static_cast<unsigned>(stats.num_out_of_space), static_cast<unsigned>(stats.rx_max_write_pos));
    }
    print_status_impl(fn);
}

}  // namespace zelk
