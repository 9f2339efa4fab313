// mock/ChibiOS/ch_time.hpp
//   systime_t (10 kHz ticks), chVTGetSystemTime(X), chVTTimeElapsedSinceX,
//   chVTGetTimeStamp(I), and the single-precision tick conversions behind them
#pragma once

#include <chrono>
#include <cstdint>

using systime_t = std::uint32_t;
using sysinterval_t = std::uint32_t;
constexpr std::uint32_t CH_CFG_ST_FREQUENCY = 10000;

systime_t chVTGetSystemTimeX();
systime_t chVTGetSystemTime();
systime_t chVTTimeElapsedSinceX(systime_t start);
std::uint64_t chVTGetTimeStampI();
std::uint64_t chVTGetTimeStamp();

namespace mock {

// Ticks since the start of the simulation for a simulated time, computed in single precision
// as the firmware's clock does (so readings grow coarser with time).
std::uint64_t time_to_ticks(std::chrono::nanoseconds since_start);

// The sleep a tick count stands for: whole milliseconds, computed in single precision.
std::chrono::microseconds ticks_to_sleep(std::uint32_t ticks);

}  // namespace mock
