#pragma once
// Every duration a Python call takes, and the durations it gives back.
//
// In: a number of seconds (float, int, numpy number, Fraction, Decimal: by its value), a
// datetime.timedelta, or an object of a time unit class (seconds, milliseconds, microseconds:
// converted by its unit, never read as seconds). An enum member raises TypeError
// naming it; anything else, another unit object included, is declined: pybind11 then raises
// its TypeError with the call's signatures. inf, NaN and a duration beyond the call's count
// raise ValueError. Each call counts in its own unit:
// - host_ms: hub and client durations, whole milliseconds in 64 bits (seconds times 1000,
//   truncated; a timedelta's sub-millisecond part dropped);
// - sim_us: simulation durations, whole microseconds in 64 bits;
// - timeout_ms: the plain seconds of timeout_sec (or a time unit), narrowed to single
//   precision, multiplied in single precision and truncated to a 32-bit count; no timedelta;
// - sleep_us: the clocks' sleep_for, counted as timeout_ms in microseconds.
// Out: a datetime.timedelta of the exact count.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

namespace zelk {

struct duration_rule {
  std::int64_t units_per_second;  // 1000 (milliseconds) or 1000000 (microseconds)
  bool single_precision;          // float seconds in single precision, to a 32-bit count
  bool takes_timedelta;
};

// The count of `src` under `rule`: false when `src` is no duration the rule takes (pybind11
// then reports the call's signatures); TypeError for an enum member; ValueError out
// of range.
bool duration_count_from(PyObject* src, const duration_rule& rule, std::int64_t& count);

// A new datetime.timedelta of `count` units of 1/`units_per_second` s.
PyObject* timedelta_from_count(std::int64_t count, std::int64_t units_per_second);

template <class D, bool Single, bool TimeDelta = true>
struct duration_arg {
  D value{0};
  static constexpr duration_rule rule{D::period::den / D::period::num, Single, TimeDelta};
};

using host_ms = duration_arg<std::chrono::milliseconds, false>;
using sim_us = duration_arg<std::chrono::microseconds, false>;
using timeout_ms = duration_arg<std::chrono::milliseconds, true, false>;
using sleep_us = duration_arg<std::chrono::microseconds, true, false>;

// A duration given back: a datetime.timedelta.
template <class D>
struct timedelta_result {
  D value{0};
};

}  // namespace zelk

namespace pybind11::detail {

// The stubs widen these names to every form the caster takes (make_stubs.py).
template <class D, bool Single, bool TimeDelta>
struct type_caster<zelk::duration_arg<D, Single, TimeDelta>> {
  using arg_t = zelk::duration_arg<D, Single, TimeDelta>;
  PYBIND11_TYPE_CASTER(arg_t, const_name<TimeDelta>("datetime.timedelta | float", "float"));

  bool load(handle src, bool) {
    std::int64_t count = 0;
    if (!src || !zelk::duration_count_from(src.ptr(), arg_t::rule, count)) return false;
    value.value = D(count);
    return true;
  }
  static handle cast(const arg_t& d, return_value_policy, handle) {
    return zelk::timedelta_from_count(d.value.count(), D::period::den / D::period::num);
  }
};

template <class D>
struct type_caster<zelk::timedelta_result<D>> {
  PYBIND11_TYPE_CASTER(zelk::timedelta_result<D>, const_name("datetime.timedelta"));
  bool load(handle, bool) { return false; }
  static handle cast(const zelk::timedelta_result<D>& d, return_value_policy, handle) {
    return zelk::timedelta_from_count(d.value.count(), D::period::den / D::period::num);
  }
};

}  // namespace pybind11::detail
