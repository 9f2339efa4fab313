/*
 * Converts the current simulation context's time into 10 kHz ticks, read as a wrapping 32-bit time
 * or a 64-bit stamp, and tick counts into sleep lengths.
 */
#include "mock/ChibiOS/ch_time.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/thread_sim.hpp"

#include <app_utils/exception.hpp>

#include <limits>

namespace mock {

std::uint64_t time_to_ticks(std::chrono::nanoseconds since_start) {
  // From 1024 s on, neighbouring floats lie 1/8192 s apart, more than one 0.1 ms tick, so readings
  // begin to skip ticks.
  const float seconds = static_cast<float>(since_start.count()) / 1000000000.0f;
  const float ticks = seconds * static_cast<float>(CH_CFG_ST_FREQUENCY);
  if (!(ticks > 0.0f)) return 0;
  if (ticks >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ticks);
}

std::chrono::microseconds ticks_to_sleep(std::uint32_t ticks) {
  const float seconds = static_cast<float>(ticks) / static_cast<float>(CH_CFG_ST_FREQUENCY);
  // The cast drops the fraction: 15 ticks give 1 ms, and fewer than 10 give no sleep.
  const auto ms = static_cast<std::uint32_t>(seconds * 1000.0f);
  // Kept in 64 bits: the largest tick counts would overflow a 32-bit microsecond count and
  // turn a long sleep into a short one.
  const auto us = static_cast<std::uint64_t>(static_cast<float>(ms) * 1000.0f);
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

}  // namespace mock

namespace {
std::uint64_t now_ticks() {
  const auto t = mock::threads::ThreadSimulationContext::instance().timeNow();
  return mock::time_to_ticks(t.time_since_epoch());
}
}  // namespace

systime_t chVTGetSystemTimeX() { return static_cast<systime_t>(now_ticks()); }
systime_t chVTGetSystemTime() { return chVTGetSystemTimeX(); }
systime_t chVTTimeElapsedSinceX(systime_t start) {
  // Unsigned subtraction survives one wrap of the counter: start 4294967290 and now 5 give 11.
  return static_cast<systime_t>(chVTGetSystemTimeX() - start);
}

std::uint64_t chVTGetTimeStampI() {
  if (!mock::is_in_sys_lock) ZELK_THROW("not in sys_lock");
  return now_ticks();
}

std::uint64_t chVTGetTimeStamp() {
  // chVTGetTimeStampI throws unless the lock is held.
  chSysLock();
  const std::uint64_t t = chVTGetTimeStampI();
  chSysUnlock();
  return t;
}
