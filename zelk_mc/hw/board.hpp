// zelk_mc/hw/board.hpp
//   hw::board_t          the board identity of one firmware instance
//   hw::getSTM32_UUID    the 96-bit unique identifier
//   hw GPIO and power_stage operations (fixed answers without effect in the simulation)
#pragma once

#include <array>
#include <cstdint>

namespace hw {

struct board_t {
  std::array<std::uint8_t, 12> uuid{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0};
  bool uuid_numbered = false;
};

// The instance's 12 identifier bytes. The last byte numbers the device: drawn once per
// device from a process-wide 8-bit counter (the 257th device repeats 00), kept by later
// instances of the same device.
const std::uint8_t* getSTM32_UUID();

void init_gpio();
// Inline: the LED PWM and the power-stage check call them in every ADC interrupt.
inline void turn_on_run_led() {}
inline void turn_off_run_led() {}
inline void turn_on_fault_led() {}
inline void turn_off_fault_led() {}
void enable_bridge();
void disable_all_gates();
void init_gates_driver_enable_pins();
inline bool has_gates_driver_fault() { return false; }

}  // namespace hw

namespace power_stage {

void init();
void calibrate_drv();
void set_up_drv_config();
std::uint16_t read_fault_register();
bool is_drv_initialized();
int fill_fault_details_async(std::uint16_t& status1, std::uint16_t& status2);

}  // namespace power_stage
