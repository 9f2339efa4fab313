/*
 * Judges whether the last heartbeat is recent enough, counting 10 ticks per millisecond: 1000 ms
 * allows 10000 elapsed ticks, inclusive.
 */
#include "zelk_mc/heartbeat.hpp"

namespace zelk {

bool heartbeat_t::is_valid() const noexcept {
  const std::chrono::milliseconds timeout = get_timeout();
  if (timeout.count() == 0) return true;
  const systime_t elapsed = chVTTimeElapsedSinceX(m_last);
  const auto limit = static_cast<systime_t>(static_cast<std::int64_t>(
      static_cast<float>(timeout.count()) / 1000.0f * 10000.0f));
  return elapsed <= limit;
}

}  // namespace zelk
