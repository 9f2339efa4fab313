/*
 * Feeds the profiling counter from the simulation's clock. init must run before readings count; it
 * also picks the replay controller's clock for direct loads, and without one each reading asks the
 * scheduler through sim_now_ns.
 */
#include "zelk_mc/chrono_timer.hpp"

#include "mock/thread_sim.hpp"
#include "zelk_mc/instance.hpp"

namespace chrono_timer {

std::int64_t sim_now_ns() {
  const auto t = mock::threads::ThreadSimulationContext::instance().timeNow();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void init() {
  chrono_t& c = zelk::instance().chrono;
  auto& ctx = mock::threads::ThreadSimulationContext::instance();
  c.started = true;
  c.start = ctx.timeNow();
  // The clock the scheduler itself reads its time from.
  const fibers::ReplayController* replay = ctx.scheduler().config().replayController;
  c.clock_ns = replay ? replay->clockNs() : nullptr;
}

void deinit() { zelk::instance().chrono.started = false; }

std::uint32_t ns_to_ticks(std::int64_t ns) noexcept {
  if (ns <= 0) return 0;
  // ns * 7 / 25 without overflowing 64 bits.
  const auto u = static_cast<std::uint64_t>(ns);
  // Splitting off whole multiples of 25 keeps the product small: 30 ns gives 1 * 7 + 5 * 7 / 25 =
  // 8 ticks.
  return static_cast<std::uint32_t>((u / 25) * 7 + (u % 25) * 7 / 25);
}

std::uint32_t ticks_now() { return ticks_now(zelk::instance().chrono); }

}  // namespace chrono_timer
