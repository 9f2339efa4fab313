/*
 * Runs the boot link on simulated flash, from receiving an update to installing it. Chunks are
 * written to the staging area in sector 2, the update's headers and CRCs are checked there, and
 * update_bootloader then puts the contained image into sector 0. Resets store a key and an
 * argument in the instance's boot flag word before they throw the reboot exception. The flash
 * functions reach their sectors through a binding, so a FlashInstance has to exist before any
 * sector is fetched.
 */
#include "flash_sim_double.hpp"
#include "mock/watchdog.hpp"
#include "zelk_mc/storage/bootlink.hpp"
#include "zelk_mc/storage/flash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using bytes = std::vector<std::byte>;
using fwtest::FlashInstance;

// Default base of the test images, which must match the place where update_bootloader installs
// them.
constexpr std::uint32_t sector0_address = 0x08000000;

// An application image of `size` bytes built for `base`, its header at `header_offset`,
// ending with the four bytes that make its CRC 0.
bytes make_image(std::uint32_t size, std::uint32_t base = sector0_address,
                 std::uint32_t header_offset = bootlink::sim_app_header_offset) {
  bytes img(size);
  for (std::uint32_t i = 0; i < size; ++i) img[i] = static_cast<std::byte>((i * 31 + 7) & 0xFF);
  bootlink::app_header_t a{};
  a.valid = 0;
  a.image_base = base;
  a.image_size = size;
  a.platform_code = bootlink::platform_stm32h72x;
  const auto h = a.encode();
  // The header goes in before the suffix is computed, because the CRC covers it. The size must
  // leave room for the 32 header bytes after header_offset and for the 4 suffix bytes.
  std::copy(h.begin(), h.end(), img.begin() + header_offset);
  const auto suffix = bootlink::crc32_zero_suffix(std::span(img).first(size - 4));
  std::copy(suffix.begin(), suffix.end(), img.end() - 4);
  return img;
}

// An update: header, a payload at offset 64, then the image.
bytes make_update(const bytes& image, std::uint32_t header_offset = bootlink::sim_app_header_offset) {
  // With 300 bytes of payload at offset 64 the image starts at 364. The payload CRC does not cover
  // the image, which carries its own zero-making suffix.
  const bytes payload(300, std::byte{0x5C});
  bootlink::update_header_t h{};
  h.payload_offset = 64;
  h.payload_size = static_cast<std::uint32_t>(payload.size());
  h.payload_crc = bootlink::crc32(payload);
  h.platform_code = bootlink::platform_stm32h72x;
  h.app_header_offset = header_offset;
  bytes u(64, std::byte{0xFF});
  const auto hb = h.encode();
  std::copy(hb.begin(), hb.end(), u.begin());
  u.insert(u.end(), payload.begin(), payload.end());
  u.insert(u.end(), image.begin(), image.end());
  return u;
}

// Puts an update straight into sector 2, bypassing remote_write_data. The sector is filled with
// 0xFF first, so nothing of a longer earlier update remains behind the new one.
void stage(const bytes& update) {
  auto s2 = zelk::mock::get_flash_sector(2);
  std::fill(s2.begin(), s2.end(), std::byte{0xFF});
  std::copy(update.begin(), update.end(), s2.begin());
}

// Overwrites one little-endian word of the staged update, so it has to come after stage, which
// rewrites the whole sector.
void patch_word(std::size_t offset, std::uint32_t value) {
  bootlink::write_le32(zelk::mock::get_flash_sector(2), offset, value);
}

// Reads the raw word, so that the encoding is checked apart from the decoding done by get_flag_pos
// and get_flag_arg.
std::uint32_t flag_word(FlashInstance& dev) { return dev.inst.storage.bootlink.boot_flag_word; }

TEST(BootLink, RemoteWriteDataChunks) {
  FlashInstance dev;
  auto area = zelk::mock::get_flash_sector(2);
  const bytes chunk(128, std::byte{0x11});
  const std::uint32_t crc = bootlink::crc32(chunk);

  // The CRC is right for these 129 bytes, so only the length, one above the 128-byte chunk, can be
  // the reason for -2.
  EXPECT_EQ(bootlink::remote_write_data(area, 0, bootlink::crc32(bytes(129)), bytes(129)), -2);
  const auto ops = dev.flash.operations;
  EXPECT_EQ(bootlink::remote_write_data(area, 0, crc ^ 1, chunk), -4);
  // The operation count shows that a chunk with a wrong CRC causes no program or erase at all,
  // which an empty area alone would not prove.
  EXPECT_EQ(dev.flash.operations, ops);
  EXPECT_TRUE(flash::is_zone_empty(area));

  // Success returns the chunk index. Chunk 3 starts at 3 x 128 = 384 and ends before 512, and its
  // neighbours must stay erased.
  EXPECT_EQ(bootlink::remote_write_data(area, 3, crc, chunk), 3);
  EXPECT_TRUE(flash::is_zone_empty(area.first(384)));
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), area.begin() + 384));
  EXPECT_TRUE(flash::is_zone_empty(area.subspan(512)));

  // Chunk 2047 starts at 262016 and ends exactly at the sector size of 262144, so index 2048 is
  // the first one refused.
  EXPECT_EQ(bootlink::remote_write_data(area, 2047, crc, chunk), 2047);  // the sector's last
  EXPECT_EQ(bootlink::remote_write_data(area, 2048, crc, chunk), -1);
  EXPECT_EQ(bootlink::remote_write_data(area, 65535, crc, chunk), -1);
  // A short last chunk of an image.
  const bytes tail(5, std::byte{0x22});
  // The position still counts in full chunks, 10 x 128 = 1280, and the bytes after the five
  // written stay erased.
  EXPECT_EQ(bootlink::remote_write_data(area, 10, bootlink::crc32(tail), tail), 10);
  EXPECT_EQ(area[1280 + 4], std::byte{0x22});
  EXPECT_EQ(area[1280 + 5], std::byte{0xFF});
}

TEST(BootLink, BootFlagWord) {
  FlashInstance dev;
  bootlink::set_boot_flag(bootlink::BootKey::update_app, 0);
  EXPECT_EQ(flag_word(dev), 0x502AFD00u);
  EXPECT_EQ(bootlink::get_flag_pos(), 0x502u);
  // Changing the argument replaces the low 8 bits only, so key and complement still agree and the
  // flag remains readable.
  bootlink::set_boot_arg(0x42);
  EXPECT_EQ(flag_word(dev), 0x502AFD42u);
  EXPECT_EQ(bootlink::get_flag_pos(), 0x502u);
  EXPECT_EQ(bootlink::get_flag_arg(), 0x42);
  bootlink::set_boot_arg(0);
  EXPECT_EQ(flag_word(dev), 0x502AFD00u);
  dev.inst.storage.bootlink.boot_flag_word = 0x502AFC00u;  // middle bits not the complement
  EXPECT_EQ(bootlink::get_flag_pos(), 0u);
  dev.inst.storage.bootlink.boot_flag_word = 0;  // fresh instance
  EXPECT_EQ(bootlink::get_flag_pos(), 0u);
}

TEST(BootLink, ResetsSetTheFlagThenReboot) {
  const struct {
    void (*reset)(std::uint8_t);
    std::uint32_t key_code;
  } cases[] = {{bootlink::reset_in_recovery_mode, 0x501},
               {bootlink::reset_in_update_mode, 0x502},
               {bootlink::reset_in_run_mode, 0x503}};
  for (const auto& c : cases) {
    FlashInstance dev;
    // The simulated reset throws instead of restarting, which lets the test look at the flag
    // afterwards. The flag must be complete before the throw, since nothing after it would run.
    EXPECT_THROW(c.reset(9), zelk::reboot_exception_t);
    EXPECT_EQ(bootlink::get_flag_pos(), c.key_code);
    EXPECT_EQ(bootlink::get_flag_arg(), 9);
  }
}

TEST(BootLink, RunningApplicationHeader) {
  FlashInstance dev;
  const auto h = bootlink::get_app_header();
  EXPECT_EQ(h.valid, 1u);
  // The valid word is active low: 0 marks a valid header and 1 does not. The size of 0 also makes
  // the data span empty.
  EXPECT_FALSE(bootlink::check_valid_bit(h));
  EXPECT_EQ(h.image_base, 0x08020000u);
  EXPECT_EQ(h.image_size, 0u);
  EXPECT_EQ(h.platform_code, 0x483u);
  EXPECT_EQ(bootlink::get_app_header_offset(), 0x200u);
  EXPECT_TRUE(bootlink::data_of(h).empty());
}

TEST(BootLink, ApplicationImageInSectorOne) {
  FlashInstance dev;
  const bytes img = make_image(8192, 0x08020000);
  auto s1 = zelk::mock::get_flash_sector(1);
  std::copy(img.begin(), img.end(), s1.begin());
  const auto h = bootlink::get_app_header(s1);
  ASSERT_TRUE(h);
  // The checks take the address where the header lies, since the decoded copy does not know it.
  // The header sits 0x200 into the image, while data_of leads back to the image's start.
  const std::byte* at = s1.data() + 0x200;
  EXPECT_FALSE(bootlink::is_corrupted(*h, at));
  EXPECT_TRUE(bootlink::is_valid(*h, at));
  EXPECT_EQ(bootlink::data_of(*h).data(), s1.data());
  EXPECT_EQ(bootlink::data_of(*h).size(), 8192u);
  s1[5000] ^= std::byte{1};
  EXPECT_TRUE(bootlink::is_corrupted(*h, at));
  s1[5000] ^= std::byte{1};
  // Built for another address: intact but not valid where it lies.
  bootlink::app_header_t moved = *h;
  moved.image_base += 0x100;
  EXPECT_FALSE(bootlink::is_valid(moved, at));
  // Reaching past its sector: corrupted, nothing read beyond.
  moved = *h;
  moved.image_size = 0xFFFFFFF0u;
  EXPECT_TRUE(bootlink::is_corrupted(moved, at));
  // One byte short of a whole 32-byte header at offset 0x200.
  EXPECT_FALSE(bootlink::get_app_header(std::span(s1).first(0x200 + 31)));
}

TEST(BootLink, UpdateHeaderChecks) {
  FlashInstance dev;
  const bytes update = make_update(make_image(4096));
  stage(update);
  auto s2 = zelk::mock::get_flash_sector(2);
  auto h = *bootlink::get_update_header(s2);
  EXPECT_TRUE(bootlink::is_valid(h, s2.data()));
  EXPECT_TRUE(bootlink::is_offset_compatible(h));
  EXPECT_TRUE(bootlink::is_compatible(h, bootlink::get_app_header()));
  EXPECT_EQ(bootlink::compressed_data_of(h, s2).size(), 300u);
  EXPECT_EQ(bootlink::compressed_data_of(h, s2).data(), s2.data() + 64);

  h.valid = 1;  // whatever the CRC
  EXPECT_TRUE(bootlink::is_corrupted(h, s2.data()));
  h.valid = 0;
  h.payload_crc ^= 1;
  EXPECT_TRUE(bootlink::is_corrupted(h, s2.data()));
  h.payload_crc ^= 1;
  // The sum wraps to 0x100, which would look like a small end offset inside the sector if only the
  // 32-bit result were compared.
  h.payload_offset = 0xFFFFFF00u;  // offset + size wraps in 32 bits
  h.payload_size = 0x200u;
  EXPECT_TRUE(bootlink::is_corrupted(h, s2.data()));
  EXPECT_TRUE(bootlink::compressed_data_of(h, s2).empty());
  h.compatibility = 1;
  EXPECT_FALSE(bootlink::is_compatible(h, bootlink::get_app_header()));
}

TEST(BootLink, ValidBootLoaderImageLandsInSectorZero) {
  FlashInstance dev;
  const bytes img = make_image(20000);
  stage(make_update(img));
  auto s0 = zelk::mock::get_flash_sector(0);
  // Zeros make a missing erase visible: the bytes behind the image can only read as empty if the
  // sector was erased before programming.
  std::fill(s0.begin(), s0.end(), std::byte{0});  // an old boot loader
  EXPECT_EQ(bootlink::update_bootloader(false), 0);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), s0.begin()));
  EXPECT_TRUE(flash::is_zone_empty(s0.subspan(img.size())));
}

TEST(BootLink, InstallAndResetProgramsThenResetsIntoUpdateMode) {
  FlashInstance dev;
  const bytes img = make_image(4096);
  stage(make_update(img));
  // With true a successful update does not return: the image is programmed first, then the reset
  // into update mode leaves as an exception.
  EXPECT_THROW(bootlink::update_bootloader(true), zelk::reboot_exception_t);
  EXPECT_EQ(bootlink::get_flag_pos(), 0x502u);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), zelk::mock::get_flash_sector(0).begin()));
}

TEST(BootLink, HeaderOffsetDifferingFromTheRunningOne) {
  FlashInstance dev;
  // Image and update agree on offset 0x100, so the update is consistent in itself and fails only
  // against the running application's 0x200. This has its own code, -3, and sector 0 stays
  // untouched.
  stage(make_update(make_image(4096, sector0_address, 0x100), 0x100));
  EXPECT_EQ(bootlink::update_bootloader(false), -3);
  EXPECT_TRUE(flash::is_sector_empty(0));
}

// Every bad update gives -1 and leaves every sector but the staging one as it was.
TEST(BootLink, BadUpdatesAreRefusedWithNothingErased) {
  // The application header then starts at 364 + 0x200, and its image size word is 16 bytes further
  // on.
  const std::size_t image_at = 64 + 300;  // where the image starts in the update
  const struct {
    const char* name;
    std::function<void()> spoil;
    bool install_and_reset;
  } cases[] = {
      {"valid word 1", [] { patch_word(0, 1); }, false},
      {"payload offset + size wraps", [] { patch_word(4, 0xFFFFFF00u); patch_word(12, 0x200u); }, false},
      {"payload beyond the sector", [] { patch_word(12, 262144u); }, false},
      {"header offset beyond the sector", [] { patch_word(36, 0xFFFFFFF0u); }, false},
      {"header offset beyond the sector, install", [] { patch_word(36, 0xFFFFFFF0u); }, true},
      {"image size beyond the sector", [&] { patch_word(image_at + 0x200 + 16, 0xFFFFFF00u); }, false},
      {"image smaller than its header", [&] { patch_word(image_at + 0x200 + 16, 0x200u); }, false},
      {"image CRC", [&] { patch_word(image_at + 100, 0x12345678u); }, false},
      {"image built for the EEPROM pages", nullptr, false},
      {"image built for the EEPROM pages, install", nullptr, true},
      {"image larger than sector 0", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashInstance dev;
    bytes img;
    // Cases without a spoil function need a differently built image, which is picked by the case
    // name. Renaming such a case here or in the table alone would silently test a good image.
    if (std::string(c.name).starts_with("image built for the EEPROM")) {
      img = make_image(4096, flash::device_address_of_sector(4));
    } else if (std::string(c.name) == "image larger than sector 0") {
      // At 132096 bytes the image still fits the staging sector together with its header and
      // payload, but it is 1024 bytes too large for sector 0.
      img = make_image(131072 + 1024);
    } else {
      img = make_image(4096);
    }
    stage(make_update(img));
    if (c.spoil) c.spoil();
    // Every other sector holds data.
    for (std::uint32_t s : {0u, 1u, 3u, 4u, 5u}) zelk::mock::get_flash_sector(s)[0] = std::byte{0};
    // Taken after the marker bytes are written, so that erasing any of these sectors would turn a
    // 0 into 0xFF and show up below.
    const auto before = dev.flash.sectors;
    // A refusal returns -1 even when a reset was asked for; a reboot exception here would fail the
    // test.
    EXPECT_EQ(bootlink::update_bootloader(c.install_and_reset), -1);
    for (std::uint32_t s : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(dev.flash.sectors[s], before[s]) << s;
  }
}

}  // namespace
