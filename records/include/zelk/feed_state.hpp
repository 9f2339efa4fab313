/*
 * Holds the actuator's live readings in a record meant to be sent in part. Paired with a
 * reflexio_view, a set mask bit leaves a member out, and the included ones follow the mask bytes
 * in list order. Both ends must therefore agree on the order of the list. Padding entries keep the
 * four-byte members aligned in memory but are not counted as members.
 */
#pragma once
// State snapshot streamed by the actuator; only the members of the feed mask travel.

#include <zelk/record_types.hpp>

#include <cstddef>

namespace zelk {

// Measured values default to NaN: a NaN member was not sent or not yet measured.
#define FEED_STATE_MEMBERS(X, R) \
  X(qty::celsius, board_temp, (qty::nan), reflexio::none, reflexio::none, \
    "board temperature") \
  X(qty::celsius, mcu_temp, (qty::nan), reflexio::none, reflexio::none, \
    "MCU temperature") \
  X(qty::amperes, input_current, (qty::nan), reflexio::none, reflexio::none, \
    "input current (negative when regenerating)") \
  X(qty::dutycycles, dutycycle, (qty::nan), reflexio::none, reflexio::none, \
    "realized duty-cycle") \
  X(qty::rpm, speed, (qty::nan), reflexio::none, reflexio::none, \
    "output shaft speed") \
  X(qty::volts, input_voltage, (qty::nan), reflexio::none, reflexio::none, \
    "input voltage (greater than supply when regenerating)") \
  X(FaultType, fault, (FaultType::NoFault), reflexio::none, reflexio::none, \
    "") \
  R((std::array<uint8_t, 3>), _padding_25, ()) \
  X(qty::degrees, position, (qty::nan), reflexio::none, reflexio::none, \
    "output axis angle in [0-360[ or multi-turn") \
  X(qty::rpm, encoder_speed, (qty::nan), reflexio::none, reflexio::none, \
    "output shaft speed from encoder") \
  X(float, pid_p_term, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(float, pid_i_term, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(float, pid_d_term, (qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(ControlMode, control_mode, (ControlMode::None), reflexio::none, reflexio::none, \
    "control mode in use") \
  R((std::array<uint8_t, 3>), _padding_49, ()) \
  X(qty::amperes, motor_current, (qty::nan), reflexio::none, reflexio::none, \
    "torque-producing current (on q axis)") \
  X(qty::watts, input_power, (qty::nan), reflexio::none, reflexio::none, \
    "power drawn (regenerated if negative) = input_voltage * input_current") \
  X(qty::watt_hours, energy_drawn, (qty::nan), reflexio::none, reflexio::none, \
    "energy drawn") \
  X(qty::watt_hours, energy_regened, (qty::nan), reflexio::none, reflexio::none, \
    "energy fed back to the supply") \
  X(qty::ampere_hours, charge_drawn, (qty::nan), reflexio::none, reflexio::none, \
    "charge drawn") \
  X(qty::ampere_hours, charge_regened, (qty::nan), reflexio::none, reflexio::none, \
    "charge fed back to the supply") \
  X(qty::celsius, motor_temp, (qty::nan), reflexio::none, reflexio::none, \
    "motor temperature") \
  X(qty::seconds, uptime, (qty::nan), reflexio::none, reflexio::none, \
    "device up time") \
  X(uint32_t, timestamp, (0), reflexio::none, reflexio::none, \
    "timestamp in milliseconds since device boot, subject to wrap around")

// 22 counts the X entries and leaves out the two R paddings. It also sets the mask width: (22 + 7)
// / 8 = 3 bytes, which has room for 24 members, so a 25th would lengthen the mask to 4. The fault,
// control mode and timestamp have no NaN default, so for them only the mask tells a member left
// out from a real value. The millisecond timestamp wraps after 2^32 ms, about 49.7 days.
struct feed_state_t : reflexio::ReflexioStructBase<feed_state_t, 22> {
  REFLEXIO_MEMBERS(feed_state_t, FEED_STATE_MEMBERS)
};

// 20 four-byte members take 80 bytes, and the two one-byte enums with 3 bytes of padding each take
// 8.
static_assert(sizeof(feed_state_t) == 88);

}  // namespace zelk
