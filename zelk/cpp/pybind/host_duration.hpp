#pragma once
// Durations of the hub and client members: in, a datetime.timedelta (whole milliseconds, the
// rest dropped toward zero) or a float of seconds (times 1000, truncated); out, a
// datetime.timedelta. inf, NaN and durations beyond the 64-bit millisecond count raise
// ValueError: the plain chrono conversion would be undefined for them.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

namespace zelk {

struct host_ms {
  std::chrono::milliseconds value{0};
};

}  // namespace zelk

namespace pybind11::detail {

template <>
struct type_caster<zelk::host_ms> {
  PYBIND11_TYPE_CASTER(zelk::host_ms, const_name("datetime.timedelta"));

  bool load(handle src, bool) {
    if (!src) return false;
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (PyDelta_Check(src.ptr())) {
      // |days| < 10^9: the total in microseconds fits 128 bits, its milliseconds 64.
      const __int128 us = static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(src.ptr())) * 86400000000LL +
                          static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(src.ptr())) * 1000000 +
                          PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
      value.value = std::chrono::milliseconds(static_cast<std::int64_t>(us / 1000));
      return true;
    }
    if (!PyFloat_Check(src.ptr())) return false;
    // 2^63, exact as a double; every double below it converts.
    constexpr double limit = 9223372036854775808.0;
    const double ms = PyFloat_AsDouble(src.ptr()) * 1000.0;
    if (!std::isfinite(ms) || ms >= limit || ms <= -limit)
      throw value_error("duration out of range: " + std::string(str(src)));
    value.value = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    return true;
  }

  static handle cast(const zelk::host_ms& d, return_value_policy, handle) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    const std::int64_t ms = d.value.count();
    constexpr std::int64_t per_day = 86400000;
    std::int64_t days = ms / per_day, rest = ms % per_day;
    if (rest < 0) {
      rest += per_day;
      --days;
    }
    PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1000),
                                      static_cast<int>(rest % 1000) * 1000);
    if (delta == nullptr) throw error_already_set();
    return delta;
  }
};

}  // namespace pybind11::detail
