/*
 * Checks the boot link's byte formats as pure functions, without a device or flash. The CRC is
 * held against a known check value and a bitwise reference, the headers are encoded and decoded
 * again, and the boot flag word is built and taken apart. The last test joins CRC and data: four
 * computed bytes appended to an image bring its whole CRC to 0, which the image checks on flash
 * rely on.
 */
#include "zelk_mc/storage/bootlink_format.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Views the characters without copying them, so the text must outlive the span; the string
// literals used here do.
std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

TEST(BootlinkCrc32, CheckValueAndEmptyInput) {
  EXPECT_EQ(bootlink::crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(bootlink::crc32({}), 0u);
}

TEST(BootlinkCrc32, MatchesBitwiseReference) {
  // The nibble table must give the same bits as the plain bitwise form, at any length.
  auto reference = [](std::span<const std::byte> d) {
    // Starting with all ones and inverting at the end makes empty input give 0, the value expected
    // above.
    std::uint32_t r = 0xFFFFFFFFu;
    for (std::byte b : d) {
      r ^= static_cast<std::uint32_t>(b);
      for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
  };
  std::vector<std::byte> data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(bootlink::crc32(data), reference(data)) << n;
    data.push_back(static_cast<std::byte>(n * 37 + 11));
  }
}

// Each value is chosen so that its bytes can be told apart: the size 0x01020304 starts with 04 at
// byte 12 and ends with 01 at byte 15.
TEST(BootlinkUpdateHeader, WordsAreLittleEndianAtTheirOffsets) {
  bootlink::update_header_t h{};
  h.valid = 0;
  h.payload_offset = 0x40;
  h.payload_size = 0x01020304;
  h.payload_crc = 0xCAFEBABE;
  h.compatibility = 7;
  h.platform_code = bootlink::platform_stm32h72x;
  h.app_header_offset = 0x200;
  const auto bytes = h.encode();
  EXPECT_EQ(bytes[4], std::byte{0x40});
  EXPECT_EQ(bytes[12], std::byte{0x04});
  EXPECT_EQ(bytes[15], std::byte{0x01});
  EXPECT_EQ(bytes[20], std::byte{0xBE});
  EXPECT_EQ(bytes[28], std::byte{0x83});
  EXPECT_EQ(bytes[29], std::byte{0x04});
  EXPECT_EQ(bytes[37], std::byte{0x02});
  const auto back = bootlink::update_header_t::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  // The encoded header takes 40 bytes, so 39 must give no header instead of a partly filled one.
  EXPECT_FALSE(bootlink::update_header_t::decode(std::span(bytes).first(39)));
}

TEST(BootlinkAppHeader, RoundTripAndShortInput) {
  bootlink::app_header_t a{1, 2, 0x08020000, 4, 0x1000, 6, bootlink::platform_stm32g47x, 8};
  const auto bytes = a.encode();
  EXPECT_EQ(bootlink::read_le32(bytes, 8), 0x08020000u);
  EXPECT_EQ(bootlink::app_header_t::decode(bytes), a);
  EXPECT_FALSE(bootlink::app_header_t::decode(std::span(bytes).first(31)));
}

TEST(BootlinkFlagWord, KeyComplementAndArgument) {
  using bootlink::BootKey;
  // The key code 0x502 takes the top 12 bits, its complement 0xAFD the middle 12 and the argument
  // the low 8.
  EXPECT_EQ(bootlink::make_flag_word(BootKey::update_app, 0), 0x502AFD00u);
  EXPECT_EQ(bootlink::make_flag_word(BootKey::system_bootloader, 0x7F), 0x501AFE7Fu);
  EXPECT_EQ(bootlink::flag_key_code(0x502AFD00u), 0x502u);
  EXPECT_EQ(bootlink::flag_key_code(0x502AFC00u), 0u);  // middle bits not the complement
  EXPECT_EQ(bootlink::flag_arg(0x502AFD42u), 0x42);
  EXPECT_EQ(bootlink::key_code_of(bootlink::run_mode_key), 0x503u);
}

}  // namespace

namespace {

TEST(BootlinkCrc32, ZeroSuffixMakesTheWholeCheckToZero) {
  for (std::size_t n : {0u, 1u, 3u, 4u, 100u, 4096u}) {
    std::vector<std::byte> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::byte>(i * 13 + n);
    const auto suffix = bootlink::crc32_zero_suffix(data);
    data.insert(data.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(bootlink::crc32(data), 0u) << n;
    // For n = 0 this flips a bit of the suffix itself, since there is no data before it.
    data[n / 2] ^= std::byte{4};
    EXPECT_NE(bootlink::crc32(data), 0u) << n;
  }
}

}  // namespace
