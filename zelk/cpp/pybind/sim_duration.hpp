#pragma once
// Durations of the simulation classes: in, a datetime.timedelta (whole microseconds) or a float
// of seconds (times 1000000, truncated); out, a datetime.timedelta of the exact microsecond
// count. A duration beyond the 64-bit microsecond count, and inf or NaN, raise ValueError:
// the plain chrono conversion would overflow.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

namespace zelk {

// An argument.
struct sim_duration {
  std::chrono::microseconds value{0};
};
// A result.
struct sim_timedelta {
  std::chrono::microseconds value{0};
};

inline pybind11::object to_timedelta(std::chrono::microseconds us) {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  const std::int64_t n = us.count();
  constexpr std::int64_t per_day = 86400LL * 1000000LL;
  std::int64_t days = n / per_day, rest = n % per_day;
  if (rest < 0) {
    rest += per_day;
    --days;
  }
  return pybind11::reinterpret_steal<pybind11::object>(PyDelta_FromDSU(
      static_cast<int>(days), static_cast<int>(rest / 1000000), static_cast<int>(rest % 1000000)));
}

}  // namespace zelk

namespace pybind11::detail {

template <>
struct type_caster<zelk::sim_duration> {
  PYBIND11_TYPE_CASTER(zelk::sim_duration, const_name("datetime.timedelta | float"));

  bool load(handle src, bool) {
    if (!src) return false;
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    // 2^63 microseconds, exact as a double; every double below it converts.
    constexpr double limit = 9223372036854775808.0;
    if (PyDelta_Check(src.ptr())) {
      const double days = PyDateTime_DELTA_GET_DAYS(src.ptr());
      const long long us = PyDateTime_DELTA_GET_SECONDS(src.ptr()) * 1000000LL +
                           PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
      // |days| < 10^9: the day part alone decides whether the count fits.
      if (std::fabs(days) * 86400e6 >= limit - 86400e6)
        throw value_error("duration out of range: " + std::string(str(src)));
      value.value = std::chrono::microseconds(static_cast<long long>(days) * 86400000000LL + us);
      return true;
    }
    if (!PyFloat_Check(src.ptr())) return false;
    const double us = PyFloat_AsDouble(src.ptr()) * 1e6;
    if (!std::isfinite(us) || us >= limit || us <= -limit)
      throw value_error("duration out of range: " + std::string(str(src)));
    value.value = std::chrono::microseconds(static_cast<long long>(us));
    return true;
  }

};

template <>
struct type_caster<zelk::sim_timedelta> {
  PYBIND11_TYPE_CASTER(zelk::sim_timedelta, const_name("datetime.timedelta"));
  bool load(handle, bool) { return false; }
  static handle cast(const zelk::sim_timedelta& d, return_value_policy, handle) {
    return zelk::to_timedelta(d.value).release();
  }
};

}  // namespace pybind11::detail
