/*
 * Groups the supply, mechanical load and temperatures that act on a simulated motor from outside.
 * initial_sim_state_t embeds this record whole, so a change of size here also moves the members
 * that follow it there.
 */
#pragma once
// Environment and load of a simulated actuator.

#include <zelk/record_types.hpp>

#include <cstddef>

namespace zelk {

#define ENV_STATE_MEMBERS(X, R) \
  X(qty::volts, v_supply, (48.0f), reflexio::none, reflexio::none, \
    "supply voltage") \
  X(qty::grams_cm2, inertia, (500.0f), (0.0f), reflexio::none, \
    "Inertia (rotor+load) in kg*m^2 (=Nm*s^2)") \
  X(qty::newton_meters, external_load, (0.0f), reflexio::none, reflexio::none, \
    "load applied to the output shaft directionally") \
  X(qty::newton_meters, brake_torque, (0.0f), (0.0f), reflexio::none, \
    "torque that resists motion in either direction") \
  X(qty::newton_meters, stiction_torque, (0.0f), (0.0f), reflexio::none, \
    "torque threshold before motion can start, in either direction - does not apply once during motion") \
  X(qty::newton_meters_per_rpm, friction, (0.001f), (0.0f), reflexio::none, \
    "viscous friction") \
  X(qty::celsius, ambient_temp, (25.0f), reflexio::none, reflexio::none, \
    "ambient temperature") \
  X(qty::celsius, mcu_temp, (40.0f), reflexio::none, reflexio::none, \
    "MCU temperature")

struct env_state_t : reflexio::ReflexioStructBase<env_state_t, 8> {
  REFLEXIO_MEMBERS(env_state_t, ENV_STATE_MEMBERS)
};

static_assert(sizeof(env_state_t) == 32);

}  // namespace zelk
