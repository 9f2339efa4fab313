// zelk_mc/storage/flash.hpp
//   zelk::mock::flash_sectors_t      the six sector images a simulated device lends its firmware
//   zelk::mock::get_flash_sectors, get_flash_sector, flash_sector_sizes_H72x
//   HAL_FLASH_Unlock, HAL_FLASH_Lock the simulated flash controller lock
//   flash::                          the flash driver: erase sectors and zones, program
//                                    32-byte flash words, emptiness tests, address map
//   flash::flash_state_t             the driver's state in a firmware instance
//
// A sector is a byte vector owned by the simulated device; it is given its size, erased
// (all 0xFF), on first access, and its storage is the sector's address range. Firmware
// images name flash by device addresses (sector 0 at 0x08000000, the sectors back to
// back); device_address_of and host_span translate, and nothing else ever turns a device
// address into a pointer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk::mock {

inline constexpr std::size_t flash_sector_count = 6;
inline constexpr std::array<std::size_t, flash_sector_count> flash_sector_sizes_H72x{
    131072, 393216, 262144, 131072, 131072, 131072};

struct flash_sectors_t {
  std::array<std::vector<std::byte>, flash_sector_count> sectors;

  // Power-cut injection: the program or erase operation numbered cut_power_before (counted
  // in `operations` from 0) does not happen; the microcontroller resets instead
  // (zelk::reboot_exception_t) and the injection disarms.
  std::uint64_t operations = 0;
  std::optional<std::uint64_t> cut_power_before;
};

// The sector list bound to the firmware instance; std::runtime_error "flash_sectors not set"
// when there is none.
flash_sectors_t& get_flash_sectors();
// Binds the device's sectors to the calling thread's instance (null unbinds).
void bind_flash_sectors(flash_sectors_t* sectors);
// Sector i, materialised on first access; "Invalid flash sector index" beyond the list.
std::span<std::byte> get_flash_sector(std::size_t i);

}  // namespace zelk::mock

void HAL_FLASH_Unlock();
void HAL_FLASH_Lock();

namespace flash {

struct flash_state_t {
  bool locked = true;
  zelk::mock::flash_sectors_t* sectors = nullptr;
};

// Unlocks the flash controller for its lifetime.
class unlock_context_t {
 public:
  unlock_context_t() { HAL_FLASH_Unlock(); }
  ~unlock_context_t() { HAL_FLASH_Lock(); }
  unlock_context_t(const unlock_context_t&) = delete;
  unlock_context_t& operator=(const unlock_context_t&) = delete;
};

inline constexpr std::size_t flash_word_size = 32;
inline constexpr std::uint32_t device_flash_base = 0x08000000;

void init_flash();
void clear_error_flags();

bool is_zone_empty(std::span<const std::byte> zone);
bool is_sector_empty(std::uint32_t sector);
bool is_in_zone(std::span<const std::byte> area, std::span<const std::byte> zone);
bool is_in_zone(const std::byte* p, std::span<const std::byte> zone);

// Index of the sector holding address a; "Invalid flash address" when none does.
std::uint32_t sector_from_addr(std::uintptr_t a);
std::uintptr_t addr_from_sector(std::uint32_t sector);

// Whole sectors are erased; both return 0.
int erase_sectors(std::uint32_t first, std::uint32_t count);
int erase_zone(std::span<std::byte> zone);
int erase_zone_if_not_empty(std::span<std::byte> zone);

// 1 when src is longer than dst; otherwise programs ceil(src.size() / 32) flash words at
// dst (a last partial word padded with 0xFF) and returns the OR of their results.
int program_flash(std::span<std::byte> dst, std::span<const std::byte> src);
// Copies 32 bytes from src to flash at dst; "Invalid flash address" unless all 32 lie in
// one sector.
int program_flash_word(std::uintptr_t dst, std::uintptr_t src);

// Device address map of the simulated flash.
std::uint32_t device_address_of_sector(std::uint32_t sector);
// The device address of a byte of flash; nothing for memory outside every sector.
std::optional<std::uint32_t> device_address_of(const std::byte* p);
// The flash bytes [address, address + size) when they lie in one sector, else empty.
std::span<std::byte> host_span(std::uint32_t address, std::uint32_t size);

}  // namespace flash
