// zelk_mc/sim_log.hpp
//   zelk::sim_log_level()   the simulation's verbosity on this thread (0 without one)
//   zelk::sim_log_time()    simulated time since the simulation's start
//   zelk::sim_log(pieces...)  one diagnostic line: "[<simulation>]" then the pieces
// Only for code paths that test the level first: building a line allocates.
#pragma once

#include "mock/log.hpp"
#include "mock/sim_clock.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/make_string.hpp>

#include <atomic>
#include <chrono>

namespace zelk {

inline int sim_log_level() noexcept {
  int* p = ::mock::log::verbosity_level_ptr;
  return p ? std::atomic_ref<int>(*p).load(std::memory_order_relaxed) : 0;
}

inline std::chrono::microseconds sim_log_time() noexcept {
  const sim_clock* c = ::mock::log::sim_clock;
  return c ? c->time_since_start(c->time_now()) : std::chrono::microseconds{};
}

template <class... T>
void sim_log(const T&... pieces) {
  app_utils::BlockIndent(app_utils::make_string("[" + ::mock::log::sim_context_name + "]", pieces...), false);
}

}  // namespace zelk
