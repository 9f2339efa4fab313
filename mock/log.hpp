// mock/log.hpp
//   mock::log::verbosity_level_ptr, sim_context_name, sim_clock  per-thread view of the
//   simulation that runs on this thread, for firmware diagnostic lines
#pragma once

#include <atomic>
#include <string>

namespace zelk {
class sim_clock;
}

namespace mock::log {

extern constinit thread_local int* verbosity_level_ptr;
extern thread_local std::string sim_context_name;
extern constinit thread_local const zelk::sim_clock* sim_clock;

// True when firmware code on this thread should print its diagnostic lines.
// Read like SimulationController::verbosity(): a host thread may change the level meanwhile.
inline bool enabled() noexcept {
  return verbosity_level_ptr &&
         std::atomic_ref<int>(*verbosity_level_ptr).load(std::memory_order_relaxed) > 0;
}

}  // namespace mock::log
