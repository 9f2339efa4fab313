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

using amperes = units::unit<units::current::amperes_>;
using volts = units::unit<units::voltage::volts_>;
using watts = units::unit<units::power::watts_>;
using watt_hours = units::unit<units::energy::watt_hours_>;
using ampere_hours = units::unit<units::charge::ampere_hours_>;
using celsius = units::unit<units::temperature::celsius_>;
using watts_per_celsius = units::unit<units::temperature::watts_per_celsius_>;
using joules_per_celsius = units::unit<units::temperature::joules_per_celsius_>;
using dutycycles = units::unit<units::dutycycle_dim::dutycycles_>;
using rpm = units::unit<units::angular_velocity::revolutions_per_minute_>;
using rpm_per_second = units::unit<units::angular_velocity::rpms_per_second_>;
using inv_seconds_2 = units::unit<units::angular_velocity::inv_secs_2_>;
using hertz = units::unit<units::frequency::hertz_>;
using kilohertz = units::unit<units::frequency::kilohertz_>;
using seconds = units::unit<units::time::seconds_>;
using milliseconds = units::unit<units::time::milliseconds_>;
using microseconds = units::unit<units::time::microseconds_>;
using degrees = units::unit<units::angle::degrees_>;
using radians = units::unit<units::angle::radians_>;
using ohms = units::unit<units::impedance::ohms_>;
using milliohms = units::unit<units::impedance::milliohms_>;
using ohms_per_second = units::unit<units::observer::ohms_per_second_>;
using millihenries = units::unit<units::inductance::millihenries_>;
using microhenries = units::unit<units::inductance::microhenries_>;
using webers = units::unit<units::magnetic_flux::webers_>;
using milliwebers = units::unit<units::magnetic_flux::milliwebers_>;
using hertz_per_weber_square = units::unit<units::observer::hertz_per_weber_square_>;
using microfarads = units::unit<units::capacitance::microfarads_>;
using grams_cm2 = units::unit<units::mechanics::grams_cm2_>;
using newton_meters = units::unit<units::torque::newton_meters_>;
using newton_meters_per_rpm = units::unit<units::torque::newton_meters_per_rpm_>;

// Default of measured values: the quiet NaN (bytes 00 00 c0 7f), never equal to anything.
inline constexpr float nan = std::numeric_limits<float>::quiet_NaN();

}  // namespace zelk::qty
