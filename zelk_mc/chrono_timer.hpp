// zelk_mc/chrono_timer.hpp
//   chrono_timer::chrono_t    the profiling timer state of one firmware instance
//   chrono_timer::init/deinit/ticks_now/time_elapsed*, chrono_timer::StopWatch
// A free-running 32-bit counter at 2.8e8 Hz (wraps about every 15.3 s), counted from the
// simulation's clock.
#pragma once

#include <units/units.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

using microsecond_t = units::unit<units::time::microseconds_, float, units::linear_scale>;

namespace chrono_timer {

constexpr std::uint32_t tick_rate = 280000000;

struct chrono_t {
  bool started = false;
  std::chrono::system_clock::time_point start{};
  // The simulation's clock in nanoseconds, read directly (null: asked through the scheduler).
  const std::atomic<std::int64_t>* clock_ns = nullptr;
  // The last conversion: simulated time stands still within an interrupt, which reads the
  // counter several times.
  std::int64_t memo_ns = -1;
  std::uint32_t memo_ticks = 0;
};

void init();
void deinit();

// Counted from integer nanoseconds of simulated time, so the count stays exact however long
// the simulation runs; 0 while the timer is not started.
std::uint32_t ticks_now();
// Ticks of `ns` nanoseconds, reduced to 32 bits.
std::uint32_t ns_to_ticks(std::int64_t ns) noexcept;
// The simulated time of the calling thread's scheduler, in nanoseconds.
std::int64_t sim_now_ns();
// ticks_now of the timer `c` (the instance's): inline for the control interrupt, which reads
// the counter three times per run at one simulated time.
inline std::uint32_t ticks_now(chrono_t& c) {
  if (!c.started) return 0;
  const std::int64_t ns = c.clock_ns ? c.clock_ns->load(std::memory_order_relaxed) : sim_now_ns();
  if (ns != c.memo_ns) {
    c.memo_ticks = ns_to_ticks(ns);
    c.memo_ns = ns;
  }
  return c.memo_ticks;
}

// (to - from) in 32-bit arithmetic, so one wrap is harmless.
inline microsecond_t time_elapsed(std::uint32_t from, std::uint32_t to) noexcept {
  return microsecond_t(static_cast<float>(static_cast<std::uint32_t>(to - from)) /
                       static_cast<float>(tick_rate / 1000000));
}
inline microsecond_t time_elapsed_since(std::uint32_t from) {
  return time_elapsed(from, ticks_now());
}
inline microsecond_t time_elapsed_update(std::uint32_t& from) {
  const std::uint32_t now = ticks_now();
  const microsecond_t d = time_elapsed(from, now);
  from = now;
  return d;
}

class StopWatch {
 public:
  StopWatch() : m_start(ticks_now()) {}
  microsecond_t time_elapsed() const { return time_elapsed_since(m_start); }
  microsecond_t time_elapsed_reset() { return time_elapsed_update(m_start); }

 private:
  std::uint32_t m_start;
};

}  // namespace chrono_timer
