// Instances of the unit class binder; split over a few files to compile in parallel.
#include "unit_binder.hpp"

ZELK_INSTANTIATE_UNIT_BINDER(units::time::seconds_);
ZELK_INSTANTIATE_UNIT_BINDER(units::time::milliseconds_);
ZELK_INSTANTIATE_UNIT_BINDER(units::frequency::kilohertz_);
ZELK_INSTANTIATE_UNIT_BINDER(units::angular_velocity::rpms_per_second_);
ZELK_INSTANTIATE_UNIT_BINDER(units::impedance::milliohms_);
ZELK_INSTANTIATE_UNIT_BINDER(units::capacitance::microfarads_);
ZELK_INSTANTIATE_UNIT_BINDER(units::temperature::watts_per_celsius_);
ZELK_INSTANTIATE_UNIT_BINDER(units::temperature::joules_per_celsius_);
