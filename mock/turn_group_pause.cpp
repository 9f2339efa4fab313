// mock/turn_group_pause.cpp
//   A group at a pause no host runs it out of (see turn_group.hpp): who stands paused, whether a
//   turn or a run can come before the resume, and whether the group rests.
#include "mock/turn_group_parts.hpp"

#include "mock/simulation_controller.hpp"

#include <algorithm>

namespace zelk {

namespace {

bool stands_paused(const SimulationController& s) {
  return s.is_paused() && s.is_halted() && !s.is_ended() && s.hosts_waiting() == 0 && s.runs_resuming() == 0;
}

}  // namespace

std::string TurnGroup::paused_name_locked() const {
  for (const sim_t* m : m_members)
    if (stands_paused(*m)) return m->name();
  return {};
}

bool TurnGroup::paused_locked() const {
  return std::any_of(m_members.begin(), m_members.end(), [](const sim_t* m) { return stands_paused(*m); });
}

bool TurnGroup::all_ended_locked() const {
  return !m_members.empty() &&
         std::all_of(m_members.begin(), m_members.end(), [](const SimulationController* c) { return c->is_ended(); });
}

bool TurnGroup::stopped_locked(const hold_t& h) const {
  // Judged on a fresh look at each clock: a simulation's thread moves its clock without this
  // lock, and one that the caller saw short of the turn may stand at it by now. Clocks that all
  // got there are no stopped clocks: the caller looks again, and takes the turn in rank order.
  bool short_of_turn = false;
  for (const sim_t* c : h.caps) {
    if (c->simulated_time().count() >= h.due_us) continue;
    if (c != h.tracks && !c->is_ended() && TurnMember::thread_alive(*c).load()) return false;
    short_of_turn = true;
  }
  return short_of_turn;
}

bool TurnGroup::cut_short_locked(const hold_t& h, bool at_pause) const {
  // A clock behind the turn that waits for partners whose bound does not pass the turn, or
  // (`at_pause`) that stands at the pause itself.
  return std::any_of(h.caps.begin(), h.caps.end(), [&h, at_pause](const sim_t* c) {
    return c != h.tracks && c->simulated_time().count() < h.due_us &&
           ((at_pause && stands_paused(*c)) ||
            ((TurnMember::wait_seq(*c).load() & 1) != 0 && TurnMember::wait_bound_us(*c).load() <= h.due_us));
  });
}

bool TurnGroup::stands_for_host() const {
  app_utils::lock_guard lk(m_mutex);
  // Halted at a pause, a simulation waits for the host that resumes it, too.
  return std::any_of(m_members.begin(), m_members.end(), [](const sim_t* m) {
    return !m->is_ended() && (m->stands_for_host() || m->is_halted());
  });
}

bool TurnGroup::rests_locked() const {
  return std::all_of(m_members.begin(), m_members.end(), [](const sim_t* m) { return TurnMember::at_rest(*m); });
}

std::string TurnGroup::paused_by(const sim_t& c) const {
  if (stands_paused(c)) return c.name();
  // A step that waits for a partner halted at a pause waits for that pause too.
  if ((TurnMember::wait_seq(c).load() & 1) == 0 || c.hosts_waiting() != 0) return {};
  app_utils::lock_guard lk(m_mutex);
  for (const sim_t* p : m_members)
    if (p != &c && stands_paused(*p)) return p->name();
  return {};
}

std::string TurnGroup::paused_name() const {
  app_utils::lock_guard lk(m_mutex);
  return paused_name_locked();
}

std::string TurnGroup::paused_for_run(const sim_t& run) const {
  if ((TurnMember::wait_seq(run).load() & 1) == 0) return {};
  app_utils::lock_guard lk(m_mutex);
  if (!rests_locked()) return {};
  for (const sim_t* p : m_members)
    if (p != &run && stands_paused(*p)) return p->name();
  return {};
}

}  // namespace zelk
