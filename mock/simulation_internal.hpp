// mock/simulation_internal.hpp
//   What the controller's own source files (simulation_controller.cpp, simulation_lockstep.cpp,
//   simulation_host_turns.cpp) share; not for the devices.
#pragma once

#include "mock/simulation_controller.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/make_string.hpp>

#include <atomic>
#include <cstdint>
#include <utility>

namespace zelk {

template <class... Pieces>
void SimulationController::log(Pieces&&... pieces) const {
  app_utils::BlockIndent line(
      app_utils::make_string('[', m_name, ']', std::forward<Pieces>(pieces)...), false);
}

// Bumped whenever a partner's bound may go back: a link made or undone, a fresh start.
std::atomic<std::uint64_t>& lockstep_epoch();

}  // namespace zelk
