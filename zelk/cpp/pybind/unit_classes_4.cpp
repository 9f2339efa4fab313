// Instances of the unit class binder; split over a few files to compile in parallel.
#include "unit_binder.hpp"

ZELK_INSTANTIATE_UNIT_BINDER(units::angular_velocity::revolutions_per_minute_);
ZELK_INSTANTIATE_UNIT_BINDER(units::voltage::volts_);
ZELK_INSTANTIATE_UNIT_BINDER(units::time::microseconds_);
ZELK_INSTANTIATE_UNIT_BINDER(units::angle::degrees_);
ZELK_INSTANTIATE_UNIT_BINDER(units::torque::newton_meters_);
ZELK_INSTANTIATE_UNIT_BINDER(units::temperature::celsius_);
ZELK_INSTANTIATE_UNIT_BINDER(units::power::watts_);
ZELK_INSTANTIATE_UNIT_BINDER(units::inductance::microhenries_);
