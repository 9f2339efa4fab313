#include "module_registration.hpp"
#include "unit_classes.hpp"

namespace zelk {

void wrap_scalar_with_pybind(pybind11::module_& m) {
  unit_class_registered<scalar_t> = true;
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
#define ZELK_REGISTER_UNIT_CLASS(tag) register_unit_class_once<units::unit<tag>>(m);
  ZELK_UNIT_TAGS(ZELK_REGISTER_UNIT_CLASS)
#undef ZELK_REGISTER_UNIT_CLASS
  if (!unit_class_registered<scalar_t>) wrap_scalar_with_pybind(m);
  add_dutycycle_float_conversion(m);
}

}  // namespace zelk
