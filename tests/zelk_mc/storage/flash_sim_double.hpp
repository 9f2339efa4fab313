// Test doubles for the storage room: a device's flash sectors, bound to a firmware instance
// either on the test's own thread or by a simulated device on its simulation thread.
#pragma once

#include "../fw_device.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/storage/flash.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace fwtest {

// What a simulated device owns for its firmware's flash: six sectors that outlive restarts.
class FlashSimDouble {
 public:
  void sim_thread_local_init_hook() { zelk::mock::bind_flash_sectors(&flash); }
  void clear_flash() {
    for (auto& s : flash.sectors) s.clear();
  }
  bool in_uninitialized_flash_state() const {
    return std::all_of(flash.sectors.begin(), flash.sectors.end(), [](const auto& s) { return s.empty(); });
  }
  // Cuts power before the k-th program or erase from now on.
  void cut_power_before(std::uint64_t k) {
    flash.operations = 0;
    flash.cut_power_before = k;
  }

  zelk::mock::flash_sectors_t flash;
};

// A firmware instance with flash on the test's own thread (no simulation, no lock scope).
struct FlashInstance : FlashSimDouble {
  FlashInstance() { sim_thread_local_init_hook(); }

  zelk::firmware_instance_t inst;
  zelk::instance_binder_t bind{inst};
};

// A simulated device whose firmware instances (one per start or reboot) share its flash.
class FlashDevice : public FirmwareDevice, public FlashSimDouble {
 public:
  using FirmwareDevice::FirmwareDevice;
  // The simulation thread calls hooks until it is joined: join it before this class goes.
  ~FlashDevice() override { shutdown(); }

 protected:
  void bind_world(zelk::firmware_instance_t&) override { FlashSimDouble::sim_thread_local_init_hook(); }
};

}  // namespace fwtest
