// mock/zelk_mc/flash_sim.hpp
//   zelk::FlashSimInterface   the flash of a simulated device: six sector images that outlive
//                             the firmware instances (restarts, reboots) of the device
#pragma once

#include "zelk_mc/storage/flash.hpp"

#include <algorithm>

namespace zelk {

class FlashSimInterface {
 public:
  // Empties every sector; the firmware refills a sector with 0xFF at its next access.
  void clear_flash() {
    for (auto& s : flash_sectors.sectors) s.clear();
  }
  bool in_uninitialized_flash_state() const {
    return std::all_of(flash_sectors.sectors.begin(), flash_sectors.sectors.end(),
                       [](const auto& s) { return s.empty(); });
  }
  // Makes these sectors the flash of the firmware instance bound to the calling thread.
  void sim_thread_local_init_hook() { mock::bind_flash_sectors(&flash_sectors); }

  mock::flash_sectors_t flash_sectors;
};

}  // namespace zelk
