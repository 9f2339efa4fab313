/*
 * Describes one test reading as a flat record of eight four-byte values. The struct passes its
 * member list to REFLEXIO_MEMBERS, so types, defaults, bounds and descriptions are all kept in
 * that one list.
 */
#pragma once
// One measurement of an actuator on a test bench; every member starts as NaN.

#include <zelk/record_types.hpp>

#include <cstddef>

// Only the two encoder angles carry bounds, 0 to 360 degrees. Output power in watts needs the
// angular speed in rad/s: 2 Nm at 60 rpm is 2 * 6.283, about 12.6 W.
#define BENCH_SAMPLE_MEMBERS(X, R) \
  X(zelk::qty::degrees, encoder_pos_out, (zelk::qty::nan), (0.0f), (360.0f), \
    "") \
  X(zelk::qty::degrees, encoder_pos_in, (zelk::qty::nan), (0.0f), (360.0f), \
    "") \
  X(zelk::qty::newton_meters, torque, (zelk::qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(zelk::qty::celsius, thermistance_1, (zelk::qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(zelk::qty::celsius, thermistance_2, (zelk::qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(zelk::qty::celsius, thermistance_3, (zelk::qty::nan), reflexio::none, reflexio::none, \
    "") \
  X(zelk::qty::watts, output_power, (zelk::qty::nan), reflexio::none, reflexio::none, \
    "torque * angular speed (speed from zelk_mc client)") \
  X(float, efficiency, (zelk::qty::nan), reflexio::none, reflexio::none, \
    "output mechanical power / input electrical power (%)")

struct bench_sample_t : reflexio::ReflexioStructBase<bench_sample_t, 8> {
  REFLEXIO_MEMBERS(bench_sample_t, BENCH_SAMPLE_MEMBERS)
};

static_assert(sizeof(bench_sample_t) == 32);
