/*
 * Bundles what a simulation run starts from: the motor's hardware parameters, its environment and
 * the rotor's initial position, speed and temperature. The nested records bring their own
 * defaults.
 */
#pragma once
// Start conditions of a simulated actuator.

#include <zelk/record_types.hpp>
#include <zelk/env_state.hpp>
#include <zelk/motor_hw_params.hpp>

#include <cstddef>

namespace zelk {

#define INITIAL_STATE_MEMBERS(X, R) \
  X(qty::degrees, init_pos, (0.0f), reflexio::none, reflexio::none, \
    "initial motor position (mechanical angle)") \
  X(qty::rpm, init_speed, (0.0f), reflexio::none, reflexio::none, \
    "initial motor mechanical speed") \
  X(qty::celsius, init_temp, (25.0f), reflexio::none, reflexio::none, \
    "initial motor temperature")

struct initial_state_t : reflexio::ReflexioStructBase<initial_state_t, 3> {
  REFLEXIO_MEMBERS(initial_state_t, INITIAL_STATE_MEMBERS)
};

// Each nested record is a single member here, so one mask bit covers all of it.
#define INITIAL_SIM_STATE_MEMBERS(X, R) \
  X(motor_hw_params_t, hardware, (), reflexio::none, reflexio::none, \
    "") \
  X(env_state_t, environment, (), reflexio::none, reflexio::none, \
    "") \
  X(initial_state_t, physics, (), reflexio::none, reflexio::none, \
    "") \
  X(bool, had_watchdog_reset, (false), reflexio::none, reflexio::none, \
    "") \
  R((std::array<uint8_t, 3>), _padding_113, ())

struct initial_sim_state_t : reflexio::ReflexioStructBase<initial_sim_state_t, 4> {
  REFLEXIO_MEMBERS(initial_sim_state_t, INITIAL_SIM_STATE_MEMBERS)
};

static_assert(sizeof(initial_state_t) == 12);
// 68 + 32 + 12 bytes of nested records put the watchdog flag at offset 112, and 3 bytes of padding
// round the total up to 116.
static_assert(sizeof(initial_sim_state_t) == 116);

}  // namespace zelk
