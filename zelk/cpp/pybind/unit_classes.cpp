#include "unit_classes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "module_registration.hpp"

namespace zelk {
namespace py = pybind11;

namespace {

// Unit classes by Python type; read and written under the interpreter lock only.
std::unordered_map<PyTypeObject*, const unit_class_info*>& unit_classes_by_type() {
  static auto* map = new std::unordered_map<PyTypeObject*, const unit_class_info*>();
  return *map;
}

}  // namespace

const unit_class_info* unit_class_of(PyObject* obj) {
  const auto& map = unit_classes_by_type();
  for (PyTypeObject* t = Py_TYPE(obj); t != nullptr; t = t->tp_base) {
    if (auto it = map.find(t); it != map.end()) return it->second;
  }
  return nullptr;
}

namespace {

// Values that Python creates without __init__ are allocated here, so they read as 0.
void* zeroed_value(std::size_t size) {
  void* p = ::operator new(size);
  std::memset(p, 0, size);
  return p;
}

// A float value that Python could not represent: an infinity with the number's sign.
bool overflow_to_infinity(PyObject* src, double& out) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return false;
  }
  PyErr_Clear();
  py::int_ zero(0);
  const int negative = PyObject_RichCompareBool(src, zero.ptr(), Py_LT);
  if (negative < 0) {
    PyErr_Clear();
    return false;
  }
  out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return true;
}

bool float_value(PyObject* src, double& out) {
  out = PyFloat_AsDouble(src);
  if (out == -1.0 && PyErr_Occurred()) return overflow_to_infinity(src, out);
  return true;
}

// Real numbers other than int that scale a unit by their float value: float and its
// subclasses, numbers.Real (Fraction, numpy floats) and Decimal; never a unit object.
bool is_real_number(PyObject* obj) {
  if (PyFloat_Check(obj)) return true;
  if (PyLong_Check(obj) || PyIndex_Check(obj) || unit_class_of(obj) != nullptr) return false;
  static PyObject* const kinds = [] {
    py::tuple t = py::make_tuple(py::module_::import("numbers").attr("Real"),
                                 py::module_::import("decimal").attr("Decimal"));
    return t.release().ptr();  // kept for the life of the process
  }();
  const int r = PyObject_IsInstance(obj, kinds);
  if (r < 0) PyErr_Clear();
  return r > 0;
}

// Implicit conversion to scalar_t of the real numbers above, in place of pybind11's
// float-only one: a Fraction or Decimal operand is then never taken as a truncated int.
PyObject* real_number_to_scalar(PyObject* obj, PyTypeObject* type) {
  static bool busy = false;
  if (busy || !is_real_number(obj)) return nullptr;
  busy = true;
  PyObject* result = PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), obj);
  busy = false;
  if (result == nullptr) PyErr_Clear();
  return result;
}

}  // namespace

void finish_unit_class(py::handle cls, const std::type_info& type, const unit_class_info& info) {
  py::detail::get_type_info(type)->operator_new = &zeroed_value;
  unit_classes_by_type()[reinterpret_cast<PyTypeObject*>(cls.ptr())] = &info;
}

bool unit_number_from(PyObject* src, bool convert, const unit_class_info& target, float& out) {
  if (PyFloat_Check(src)) {
    out = static_cast<float>(PyFloat_AS_DOUBLE(src));
    return true;
  }
  if (!convert) return false;
  double v = 0;
  if (const unit_class_info* from = unit_class_of(src)) {
    if (!float_value(src, v)) return false;
    if (from != &target && !from->is_scalar) {
      if (*from->dimension != *target.dimension) {
        throw py::type_error(std::string("cannot make ") + target.name + " from " + from->name +
                             ": the two units measure different quantities");
      }
      v = (v * from->scale + from->translation - target.translation) / target.scale;
    }
  } else if (!float_value(src, v)) {
    return false;
  }
  out = static_cast<float>(v);
  return true;
}

bool int32_from(PyObject* src, int& out) {
  if (PyFloat_Check(src) || !(PyLong_Check(src) || PyIndex_Check(src))) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(src, &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

std::string format_unit_value(float v, const std::string& spec, const char* abbreviation) {
  std::string f = "{:" + spec + "}";
  if (abbreviation != nullptr) {
    f += ' ';
    f += abbreviation;
  }
  return fmt::vformat(f, fmt::make_format_args(v));
}

void wrap_scalar_with_pybind(py::module_& m) {
  unit_class_registered<scalar_t> = true;
  wrap_unit_with_pybind<scalar_t>(m);
  py::detail::get_type_info(typeid(scalar_t))->implicit_conversions.push_back(&real_number_to_scalar);
  py::implicitly_convertible<int, scalar_t>();
}

void add_dutycycle_float_conversion(py::module_&) {
  py::implicitly_convertible<py::float_, dutycycle_t>();
}

void register_scalar_class(py::module_& m) {
  if (!unit_class_registered<scalar_t>) wrap_scalar_with_pybind(m);
}

}  // namespace zelk
