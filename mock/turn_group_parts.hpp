// mock/turn_group_parts.hpp
//   What the turn owner's files (turn_group*.cpp) share. Not for other code.
#pragma once

#include "mock/turn_group.hpp"
#include "mock/turn_member.hpp"

#include <app_utils/trace.hpp>
#include <host_clock/host_wait.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace zelk {

inline bool TurnGroup::hold_t::keeps(const sim_t* c) const {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

namespace turn_parts {

// A turn wait that ended short of its time because the clocks stood still for the real-time
// bound (a simulation stuck in a device's hook, say).
extern const char* const stood_still_warning;

inline const std::shared_ptr<std::atomic<int>>& own_waits() { return host_wait::own_script_waits(); }

inline int own_tid() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace turn_parts

}  // namespace zelk
