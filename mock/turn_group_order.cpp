// mock/turn_group_order.cpp
//   The order of turns (see turn_group.hpp): where a hold keeps each clock, whose turn comes,
//   who is in its way, and the earliest hold each member's steps see.
#include "mock/turn_group_parts.hpp"

#include "mock/simulation_controller.hpp"

#include <algorithm>

namespace zelk {

using std::chrono::microseconds;

void TurnGroup::untrack_locked(hold_t& h) noexcept {
  if (!h.tracks) return;
  TurnMember::tracked_by(*h.tracks).fetch_sub(1);
  h.tracks = nullptr;
  m_tracking.fetch_sub(1);
}

std::int64_t TurnGroup::due_locked(const hold_t& h, const sim_t& c, steady::time_point now) const {
  if (h.tracks && h.tracks != &c) {
    // As far as the run has promised its partners (they may need that much to let it go on),
    // and where it stands once it has paused. Linked clocks share their epoch.
    // A run to a given time never past its end, though: the thread's turn comes there, and a
    // partner that went past it to the promise would stand there or not as the machine ran it.
    const sim_t& run = *h.tracks;
    const std::int64_t at = run.simulated_time().count();
    if (run.is_paused()) return at;
    const std::int64_t promised = std::max(at, run.promise_us());
    const std::int64_t end = run.get_run_time().count();
    return end < 0 ? promised : std::max(at, std::min(promised, end));
  }
  if (!h.paced) return h.due_us;
  const auto gone = std::chrono::duration_cast<microseconds>(now - h.paced_since).count();
  return h.paced_from_us + std::max<std::int64_t>(gone, 0);
}

std::int64_t TurnGroup::turn_due_locked(const hold_t& h, steady::time_point now) const {
  if (!h.paced) return h.due_us;
  const auto gone = std::chrono::duration_cast<microseconds>(now - h.paced_since).count();
  return h.paced_from_us + std::max<std::int64_t>(gone, 0);
}

void TurnGroup::update_earliest_locked() {
  if (holds_need_looks_locked()) look_at_threads_locked();
  settle_earliest_locked(true);
}

void TurnGroup::look_again_locked() {
  if (!holds_need_looks_locked()) return;
  look_at_threads_locked();
  // Every waiter looks for itself once a slice: telling them all at each look had each wake
  // the next, a core spent on a bench that stands at a sleeping script's hold.
  settle_earliest_locked(false);
}

void TurnGroup::settle_earliest_locked(bool tell) {
  const auto now = steady::now();
  for (auto& h : m_holds)
    count_wait_locked(h, h.owner != std::thread::id{} && h.scripted && !h.between &&
                             (h.off || h.turn_wait || h.tracks));
  for (SimulationController* c : m_members) {
    std::int64_t earliest = INT64_MAX, came_back = INT64_MAX;
    for (const auto& h : m_holds)
      if (h.keeps(c) && h.tracks != c && counts_locked(h)) {
        earliest = std::min(earliest, due_locked(h, *c, now));
        if (h.came_back) came_back = std::min(came_back, h.due_us);
      }
    const std::int64_t before = TurnMember::earliest_hold_us(*c).exchange(earliest, std::memory_order_seq_cst);
    const std::int64_t came_back_before =
        TurnMember::came_back_hold_us(*c).exchange(came_back, std::memory_order_seq_cst);
    if (earliest != before) ZELK_TRACE("earliest", c->name(), earliest, before, c->simulated_time().count());
    if (!tell && earliest == before && came_back >= came_back_before) continue;
    // A step waiting for its partners goes no further than a hold that came below its target,
    // and stops at one that came back where it stands.
    if (TurnMember::step_waits_for_hold(*c) ||
        ((came_back < came_back_before || earliest < before) && TurnMember::inbox_sleeping(*c).load() != 0))
      TurnMember::wake_sim_thread(*c);
  }
  if (m_turn_waiters != 0) m_turn_cv.notify_all();
}

void TurnGroup::wake_turns() noexcept {
  try {
    app_utils::lock_guard lk(m_mutex);
    if (m_turn_waiters != 0) m_turn_cv.notify_all();
  } catch (...) {
    // Turn waits look again within a millisecond anyway.
  }
}

std::int64_t TurnGroup::least_time_locked(const hold_t& h) const {
  std::int64_t least = INT64_MAX;
  for (const sim_t* c : h.caps) least = std::min(least, c->simulated_time().count());
  return least;
}

bool TurnGroup::has_turn_locked(const hold_t& h) const {
  if (h.active) return true;
  if (!h.stale) {
    // Every clock it keeps back stands at its time or beyond (everything due by then has
    // run), or steps no more.
    for (const sim_t* c : h.caps) {
      if (h.tracks == c) continue;
      const std::int64_t now = c->simulated_time().count();
      if (now < h.due_us) return false;
      const bool standing = TurnMember::standing_us(*c).load() == now || c->is_paused() || c->is_ended() ||
                            !TurnMember::thread_alive(*c).load();
      if (now == h.due_us && !standing) return false;
    }
  }
  const auto wall = steady::now();
  return std::none_of(m_holds.begin(), m_holds.end(), [&](const hold_t& o) ZELK_REQUIRES(m_mutex) { return in_way_locked(o, h, wall); });
}

std::int64_t TurnGroup::run_ended_at(const hold_t& h) {
  const sim_t& run = *h.tracks;
  // The count first: a run armed since is seen resumed, or paused again (see arm).
  if (TurnMember::runs_armed(run).load() == h.tracks_from || !run.is_paused()) return INT64_MIN;
  return run.simulated_time().count();
}

bool TurnGroup::in_way_locked(const hold_t& o, const hold_t& h, steady::time_point wall) const {
  if (&o == &h || !counts_locked(o)) return false;
  std::int64_t due = 0;
  if (o.tracks) {
    // A hold that follows a run keeps the clocks from passing the run, but its thread takes no
    // turn before the run has ended: ahead of a turn at its time, it would wait for a run that
    // may stand for that very turn. Once the run stands at the pause that ends it, the thread's
    // turn is there (a poll due at that time comes after a script's turn), however soon the
    // machine wakes the thread to take it.
    due = run_ended_at(o);
    if (due == INT64_MIN) return false;
  } else {
    // A hold kept for a thread to come (an asynchronous call's start) keeps that thread's place
    // in the order of turns, however late the thread gets to run; the bench's start hold keeps
    // none (the first thread that follows takes its turn).
    if (o.owner == std::thread::id{} && !o.keeps_place) return false;
    if (o.active) return true;
    due = turn_due_locked(o, wall);
  }
  return due < h.due_us || (due == h.due_us && (o.rank < h.rank || (o.rank == h.rank && o.id < h.id)));
}

bool TurnGroup::kept_by_waits_elsewhere_locked(const hold_t& h) const {
  return kept_by_waits_elsewhere_locked(h, steady::now(), m_holds.size());
}

bool TurnGroup::kept_by_waits_elsewhere_locked(const hold_t& h, steady::time_point wall, std::size_t depth) const {
  bool kept = false;
  for (const auto& o : m_holds)
    if (in_way_locked(o, h, wall)) {
      // A thread that waits for its own turn behind such a wait is kept by it too (the read
      // loop behind a lone script thread's long wait on another bench, and a poll behind the
      // loop): the bound would end that thread's sleep or reply wait early.
      if (o.elsewhere == 0 && !(depth > 0 && o.turn_wait && !o.active && kept_by_waits_elsewhere_locked(o, wall, depth - 1)))
        return false;
      kept = true;
    }
  return kept;
}

}  // namespace zelk
