// zelk_mc/storage/eeprom.hpp
//   eeprom::   EEPROM emulated on two flash pages (sectors 4 and 5): Init, write_bytes,
//              read_bytes, read_obj, formatPages, page-level operations
//   eeprom::EEPromFlashEmulator<T>::VirtAddVarTab   the key table of each stored type
//
// A page is 4096 slots of one 32-byte flash word: slots 0 and 1 hold the page status,
// the others records (30 data bytes, then the key as uint16 little-endian); a free slot
// has key 0xFFFF. An object of n bytes is stored in ceil(n / 30) chunks under keys
// base .. base + chunks - 1; the newest record of a key is the one in the highest slot.
//
// Stores are all-or-nothing: after its changed chunks a store appends a commit record
// under key base + chunks, and readers take each chunk from the newest record below the
// newest commit. A power cut anywhere in a store, a page swap or Init leaves the old or
// the new object, never a mix. A page without any commit (written before commits existed)
// reads as newest-record-wins; a store first commits what such a page holds.
// One object per key table; the table must hold the commit key.
#pragma once

#include <app_utils/smart_enum.hpp>

#include <zelk/gw_configuration.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace eeprom {

ZELK_SMART_ENUM(RetCode, std::uint8_t, success = 0, program_failed = 1, erase_failed = 2,
                key_not_found = 3, no_valid_page = 4, page_full = 5);

ZELK_SMART_ENUM(PageStatus, std::uint16_t, valid = 0, invalid = 1, receiving = 61166,
                erased = 65535);

ZELK_SMART_ENUM(PageIndex, std::uint8_t, page0 = 0, page1 = 1, no_valid_page = 171);

inline constexpr std::size_t page_size = 131072;
inline constexpr std::size_t slot_size = 32;
inline constexpr std::size_t chunk_size = 30;
inline constexpr std::uint32_t first_record_offset = 64;
inline constexpr std::uint16_t free_key = 0xFFFF;

template <class T>
struct EEPromFlashEmulator;

namespace detail {
template <std::uint16_t Base, std::size_t N>
constexpr std::array<std::uint16_t, N> key_range() {
  std::array<std::uint16_t, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = static_cast<std::uint16_t>(Base + i);
  return keys;
}
}  // namespace detail

// 612 bytes: 21 chunks at 1000-1020, their commit at 1021.
template <>
struct EEPromFlashEmulator<zelk::zelk_mc_conf_t> {
  static constexpr std::uint16_t base_key = 1000;
  static constexpr std::array<std::uint16_t, 22> VirtAddVarTab = detail::key_range<1000, 22>();
};

// 40 bytes: 2 chunks at 1000-1001, their commit at 1002; the rest of the table is spare.
template <>
struct EEPromFlashEmulator<gw_configuration> {
  static constexpr std::uint16_t base_key = 1000;
  static constexpr std::array<std::uint16_t, 7> VirtAddVarTab = detail::key_range<1000, 7>();
};

constexpr std::size_t chunks_of(std::size_t bytes) { return (bytes + chunk_size - 1) / chunk_size; }

RetCode Init(std::span<const std::uint16_t> keys);
RetCode write_bytes(std::span<const std::byte> data, std::uint16_t key,
                    std::span<const std::uint16_t> keys, std::chrono::milliseconds timeout);
RetCode read_bytes(std::span<std::byte> out, std::uint16_t key);

// read_bytes into the object; on any failure the object is reset to its defaults.
template <class T>
RetCode read_obj(T& object, std::uint16_t key) {
  const RetCode rc = read_bytes(std::as_writable_bytes(std::span(&object, 1)), key);
  if (rc != RetCode::success) object = T{};
  return rc;
}

RetCode formatPages();
RetCode eraseNonEmptyPages();
bool erase_all_pages();  // true when an erase failed
bool hasValidPage();
RetCode auditPages(std::span<const std::uint16_t> keys);
std::uint32_t getNumPageSwaps();

PageStatus getPageStatus(PageIndex page);
RetCode writePageStatus(PageIndex page, PageStatus status);
std::uint32_t get_first_free_address(PageIndex page);
std::uint32_t get_first_free_var_index(PageIndex page);
RetCode write_var(PageIndex page, std::uint32_t offset, std::uint16_t value);
RetCode write_var(PageIndex page, std::uint32_t offset, std::span<const std::byte> data,
                  std::uint16_t key);
RetCode swap_pages(PageIndex full_page, std::span<const std::uint16_t> keys);

// The flash bytes of a page (sector 4 or 5).
std::span<std::byte> page_bytes(PageIndex page);

}  // namespace eeprom
