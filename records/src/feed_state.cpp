/*
 * Expands the member table of feed_state_t through REFLEXIO_DEFINE and pins the byte offsets of
 * its fields at compile time. Inserting, reordering or resizing a field shifts those behind it and
 * stops the build instead of silently changing the stored form.
 */
#include <zelk/feed_state.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

// the member tables name their types relative to namespace zelk
using namespace zelk;

REFLEXIO_DEFINE(zelk::feed_state_t, FEED_STATE_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(zelk::feed_state_t, board_temp) == 0);
static_assert(offsetof(zelk::feed_state_t, mcu_temp) == 4);
static_assert(offsetof(zelk::feed_state_t, input_current) == 8);
static_assert(offsetof(zelk::feed_state_t, dutycycle) == 12);
static_assert(offsetof(zelk::feed_state_t, speed) == 16);
static_assert(offsetof(zelk::feed_state_t, input_voltage) == 20);
// The next offset is 28, so fault and any padding after it fill exactly four bytes; a wider type
// would move position and fail the next check.
static_assert(offsetof(zelk::feed_state_t, fault) == 24);
static_assert(offsetof(zelk::feed_state_t, position) == 28);
static_assert(offsetof(zelk::feed_state_t, encoder_speed) == 32);
static_assert(offsetof(zelk::feed_state_t, pid_p_term) == 36);
static_assert(offsetof(zelk::feed_state_t, pid_i_term) == 40);
static_assert(offsetof(zelk::feed_state_t, pid_d_term) == 44);
static_assert(offsetof(zelk::feed_state_t, control_mode) == 48);
static_assert(offsetof(zelk::feed_state_t, motor_current) == 52);
static_assert(offsetof(zelk::feed_state_t, input_power) == 56);
static_assert(offsetof(zelk::feed_state_t, energy_drawn) == 60);
static_assert(offsetof(zelk::feed_state_t, energy_regened) == 64);
static_assert(offsetof(zelk::feed_state_t, charge_drawn) == 68);
static_assert(offsetof(zelk::feed_state_t, charge_regened) == 72);
static_assert(offsetof(zelk::feed_state_t, motor_temp) == 76);
static_assert(offsetof(zelk::feed_state_t, uptime) == 80);
// Offsets alone do not fix the size of this last field or of the whole record.
static_assert(offsetof(zelk::feed_state_t, timestamp) == 84);
