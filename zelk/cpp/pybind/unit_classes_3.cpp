// Instances of the unit class binder; split over a few files to compile in parallel.
#include "unit_binder.hpp"

ZELK_INSTANTIATE_UNIT_BINDER(units::magnetic_flux::milliwebers_);
ZELK_INSTANTIATE_UNIT_BINDER(units::mechanics::grams_cm2_);
ZELK_INSTANTIATE_UNIT_BINDER(units::torque::newton_meters_per_rpm_);
ZELK_INSTANTIATE_UNIT_BINDER(units::dutycycle_dim::dutycycles_);
ZELK_INSTANTIATE_UNIT_BINDER(units::magnetic_flux::webers_);
ZELK_INSTANTIATE_UNIT_BINDER(units::observer::hertz_per_weber_square_);
ZELK_INSTANTIATE_UNIT_BINDER(units::current::amperes_);
ZELK_INSTANTIATE_UNIT_BINDER(units::angle::radians_);
