// The acts of a host thread on a clock with turns (see host_wait.hpp).
#include "host_clock/internal/thread_turns.hpp"

#include <utility>

namespace zelk::host_wait {

// The cleanup check comes first, so inside a cancel_cleanup a kept cancellation is not raised and
// no turn is taken. Otherwise a kept cancellation is thrown before the thread follows, even on a
// clock without turns.
void act_in_turn(const TimeSourceInterface& clock, const std::function<bool()>* wake) {
  if (tl_turns().cleans_up) return;
  app_utils::cancel::throw_if_kept();
  if (const TurnTable* table = turns_of(clock)) detail::turns::follow(*table, wake ? *wake : std::function<bool()>());
}

// Saves the flag's earlier value for the destructor to put back, so the end of a nested scope
// leaves the outer one in force.
cancel_cleanup::cancel_cleanup() noexcept : was_(std::exchange(tl_turns().cleans_up, true)) {}

cancel_cleanup::~cancel_cleanup() { tl_turns().cleans_up = was_; }

// A null wake is passed on as an empty function on both paths.
bool sleep_in_turn(const TimeSourceInterface& clock, TimeSourceInterface::time_point at,
                   const std::function<bool()>* wake) {
  if (const TurnTable* table = turns_of(clock))
    return detail::turns::sleep_until_holding(*table, at, wake ? *wake : std::function<bool()>());
  return clock.sleep_until(at, wake ? *wake : std::function<bool()>());
}

void follows_from_here(const TimeSourceInterface& clock, std::thread::id thread, int rank) {
  if (const TurnTable* table = turns_of(clock)) detail::turns::hold_for_thread(*table, thread, rank);
}

void let_go_for(const TimeSourceInterface& clock, std::thread::id thread) {
  if (const TurnTable* table = turns_of(clock)) detail::turns::thread_ended(*table, thread);
}

// Walks all live tables, not just those this thread noted, since another thread may have placed a
// hold for it through follows_from_here.
void thread_ends() noexcept {
  try {
    const auto me = std::this_thread::get_id();
    app_utils::lock_guard lk(tables_mutex());
    std::vector<const void*> groups;
    for (const TurnTable* t : live_tables()) {
      const void* g = t->group_key();
      // Clocks of one group share their turns, so one call per group key is enough.
      if (std::find(groups.begin(), groups.end(), g) != groups.end()) continue;
      groups.push_back(g);
      detail::turns::thread_ended(*t, me);
    }
  } catch (...) {
    // A table's own bound ends what a lost release leaves behind.
  }
}

void let_go(const TimeSourceInterface& clock) {
  if (const TurnTable* table = turns_of(clock)) detail::turns::release_thread_hold(*table);
}

}  // namespace zelk::host_wait
