// How long a test waits in wall time for work that should end before it calls it stalled. A
// sanitized build runs several times slower (ThreadSanitizer the most), and a guard sized for the
// plain build then fails a run that was still moving.
#pragma once

#include "fibers/sanitizers.hpp"

#include <chrono>

namespace test_support {

inline constexpr int sanitizer_slowdown = FIBERS_TSAN ? 5 : FIBERS_ASAN ? 2 : 1;

// The wall-clock moment `plain` from now, scaled for the build.
inline std::chrono::steady_clock::time_point stall_guard(std::chrono::seconds plain) {
  return std::chrono::steady_clock::now() + plain * sanitizer_slowdown;
}

}  // namespace test_support
