/*
 * Reads and checks the headers of application and update images in flash, and leaves requests for
 * the boot loader in a flag word that is written before a reset. Update data arrives in chunks
 * through remote_write_data. update_bootloader examines a boot-loader image that follows the
 * payload in sector 2 before sector 0 is touched. Lengths and offsets taken from headers are
 * compared with the sector sizes before they are used to form a span.
 */
#include "zelk_mc/storage/bootlink.hpp"

#include "zelk_mc/hw/reset.hpp"
#include "zelk_mc/storage/flash.hpp"
#include "zelk_mc/storage/storage_state.hpp"

#include <version/version.hpp>

namespace bootlink {

namespace {

constexpr std::size_t chunk_bytes = 128;

std::uintptr_t addr(const std::byte* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The part of `zone` at [a, a + n), or nothing when that range leaves the zone. Works on
// addresses only, so nothing outside the zone is formed or read.
std::optional<std::span<std::byte>> within(std::span<std::byte> zone, std::uintptr_t a, std::uint64_t n) {
  const std::uintptr_t z = addr(zone.data());
  // Each subtraction comes after the test that keeps it from wrapping. In a zone of 1000 bytes, a
  // range starting at byte 900 may have 100 bytes but not 101.
  if (a < z || a - z > zone.size() || n > zone.size() - (a - z)) return std::nullopt;
  return zone.subspan(a - z, static_cast<std::size_t>(n));
}

// The source revision as a number: its hexadecimal digits.
std::uint32_t revision_word() {
  std::uint32_t v = 0;
  for (char c : version::git_rev()) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Stops at the first character that is not a hexadecimal digit, so "1a2-x" gives 0x1a2. Of
    // more than eight digits the last eight remain, as the shift drops the others.
    if (d < 0) break;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

volatile std::uint32_t& flag_word() { return zelk::storage_state().bootlink.boot_flag_word; }

// Writes until the word reads back as written; volatile keeps the compiler from dropping either
// access.
void write_flag_word(std::uint32_t w) {
  do {
    flag_word() = w;
  } while (flag_word() != w);
}

}  // namespace

app_header_t get_app_header() {
  app_header_t h{};
  // 1 is the state that check_valid_bit rejects, so this header describes the running firmware
  // without passing as a finished image.
  h.valid = 1;
  h.image_base = flash::device_address_of_sector(1);
  h.image_size = 0;
  h.compatibility = 0;
  h.platform_code = platform_stm32h72x;
  h.revision = revision_word();
  return h;
}

std::uint32_t get_app_header_offset() { return sim_app_header_offset; }

std::optional<app_header_t> get_app_header(std::span<const std::byte> image, std::size_t offset) {
  // subspan requires an offset within the span. An offset equal to the size gives an empty span,
  // which is left to decode.
  if (offset > image.size()) return std::nullopt;
  return app_header_t::decode(image.subspan(offset));
}

std::optional<app_header_t> get_app_header(std::span<const std::byte> image) {
  return get_app_header(image, get_app_header_offset());
}

std::optional<update_header_t> get_update_header(std::span<const std::byte> bytes) {
  return update_header_t::decode(bytes);
}

std::span<std::byte> data_of(const app_header_t& h) { return flash::host_span(h.image_base, h.image_size); }

std::span<const std::byte> compressed_data_of(const update_header_t& h, std::span<const std::byte> update) {
  // Added in 64 bits, since two large 32-bit values could wrap to a small sum and pass.
  if (std::uint64_t{h.payload_offset} + h.payload_size > update.size()) return {};
  return update.subspan(h.payload_offset, h.payload_size);
}

// Zero means valid, so a header read from erased flash, where the bits are ones, does not pass.
bool check_valid_bit(const app_header_t& h) { return h.valid == 0; }
bool check_valid_bit(const update_header_t& h) { return h.valid == 0; }

bool is_corrupted(const app_header_t& h, const std::byte* at) {
  if (!check_valid_bit(h)) return true;
  const std::uintptr_t start = addr(at) - get_app_header_offset();
  if (addr(at) < get_app_header_offset()) return true;
  for (std::uint32_t sector : {1u, 0u}) {
    if (const auto image = within(zelk::mock::get_flash_sector(sector), start, h.image_size))
      return crc32(*image) != 0;
  }
  return true;
}

bool is_valid(const app_header_t& h, const std::byte* at) {
  const auto device = flash::device_address_of(at);
  // Checked before the subtraction below, which would wrap for a header lying closer to the start
  // than its offset.
  if (!device || *device < get_app_header_offset()) return false;
  // The image must also lie at the address its header names; an intact copy elsewhere is not
  // valid.
  return h.image_base == *device - get_app_header_offset() && !is_corrupted(h, at);
}

bool is_corrupted(const update_header_t& h, const std::byte* at) {
  if (!check_valid_bit(h)) return true;
  // The range runs from the header to the end of the payload and must lie in sector 2 before the
  // payload is read.
  const auto region = within(zelk::mock::get_flash_sector(2), addr(at),
                             std::uint64_t{h.payload_offset} + h.payload_size);
  if (!region) return true;
  return crc32(region->subspan(h.payload_offset)) != h.payload_crc;
}

bool is_valid(const update_header_t& h, const std::byte* at) { return !is_corrupted(h, at); }

bool is_compatible(const update_header_t& u, const app_header_t& a) { return u.compatibility == a.compatibility; }

bool is_offset_compatible(const update_header_t& u) { return u.app_header_offset == get_app_header_offset(); }

std::uint32_t get_flag_pos() { return flag_key_code(flag_word()); }
std::uint8_t get_flag_arg() { return flag_arg(flag_word()); }

void set_boot_flag(BootKey key, std::uint8_t arg) { write_flag_word(make_flag_word(key, arg)); }

// Replaces the low byte and keeps the key above it: 0x12345607 with argument 9 becomes 0x12345609.
void set_boot_arg(std::uint8_t arg) { write_flag_word((flag_word() & ~0xFFu) | arg); }

void reset_in_recovery_mode(std::uint8_t arg) {
  // The flag has to be written first, because NVIC_SystemReset does not return.
  set_boot_flag(BootKey::system_bootloader, arg);
  NVIC_SystemReset();
}

void reset_in_update_mode(std::uint8_t arg) {
  set_boot_flag(BootKey::update_app, arg);
  NVIC_SystemReset();
}

void reset_in_run_mode(std::uint8_t arg) {
  set_boot_flag(static_cast<BootKey>(run_mode_key), arg);
  NVIC_SystemReset();
}

// Writes one chunk at index times 128 and returns the index on success. -2 means too much data, -4
// a CRC mismatch, and -1 a place outside the area or a failed write.
int remote_write_data(std::span<std::byte> area, std::uint16_t index, std::uint32_t crc,
                      std::span<const std::byte> data) {
  if (data.size() > chunk_bytes) return -2;
  if (crc32(data) != crc) return -4;
  const std::uint64_t offset = std::uint64_t{index} * chunk_bytes;
  // Index 3 starts at byte 384, so an area of 400 bytes takes at most 16 there. The first test
  // keeps the subtraction from wrapping.
  if (offset >= area.size() || data.size() > area.size() - offset) return -1;
  if (flash::program_flash(area.subspan(offset, data.size()), data) != 0) return -1;
  return index;
}

int update_bootloader(bool install_and_reset) {
  const std::span<std::byte> staging = zelk::mock::get_flash_sector(2);
  const update_header_t h = *update_header_t::decode(staging);
  // Passing this check also shows that header and payload lie inside the staging sector, which the
  // subspan below relies on.
  if (!is_valid(h, staging.data())) return -1;

  // The image after the payload, its header at the update's header offset; every offset
  // and length is checked against the staging sector in 64-bit arithmetic.
  const std::span<std::byte> rest = staging.subspan(std::uint64_t{h.payload_offset} + h.payload_size);
  const std::uint64_t header_at = h.app_header_offset;
  if (header_at + app_header_t::size > rest.size()) return -1;
  const app_header_t a = *app_header_t::decode(rest.subspan(header_at));
  // The image must fit into what follows the payload and must contain its own header completely.
  if (a.image_size > rest.size() || header_at + app_header_t::size > a.image_size) return -1;
  const std::span<const std::byte> image = rest.first(a.image_size);
  if (crc32(image) != 0) return -1;

  // Only the boot-loader region takes an image: sector 0, from its start, no larger.
  const std::span<std::byte> boot_region = zelk::mock::get_flash_sector(0);
  // Compared before boot_region.first below, which requires a length within the region.
  if (a.image_base != flash::device_address_of_sector(0) || a.image_size > boot_region.size()) return -1;
  const std::span<std::byte> target = boot_region.first(a.image_size);

  const std::byte* header_in_flash = rest.data() + header_at;
  if (install_and_reset) {
    if (is_corrupted(a, header_in_flash) && flash::erase_zone_if_not_empty(target) == 0)
      flash::program_flash(target, image);
    reset_in_update_mode(0);
  }
  if (!is_offset_compatible(h)) return -3;
  if (!is_corrupted(a, header_in_flash)) return -2;
  // Flash has to be erased before it is programmed; a failed erase returns its code and nothing is
  // written.
  if (const int rc = flash::erase_zone_if_not_empty(target); rc != 0) return rc;
  return flash::program_flash(target, image);
}

}  // namespace bootlink
