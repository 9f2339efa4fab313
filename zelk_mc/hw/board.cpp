/*
 * Answers board and power-stage calls without hardware: the operations do nothing, and the power
 * stage reports itself initialised and free of faults. Only the identifier has state, spread over
 * the instance, its device and a process-wide counter.
 */
#include "zelk_mc/hw/board.hpp"

#include "zelk_mc/instance.hpp"

#include <atomic>

namespace hw {

namespace {
// The one process-wide firmware value.
std::atomic<std::uint8_t> device_counter{0};
}  // namespace

const std::uint8_t* getSTM32_UUID() {
  zelk::firmware_instance_t& inst = zelk::instance();
  board_t& b = inst.board;
  if (!b.uuid_numbered) {
    zelk::device_memory_t& dev = inst.device();
    // A negative number marks a device not yet numbered; keeping the number in the device memory
    // lets a later instance reuse it.
    if (dev.uid_number < 0) dev.uid_number = device_counter.fetch_add(1);
    b.uuid[11] = static_cast<std::uint8_t>(dev.uid_number);
    b.uuid_numbered = true;
  }
  return b.uuid.data();
}

void init_gpio() {}
void enable_bridge() {}
void disable_all_gates() {}
void init_gates_driver_enable_pins() {}

}  // namespace hw

namespace power_stage {

void init() {}
void calibrate_drv() {}
void set_up_drv_config() {}
std::uint16_t read_fault_register() { return 0; }
bool is_drv_initialized() { return true; }
int fill_fault_details_async(std::uint16_t& status1, std::uint16_t& status2) {
  status1 = 0;
  status2 = 0;
  return 0;
}

}  // namespace power_stage
