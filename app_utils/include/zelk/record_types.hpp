/*
 * Gives the record tables short names for unit quantities, each a float on a linear scale in the
 * unit its alias names. The header holds only types and one constant, so it has no state and no
 * call order. The constant nan is a plain float, which lets one default serve quantities of any
 * unit. Code that looks for a value not yet measured has to use std::isnan, because a comparison
 * with nan by == is false.
 */
#pragma once
// What the record tables are written with: the reflection layer, the smart enums and
// short names for the unit quantities the records hold.
#include <app_utils/reflexio.hpp>
#include <units/units.hpp>
#include <zelk/smart_enums.hpp>

#include <array>
#include <cstdint>
#include <limits>

namespace zelk::qty {

// The one place that fixes float as the storage of the aliases below. A float holds whole numbers
// exactly only up to 16777216, so a microseconds value beyond about 16.8 s starts to lose single
// microseconds.
template <class U>
using q = units::unit<U, float, units::linear_scale>;

using amperes = q<units::current::amperes_>;
using volts = q<units::voltage::volts_>;
using watts = q<units::power::watts_>;
using watt_hours = q<units::energy::watt_hours_>;
using ampere_hours = q<units::charge::ampere_hours_>;
using celsius = q<units::temperature::celsius_>;
using watts_per_celsius = q<units::temperature::watts_per_celsius_>;
using joules_per_celsius = q<units::temperature::joules_per_celsius_>;
using dutycycles = q<units::dutycycle_dim::dutycycles_>;
using rpm = q<units::angular_velocity::revolutions_per_minute_>;
using rpm_per_second = q<units::angular_velocity::rpms_per_second_>;
using inv_seconds_2 = q<units::angular_velocity::inv_secs_2_>;
using hertz = q<units::frequency::hertz_>;
using kilohertz = q<units::frequency::kilohertz_>;
using seconds = q<units::time::seconds_>;
using milliseconds = q<units::time::milliseconds_>;
using microseconds = q<units::time::microseconds_>;
using degrees = q<units::angle::degrees_>;
using radians = q<units::angle::radians_>;
using ohms = q<units::impedance::ohms_>;
using milliohms = q<units::impedance::milliohms_>;
using ohms_per_second = q<units::observer::ohms_per_second_>;
using millihenries = q<units::inductance::millihenries_>;
using microhenries = q<units::inductance::microhenries_>;
using webers = q<units::magnetic_flux::webers_>;
using milliwebers = q<units::magnetic_flux::milliwebers_>;
using hertz_per_weber_square = q<units::observer::hertz_per_weber_square_>;
using microfarads = q<units::capacitance::microfarads_>;
using grams_cm2 = q<units::mechanics::grams_cm2_>;
using newton_meters = q<units::torque::newton_meters_>;
using newton_meters_per_rpm = q<units::torque::newton_meters_per_rpm_>;

// Default of measured values: the quiet NaN (bytes 00 00 c0 7f), never equal to anything.
inline constexpr float nan = std::numeric_limits<float>::quiet_NaN();

}  // namespace zelk::qty
