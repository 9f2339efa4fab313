/*
 * Records the electrical, thermal and motion readings that belong to one fault, together with two
 * 16-bit driver fault words. The struct is generated from a single member list, with explicit
 * padding after the one-byte fault code so that the four-byte values stay aligned.
 */
#pragma once
// One entry of the actuator's fault history.

#include <zelk/record_types.hpp>

#include <cstddef>

namespace zelk {

// Readings default to NaN, which keeps a missing value distinct from a real 0. The integer members
// have no NaN and start at 0.
#define FAULT_CONTEXT_MEMBERS(X, R) \
  X(FaultType, fault, (FaultType::NoFault), reflexio::none, reflexio::none, \
    "") \
  R((std::array<uint8_t, 3>), _padding_1, ()) \
  X(qty::seconds, time, (0.0f), reflexio::none, reflexio::none, \
    "time since startup when fault was recorded") \
  X(qty::amperes, current, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(qty::amperes, current_filtered, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(qty::volts, bus_voltage, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(qty::dutycycles, dutycycle, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(qty::rpm, e_speed, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(uint32_t, cycles_running, (0), reflexio::none, reflexio::none, \
    "") \
  X(qty::celsius, board_temp, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(qty::celsius, motor_temp, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(uint16_t, drv8353_fault1, (0), reflexio::none, reflexio::none, \
    "") \
  X(uint16_t, drv8353_fault2, (0), reflexio::none, reflexio::none, \
    "")

struct fault_context_t : reflexio::ReflexioStructBase<fault_context_t, 12> {
  REFLEXIO_MEMBERS(fault_context_t, FAULT_CONTEXT_MEMBERS)
};

// 4 bytes for fault and padding, nine 4-byte members and two 2-byte words: 4 + 36 + 4 = 44.
static_assert(sizeof(fault_context_t) == 44);

}  // namespace zelk
