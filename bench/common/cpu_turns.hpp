// Timing of benchmark turns by a thread's CPU time: time given to other processes counts for
// neither side of a comparison, and the median turn weighs a disturbed turn no more than any.
#pragma once

#include <algorithm>
#include <vector>

#include <time.h>

namespace bench {

inline double thread_cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0);
}

}  // namespace bench
