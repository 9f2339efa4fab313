// mock/turn_group_holds.cpp
//   The holds of a turn group (see turn_group.hpp): holds without a thread, the bench's start
//   hold, the calling thread's own hold, giving its turn up and standing where the clocks are.
#include "mock/turn_group_parts.hpp"

#include "mock/simulation_controller.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace zelk {

using namespace turn_parts;

namespace {

// Hold ids are unique in the process: holds move between groups when simulations link.
std::atomic<TurnGroup::hold_id> g_last_hold_id{0};
TurnGroup::hold_id next_hold_id() noexcept { return g_last_hold_id.fetch_add(1) + 1; }

}  // namespace

// ---- holds without a thread -----------------------------------------------------------------

TurnGroup::hold_id TurnGroup::hold_clock(const sim_t& c, std::int64_t due_us) {
  app_utils::lock_guard lk(m_mutex);
  hold_t h;
  h.id = next_hold_id();
  h.due_us = due_us;
  h.keeps_place = true;
  h.caps = {&c};
  m_holds.push_back(std::move(h));
  update_earliest_locked();
  return m_holds.back().id;
}

void TurnGroup::move_clock_hold(hold_id id, std::int64_t due_us) {
  app_utils::lock_guard lk(m_mutex);
  for (auto& h : m_holds)
    if (h.id == id) {
      h.due_us = due_us;
      h.stale = false;
    }
  update_earliest_locked();
}

void TurnGroup::release_clock_hold(hold_id id) {
  app_utils::lock_guard lk(m_mutex);
  std::erase_if(m_holds, [this, id](hold_t& h) ZELK_REQUIRES(m_mutex) {
    if (h.id != id) return false;
    count_wait_locked(h, false);
    untrack_locked(h);
    return true;
  });
  update_earliest_locked();
}

void TurnGroup::hold_until_followed(const sim_t& c) {
  app_utils::lock_guard lk(m_mutex);
  if (m_thread_holds.load() != 0 || m_start_hold != 0) return;
  hold_t h;
  h.id = m_start_hold = next_hold_id();
  h.due_us = c.simulated_time().count();
  h.caps = {&c};
  m_waits_for_host = true;
  ZELK_TRACE("start_hold", c.name(), h.due_us, static_cast<std::int64_t>(c.simulated_steps()));
  m_holds.push_back(std::move(h));
  update_earliest_locked();
}

void TurnGroup::drop_start_hold() {
  app_utils::lock_guard lk(m_mutex);
  drop_start_hold_locked();
}

void TurnGroup::drop_start_hold_locked(bool publish) {
  if (m_start_hold == 0) return;
  const hold_id start = std::exchange(m_start_hold, 0);
  m_waits_for_host = false;
  if (!m_members.empty())
    ZELK_TRACE("start_dropped", m_members.front()->name(), m_members.front()->simulated_time().count());
  std::erase_if(m_holds, [start](const hold_t& o) { return o.id == start; });
  if (publish) update_earliest_locked();
}

std::size_t TurnGroup::num_holds(const sim_t& c) const {
  app_utils::lock_guard lk(m_mutex);
  return static_cast<std::size_t>(
      std::count_if(m_holds.begin(), m_holds.end(), [&c](const hold_t& h) { return h.keeps(&c); }));
}

// ---- the calling thread's hold --------------------------------------------------------------

TurnGroup::hold_t* TurnGroup::own_hold_locked(std::thread::id owner) {
  for (auto& h : m_holds)
    if (h.owner == owner) return &h;
  return nullptr;
}

const TurnGroup::hold_t* TurnGroup::own_hold_locked(std::thread::id owner) const {
  for (const auto& h : m_holds)
    if (h.owner == owner) return &h;
  return nullptr;
}

void TurnGroup::note_thread_locked(hold_t& h) {
  if (!h.own_waits) {
    h.own_waits = own_waits();
    if (h.counted_wait) h.own_waits->fetch_add(1);
  }
  h.scripted = host_wait::in_call();
  h.rides = host_wait::rides_along_now();
  h.looks.tid = own_tid();
  h.looks.handle = static_cast<unsigned long>(::pthread_self());
  h.looks.inside = app_utils::own_inside_count();
}

TurnGroup::hold_t& TurnGroup::place_hold_locked(const sim_t& c, std::thread::id owner, std::int64_t due_us,
                                                int rank) {
  hold_t* h = own_hold_locked(owner);
  if (!h) {
    hold_t n;
    n.id = next_hold_id();
    n.due_us = due_us;
    n.owner = owner;
    n.rank = rank;
    n.caps = {&c};
    m_holds.push_back(std::move(n));
    m_thread_holds.fetch_add(1);
    // The host has come: from here on its threads hold the clocks. Published with the new hold
    // below, never before it: a step that read the group without either would run on past both.
    drop_start_hold_locked(false);
    h = own_hold_locked(owner);
  } else {
    h->due_us = due_us;
    h->stale = false;
    h->paced = false;
    h->active = false;
    h->off = false;
    h->between = false;
    h->starting = false;
    h->after_run = false;
    h->came_back = false;
    untrack_locked(*h);
  }
  if (!h->keeps(&c)) h->caps.push_back(&c);
  ZELK_TRACE(owner == std::this_thread::get_id() ? "hold" : "hold_for", c.name(), due_us, c.simulated_time().count(),
             rank);
  if (owner == std::this_thread::get_id()) {
    host_wait::note_hold(c);
    note_thread_locked(*h);
  }
  app_utils::trace::hook(app_utils::trace::point::hold_published, due_us);
  update_earliest_locked();
  return *h;
}

void TurnGroup::hold_thread_at(const sim_t& c, std::int64_t t_us) {
  app_utils::lock_guard lk(m_mutex);
  const auto me = std::this_thread::get_id();
  hold_t* h = own_hold_locked(me);
  // A turn given up for a reply comes back on the reply's clock alone: the group's other clocks
  // ran on meanwhile as far as the machine got them (past that time or not), and are read
  // where they rest behind it.
  if (h && h->off) h->caps.clear();
  place_hold_locked(c, me, t_us, h ? h->rank : thread_hold_rank());
}

void TurnGroup::hold_for_thread(const sim_t& c, std::thread::id owner, int rank) {
  app_utils::lock_guard lk(m_mutex);
  // A thread that gave its turn up to wait for the one placing this follows from here.
  const hold_t* had = own_hold_locked(owner);
  if (had && !had->off) return;
  // The loops the module starts ride along: marked before their thread first acts (a waiter
  // handed over has its own hold already, and stays what it is).
  hold_t& h = place_hold_locked(c, owner, c.simulated_time().count(), rank);
  if (!had) h.rides = true;
}

TurnGroup::hold_id TurnGroup::hold_for_new_thread() {
  app_utils::lock_guard lk(m_mutex);
  const hold_t* own = own_hold_locked(std::this_thread::get_id());
  // Where the thread stands for good: not a hold a wait gave up, one that moves with real time
  // or a run, or one a step stopped waiting for.
  if (!own || own->off || own->stale || own->paced || own->tracks || own->caps.empty()) return 0;
  hold_t h;
  h.id = next_hold_id();
  h.due_us = own->due_us;
  h.caps = own->caps;
  h.starting = true;  // a give-up before the thread runs names it
  m_holds.push_back(std::move(h));
  update_earliest_locked();
  return m_holds.back().id;
}

bool TurnGroup::adopt_hold(hold_id id) {
  app_utils::lock_guard lk(m_mutex);
  const auto me = std::this_thread::get_id();
  const auto it = std::find_if(m_holds.begin(), m_holds.end(),
                               [id](const hold_t& h) { return h.id == id && h.owner == std::thread::id{}; });
  if (it == m_holds.end() || own_hold_locked(me) != nullptr) return false;
  hold_t& h = *it;
  h.owner = me;
  h.rank = hold_rank::script;
  // It stands as a thread between calls that has not been blocked yet: it runs its own code.
  h.between = true;
  h.starting = true;
  note_thread_locked(h);
  m_thread_holds.fetch_add(1);
  for (const sim_t* c : h.caps) host_wait::note_hold(*c);
  update_earliest_locked();
  return true;
}

bool TurnGroup::thread_holds() const {
  if (m_thread_holds.load() == 0) return false;
  app_utils::lock_guard lk(m_mutex);
  const hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && !h->off;
}

bool TurnGroup::thread_holds_any() const {
  if (m_thread_holds.load() == 0) return false;
  app_utils::lock_guard lk(m_mutex);
  return own_hold_locked(std::this_thread::get_id()) != nullptr;
}

bool TurnGroup::thread_turn_active() const {
  if (m_thread_holds.load() == 0) return false;
  app_utils::lock_guard lk(m_mutex);
  const hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && h->active && !h->off;
}

bool TurnGroup::thread_turn_active_on(const sim_t& c) const {
  if (m_thread_holds.load() == 0) return false;
  app_utils::lock_guard lk(m_mutex);
  const hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && h->active && !h->off && h->keeps(&c);
}

void TurnGroup::thread_ended(std::thread::id id) {
  app_utils::lock_guard lk(m_mutex);
  const auto gone = std::erase_if(m_holds, [&](hold_t& h) ZELK_REQUIRES(m_mutex) {
    if (h.owner != id) return false;
    count_wait_locked(h, false);
    untrack_locked(h);
    return true;
  });
  if (gone == 0) return;
  m_thread_holds.fetch_sub(static_cast<int>(gone));
  update_earliest_locked();
}

bool TurnGroup::give_turn_up(const sim_t& c) {
  app_utils::trace::hook(app_utils::trace::point::turn_given_up);
  app_utils::lock_guard lk(m_mutex);
  const auto me = std::this_thread::get_id();
  hold_t* h = own_hold_locked(me);
  if (!h) {
    // A script thread that waits inside a call without having followed the clocks yet (its
    // first call waits for another thread's work) is seen waiting all the same, and follows
    // the group from where that wait ends.
    if (!host_wait::in_call()) return false;
    h = &place_hold_locked(c, me, c.simulated_time().count(), thread_hold_rank());
  }
  if (!h->off) {
    h->off = true;
    h->active = false;
    h->scripted = host_wait::in_call();
    update_earliest_locked();
    ZELK_TRACE("give_up", c.name(), h->due_us, c.simulated_time().count());
  }
  return true;
}

bool TurnGroup::give_turn_up_for(const sim_t& mover) {
  app_utils::trace::hook(app_utils::trace::point::turn_given_up);
  app_utils::lock_guard lk(m_mutex);
  const auto me = std::this_thread::get_id();
  hold_t* h = own_hold_locked(me);
  if (!h) {
    // A script's run as its thread's first act on the group: the thread follows from where the
    // run ends, as after any run it waits for.
    // (A simulation that tracks real time runs on by itself: nothing to follow.)
    if (!host_wait::in_script_step() || mover.is_tracking_real_time()) return false;
    h = &place_hold_locked(mover, me, mover.simulated_time().count(), thread_hold_rank());
  }
  // The clocks it keeps back go as far as the run, no further: where the run ends, the thread
  // stands on them at one time, the same in every run of the script. Also a hold an earlier
  // wait left given up (one left by Ctrl-C): it would otherwise come back where the clocks ran
  // to, which clocks waiting for the paused run never stand at.
  h->off = false;
  if (h->tracks != &mover) {
    untrack_locked(*h);
    h->tracks = &mover;
    h->tracks_from = TurnMember::runs_armed(mover).load();
    TurnMember::tracked_by(mover).fetch_add(1);
    m_tracking.fetch_add(1);
  }
  h->active = false;
  h->stale = false;
  h->paced = false;
  h->after_run = false;
  // Where an earlier wait left it by an error is no longer where it stands: a step there
  // would stop for a hold that keeps it at the run.
  h->came_back = false;
  h->scripted = host_wait::in_call();
  update_earliest_locked();
  ZELK_TRACE("give_up_for", mover.name(), h->due_us, mover.simulated_time().count());
  return true;
}

void TurnGroup::mover_stopped(const sim_t& mover) {
  app_utils::lock_guard lk(m_mutex);
  hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h || h->tracks != &mover) return;
  h->due_us = mover.simulated_time().count();
  untrack_locked(*h);
  h->after_run = true;
  update_earliest_locked();
}

void TurnGroup::stand_here() {
  app_utils::lock_guard lk(m_mutex);
  const auto me = std::this_thread::get_id();
  hold_t* h = own_hold_locked(me);
  if (!h || (!h->off && !h->tracks) || h->caps.empty()) return;
  const std::int64_t at = least_time_locked(*h);
  hold_t& placed = place_hold_locked(*h->caps.front(), me, at, h->rank);
  placed.came_back = true;
  update_earliest_locked();
}

}  // namespace zelk
