/*
 * Checks the byte-level reading and writing helpers against hand-written little-endian bytes,
 * mostly at the point where space runs out. Buffers are sized so that a value either just fits or
 * misses by a byte, and a refused access has to throw and leave the cursor or span where it was.
 * Overruns go through one shared check of the exception text. Later tests cover whole buffers
 * built from mixed values and the texts made from USB ids.
 */
#include <zelk_comm/buffer.hpp>

#include <app_utils/exception.hpp>
#include <units/core.hpp>
#include <zelk/packet_id.hpp>
#include <zelk/smart_enums.hpp>
#include <gtest/gtest.h>

#include "byte_helpers.hpp"

#include "thrown_text.hpp"

#include <array>
#include <string>

namespace {

using test_bytes::bytes;
using test_bytes::hex;

// An empty text, as when nothing was thrown, fails these checks because find returns npos. The
// text must also name the source path and increment_index, so moving the bounds check to another
// function or directory breaks the tests that call this.
void expect_overrun(const std::string& text) {
    EXPECT_NE(text.find("exceeding buffer capacity"), std::string::npos) << text;
    EXPECT_NE(text.find("zelk_comm/zelk_comm/buffer"), std::string::npos) << text;
    EXPECT_NE(text.find("increment_index"), std::string::npos) << text;
}

TEST(BufferReader, ReadsUntilEndThenRefuses) {
    // The first four bytes are 0x40200000, or 2.5f, stored low byte first; the last two read as
    // 0x1234.
    const bytes data = hex({0x00, 0x00, 0x20, 0x40, 0x34, 0x12});
    zelk::buffer::BufferReader reader(data.data(), data.size());
    EXPECT_FLOAT_EQ(reader.read<float>(), 2.5f);
    EXPECT_EQ(reader.read<uint16_t>(), 0x1234);
    EXPECT_EQ(reader.remaining(), 0u);
    expect_overrun(thrown_text<app_utils::Exception>([&] { reader.read<uint8_t>(); }));
    EXPECT_EQ(reader.index, 6u);  // a refused read does not move the cursor

    struct Case {
        size_t size, skip_first;
        bool float_fits;
    };
    // What counts is the space left after the skip: 5 - 2 leaves three bytes and refuses the
    // four-byte float, while 6 - 2 leaves exactly four and accepts it.
    for (const Case c : {Case{4, 0, true}, Case{3, 0, false}, Case{5, 2, false}, Case{6, 2, true}}) {
        zelk::buffer::BufferReader r(data.data(), c.size);
        r.increment_index(c.skip_first);
        const auto text = thrown_text<app_utils::Exception>([&] { r.read<float>(); });
        if (c.float_fits)
            EXPECT_EQ(text, "") << c.size;
        else
            expect_overrun(text);
    }
    // a huge skip must not wrap the index around
    zelk::buffer::BufferReader r(data.data(), data.size());
    // From index 2, adding SIZE_MAX wraps to 1, which a plain comparison of the sum with the size
    // 6 would accept.
    r.increment_index(2);
    expect_overrun(thrown_text<app_utils::Exception>([&] { r.increment_index(SIZE_MAX); }));
    EXPECT_EQ(r.index, 2u);
}

TEST(BufferWriter, WritesUntilCapacityThenRefuses) {
    std::array<std::byte, 5> out{};
    zelk::buffer::BufferWriter writer(out.data(), out.size());
    writer.write<float>(2.5f);
    EXPECT_EQ(writer.index, 4u);
    // One byte is left, so the two-byte value is refused whole, and the single byte written next
    // must still land at offset 4.
    expect_overrun(thrown_text<app_utils::Exception>([&] { writer.write<uint16_t>(7); }));
    EXPECT_EQ(writer.index, 4u);
    writer.write<uint8_t>(9);
    EXPECT_EQ(bytes(out.begin(), out.end()), hex({0x00, 0x00, 0x20, 0x40, 0x09}));
    expect_overrun(thrown_text<app_utils::Exception>([&] { writer.increment_index(SIZE_MAX); }));
}

TEST(BufferHelpers, ConsumeAndWrite) {
    const bytes five = hex({0x00, 0x00, 0x20, 0x40, 0x07});
    std::span<const std::byte> span(five);
    EXPECT_FLOAT_EQ(zelk::buffer::consume<float>(span), 2.5f);
    EXPECT_EQ(span.size(), 1u);
    std::span<const std::byte> three(five.data(), 3);
    expect_overrun(thrown_text<app_utils::Exception>([&] { zelk::buffer::consume<float>(three); }));
    EXPECT_EQ(three.size(), 3u);

    std::array<std::byte, 3> out3{};
    EXPECT_EQ(zelk::buffer::write(std::span<std::byte>(out3), uint8_t{235}, uint8_t{1}, uint8_t{2}), 3u);
    std::array<std::byte, 2> out2{};
    expect_overrun(
        thrown_text<app_utils::Exception>([&] { zelk::buffer::write(std::span<std::byte>(out2), uint8_t{235}, uint8_t{1}, uint8_t{2}); }));
}

TEST(BufferHelpers, MakeBuffer) {
    using zelk::ZelkPacketID_wrapper_t;
    const auto current = ampere_t(2.5f);
    // The leading flag adds a closing 0x01 byte when true and nothing when false.
    EXPECT_EQ(zelk::make_buffer(true, ZelkPacketID_wrapper_t::SetCurrent, current),
              hex({0xF1, 0x00, 0x00, 0x20, 0x40, 0x01}));
    EXPECT_EQ(zelk::make_buffer(false, ZelkPacketID_wrapper_t::SetCurrent, current),
              hex({0xF1, 0x00, 0x00, 0x20, 0x40}));
    // A byte vector is appended as it is, with no length in front of it.
    EXPECT_EQ(zelk::make_buffer(false, ZelkPacketID_wrapper_t::GatewayWrap, uint8_t{3}, hex({235, 1})),
              hex({34, 3, 235, 1}));
    EXPECT_EQ(zelk::make_buffer(false, int16_t{-2}, uint32_t{0x01020304}), hex({0xFE, 0xFF, 4, 3, 2, 1}));
}

TEST(BufferHelpers, EnumsAndUnitsTravelInTheirWireWidth) {
    // a 32-bit smart enum is one byte on the wire, a unit quantity four
    const auto mode = zelk::ZelkModel_wrapper_t::ZELK_A_450;
    std::array<std::byte, 6> out{};
    EXPECT_EQ(zelk::buffer::write(std::span<std::byte>(out), mode, true, ampere_t(2.5f)), 6u);
    EXPECT_EQ(bytes(out.begin(), out.end()), hex({3, 1, 0x00, 0x00, 0x20, 0x40}));
    zelk::buffer::BufferReader reader(out.data(), out.size());
    EXPECT_EQ(reader.read<zelk::ZelkModel>(), mode);
    EXPECT_TRUE(reader.read<bool>());
    EXPECT_FLOAT_EQ(reader.read<ampere_t>().to<float>(), 2.5f);

    // Starts at offset 1, past the mode byte, which leaves one byte for the bool and four for the
    // current.
    std::span<const std::byte> five(out.data() + 1, 5);
    EXPECT_TRUE(zelk::buffer::consume<bool>(five));
    EXPECT_FLOAT_EQ(zelk::buffer::consume<ampere_t>(five).to<float>(), 2.5f);
    EXPECT_TRUE(five.empty());
}

// Ids print as upper-case hex without leading zeros, and a third argument of 0 or 77 gives the
// same text.
TEST(BufferHelpers, UsbIdTexts) {
    EXPECT_EQ(zelk::make_vendor_id_prefix(0x00AB), "USB VID:PID=AB");
    EXPECT_EQ(zelk::make_vendor_id_prefix(0x0483), "USB VID:PID=483");
    EXPECT_EQ(zelk::make_serial_id(0x1234, 0xABC, 0), "USB VID:PID=1234:ABC");
    EXPECT_EQ(zelk::make_serial_id(0x1234, 0xABC, 77), "USB VID:PID=1234:ABC");
}

}  // namespace
