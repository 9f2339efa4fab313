#pragma once
// Python classes of the unit quantity types: one class per unit, named after it, and
// the dimensionless class scalar_t that numbers convert to.
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <typeinfo>

#include "units/core.hpp"

// The unit tags of the classes, in registration order; in four parts so that the binder
// instances compile in parallel (unit_classes_1..4.cpp). scalar_t is not listed: it is
// registered on its own with its conversions.
#define ZELK_UNIT_TAGS_1(X) \
  X(units::energy::watt_hours_) \
  X(units::charge::ampere_hours_) \
  X(units::impedance::ohms_) \
  X(units::observer::ohms_per_second_) \
  X(units::frequency::hertz_) \
  X(units::angular_velocity::inv_secs_2_) \
  X(units::inductance::millihenries_)
#define ZELK_UNIT_TAGS_2(X) \
  X(units::time::seconds_) \
  X(units::time::milliseconds_) \
  X(units::frequency::kilohertz_) \
  X(units::angular_velocity::rpms_per_second_) \
  X(units::impedance::milliohms_) \
  X(units::capacitance::microfarads_) \
  X(units::temperature::watts_per_celsius_) \
  X(units::temperature::joules_per_celsius_)
#define ZELK_UNIT_TAGS_3(X) \
  X(units::magnetic_flux::milliwebers_) \
  X(units::mechanics::grams_cm2_) \
  X(units::torque::newton_meters_per_rpm_) \
  X(units::dutycycle_dim::dutycycles_) \
  X(units::magnetic_flux::webers_) \
  X(units::observer::hertz_per_weber_square_) \
  X(units::current::amperes_) \
  X(units::angle::radians_)
#define ZELK_UNIT_TAGS_4(X) \
  X(units::angular_velocity::revolutions_per_minute_) \
  X(units::voltage::volts_) \
  X(units::time::microseconds_) \
  X(units::angle::degrees_) \
  X(units::torque::newton_meters_) \
  X(units::temperature::celsius_) \
  X(units::power::watts_) \
  X(units::inductance::microhenries_)
#define ZELK_UNIT_TAGS(X) ZELK_UNIT_TAGS_1(X) ZELK_UNIT_TAGS_2(X) ZELK_UNIT_TAGS_3(X) ZELK_UNIT_TAGS_4(X)

namespace zelk {

using scalar_t = units::unit<units::dimensionless_unit, float, units::linear_scale>;

// Whether the unit type has a Python class: scalar_t and the listed units.
template <class U>
constexpr bool has_unit_class() {
#define ZELK_IS_UNIT_TAG(tag) || std::is_same_v<U, tag>
  return std::is_same_v<U, units::dimensionless_unit> ZELK_UNIT_TAGS(ZELK_IS_UNIT_TAG);
#undef ZELK_IS_UNIT_TAG
}

}  // namespace zelk

// Signatures name a unit type that has a Python class by that class, even before it is
// registered. A unit without a class, which only an operator's result can have, keeps
// pybind11's C++ spelling: the error of converting it quotes that signature (the stubs show
// it as typing.NoReturn). scalar_t is pybind11's own placeholder: the classes registered
// before it show its C++ name, those after it the class. Only the name differs from
// pybind11's class caster.
namespace pybind11::detail {
template <class U>
struct type_caster<units::unit<U, float, units::linear_scale>>
    : type_caster_base<units::unit<U, float, units::linear_scale>> {
  static constexpr auto name = [] {
    if constexpr (std::is_same_v<U, units::dimensionless_unit>) return const_name<units::unit<U, float, units::linear_scale>>();
    else if constexpr (zelk::has_unit_class<U>()) return const_name("_zelk_pybind.") + const_name(U::name);
    else return const_name<units::unit<U, float, units::linear_scale>>();
  }();
};
}  // namespace pybind11::detail

namespace zelk {

// Registers the Python class of the quantity type Q in m. A second registration of the
// same type is refused by pybind11, so callers guard it with unit_class_registered<Q>.
// Instantiated once per unit type in unit_classes_*.cpp.
template <class Q>
void wrap_unit_with_pybind(pybind11::module_& m);

// One process-wide flag per unit type, shared by every caller of the binder; set after
// the binder has returned (a failed registration leaves it clear), except for scalar_t.
template <class Q>
inline bool unit_class_registered = false;

template <class Q>
void register_unit_class_once(pybind11::module_& m) {
  if (unit_class_registered<Q>) return;
  wrap_unit_with_pybind<Q>(m);
  unit_class_registered<Q> = true;
}

// scalar_t with its implicit conversions from Python float, then int. Sets
// unit_class_registered<scalar_t> first, so a failed registration is never retried.
void wrap_scalar_with_pybind(pybind11::module_& m);

// Python float -> dutycycles, wherever a duty cycle argument is expected.
void add_dutycycle_float_conversion(pybind11::module_& m);

// What a unit class measures: numbers given to a constructor in another class of the
// same dimension are converted through it, those of another dimension refused.
struct unit_class_info {
  const char* name;                   // Python class name
  const std::type_info* dimension;    // the unit's dimension type
  double scale;                       // one unit in coherent units (factor and powers of pi)
  double translation;                 // the unit's zero in coherent units
  bool is_scalar;
};

template <class Q>
constexpr const char* unit_class_name() {
  if constexpr (std::is_same_v<Q, scalar_t>) return "scalar_t";
  else return Q::name;
}

template <class Q>
const unit_class_info& unit_class_info_of() {
  using U = typename Q::unit_type;
  static const unit_class_info info{
      unit_class_name<Q>(), &typeid(typename U::dimension_type),
      static_cast<double>(units::detail::coherent_value<U>()),
      static_cast<double>(U::translation_type::num) / static_cast<double>(U::translation_type::den),
      std::is_same_v<Q, scalar_t>};
  return info;
}

// The unit class of an instance (its Python subclasses included), or null.
const unit_class_info* unit_class_of(PyObject* obj);

// Called by the binder once the class of Q exists: instances start at 0 even when
// Python creates them without __init__, and the class joins the dimension lookup.
void finish_unit_class(pybind11::handle cls, const std::type_info& type, const unit_class_info& info);

// The constructor's number: a float in the first pass; in the converting pass an int
// (any size; beyond float range an infinity), a unit object converted into `target`'s
// unit (TypeError when it measures another dimension; scalar_t by its magnitude) or any
// other object with a float value. False when the object is none of these.
bool unit_number_from(PyObject* src, bool convert, const unit_class_info& target, float& out);

// fmt formats the single-precision value with "{:" spec "}", then a blank and the
// abbreviation (none for scalar_t): the format specification shapes the number only.
std::string format_unit_value(float v, const std::string& spec, const char* abbreviation);

// A Python int (or object with __index__) in the signed 32-bit range; never a float and
// never another number truncated.
bool int32_from(PyObject* src, int& out);

}  // namespace zelk
