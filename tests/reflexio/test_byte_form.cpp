// Record byte form, masks and views.
#include "byte_helpers.hpp"
#include "sample_record.hpp"

#include <app_utils/reflexio_impl.hpp>
#include <app_utils/reflexio_view.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using test_bytes::hex;
using sample::inner_t;
using sample::outer_t;
using sample::record_t;
using sample::changed;

// Sizes the buffer from the same mask that the write uses, and checks that the write reports
// filling it. The default mask has no bit set, which means every reflected member is included.
std::vector<std::byte> serialise(const record_t& r, const record_t::mask_t& mask = {}) {
  std::vector<std::byte> out(record_t::get_serial_size(mask));
  EXPECT_EQ(reflexio::to_bytes(std::span<std::byte>(out), r, mask), out.size());
  return out;
}

// The listed values up to the angle take 21 bytes; label and table bring that to 68, inner to 78
// and measured to 82. Each number is low byte first, for example 60000 = 0xea60 as 60 ea. The
// angle is coarse: 90 / 1.44 = 62.5, stored as 62.
TEST(ByteForm, DefaultRecordBytes) {
  std::vector<std::byte> expected = hex({0x00, 0x00, 0x80, 0x3e,   // ratio 0.25
                                           0xc8,                     // u8 200
                                           0x60, 0xea,               // u16 60000
                                           0x00, 0x28, 0x6b, 0xee,   // u32 4000000000
                                           0x2e, 0xfb,               // i16 -1234
                                           0x01,                     // enabled
                                           0x00, 0x00, 0xc0, 0x41,   // supply 24 V
                                           0x01, 0x01,               // mode Run, wide 2K
                                           62});                     // angle 90 deg
  // The bytes added by resize are zero, which is what the empty text and the empty table hold.
  expected.resize(expected.size() + 32 + 15);                       // label, table
  for (int b : {0x00, 0x00, 0xc0, 0x3f, 0x07, 0x00, 0x00, 0x00, 0x00, 0x40,  // inner
                0x00, 0x00, 0xc0, 0x7f})                                       // measured NaN
    expected.push_back(static_cast<std::byte>(b));
  EXPECT_EQ(serialise(record_t{}), expected);
}

TEST(ByteForm, RoundTrip) {
  const record_t a = changed();
  const auto data = serialise(a);
  record_t b;
  // The return value is the number of bytes consumed, so a caller can find whatever follows the
  // record.
  EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(data), b), data.size());
  EXPECT_EQ(a.differences(b), "");
  EXPECT_EQ(b.spare[0], 9);  // unreflected storage is not in the byte form
}

TEST(ByteForm, EveryTruncationLength) {
  // Input ends exactly at a member's start (nested members included): partial; inside: corrupted.
  const std::set<std::size_t> boundaries = {0, 4, 5, 7, 11, 13, 14, 18, 19, 20, 21, 53, 68, 72, 74, 78};
  // The expected boundaries are running sums of the member sizes: ratio ends at 4, u8 at 5, u16 at
  // 7. Inside inner, which starts at 68, count starts at 72 and limit at 74, so these count as
  // boundaries too.
  const record_t a = changed();
  const auto full = serialise(a);
  // Runs up to and including the full length, the one case that must succeed.
  for (std::size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    // Exactly `len` bytes on the heap, so a read past them is caught by the address sanitizer.
    const std::vector<std::byte> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    record_t b;
    if (len == full.size()) {
      EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(cut), b), len);
      continue;
    }
    // At a boundary the next member has no byte at all, as with length 72, where gain is complete
    // and count is absent. Length 73 holds half of count and counts as corrupted.
    if (boundaries.count(len)) {
      EXPECT_THROW(reflexio::from_bytes(std::span<const std::byte>(cut), b),
                   reflexio::PartialDeserializationException);
    } else {
      EXPECT_THROW(reflexio::from_bytes(std::span<const std::byte>(cut), b),
                   reflexio::CorruptedDeserializationException);
    }
    // Members wholly inside the input were stored, the others kept their values.
    std::size_t pos = 0;
    // Adds up member sizes to find where each one ends. With length 6, ratio ends at 4 and u8 at
    // 5, so both were stored, while u16 would end at 7 and was not.
    for (const auto* d : record_t::s_member_var_register) {
      if (d->kind() == reflexio::member_kind::record) break;  // partly read: checked below
      const bool read = pos + d->serial_size() <= len;
      // Works because changed() moves each reflected member off its default: a stored member
      // equals the one in a, and an untouched one still differs from it.
      EXPECT_EQ(d->differs(&a, &b), !read) << d->name();
      pos += d->serial_size();
    }
  }
}

// One cut of the input: how many bytes are kept, whether the error is the partial or the corrupted
// kind, and its text.
struct MessageRow {
  std::size_t len;
  bool partial;
  std::string message;
};

TEST(ByteForm, DeserialisationMessagesNameTheMemberAndType) {
  // Both numbers in a message count from the start of the record named in it, not from the member.
  // For measured that is 78 + 4 = 82 required and 79 found. Errors inside inner count from offset
  // 68, so a cut at 70 gives 2 found and names sample::inner_t.
  const MessageRow rows[] = {
      {0, true, "ratio: no data left for deserialization of sample::record_t"},
      {2, false, "ratio: not enough data for deserialization of sample::record_t required 4 bytes, found 2"},
      {68, true, "inner: no data left for deserialization of sample::record_t"},
      {70, false, "gain: not enough data for deserialization of sample::inner_t required 4 bytes, found 2"},
      {72, true, "count: no data left for deserialization of sample::inner_t"},
      {79, false, "measured: not enough data for deserialization of sample::record_t required 82 bytes, found 79"},
  };
  const auto full = serialise(record_t{});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.len);
    const std::vector<std::byte> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(row.len));
    record_t b;
    try {
      reflexio::from_bytes(std::span<const std::byte>(cut), b);
      ADD_FAILURE() << "no error";
    } catch (const reflexio::PartialDeserializationException& e) {
      EXPECT_TRUE(row.partial);
      // The text is compared whole once the trace is stripped; the line break and space before it
      // belong to the message.
      EXPECT_EQ(app_utils::stripTrace(e.what()), "\n " + row.message);
    } catch (const reflexio::CorruptedDeserializationException& e) {
      EXPECT_FALSE(row.partial);
      EXPECT_EQ(app_utils::stripTrace(e.what()), "\n " + row.message);
    }
  }
}

// Here the nested record sits between two others, so its end is not the end of the input and its
// offsets differ from those of the outer record.
TEST(ByteForm, NestedMemberChecksItsOwnRange) {
  // head (1) | body: gain (4), count (2), limit (4) | tail (1)
  const auto data = [] {
    // Default values are enough, since this test looks at lengths and error texts but not at the
    // values read.
    std::vector<std::byte> v(outer_t::get_serial_size());
    reflexio::to_bytes(std::span<std::byte>(v), outer_t{});
    return v;
  }();
  ASSERT_EQ(data.size(), 12u);
  // The head byte shifts the counts: a cut at 9 leaves 9 - 1 = 8 bytes for body, while limit ends
  // at 4 + 2 + 4 = 10. A cut at 11 completes body, so the error passes back to the outer record
  // and names tail.
  const MessageRow rows[] = {
      {1, true, "body: no data left for deserialization of sample::outer_t"},
      {4, false, "gain: not enough data for deserialization of sample::inner_t required 4 bytes, found 3"},
      {5, true, "count: no data left for deserialization of sample::inner_t"},
      {9, false, "limit: not enough data for deserialization of sample::inner_t required 10 bytes, found 8"},
      {11, true, "tail: no data left for deserialization of sample::outer_t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.len);
    const std::vector<std::byte> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row.len));
    outer_t o;
    try {
      reflexio::from_bytes(std::span<const std::byte>(cut), o);
      ADD_FAILURE() << "no error";
    } catch (const reflexio::DeserializationException& e) {
      // Caught through the common base, so the cast tells the kind: it gives null for an error
      // that is not the partial one.
      EXPECT_EQ(row.partial, dynamic_cast<const reflexio::PartialDeserializationException*>(&e) != nullptr);
      EXPECT_EQ(app_utils::stripTrace(e.what()), "\n " + row.message);
    }
  }
}

TEST(ByteForm, ExtraInputIsIgnored) {
  auto data = serialise(record_t{});
  // Five bytes past the record must neither raise an error nor be counted as consumed.
  data.resize(data.size() + 5, std::byte{0xAA});
  record_t b;
  EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(data), b), 82u);
}

TEST(ByteForm, OutputTooSmallWritesNothing) {
  // One byte short of the 82 needed. The fill pattern makes a write visible, so the size has to be
  // checked before the first member is stored, not when the room runs out.
  std::vector<std::byte> out(81, std::byte{0x5A});
  try {
    reflexio::to_bytes(std::span<std::byte>(out), record_t{});
    ADD_FAILURE() << "no error";
  } catch (const app_utils::Exception& e) {
    EXPECT_EQ(app_utils::stripTrace(e.what()),
              "\n output buffer is not big enough to accommodate object 81 < 82");
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0x5A}; }));
  // A nested member refuses a short room on its own too.
  std::vector<std::byte> small(4);
  const record_t r;
  // Calls the member's descriptor directly, so the check on the whole record is not involved. Four
  // bytes would hold gain but not the ten bytes of inner.
  EXPECT_THROW(record_t::__inner_descr.to_bytes(small.data(), small.size(), &r), app_utils::Exception);
}

// A raw input byte for a member that takes one byte, and the text the member must then show.
struct ByteRow {
  std::string_view member;
  int byte;
  std::string text;
};

TEST(ByteForm, OneByteMembersReadAnyByte) {
  const ByteRow rows[] = {
      {"enabled", 0x02, "true"},
      {"enabled", 0x00, "false"},
      {"mode", 0xFF, "<INVALID ENUM VALUE>"},
      {"wide", 0xFF, "<INVALID ENUM VALUE>"},
      {"wide", 0x02, "4K"},
      {"angle", 125, "180 deg"},
      {"angle", 250, "360 deg"},
      {"angle", 255, "367.200012 deg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.member) + " " + std::to_string(row.byte));
    // Stays null when a row names no member, and the assertion below stops the test before it is
    // used.
    const reflexio::member_descriptor_t* d = nullptr;
    for (const auto* m : record_t::s_member_var_register)
      if (m->name() == row.member) d = m;
    ASSERT_NE(d, nullptr);
    record_t r;
    const std::byte b = static_cast<std::byte>(row.byte);
    EXPECT_EQ(d->from_bytes(&b, 1, &r), 1u);
    EXPECT_EQ(d->value_as_string(&r), row.text);
    std::byte back{};
    d->to_bytes(&back, 1, &r);
    if (row.member == "angle") {
      // codes 250..255 read as 360..367.2 deg, the same points as codes 0..5
      EXPECT_EQ(std::to_integer<int>(back), row.byte % 250);
    } else if (row.member != "enabled") {
      // Enum codes must come back unchanged even when they have no name. The bool rows are not
      // compared, since a bool holds just true or false and cannot keep a 2.
      EXPECT_EQ(back, b);
    }
  }
  record_t r;
  // Wide has a four-byte underlying type, so 0x1FF is a representable value although no enumerator
  // has it.
  EXPECT_EQ(static_cast<int>(r.wide = static_cast<sample::Wide>(0x1FF)), 0x1FF);
  std::byte low{};
  record_t::__wide_descr.to_bytes(&low, 1, &r);
  EXPECT_EQ(low, std::byte{0xFF});  // the low byte of a wider enum
}

// An angle in degrees and the byte code it should be written as.
struct AngleRow {
  float degrees;
  int code;
};

// The circle has 250 codes of 1.44 degrees. An angle is brought into one turn and the fraction of
// a code is dropped: -2 is 358, and 358 / 1.44 = 248.6 gives 248, while 360 is code 250, which
// wraps to 0.
TEST(ByteForm, ByteAngleCodes) {
  const AngleRow rows[] = {
      {359.0f, 249}, {360.0f, 0}, {0.0f, 0}, {-1.0f, 249}, {-2.0f, 248}, {720.0f, 0},
      {NAN, 0}, {INFINITY, 0}, {-INFINITY, 0}, {1e30f, 0}, {3e9f, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.degrees);
    record_t r;
    // Sets the stored float directly, so values outside one turn reach the conversion as they are.
    r.angle.as_underlying_ref() = row.degrees;
    std::byte b{};
    record_t::__angle_descr.to_bytes(&b, 1, &r);
    // For NaN, the infinities and magnitudes from 1e6 up, the conversion is run but its code is
    // not compared.
    if (std::isfinite(row.degrees) && std::fabs(row.degrees) < 1e6f) {
      EXPECT_EQ(std::to_integer<int>(b), row.code);
    }
  }
  record_t r;
  r.angle.as_underlying_ref() = 359.0f;
  std::byte b{};
  record_t::__angle_descr.to_bytes(&b, 1, &r);
  record_t::__angle_descr.from_bytes(&b, 1, &r);
  // 359 degrees was written as code 249, and 249 * 1.44 = 358.56. One pass through the byte form
  // can lose almost one step.
  EXPECT_FLOAT_EQ(r.angle.value(), 358.56f);
}

TEST(Masks, MakeVarsMaskSelectsTheNamedMembers) {
  // The named members are the ones left in, so their bits are clear and the other 14 - 3 = 11 are
  // set. Bits 1, 6 and 12 are u8, supply and inner.
  const auto m = record_t::make_vars_mask(&record_t::u8, &record_t::supply, &record_t::inner);
  EXPECT_EQ(m.count(), 11u);
  EXPECT_FALSE(m.test(1));
  EXPECT_FALSE(m.test(6));
  EXPECT_FALSE(m.test(12));
  EXPECT_EQ(record_t::get_serial_size(m), 1u + 4u + 10u);
  // Naming no member leaves every bit set, which selects nothing. That is the opposite of a
  // default-constructed mask, which selects the whole record.
  EXPECT_TRUE(record_t::make_vars_mask().all());
  // A pointer to unreflected storage compiles, so it can be refused no earlier than at run time.
  EXPECT_THROW(record_t::make_vars_mask(&record_t::spare), app_utils::Exception);
}

TEST(Masks, MaskedBytesAndRoundTrip) {
  const record_t a = changed();
  const auto m = record_t::make_vars_mask(&record_t::u16, &record_t::inner);
  // The bytes hold the members and not the mask, so the reader below has to be given the same
  // mask: u16 takes 2 bytes and inner 10.
  const auto data = serialise(a, m);
  ASSERT_EQ(data.size(), 12u);
  EXPECT_EQ(data[0], std::byte{0x01});  // u16 513
  EXPECT_EQ(data[1], std::byte{0x02});
  record_t b;
  EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(data), b, m), 12u);
  EXPECT_EQ(b.u16, 513);
  EXPECT_EQ(b.inner.count, 9);
  EXPECT_EQ(b.u8, 200);  // excluded: kept

  record_t::mask_t all;
  all.set();
  const std::vector<std::byte> junk = hex({1, 2, 3});
  record_t c;
  // With every member excluded there is nothing to read, so neither junk nor empty input is an
  // error. With the default mask, empty input raises the partial error.
  EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(junk), c, all), 0u);
  EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(), c, all), 0u);
}

TEST(Masks, BitsetBytesLeastSignificantFirst) {
  std::bitset<22> bits;
  const auto in = hex({0x01, 0x80, 0xFF, 0xAA});
  // Twenty-two bits need three bytes, so the fourth is not consumed. Byte 0 sets bit 0, byte 1
  // sets bit 15, and 0xFF in byte 2 sets bits 16 to 21, its top two bits having no place.
  EXPECT_EQ(app_utils::serial::from_bytes(in.data(), in.size(), bits), 3u);
  EXPECT_TRUE(bits.test(0));
  EXPECT_TRUE(bits.test(15));
  EXPECT_TRUE(bits.test(21));
  EXPECT_EQ(bits.count(), 1u + 1u + 6u);  // bits past 22 in the last byte are ignored
  // A shorter input still replaces the whole set: just bit 0 is left, and the bits from the
  // earlier read are cleared.
  EXPECT_EQ(app_utils::serial::from_bytes(in.data(), 1, bits), 1u);
  EXPECT_EQ(bits.count(), 1u);
}

// Input bytes, the count parse_mask must return, and the bits it must leave set, or the error text
// when it must refuse.
struct MaskRow {
  std::vector<std::byte> data;
  std::size_t consumed;  // 0: an error is expected
  std::vector<int> set_bits;
  std::string message = {};
};

TEST(Views, ParseMask) {
  // The first byte gives the number of mask bytes after it, and a successful parse returns that
  // number plus one. In the row starting with 3, the third mask byte covers bits 16 to 23, beyond
  // the fourteen members, so it is consumed without effect. Zero mask bytes exclude nothing,
  // whatever follows.
  const MaskRow rows[] = {
      {hex({0, 0xFF, 0xFF}), 1, {}},
      {hex({0}), 1, {}},
      {hex({2, 0x40, 0x00}), 3, {6}},
      {hex({1, 0x81}), 2, {0, 7}},                    // short mask: higher members included
      {hex({2, 0x00, 0xFF}), 3, {8, 9, 10, 11, 12, 13}},  // bits past N ignored
      {hex({3, 0x01, 0x00, 0x01}), 4, {0}},           // a longer mask from a peer is skipped
      {hex({17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0, {}, "mask size doesn't fit in buffer: 17 > 10"},
      {hex({3, 1}), 0, {}, "mask size doesn't fit in buffer: 3 > 1"},
      {{}, 0, {}, "mask size doesn't fit in buffer:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.size());
    record_t::mask_t mask;
    // A bit set beforehand checks both outcomes: success must clear it unless the input sets it,
    // and failure must leave it alone.
    mask.set(3);
    const std::vector<std::byte> exact = row.data;  // no slack after the data
    if (row.consumed == 0) {
      try {
        reflexio::reflexio_view<record_t>::parse_mask(exact, mask);
        ADD_FAILURE() << "no error";
      } catch (const app_utils::Exception& e) {
        // Looks for the text anywhere in the error, because what() carries a trace as well.
        EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
      }
      EXPECT_EQ(mask.count(), 1u);  // unchanged
      continue;
    }
    EXPECT_EQ(reflexio::reflexio_view<record_t>::parse_mask(exact, mask), row.consumed);
    record_t::mask_t expected;
    for (int b : row.set_bits) expected.set(static_cast<std::size_t>(b));
    EXPECT_EQ(mask, expected);
  }
}

TEST(Views, MaskedFormWriteAndRead) {
  record_t a = changed();
  reflexio::reflexio_view<const record_t> whole(a);
  // Counts the length byte too: 1 + 82 = 83 for an empty mask.
  std::vector<std::byte> out(reflexio::masked_serial_size(whole));
  ASSERT_EQ(out.size(), 83u);
  EXPECT_EQ(reflexio::to_bytes(std::span<std::byte>(out), whole), 83u);
  EXPECT_EQ(out[0], std::byte{0});

  reflexio::reflexio_view<const record_t> some(a);
  // Leaves out supply, so the size is one length byte, two mask bytes and 82 - 4 = 78 bytes of
  // members.
  some.mask.set(6);
  out.assign(reflexio::masked_serial_size(some), std::byte{});
  ASSERT_EQ(out.size(), 1u + 2u + 78u);
  EXPECT_EQ(reflexio::to_bytes(std::span<std::byte>(out), some), out.size());
  EXPECT_EQ(out[0], std::byte{2});
  EXPECT_EQ(out[1], std::byte{0x40});
  EXPECT_EQ(out[2], std::byte{0x00});

  record_t b;
  reflexio::reflexio_view<record_t> into(b);
  // Reading through a view takes the mask from the input and stores it in the view, so the reader
  // need not know beforehand which members were sent.
  EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(out), into), out.size());
  EXPECT_EQ(into.mask, some.mask);
  EXPECT_EQ(into.populated(), 13u);
  // The sender had 12.5 V, but the member was not sent, so the receiver's default stays.
  EXPECT_EQ(b.supply.value(), 24.0f);  // excluded: kept
  // Comparing under the same mask skips supply, the one member expected to differ.
  EXPECT_EQ(a.differences(b, some.mask), "");
}

// The view holds both a record and a pointer to it. Copying, moving and assigning each have to
// point the new view at its own record; a pointer copied as it is would still refer to the source
// and dangle once that is gone.
TEST(Views, FatViewOwnsItsRecord) {
  record_t r = changed();
  reflexio::reflexio_fat_view<record_t> fat(r);
  fat.mask.set(2);
  EXPECT_EQ(fat.object, &fat.record);
  auto copy = fat;
  EXPECT_EQ(copy.object, &copy.record);
  EXPECT_EQ(copy.mask, fat.mask);
  EXPECT_EQ(copy.record.u16, 513);
  auto moved = std::move(copy);
  EXPECT_EQ(moved.object, &moved.record);
  reflexio::reflexio_fat_view<record_t> assigned;
  assigned = moved;
  EXPECT_EQ(assigned.object, &assigned.record);
  EXPECT_EQ(assigned.record.u16, 513);
  std::vector<reflexio::reflexio_fat_view<record_t>> many(3, fat);
  // Growing from 3 to 20 elements moves the existing ones to new storage, where each pointer must
  // follow its record.
  many.resize(20);
  EXPECT_EQ(many[1].object, &many[1].record);
  EXPECT_EQ(many[1].record.u16, 513);
}

}  // namespace
