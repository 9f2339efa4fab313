#pragma once
// Python classes of the unit quantity types: one class per unit, named after it, and
// the dimensionless class scalar_t that numbers convert to.
#include <pybind11/pybind11.h>

#include "units/core.hpp"

namespace zelk {

using scalar_t = units::unit<units::dimensionless_unit, float, units::linear_scale>;

// Registers the Python class of the quantity type Q in m. A second registration of the
// same type is refused by pybind11, so callers guard it with unit_class_registered<Q>.
// Instantiated once per unit type in unit_classes_*.cpp.
template <class Q>
void wrap_unit_with_pybind(pybind11::module_& m);

// One process-wide flag per unit type, shared by every caller of the binder; set after
// the binder has returned (a failed registration leaves it clear).
template <class Q>
inline bool unit_class_registered = false;

template <class Q>
void register_unit_class_once(pybind11::module_& m) {
  if (unit_class_registered<Q>) return;
  wrap_unit_with_pybind<Q>(m);
  unit_class_registered<Q> = true;
}

// scalar_t with its implicit conversions from Python float, then int. Sets
// scalar_class_registered() first, so a failed registration is never retried.
void wrap_scalar_with_pybind(pybind11::module_& m);
bool scalar_class_registered();

// Python float -> dutycycles, wherever a duty cycle argument is expected.
void add_dutycycle_float_conversion(pybind11::module_& m);

}  // namespace zelk
