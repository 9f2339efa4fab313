// zelk_mc/storage/storage_state.hpp
//   zelk::storage_state_t   the storage room's state in one firmware instance: flash lock
//                           and sectors, EEPROM emulation counters, boot flag word
//   zelk::storage_state()   that of the instance bound to the calling thread (its member
//                           `storage` in zelk::firmware_instance_t)
#pragma once

#include "zelk_mc/storage/flash.hpp"

#include <cstdint>

namespace zelk {

struct eeprom_state_t {
  std::uint32_t num_page_swaps = 0;
};

struct bootlink_state_t {
  // Kept in its own memory section on the device, read by the boot loader after a reset.
  volatile std::uint32_t boot_flag_word = 0;
};

struct storage_state_t {
  flash::flash_state_t flash;
  eeprom_state_t eeprom;
  bootlink_state_t bootlink;
};

storage_state_t& storage_state();

}  // namespace zelk
