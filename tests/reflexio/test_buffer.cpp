// Packet payloads built from values laid end to end.
#include "byte_helpers.hpp"
#include "sample_record.hpp"

#include <app_utils/reflexio_view.hpp>
#include <app_utils/serial_buffer.hpp>
#include <zelk/packet_id.hpp>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace {

using test_bytes::hex;
using sample::inner_t;
using sample::record_t;

using packet = zelk::ZelkPacketID_wrapper_t;

// Values are laid end to end with no length or separator, so the wrapped request is simply the
// gateway id 34, the address byte 3 and then the inner request's own bytes.
TEST(Buffer, IdentifierAndWrappedRequests) {
  EXPECT_EQ(app_utils::serial::make_buffer(packet::GetState), hex({235}));
  const auto inner = app_utils::serial::make_buffer(packet::GetState);
  EXPECT_EQ(app_utils::serial::make_buffer(packet::GatewayWrap, std::uint8_t{3}, std::span<const std::byte>(inner)),
            hex({34, 3, 235}));
  // An empty span adds nothing, not even a zero length.
  EXPECT_EQ(app_utils::serial::make_buffer(packet::GatewayWrap, std::uint8_t{3}, std::span<const std::byte>()),
            hex({34, 3}));
  EXPECT_EQ(app_utils::serial::make_buffer(sample::Mode_wrapper_t::Stop, true, false), hex({2, 1, 0}));
}

TEST(Buffer, NumbersAndQuantitiesLittleEndian) {
  // 0x0102 goes low byte first as 02 01, -2 is 0xfffe, and 1.5f is 0x3fc00000.
  EXPECT_EQ(app_utils::serial::make_buffer(std::uint16_t{0x0102}, std::int16_t{-2}, 1.5f),
            hex({0x02, 0x01, 0xfe, 0xff, 0x00, 0x00, 0xc0, 0x3f}));
  // A quantity is written as its bare float: -2.0f is 0xc0000000, and the unit leaves no trace in
  // the bytes.
  EXPECT_EQ(app_utils::serial::make_buffer(packet::GetState, rpm_t(-2.0f), std::uint8_t{1}),
            hex({235, 0x00, 0x00, 0x00, 0xc0, 1}));
}

TEST(Buffer, RecordsAndViews) {
  const inner_t in;
  const auto rec = app_utils::serial::make_buffer(packet::CollectSamples, in);
  // After id 19 come gain 1.5f, count 7 and limit 2.0f, the same ten bytes the record has on its
  // own.
  EXPECT_EQ(rec, hex({19, 0x00, 0x00, 0xc0, 0x3f, 0x07, 0x00, 0x00, 0x00, 0x00, 0x40}));

  const record_t r;
  // Unlike a bare record, a view writes a mask length byte before the members. The empty mask
  // needs no mask bytes, so that length is 0.
  reflexio::reflexio_view<const record_t> whole(r);
  const auto all = app_utils::serial::make_buffer(packet::GetState, true, whole);
  ASSERT_EQ(all.size(), 3u + 82u);  // nothing follows the last member
  EXPECT_EQ(all[2], std::byte{0});
  std::vector<std::byte> members(82);
  reflexio::to_bytes(std::span<std::byte>(members), r);
  EXPECT_TRUE(std::equal(members.begin(), members.end(), all.begin() + 3));

  reflexio::reflexio_view<const record_t> some(r);
  // A set bit leaves a member out. Bit 6 is supply, four bytes, so 82 - 4 = 78 remain; fourteen
  // mask bits take two bytes, and bit 6 gives 0x40 in the first.
  some.mask.set(6);
  const auto part = app_utils::serial::make_buffer(packet::GetState, false, some);
  ASSERT_EQ(part.size(), 2u + 1u + 2u + 78u);
  EXPECT_EQ(part[1], std::byte{0});
  EXPECT_EQ(part[2], std::byte{2});
  EXPECT_EQ(part[3], std::byte{0x40});
  EXPECT_EQ(part[4], std::byte{0x00});

  // Owning the record must not change the bytes, so this has to equal the buffer made from the
  // plain view.
  reflexio::reflexio_fat_view<record_t> fat(r, some.mask);
  EXPECT_EQ(app_utils::serial::make_buffer(packet::GetState, false, fat), part);
}

TEST(Buffer, Append) {
  auto buffer = app_utils::serial::make_buffer(packet::GetState);
  app_utils::serial::append_to_buffer(buffer, std::span<const std::byte>());
  EXPECT_EQ(buffer, hex({235}));
  std::string name = "abc";
  // Characters are appended as they are, with neither a length nor a terminating zero.
  app_utils::serial::append_to_buffer(buffer, std::span<char>(name));
  EXPECT_EQ(buffer, hex({235, 97, 98, 99}));
  app_utils::serial::append_to_buffer(buffer, std::uint8_t{7}, true);
  EXPECT_EQ(buffer, hex({235, 97, 98, 99, 7, 1}));
}

}  // namespace
