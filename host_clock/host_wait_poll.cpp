// Polling and sleeping on a clock for another thread's work (see host_wait.hpp).
#include "host_clock/host_wait.hpp"
#include "host_clock/turn_table.hpp"

#include <algorithm>

namespace zelk::host_wait {

std::shared_ptr<const TimeSourceInterface> poll_clock(
    std::shared_ptr<const TimeSourceInterface> link,
    const std::function<std::shared_ptr<const TimeSourceInterface>()>& bench) {
  if (turns_of(*link)) return link;
  auto source = bench();
  return source && thread_holds(*source) ? source : link;
}

void poll_until(const std::function<const TimeSourceInterface&()>& polled, bool own,
                const std::function<bool()>& settled, const std::function<void()>& step) {
  while (!settled()) {
    // Otherwise a thread that still holds the device's clock waits for another thread
    // (auto-connect) to connect on it, and follows it again after.
    if (!thread_holds(polled()) && !own) {
      wait others_connect(waits_for::another_thread());
      no_lock none;
      others_connect.until(none, settled, [&](no_lock&, steady::time_point) { step(); });
      break;
    }
    step();
  }
}

bool clock_gone(const TimeSourceInterface& clock, TimeSourceInterface::time_point before) {
  const TurnTable* turns = turns_of(clock);
  return turns && clock.time_now() == before && turns->paused_by().empty();
}

bool sleep_until_woken(const TimeSourceInterface& clock, TimeSourceInterface::time_point deadline,
                       const std::function<bool()>& wake, std::chrono::milliseconds slice) {
  // A following thread holds the clock at the deadline itself; its sleep ends on wake().
  const bool holding = thread_holds(clock);
  while (!wake()) {
    const auto now = clock.time_now();
    if (now >= deadline) return false;
    clock.sleep_until(holding ? deadline : std::min<TimeSourceInterface::time_point>(deadline, now + slice), wake);
  }
  return true;
}

}  // namespace zelk::host_wait
