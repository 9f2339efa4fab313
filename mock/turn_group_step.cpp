// mock/turn_group_step.cpp
//   A member's step standing at a host thread's hold (see turn_group.hpp): it waits for the hold
//   to move, and after the real-time bound goes on at the pace of real time.
#include "mock/turn_group_parts.hpp"

#include "mock/lane_carrier.hpp"
#include "mock/simulation_controller.hpp"

#include <app_utils/make_string.hpp>

#include <algorithm>

namespace zelk {

using std::chrono::microseconds;

void TurnGroup::wait_at_hold(sim_t& c, std::int64_t now_us) {
  const microseconds now(now_us);
  app_utils::unique_lock<app_utils::mutex> lk(m_mutex);
  auto give_up = steady::now() + sim_clock::real_time_bound;
  // Following threads take their turns while the step stands here.
  TurnMember::standing_us(c).store(now_us);
  if (m_turn_waiters != 0) m_turn_cv.notify_all();
  struct left_t {
    std::atomic<std::int64_t>& standing;
    ~left_t() { standing.store(-1); }
  } left{TurnMember::standing_us(c)};
  const std::uint64_t generation = TurnMember::turns_generation(c).load();
  std::uint64_t passes = m_passes;
  // Due tasks run at the held time: a host waiting for them may be the holder.
  for (;;) {
    const std::uint32_t mark = mock::threads::block_mark();
    look_again_locked();
    if (TurnMember::turns_generation(c).load() != generation) break;  // another group now: the step looks again
    if (!(TurnMember::earliest_hold_us(c).load() <= now_us && !c.is_ended() && !c.is_paused() &&
          TurnMember::next_due_us(c).load(std::memory_order_relaxed) > now_us))
      break;
    // The host a bench waits for may take long to come (a slow start on a busy machine):
    // that wait has no bound, or the run would not repeat.
    const auto wall = steady::now();
    // A paced hold goes on by itself, a run or a wait on another bench it follows ends (and
    // the turn of a thread kept back only by such a wait comes then): no give-up for those.
    const bool only_start = std::all_of(m_holds.begin(), m_holds.end(), [&](const hold_t& h) ZELK_REQUIRES(m_mutex) {
      return !h.keeps(&c) || h.tracks == &c || !counts_locked(h) || due_locked(h, c, wall) > now_us ||
             h.id == m_start_hold || h.paced || h.tracks || h.elsewhere > 0 ||
             (h.turn_wait && kept_by_waits_elsewhere_locked(h));
    });
    // The bound counts from when a hold that should move stands in the way (a thread back
    // from a long wait on another bench has its whole bound).
    // A thread that took its turn past a stalled one (told so) is in the way afresh: the step
    // that stood behind both blames it only after a bound of its own.
    if (only_start || passes != m_passes) {
      give_up = wall + sim_clock::real_time_bound;
      passes = m_passes;
    } else if (wall >= give_up) {
      const hold_t* held = nullptr;
      for (auto& h : m_holds)
        if (h.keeps(&c) && counts_locked(h) && h.due_us <= now_us && h.id != m_start_hold && !h.paced &&
            !h.tracks && h.elsewhere == 0) {
          held = tells_more(held, &h);
          // Its thread is away (a time.sleep, say): the bench goes on at the pace of real
          // time until the thread acts on it again.
          h.stale = true;
          h.active = false;
          h.paced = true;
          h.paced_from_us = now_us;
          h.paced_since = wall;
        }
      const std::string warning = held_clock_warning(held ? *held : hold_t{}, now_us);
      // Every hold of the group as the step gave up: its thread (kernel id) and rank, and whether
      // it was active, off, between calls, waiting for its turn, a script's in a call, one of ours.
      if (app_utils::trace::on()) [[unlikely]]
        for (const auto& h : m_holds)
          app_utils::trace::record_event("held_by", c.name(), h.due_us, h.looks.tid,
                                         h.rank * 1000000 + h.active * 100000 + h.off * 10000 + h.between * 1000 +
                                             h.turn_wait * 100 + h.scripted * 10 + h.rides);
      update_earliest_locked();
      announce_give_up_locked(c, warning.c_str(), [&] {
        return app_utils::make_string('[', c.name(), ']', "    a host thread held the clock at", now, "for",
                                      sim_clock::real_time_bound, "without moving on - going on without it");
      });
      return;
    }
    TurnMember::step_waits_for_hold(c) = true;
    // In slices as well: not every change that ends the wait notifies it. On the carrier, so
    // that lanes sharing it run meanwhile.
    lk.unlock();
    mock::threads::block(mark, std::chrono::milliseconds(1));
    lk.lock();
    TurnMember::step_waits_for_hold(c) = false;
  }
}

}  // namespace zelk
