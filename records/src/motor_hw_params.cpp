/*
 * Expands the member table of motor_hw_params_t through REFLEXIO_DEFINE and pins its field offsets
 * at compile time. A changed field type or order fails the build here, before images written with
 * the old layout could be misread.
 */
#include <zelk/motor_hw_params.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

// the member tables name their types relative to namespace zelk
using namespace zelk;

REFLEXIO_DEFINE(zelk::motor_hw_params_t, MOTOR_HW_PARAMS_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(zelk::motor_hw_params_t, gear_ratio) == 0);
static_assert(offsetof(zelk::motor_hw_params_t, encoder_e_offset) == 4);
static_assert(offsetof(zelk::motor_hw_params_t, encoder_latency) == 8);
// These fields sit at 12, 13 and 14, so the first two take one byte each.
static_assert(offsetof(zelk::motor_hw_params_t, encoder_on_rotor) == 12);
static_assert(offsetof(zelk::motor_hw_params_t, encoder_flipped) == 13);
static_assert(offsetof(zelk::motor_hw_params_t, direct_rotation) == 14);
// Two bytes lie between offset 14 and this one; whatever direct_rotation does not use of them is
// padding, and a field small enough could slip in there without moving dead_time.
static_assert(offsetof(zelk::motor_hw_params_t, dead_time) == 16);
static_assert(offsetof(zelk::motor_hw_params_t, freewheel_voltage) == 20);
static_assert(offsetof(zelk::motor_hw_params_t, freewheel_res) == 24);
static_assert(offsetof(zelk::motor_hw_params_t, bulk_cap) == 28);
static_assert(offsetof(zelk::motor_hw_params_t, heat_transfer) == 32);
static_assert(offsetof(zelk::motor_hw_params_t, thermal_capacity) == 36);
static_assert(offsetof(zelk::motor_hw_params_t, inertia) == 40);
static_assert(offsetof(zelk::motor_hw_params_t, pole_pairs) == 44);
static_assert(offsetof(zelk::motor_hw_params_t, res) == 48);
static_assert(offsetof(zelk::motor_hw_params_t, ld) == 52);
static_assert(offsetof(zelk::motor_hw_params_t, lq) == 56);
static_assert(offsetof(zelk::motor_hw_params_t, flux_linkage) == 60);
static_assert(offsetof(zelk::motor_hw_params_t, mag_sat_frac) == 64);
