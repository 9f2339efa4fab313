#include "duration_arg.hpp"

#include <datetime.h>
#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "unit_classes.hpp"

namespace zelk {

namespace py = pybind11;

namespace {

using i128 = __int128;
using time_unit = units::unit<units::time::seconds_, float, units::linear_scale>;

void import_datetime() {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
}

i128 count_limit(const duration_rule& rule) {
  return rule.single_precision ? (i128(1) << 31) : (i128(1) << 63);
}

const char* unit_name(const duration_rule& rule) {
  return rule.units_per_second == 1000 ? "milliseconds" : "microseconds";
}

// The 32-bit counts name their range, so that a script knows to split a longer wait.
[[noreturn]] void out_of_range(PyObject* src, const duration_rule& rule, const float* seconds) {
  if (!rule.single_precision) throw py::value_error("duration out of range: " + std::string(py::str(src)));
  const std::string given =
      seconds ? fmt::format("seconds out of range: {}", *seconds) : "duration out of range: " + std::string(py::str(src));
  throw py::value_error(fmt::format("{} (this call takes at most {:.0f} s, a 32-bit count of {}: wait in shorter steps)",
                                    given, std::floor(2147483647.0 / static_cast<double>(rule.units_per_second)),
                                    unit_name(rule)));
}

bool store(i128 count, PyObject* src, const duration_rule& rule, std::int64_t& out) {
  const i128 limit = count_limit(rule);
  if (count >= limit || count <= -limit) out_of_range(src, rule, nullptr);
  out = static_cast<std::int64_t>(count);
  return true;
}

// A count already in the call's unit, truncated toward zero.
bool store(double count, PyObject* src, const duration_rule& rule, std::int64_t& out) {
  const double limit = rule.single_precision ? 2147483648.0 : 9223372036854775808.0;
  if (!std::isfinite(count) || count >= limit || count <= -limit) out_of_range(src, rule, nullptr);
  out = static_cast<std::int64_t>(count);
  return true;
}

bool from_seconds(double seconds, PyObject* src, const duration_rule& rule, std::int64_t& out) {
  if (rule.single_precision) {
    // Beyond the float range a narrowing is undefined: such seconds are infinite here.
    const float s = std::fabs(seconds) <= FLT_MAX || std::isnan(seconds) ? static_cast<float>(seconds)
                    : seconds > 0                                        ? INFINITY
                                                                         : -INFINITY;
    const float count = s * static_cast<float>(rule.units_per_second);
    // 2^31 is exact in float; every float below it (and above -2^31) truncates into range.
    if (!std::isfinite(count) || count >= 2147483648.0f || count <= -2147483648.0f) out_of_range(src, rule, &s);
    out = static_cast<std::int32_t>(count);
    return true;
  }
  return store(seconds * static_cast<double>(rule.units_per_second), src, rule, out);
}

bool from_int(PyObject* src, const duration_rule& rule, std::int64_t& out) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(src));
  if (!index) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) {
    if (!rule.single_precision) out_of_range(src, rule, nullptr);
    const float s = overflow > 0 ? INFINITY : -INFINITY;
    out_of_range(src, rule, &s);
  }
  // The plain seconds of the 32-bit counts are single precision, ints as floats.
  if (rule.single_precision) return from_seconds(static_cast<double>(v), src, rule, out);
  return store(i128(v) * rule.units_per_second, src, rule, out);
}

bool from_timedelta(PyObject* src, const duration_rule& rule, std::int64_t& out) {
  const i128 us = i128(PyDateTime_DELTA_GET_DAYS(src)) * 86400000000LL +
                  i128(PyDateTime_DELTA_GET_SECONDS(src)) * 1000000 + PyDateTime_DELTA_GET_MICROSECONDS(src);
  return store(us * rule.units_per_second / 1000000, src, rule, out);
}

// `v` units of `per_unit` counts each. Whole ratios (and their inverses) are applied exactly,
// so that milliseconds(3) is 3000 microseconds and microseconds(3000) 3 milliseconds.
double scaled(double v, double per_unit) {
  const double whole = std::round(per_unit);
  if (whole >= 1 && std::fabs(per_unit - whole) <= 1e-9 * whole) return v * whole;
  const double inverse = std::round(1 / per_unit);
  if (inverse >= 1 && std::fabs(1 / per_unit - inverse) <= 1e-9 * inverse) return v / inverse;
  return v * per_unit;
}

bool from_unit(PyObject* src, const unit_class_info& unit, const duration_rule& rule, std::int64_t& out) {
  if (unit.is_scalar || *unit.dimension != *unit_class_info_of<time_unit>().dimension) return false;
  const double v = PyFloat_AsDouble(src);
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return store(scaled(v, unit.scale * static_cast<double>(rule.units_per_second)), src, rule, out);
}

// Enum members are ints (or floats) to Python, never seconds: a fault type or a model given
// where a time-out goes is a slip, not a wait. An enum is a class with __members__: Python's
// enum.Enum and its kinds, and the module's own enums. A bool stays a number (True is 1 s).
void refuse_what_is_no_duration(PyObject* src, const duration_rule& rule) {
  if (PyFloat_CheckExact(src) || PyLong_CheckExact(src) || PyDelta_CheckExact(src)) return;
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(src)), "__members__")) return;
  throw py::type_error(fmt::format("a duration is a number of seconds{} or a time unit object, not an enum member: {}",
                                   rule.takes_timedelta ? ", a datetime.timedelta" : "", std::string(py::repr(src))));
}

}  // namespace

bool duration_count_from(PyObject* src, const duration_rule& rule, std::int64_t& count) {
  import_datetime();
  refuse_what_is_no_duration(src, rule);
  if (PyFloat_Check(src)) return from_seconds(PyFloat_AS_DOUBLE(src), src, rule, count);
  if (PyDelta_Check(src)) return rule.takes_timedelta && from_timedelta(src, rule, count);
  if (const unit_class_info* unit = unit_class_of(src)) return from_unit(src, *unit, rule, count);
  if (PyLong_Check(src) || PyIndex_Check(src)) return from_int(src, rule, count);
  // Other real numbers (numpy floats, Fraction, Decimal) by their float value.
  if (Py_TYPE(src)->tp_as_number == nullptr || Py_TYPE(src)->tp_as_number->nb_float == nullptr) return false;
  const double seconds = PyFloat_AsDouble(src);
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return from_seconds(seconds, src, rule, count);
}

PyObject* timedelta_from_count(std::int64_t count, std::int64_t units_per_second) {
  import_datetime();
  constexpr i128 per_day = i128(86400) * 1000000;
  const i128 us = i128(count) * (1000000 / units_per_second);
  i128 days = us / per_day, rest = us % per_day;
  if (rest < 0) {
    rest += per_day;
    --days;
  }
  if (days > 999999999 || days < -999999999) throw py::value_error("duration out of range for datetime.timedelta");
  PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1000000),
                                    static_cast<int>(rest % 1000000));
  if (delta == nullptr) throw py::error_already_set();
  return delta;
}

}  // namespace zelk
