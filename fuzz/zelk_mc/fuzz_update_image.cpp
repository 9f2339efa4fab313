// Arbitrary bytes as the content of the update staging sector, then the update header
// checks and the boot-loader install. The first input byte picks repairs that let inputs
// past the CRC checks: bit 0 fixes the payload CRC, bit 1 makes the carried image check to
// CRC 0, bit 2 installs with reset. Every result must be one of the documented codes, and
// no sector but sector 0 (and then only for a successful install) may change.
#include "mock/watchdog.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/storage/bootlink.hpp"
#include "zelk_mc/storage/flash.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Device {
  Device() {
    zelk::bind_instance(&inst);
    zelk::mock::bind_flash_sectors(&flash);
  }
  zelk::firmware_instance_t inst;
  zelk::mock::flash_sectors_t flash;
};

constexpr std::byte marker{0x3C};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device dev;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;

  auto staging = zelk::mock::get_flash_sector(2);
  size = std::min(size, staging.size());
  std::fill(staging.begin(), staging.end(), std::byte{0xFF});
  std::memcpy(staging.data(), data, size);
  for (std::uint32_t s : {0u, 1u, 3u, 4u, 5u}) {
    auto sector = zelk::mock::get_flash_sector(s);
    sector.front() = marker;
    sector.back() = marker;
  }

  auto h = *bootlink::get_update_header(staging);
  const std::uint64_t image_at = std::uint64_t{h.payload_offset} + h.payload_size;
  if ((mode & 1) && image_at <= staging.size()) {
    h.payload_crc = bootlink::crc32(staging.subspan(h.payload_offset, h.payload_size));
    bootlink::write_le32(staging, 20, h.payload_crc);
  }
  if ((mode & 2) && image_at + h.app_header_offset + 36 <= staging.size()) {
    const std::uint32_t image_size = bootlink::read_le32(staging, image_at + h.app_header_offset + 16);
    if (image_size >= 4 && image_at + image_size <= staging.size()) {
      auto image = staging.subspan(image_at, image_size);
      const auto suffix = bootlink::crc32_zero_suffix(image.first(image_size - 4));
      std::copy(suffix.begin(), suffix.end(), image.end() - 4);
    }
  }

  // The checks on their own must stay inside the sectors.
  (void)bootlink::is_valid(h, staging.data());
  (void)bootlink::compressed_data_of(h, staging);
  if (const auto a = bootlink::get_app_header(staging, h.app_header_offset)) {
    (void)bootlink::is_corrupted(*a, staging.data() + h.app_header_offset);
    (void)bootlink::is_valid(*a, staging.data() + h.app_header_offset);
    (void)bootlink::data_of(*a);
  }

  int rc = 0;
  bool reset = false;
  try {
    rc = bootlink::update_bootloader((mode & 4) != 0);
  } catch (const zelk::reboot_exception_t&) {
    reset = true;
  }
  check(!reset || (mode & 4));
  check(reset || rc == 0 || rc == -1 || rc == -2 || rc == -3);
  check(dev.inst.storage.flash.locked);
  for (std::uint32_t s : {1u, 3u, 4u, 5u}) {
    auto sector = zelk::mock::get_flash_sector(s);
    check(sector.front() == marker && sector.back() == marker);
  }
  if (!reset && rc != 0) {
    auto s0 = zelk::mock::get_flash_sector(0);
    check(s0.front() == marker && s0.back() == marker);
  }
  return 0;
}
