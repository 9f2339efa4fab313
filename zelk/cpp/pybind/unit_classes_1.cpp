// Instances of the unit class binder; split over a few files to compile in parallel.
#include "unit_binder.hpp"

ZELK_INSTANTIATE_UNIT_BINDER(units::dimensionless_unit);
ZELK_INSTANTIATE_UNIT_BINDER(units::energy::watt_hours_);
ZELK_INSTANTIATE_UNIT_BINDER(units::charge::ampere_hours_);
ZELK_INSTANTIATE_UNIT_BINDER(units::impedance::ohms_);
ZELK_INSTANTIATE_UNIT_BINDER(units::observer::ohms_per_second_);
ZELK_INSTANTIATE_UNIT_BINDER(units::frequency::hertz_);
ZELK_INSTANTIATE_UNIT_BINDER(units::angular_velocity::inv_secs_2_);
ZELK_INSTANTIATE_UNIT_BINDER(units::inductance::millihenries_);
