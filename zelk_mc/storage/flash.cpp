/*
 * Simulates the flash controller and its driver on byte vectors. The vectors' own memory addresses
 * serve as flash addresses, and a search over the sectors turns such an address back into a sector
 * index. Both the erase and the program path pass one operation counter that can throw a reset
 * before the bytes change, so a power cut falls between operations and not inside one. The two
 * paths hold the controller unlocked through a scoped guard, which locks it again when that reset
 * is thrown. The device's sectors must be bound to the calling thread's instance before flash is
 * touched.
 */
#include "zelk_mc/storage/flash.hpp"

#include "mock/watchdog.hpp"
#include "zelk_mc/storage/storage_state.hpp"

#include <app_utils/exception.hpp>

#include <algorithm>
#include <cstring>

namespace zelk::mock {

flash_sectors_t& get_flash_sectors() {
  flash_sectors_t* s = storage_state().flash.sectors;
  if (!s) ZELK_THROW("flash_sectors not set");
  return *s;
}

void bind_flash_sectors(flash_sectors_t* sectors) { storage_state().flash.sectors = sectors; }

std::span<std::byte> get_flash_sector(std::size_t i) {
  auto& list = get_flash_sectors().sectors;
  if (i >= list.size()) ZELK_THROW("Invalid flash sector index");
  auto& v = list[i];
  // An empty vector marks a sector not touched yet. It gets its full size in one step, so later
  // calls return the same storage and addresses taken from it still find their sector.
  if (v.empty()) v.assign(flash_sector_sizes_H72x[i], std::byte{0xFF});
  return v;
}

namespace {
// Counts program and erase operations and cuts power where the injection asks for it.
void before_flash_operation() {
  flash_sectors_t& s = get_flash_sectors();
  // The number is compared before the count goes up: with cut_power_before = 2, operations 0 and 1
  // are done and the third throws. The injection is disarmed first so that the restarted firmware
  // can run on, and the operation that was cut is not counted.
  if (s.cut_power_before && *s.cut_power_before == s.operations) {
    s.cut_power_before.reset();
    throw zelk::reboot_exception_t();
  }
  ++s.operations;
}
}  // namespace

}  // namespace zelk::mock

void HAL_FLASH_Unlock() {
  bool& locked = zelk::storage_state().flash.locked;
  // Unlocking twice throws, so two unlock_context_t objects must not be alive at the same time.
  if (!locked) ZELK_THROW("HAL_FLASH_Unlock called twice");
  locked = false;
}

void HAL_FLASH_Lock() {
  bool& locked = zelk::storage_state().flash.locked;
  if (locked) ZELK_THROW("HAL_FLASH_Lock called twice");
  locked = true;
}

namespace flash {

namespace {
std::uintptr_t addr(const std::byte* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The sector holding [a, a + n), if one does (only materialised sectors hold addresses).
std::optional<std::uint32_t> sector_holding(std::uintptr_t a, std::size_t n) {
  auto& list = zelk::mock::get_flash_sectors().sectors;
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    const auto& v = list[i];
    if (v.empty()) continue;
    const std::uintptr_t begin = addr(v.data());
    // Written with subtractions so that no sum can wrap around. In a sector of 131072 bytes an
    // offset of 131040 leaves 32 bytes: one flash word fits, 33 bytes do not.
    if (a >= begin && a - begin < v.size() && n <= v.size() - (a - begin)) return i;
  }
  return std::nullopt;
}
}  // namespace

void init_flash() {}
void clear_error_flags() {}

bool is_zone_empty(std::span<const std::byte> zone) {
  return std::all_of(zone.begin(), zone.end(), [](std::byte b) { return b == std::byte{0xFF}; });
}

bool is_sector_empty(std::uint32_t sector) { return is_zone_empty(zelk::mock::get_flash_sector(sector)); }

bool is_in_zone(std::span<const std::byte> area, std::span<const std::byte> zone) {
  const std::uintptr_t a = addr(area.data()), z = addr(zone.data());
  // An empty area that starts right at the end of the zone counts as inside; the single-byte
  // overload below leaves the end out.
  return a >= z && a - z <= zone.size() && area.size() <= zone.size() - (a - z);
}

bool is_in_zone(const std::byte* p, std::span<const std::byte> zone) {
  const std::uintptr_t a = addr(p), z = addr(zone.data());
  return a >= z && a - z < zone.size();
}

std::uint32_t sector_from_addr(std::uintptr_t a) {
  const auto s = sector_holding(a, 1);
  if (!s) ZELK_THROW("Invalid flash address");
  return *s;
}

std::uintptr_t addr_from_sector(std::uint32_t sector) {
  return addr(zelk::mock::get_flash_sector(sector).data());
}

int erase_sectors(std::uint32_t first, std::uint32_t count) {
  unlock_context_t unlock;
  if (zelk::storage_state().flash.locked) ZELK_THROW("Flash erased while locked");
  // The unsigned difference gives exactly count rounds. A sector index beyond the list throws in
  // get_flash_sector, before the operation is counted.
  for (std::uint32_t i = first; i - first < count; ++i) {
    auto sector = zelk::mock::get_flash_sector(i);
    zelk::mock::before_flash_operation();
    std::fill(sector.begin(), sector.end(), std::byte{0xFF});
  }
  return 0;
}

int erase_zone(std::span<std::byte> zone) {
  if (zone.empty()) return 0;
  const std::uint32_t first = sector_from_addr(addr(zone.data()));
  // The last byte is looked up and not the end address, which may belong to no sector.
  const std::uint32_t last = sector_from_addr(addr(zone.data()) + zone.size() - 1);
  return erase_sectors(first, last - first + 1);
}

int erase_zone_if_not_empty(std::span<std::byte> zone) {
  return is_zone_empty(zone) ? 0 : erase_zone(zone);
}

int program_flash(std::span<std::byte> dst, std::span<const std::byte> src) {
  if (src.size() > dst.size()) return 1;
  int result = 0;
  // A source of 40 bytes takes two flash words: 32 bytes as they are, then 8 bytes followed by 24
  // of 0xFF.
  for (std::size_t at = 0; at < src.size(); at += flash_word_size) {
    const std::size_t n = std::min(flash_word_size, src.size() - at);
    if (n == flash_word_size) {
      result |= program_flash_word(addr(dst.data() + at), addr(src.data() + at));
    } else {
      // The last word is programmed whole; nothing beyond the source is read.
      std::array<std::byte, flash_word_size> word;
      word.fill(std::byte{0xFF});
      std::memcpy(word.data(), src.data() + at, n);
      result |= program_flash_word(addr(dst.data() + at), addr(word.data()));
    }
  }
  return result;
}

int program_flash_word(std::uintptr_t dst, std::uintptr_t src) {
  unlock_context_t unlock;
  clear_error_flags();
  if (zelk::storage_state().flash.locked) ZELK_THROW("Flash written while locked");
  if (!sector_holding(dst, flash_word_size)) ZELK_THROW("Invalid flash address");
  zelk::mock::before_flash_operation();
  std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), flash_word_size);
  return 0;
}

std::uint32_t device_address_of_sector(std::uint32_t sector) {
  if (sector >= zelk::mock::flash_sector_count) ZELK_THROW("Invalid flash sector index");
  std::uint32_t a = device_flash_base;
  // Adds up the sizes of the sectors before this one: sector 2 starts at 0x08000000 + 131072 +
  // 393216 = 0x08080000.
  for (std::uint32_t i = 0; i < sector; ++i)
    a += static_cast<std::uint32_t>(zelk::mock::flash_sector_sizes_H72x[i]);
  return a;
}

std::optional<std::uint32_t> device_address_of(const std::byte* p) {
  const auto s = sector_holding(addr(p), 1);
  if (!s) return std::nullopt;
  const auto& v = zelk::mock::get_flash_sectors().sectors[*s];
  return device_address_of_sector(*s) + static_cast<std::uint32_t>(addr(p) - addr(v.data()));
}

std::span<std::byte> host_span(std::uint32_t address, std::uint32_t size) {
  for (std::uint32_t i = 0; i < zelk::mock::flash_sector_count; ++i) {
    const std::uint64_t begin = device_address_of_sector(i);
    const std::uint64_t end = begin + zelk::mock::flash_sector_sizes_H72x[i];
    if (address >= begin && address < end) {
      // The sum is formed in 64 bits so it cannot wrap. A range that runs over the sector's end
      // gives an empty span, because neighbouring sectors are separate vectors.
      if (std::uint64_t{address} + size > end) return {};
      return zelk::mock::get_flash_sector(i).subspan(address - begin, size);
    }
  }
  return {};
}

}  // namespace flash
