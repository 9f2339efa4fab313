/*
 * Checks packet framing in both directions: payloads go through send_packet and the produced bytes
 * are compared, then byte streams go through process_byte and the decoded payloads and counters
 * are compared. A recording handler sits at both ends, so the encoder also supplies input for the
 * decoder tests. Frames the encoder would not produce, such as long forms of small payloads, are
 * assembled by hand. The decoder cases concentrate on recovery: after garbage, damage, an oversize
 * length or a stall, the next good frame must still come through.
 */
#include <zelk_comm/packet_handler.hpp>

#include <gtest/gtest.h>

#include "byte_helpers.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using test_bytes::bytes;
using test_bytes::hex;

bytes text_bytes(const std::string& s) {
    bytes out;
    for (char c : s) out.push_back(static_cast<std::byte>(c));
    return out;
}

// Records what it sends (split into send_impl calls) and what it decodes.
class Recorder : public zelk::BufferedPacketHandler<512> {
public:
    // Keeps the send_impl calls apart in pieces and joined in wire, so a test can check both how a
    // frame was split and its exact bytes.
    void send_impl(const std::byte* data, size_t size) override {
        pieces.emplace_back(data, data + size);
        wire.insert(wire.end(), data, data + size);
    }
    void process_impl(const std::byte* data, size_t size) override { payloads.emplace_back(data, data + size); }
    void feed(const bytes& in) {
        for (auto b : in) process_byte(b);
    }
    // Exposes the base's receive position, so tests can see whether the buffer was rewound and not
    // just what was delivered.
    size_t read_pos() const { return rx_read_pos; }
    size_t write_pos() const { return rx_write_pos; }

    std::vector<bytes> pieces;
    bytes wire;
    std::vector<bytes> payloads;
};

// Encodes with a throwaway Recorder, so the caller's own counters stay untouched.
bytes frame_of(const bytes& payload) {
    Recorder r;
    EXPECT_TRUE(r.send_packet(payload.data(), payload.size()));
    return r.wire;
}

TEST(Crc16, KnownValues) {
    struct Case {
        bytes in;
        uint16_t crc;
    };
    // An empty input leaves the initial value 0, and the single byte 0x01 yields 0x1021, the
    // generator polynomial itself. 0x31C3 is the usual check value for this polynomial with a zero
    // start.
    const Case cases[] = {
        {text_bytes("123456789"), 0x31C3},
        {{}, 0x0000},
        {hex({0xEB}), 0x4C45},
        {hex({0xEE}), 0x1CE0},
        {hex({0x01}), 0x1021},
    };
    for (const auto& c : cases) EXPECT_EQ(zelk::crc16(c.in.data(), c.in.size()), c.crc) << c.in.size();
}

// The short form adds five bytes: 0x02, one length byte, two CRC bytes with the high one first,
// and 0x03. From 256 bytes on, the start byte is 0x03 and the length takes two bytes, so six are
// added: 255 gives 260, but 256 gives 262.
TEST(Framing, EncodesShortAndLongForms) {
    EXPECT_EQ(frame_of(hex({0xEB})), hex({0x02, 0x01, 0xEB, 0x4C, 0x45, 0x03}));
    EXPECT_EQ(frame_of(hex({0xEE})), hex({0x02, 0x01, 0xEE, 0x1C, 0xE0, 0x03}));

    struct Case {
        size_t size;
        size_t frame;
        int start;
    };
    for (const Case c : {Case{255, 260, 0x02}, Case{256, 262, 0x03}, Case{300, 306, 0x03}, Case{65535, 65541, 0x03}}) {
        bytes payload(c.size);
        // The pattern contains 0x02 and 0x03 as data. As the frame size is fixed by the payload
        // size and the middle piece must equal the payload, those values travel without escaping.
        for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::byte>(i * 7);
        Recorder r;
        ASSERT_TRUE(r.send_packet(payload.data(), payload.size()));
        ASSERT_EQ(r.wire.size(), c.frame) << c.size;
        EXPECT_EQ(r.wire.size(), zelk::PacketHandler::packet_size(c.size));
        EXPECT_EQ(std::to_integer<int>(r.wire[0]), c.start);
        if (c.start == 0x03) {
            // The length is sent high byte first: 300 travels as 1 and 44, since 1 * 256 + 44 =
            // 300.
            EXPECT_EQ(std::to_integer<size_t>(r.wire[1]) * 256 + std::to_integer<size_t>(r.wire[2]), c.size);
        }
        const uint16_t crc = zelk::crc16(payload.data(), payload.size());
        EXPECT_EQ(std::to_integer<int>(r.wire[c.frame - 3]), crc >> 8);
        EXPECT_EQ(std::to_integer<int>(r.wire[c.frame - 2]), crc & 0xFF);
        EXPECT_EQ(std::to_integer<int>(r.wire.back()), 0x03);
        // header, payload in place, trailer
        ASSERT_EQ(r.pieces.size(), 3u);
        EXPECT_EQ(r.pieces[1], payload);
        EXPECT_EQ(r.get_rx_tx_stats().num_tx_packets, 1u);
    }
}

TEST(Framing, RefusesUnframeableSizes) {
    for (size_t size : {size_t{0}, size_t{65536}}) {
        // The extra byte keeps data() usable for size 0, so the refusal is down to the size and
        // not to a null pointer.
        bytes payload(size + 1);
        Recorder r;
        EXPECT_FALSE(r.send_packet(payload.data(), size));
        EXPECT_TRUE(r.pieces.empty());
        EXPECT_EQ(r.get_rx_tx_stats().num_tx_packets, 0u);
    }
    EXPECT_EQ(zelk::PacketHandler::packet_size(0), 5u);
    EXPECT_EQ(zelk::PacketHandler::packet_size(255), 260u);
    EXPECT_EQ(zelk::PacketHandler::packet_size(256), 262u);
    EXPECT_EQ(zelk::PacketHandler::packet_size(65535), 65541u);
    // 65536 does not fit the two length bytes, so the size query answers with a marker value
    // instead of a length.
    EXPECT_EQ(zelk::PacketHandler::packet_size(65536), 0xFFFFFFFFu);
}

// Uses the long form whatever the size, which send_packet does not do below 256 bytes. The payload
// must stay within 65535 bytes for the two length bytes to hold its size.
bytes long_frame(const bytes& payload) {
    const uint16_t crc = zelk::crc16(payload.data(), payload.size());
    bytes f = hex({0x03, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xFF)});
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(static_cast<std::byte>(crc >> 8));
    f.push_back(static_cast<std::byte>(crc & 0xFF));
    f.push_back(std::byte{0x03});
    return f;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes filled(size_t n, int value) { return bytes(n, static_cast<std::byte>(value)); }

TEST(Decoder, ByteStreams) {
    const bytes ee = hex({0xEE});
    const bytes frame_ee = frame_of(ee);
    bytes bad_crc = frame_ee;
    // Flips one bit in the CRC's high byte, 0x1C to 0x1D, leaving the start, length and end bytes
    // valid.
    bad_crc[3] ^= std::byte{0x01};
    bytes big(512);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i);
    bytes payload300(300, std::byte{0x5A});

    struct Case {
        const char* name;
        bytes stream;
        std::vector<bytes> payloads;
        zelk::PacketHandler::rx_tx_stats_t stats;  // tx/rx counters checked together
    };
    // stats: rx_max_write_pos, resets, out_of_space, tx, rx, invalid
    const Case cases[] = {
        {"single frame", frame_ee, {ee}, {6, 0, 0, 0, 1, 0}},
        {"garbage byte first", concat({hex({0x77}), frame_ee}), {ee}, {7, 0, 0, 0, 1, 1}},
        {"garbage burst", concat({hex({0x00, 0xFF, 0x02, 0x00, 0x03}), frame_ee}), {ee}, {11, 0, 0, 0, 1, 5}},
        {"bad crc then good", concat({bad_crc, frame_ee}), {ee}, {12, 0, 0, 0, 1, 6}},
        {"wrong end byte", concat({hex({0x02, 0x01, 0xEE, 0x1C, 0xE0, 0x04}), frame_ee}), {ee}, {12, 0, 0, 0, 1, 6}},
        {"zero length", concat({hex({0x02, 0x00, 0x00, 0x00, 0x03, 0x03}), frame_ee}), {ee}, {12, 0, 0, 0, 1, 6}},
        {"long form small length", long_frame(hex({1, 2, 3, 4, 5})), {hex({1, 2, 3, 4, 5})}, {11, 0, 0, 0, 1, 0}},
        {"long frame 300", frame_of(payload300), {payload300}, {306, 0, 0, 0, 1, 0}},
        {"maximal payload", long_frame(big), {big}, {518, 0, 0, 0, 1, 0}},
        {"two frames back to back", concat({frame_ee, frame_of(hex({0xEB, 0x01}))}), {ee, hex({0xEB, 0x01})},
         {7, 0, 0, 0, 2, 0}},
        {"2000 bytes of 0x55", filled(2000, 0x55), {}, {518, 0, 3, 0, 0, 1995}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.feed(c.stream);
        EXPECT_EQ(r.payloads, c.payloads);
        const auto& s = r.get_rx_tx_stats();
        EXPECT_EQ(s.rx_max_write_pos, c.stats.rx_max_write_pos);
        EXPECT_EQ(s.num_resets_on_timeout, c.stats.num_resets_on_timeout);
        EXPECT_EQ(s.num_out_of_space, c.stats.num_out_of_space);
        EXPECT_EQ(s.num_rx_packets, c.stats.num_rx_packets);
        EXPECT_EQ(s.invalid_count, c.stats.invalid_count);
    }
}

TEST(Decoder, DeliversOnLastByteAndResetsPositions) {
    Recorder r;
    const bytes f = frame_of(hex({0xEE}));
    // Checked before each byte, the last included, so delivery has to happen inside the
    // process_byte call for the sixth byte.
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_TRUE(r.payloads.empty()) << i;
        r.process_byte(f[i]);
    }
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(r.read_pos(), 0u);
    EXPECT_EQ(r.write_pos(), 0u);
}

TEST(Decoder, OversizeLengthIsDroppedAndFollowingFrameFound) {
    // L = 513 is one more than the buffer accepts: all 519 bytes are invalid.
    bytes zeros(513);
    // After the rejected 0x03, the bytes 02 01 00 00 00 00 look like a short frame with a matching
    // CRC of zero; only the end byte gives them away. They must be dropped too for the count to
    // reach 519.
    const bytes oversize = long_frame(zeros);
    ASSERT_EQ(oversize.size(), 519u);
    Recorder r;
    r.feed(concat({oversize, frame_of(hex({0xEE}))}));
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(r.payloads[0], hex({0xEE}));
    EXPECT_EQ(r.get_rx_tx_stats().invalid_count, 519u);
    EXPECT_EQ(r.get_rx_tx_stats().num_rx_packets, 1u);
}

TEST(Decoder, ReceiveTimeoutDiscardsStalledFrame) {
    const bytes f = frame_of(hex({0xEE}));
    Recorder r;
    r.feed(bytes(f.begin(), f.begin() + 5));
    // The limit is 1000 ticks without a byte: the five stored bytes survive those and are
    // discarded on the next one.
    for (int i = 0; i < 1000; ++i) r.rx_timeout_tick();
    EXPECT_EQ(r.get_rx_tx_stats().num_resets_on_timeout, 0u);
    EXPECT_EQ(r.write_pos(), 5u);
    r.rx_timeout_tick();
    EXPECT_EQ(r.get_rx_tx_stats().num_resets_on_timeout, 1u);
    EXPECT_EQ(r.write_pos(), 0u);

    // A byte before the 1001st tick reloads the countdown and keeps the frame.
    Recorder k;
    k.feed(bytes(f.begin(), f.begin() + 4));
    // 2000 ticks pass in total, but never more than 1000 in a row without a byte.
    for (int i = 0; i < 1000; ++i) k.rx_timeout_tick();
    k.process_byte(f[4]);
    for (int i = 0; i < 1000; ++i) k.rx_timeout_tick();
    k.process_byte(f[5]);
    EXPECT_EQ(k.get_rx_tx_stats().num_resets_on_timeout, 0u);
    ASSERT_EQ(k.payloads.size(), 1u);

    // Ticks on an empty buffer never count a reset.
    Recorder idle;
    for (int i = 0; i < 5000; ++i) idle.rx_timeout_tick();
    EXPECT_EQ(idle.get_rx_tx_stats().num_resets_on_timeout, 0u);
}

TEST(Decoder, ClearAndResetStats) {
    Recorder r;
    // Without the clear, these three stale bytes would sit ahead of the good frame and be counted
    // as invalid.
    r.feed(hex({0x02, 0x01, 0xEE}));
    r.clear_rx_buffer();
    r.feed(frame_of(hex({0xEE})));
    EXPECT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(r.get_rx_tx_stats().invalid_count, 0u);
    r.reset_rx_tx_stats();
    EXPECT_EQ(r.get_rx_tx_stats().rx_max_write_pos, 0u);
    EXPECT_EQ(r.get_rx_tx_stats().num_rx_packets, 0u);
}

// Output collects in a global because a plain variadic callback has no object to store it in.
// Tests must clear it before each print they compare.
std::string printed;
int capture(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    // Text beyond 511 characters per call is cut, while the return value is still the full length,
    // as with printf.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    printed += buf;
    return n;
}

class StatusRecorder : public Recorder {
public:
    void print_status_impl(printf_fn fn) const override { fn("[impl]"); }
};

TEST(Decoder, PrintStatus) {
    StatusRecorder r;
    printed.clear();
    // With no traffic yet, the counter block is left out and only the override's text appears.
    r.print_status(capture);
    EXPECT_EQ(printed, "[impl]");

    // One stray byte and a six-byte frame give one invalid byte, one received packet and a peak
    // position of 7, with the override's text after the counters.
    r.feed(concat({hex({0x11}), frame_of(hex({0xEE}))}));
    printed.clear();
    r.print_status(capture);
    EXPECT_EQ(printed,
              "# rx packets        : 1\n# tx packets        : 0\n# resets on timeout : 0\n# invalid count     : 1\n"
              "# out of space      : 0\nrx max write pos    : 7[impl]");
}

}  // namespace
