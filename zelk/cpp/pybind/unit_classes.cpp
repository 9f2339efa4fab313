#include "module_registration.hpp"
#include "unit_classes.hpp"

namespace zelk {

namespace {
bool scalar_registered = false;
}  // namespace

bool scalar_class_registered() { return scalar_registered; }

void wrap_scalar_with_pybind(pybind11::module_& m) {
  scalar_registered = true;
  wrap_unit_with_pybind<scalar_t>(m);
  pybind11::implicitly_convertible<pybind11::float_, scalar_t>();
  pybind11::implicitly_convertible<int, scalar_t>();
}

void add_dutycycle_float_conversion(pybind11::module_&) {
  pybind11::implicitly_convertible<pybind11::float_, dutycycle_t>();
}

// Every unit class is registered here until the record bindings bring them in; the
// per-type flags make the later calls from the record bindings no-ops.
void register_unit_classes(pybind11::module_& m) {
  register_unit_class_once<units::unit<units::energy::watt_hours_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::charge::ampere_hours_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::impedance::ohms_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::observer::ohms_per_second_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::frequency::hertz_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::angular_velocity::inv_secs_2_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::inductance::millihenries_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::time::seconds_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::time::milliseconds_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::frequency::kilohertz_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::angular_velocity::rpms_per_second_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::impedance::milliohms_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::capacitance::microfarads_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::temperature::watts_per_celsius_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::temperature::joules_per_celsius_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::magnetic_flux::milliwebers_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::mechanics::grams_cm2_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::torque::newton_meters_per_rpm_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::dutycycle_dim::dutycycles_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::magnetic_flux::webers_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::observer::hertz_per_weber_square_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::current::amperes_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::angle::radians_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::angular_velocity::revolutions_per_minute_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::voltage::volts_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::time::microseconds_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::angle::degrees_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::torque::newton_meters_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::temperature::celsius_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::power::watts_, float, units::linear_scale>>(m);
  register_unit_class_once<units::unit<units::inductance::microhenries_, float, units::linear_scale>>(m);
  if (!scalar_class_registered()) wrap_scalar_with_pybind(m);
  add_dutycycle_float_conversion(m);
}

}  // namespace zelk
