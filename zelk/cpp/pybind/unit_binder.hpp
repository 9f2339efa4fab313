#pragma once
// Definition of the unit class binder; included only by the files that instantiate it.
#include <pybind11/pybind11.h>

#include <string>

#include "unit_classes.hpp"
#include "units/units.hpp"

namespace zelk {

// Argument types with their own conversions: the constructor's number and the int
// operand of the scaling operators (shown as float and int in signatures).
template <class Q>
struct unit_number {
  float value = 0;
};
struct int_operand {
  int value = 0;
};

}  // namespace zelk

namespace pybind11::detail {
template <class Q>
struct type_caster<zelk::unit_number<Q>> {
  PYBIND11_TYPE_CASTER(zelk::unit_number<Q>, const_name("float"));
  bool load(handle src, bool convert) {
    return zelk::unit_number_from(src.ptr(), convert, zelk::unit_class_info_of<Q>(), value.value);
  }
};
template <>
struct type_caster<zelk::int_operand> {
  PYBIND11_TYPE_CASTER(zelk::int_operand, const_name("int"));
  bool load(handle src, bool) { return zelk::int32_from(src.ptr(), value.value); }
};
}  // namespace pybind11::detail

namespace zelk {

// The method bodies are plain functions: overloads of one shape then share one pybind11
// dispatcher instantiation, which keeps these files quick to compile.
namespace unit_binder_detail {
using S = scalar_t;

template <class Q>
Q copy(const Q& a) { return a; }
template <class Q>
Q deepcopy(const Q& a, pybind11::dict) { return a; }
template <class Q>
std::string text(const Q& a) { return units::to_string(a); }
template <class Q>
float to_float(const Q& a) { return a.value(); }
template <class Q>
Q abs(const Q& a) { return units::abs(a); }
template <class Q>
Q round(const Q& a) { return units::round(a); }
template <class Q>
Q neg(const Q& a) { return -a; }

// Remainder with the sign of the divisor, as Python's % for floats: fmodf, then one
// correction by the divisor when the signs differ.
template <class Q>
Q mod(const Q& a, const Q& b) {
  float r = units::fmod(a, b).value();
  const float d = b.value();
  if ((r < 0 && d > 0) || (r > 0 && d < 0)) r = r + d;
  return Q::from_raw(r);
}

template <class Q>
std::string format(const Q& a, const std::string& spec) {
  if constexpr (std::is_same_v<Q, S>) return format_unit_value(a.value(), spec, nullptr);
  else return format_unit_value(a.value(), spec, Q::abbreviation);
}

template <class Q> bool eq(const Q& a, const Q& b) { return a == b; }
template <class Q> bool ne(const Q& a, const Q& b) { return a != b; }
template <class Q> bool lt(const Q& a, const Q& b) { return a < b; }
template <class Q> bool gt(const Q& a, const Q& b) { return a > b; }
template <class Q> bool le(const Q& a, const Q& b) { return a <= b; }
template <class Q> bool ge(const Q& a, const Q& b) { return a >= b; }

template <class Q> auto rmul_s(const Q& a, const S& s) { return s * a; }
template <class Q> auto mul_s(const Q& a, const S& s) { return a * s; }
template <class Q> Q& imul_s(Q& a, const S& s) { return a *= static_cast<float>(s); }
template <class Q> Q& idiv_s(Q& a, const S& s) { return a /= static_cast<float>(s); }
template <class Q> auto div_s(const Q& a, const S& s) { return a / s; }
template <class Q> auto rdiv_s(const Q& a, const S& s) { return s / a; }

template <class Q> Q rmul_i(const Q& a, int_operand n) { return n.value * a; }
template <class Q> Q mul_i(const Q& a, int_operand n) { return a * n.value; }
template <class Q> Q& imul_i(Q& a, int_operand n) { return a *= static_cast<float>(n.value); }
template <class Q> Q& idiv_i(Q& a, int_operand n) { return a /= static_cast<float>(n.value); }
template <class Q> Q div_i(const Q& a, int_operand n) { return a / n.value; }
template <class Q> auto rdiv_i(const Q& a, int_operand n) { return n.value / a; }

template <class Q> S div(const Q& a, const Q& b) { return a / b; }
template <class Q> Q add(const Q& a, const Q& b) { return a + b; }
template <class Q> Q& iadd(Q& a, const Q& b) { return a += b; }
template <class Q> Q sub(const Q& a, const Q& b) { return a - b; }
template <class Q> Q& isub(Q& a, const Q& b) { return a -= b; }
template <class Q> auto mul(const Q& a, const Q& b) { return a * b; }
}  // namespace unit_binder_detail

template <class Q>
void wrap_unit_with_pybind(pybind11::module_& m) {
  namespace py = pybind11;
  namespace d = unit_binder_detail;
  constexpr bool is_scalar = std::is_same_v<Q, scalar_t>;

  py::class_<Q> c(m, unit_class_name<Q>());
  finish_unit_class(c, typeid(Q), unit_class_info_of<Q>());
  c.def(py::init([](unit_number<Q> x) { return Q::from_raw(x.value); }))
      .def(py::init<const Q&>())
      .def("__copy__", &d::copy<Q>)
      .def("__deepcopy__", &d::deepcopy<Q>)
      .def("__str__", &d::text<Q>)
      .def("__repr__", &d::text<Q>)
      .def("__float__", &d::to_float<Q>)
      .def("to_float", &d::to_float<Q>)
      .def("__abs__", &d::abs<Q>)
      .def("__mod__", &d::mod<Q>)
      .def("__round__", &d::round<Q>)
      .def("__format__", &d::format<Q>);

  const auto op = py::is_operator();
  c.def("__eq__", &d::eq<Q>, op)
      .def("__ne__", &d::ne<Q>, op)
      .def("__lt__", &d::lt<Q>, op)
      .def("__gt__", &d::gt<Q>, op)
      .def("__le__", &d::le<Q>, op)
      .def("__ge__", &d::ge<Q>, op)
      // Scaling by scalar_t (Python floats arrive here through its implicit conversion).
      .def("__rmul__", &d::rmul_s<Q>, op)
      .def("__mul__", &d::mul_s<Q>, op)
      .def("__imul__", &d::imul_s<Q>, op)
      .def("__itruediv__", &d::idiv_s<Q>, op)
      .def("__truediv__", &d::div_s<Q>, op)
      // A reciprocal or square that no class holds is computed, then refused by pybind11 as
      // a return value it cannot convert ("Unregistered type" as the cause).
      .def("__rtruediv__", &d::rdiv_s<Q>, op)
      // Scaling by a 32-bit int, rounded to float first; other numbers take the scalar_t rows.
      .def("__rmul__", &d::rmul_i<Q>, op)
      .def("__mul__", &d::mul_i<Q>, op)
      .def("__imul__", &d::imul_i<Q>, op)
      .def("__itruediv__", &d::idiv_i<Q>, op)
      .def("__truediv__", &d::div_i<Q>, op)
      .def("__rtruediv__", &d::rdiv_i<Q>, op)
      .def("__truediv__", &d::div<Q>, op)
      .def("__add__", &d::add<Q>, op)
      .def("__iadd__", &d::iadd<Q>, op)
      .def("__sub__", &d::sub<Q>, op)
      .def("__isub__", &d::isub<Q>, op)
      .def("__neg__", &d::neg<Q>, op);
  if constexpr (!is_scalar) c.def("__mul__", &d::mul<Q>, op);
}

}  // namespace zelk

#define ZELK_INSTANTIATE_UNIT_BINDER(tag) \
  template void zelk::wrap_unit_with_pybind<units::unit<tag>>(pybind11::module_&);
