#pragma once
// Float seconds from Python (time-outs, sleeps) to the 32-bit counts the native calls take:
// single-precision product, truncated toward zero. A count that does not fit 32 bits, and
// inf or NaN, raise ValueError before anything is called.
#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace zelk {

// `units_per_second`: 1000 for milliseconds, 1000000 for microseconds. The error names the
// range, so that a script knows to split a longer wait.
inline std::int32_t seconds_to_count(float seconds, float units_per_second, const char* unit) {
  const float count = seconds * units_per_second;
  // 2^31 is exact in float; every float below it (and above -2^31) truncates into range.
  if (!std::isfinite(count) || count >= 2147483648.0f || count <= -2147483648.0f)
    throw pybind11::value_error(fmt::format(
        "seconds out of range: {} (this call takes at most {:.0f} s, a 32-bit count of {}: wait in shorter steps)",
        seconds, std::floor(2147483647.0 / units_per_second), unit));
  return static_cast<std::int32_t>(count);
}

inline std::chrono::microseconds seconds_to_us(float seconds) {
  return std::chrono::microseconds(seconds_to_count(seconds, 1000000.0f, "microseconds"));
}

inline std::chrono::milliseconds seconds_to_ms(float seconds) {
  return std::chrono::milliseconds(seconds_to_count(seconds, 1000.0f, "milliseconds"));
}

}  // namespace zelk
