// mock/turn_group.cpp
//   The members of a turn group (see turn_group.hpp): a simulation alone, regrouping when
//   simulations link or one leaves, with the holds carried over.
#include "mock/turn_group_parts.hpp"

#include "mock/simulation_controller.hpp"

#include <algorithm>
#include <utility>

namespace zelk {

// ---- membership -----------------------------------------------------------------------------

std::shared_ptr<TurnGroup> TurnGroup::alone(SimulationController& sim) {
  auto group = std::make_shared<TurnGroup>();
  group->m_members = {&sim};
  return group;
}

void TurnGroup::regroup_locked(const std::vector<SimulationController*>& sims) {
  // The linked sets these simulations belong to now.
  std::vector<std::vector<SimulationController*>> sets;
  for (SimulationController* s : sims) {
    if (std::any_of(sets.begin(), sets.end(), [s](const auto& set) {
          return std::find(set.begin(), set.end(), s) != set.end();
        }))
      continue;
    std::vector<SimulationController*> set{s};
    TurnMember::add_linked_locked(set);
    sets.push_back(std::move(set));
  }
  for (auto& set : sets) {
    // The groups its members had, the largest first: that one stays.
    std::vector<std::shared_ptr<TurnGroup>> old;
    for (SimulationController* s : set) {
      auto g = TurnMember::turns(*s);
      if (std::find(old.begin(), old.end(), g) == old.end()) old.push_back(std::move(g));
    }
    // Both locks at once (std::lock's order: no wait while holding one); the analysis does not
    // follow std::scoped_lock.
    std::stable_sort(old.begin(), old.end(), [](const auto& a, const auto& b) ZELK_NO_THREAD_SAFETY_ANALYSIS {
      std::scoped_lock both(a->m_mutex, b->m_mutex);
      return a->m_members.size() > b->m_members.size();
    });
    // A group that keeps members outside this set (one left it) is shared: the set gets a new one.
    std::shared_ptr<TurnGroup> target;
    {
      app_utils::lock_guard lk(old.front()->m_mutex);
      const auto& members = old.front()->m_members;
      const bool all_in = std::all_of(members.begin(), members.end(), [&set](const SimulationController* m) {
        return std::find(set.begin(), set.end(), m) != set.end();
      });
      if (all_in) target = old.front();
    }
    if (!target) target = std::make_shared<TurnGroup>();
    {
      app_utils::lock_guard lk(target->m_mutex);
      target->m_members = set;
      for (const auto& g : old)
        if (g != target) {
          app_utils::lock_guard from(g->m_mutex);
          target->adopt_locked(*g);
        }
      // Holds that keep none of its members back any more go (kept by the group that has them).
      std::erase_if(target->m_holds, [&](hold_t& h) ZELK_REQUIRES(target->m_mutex) {
        std::erase_if(h.caps, [&set](const sim_t* c) { return std::find(set.begin(), set.end(), c) == set.end(); });
        if (h.tracks && std::find(set.begin(), set.end(), h.tracks) == set.end()) target->untrack_locked(h);
        if (!h.caps.empty()) return false;
        target->count_wait_locked(h, false);
        target->untrack_locked(h);
        return true;
      });
      if (target->m_start_hold != 0 &&
          std::none_of(target->m_holds.begin(), target->m_holds.end(),
                       [&](const hold_t& h) ZELK_REQUIRES(target->m_mutex) { return h.id == target->m_start_hold; })) {
        target->m_start_hold = 0;
        target->m_waits_for_host = false;
      }
      target->m_thread_holds = static_cast<int>(std::count_if(target->m_holds.begin(), target->m_holds.end(),
                                                              [](const hold_t& h) { return h.owner != std::thread::id{}; }));
      for (SimulationController* s : set) TurnMember::set_turns(*s, target);
      target->update_earliest_locked();
    }
    // The groups left behind drop what they lost.
    for (const auto& g : old)
      if (g != target) {
        app_utils::lock_guard lk(g->m_mutex);
        std::erase_if(g->m_members, [&set](const SimulationController* m) {
          return std::find(set.begin(), set.end(), m) != set.end();
        });
        std::erase_if(g->m_holds, [&](hold_t& h) ZELK_REQUIRES(g->m_mutex) {
          std::erase_if(h.caps, [&set](const sim_t* c) { return std::find(set.begin(), set.end(), c) != set.end(); });
          if (h.tracks && std::find(set.begin(), set.end(), h.tracks) != set.end()) g->untrack_locked(h);
          if (!h.caps.empty()) return false;
          g->count_wait_locked(h, false);
          g->untrack_locked(h);
          return true;
        });
        if (g->m_start_hold != 0 && std::none_of(g->m_holds.begin(), g->m_holds.end(),
                                                 [&](const hold_t& h) ZELK_REQUIRES(g->m_mutex) { return h.id == g->m_start_hold; })) {
          g->m_start_hold = 0;
          g->m_waits_for_host = false;
        }
        g->m_thread_holds = static_cast<int>(std::count_if(g->m_holds.begin(), g->m_holds.end(),
                                                           [](const hold_t& h) { return h.owner != std::thread::id{}; }));
        g->update_earliest_locked();
        g->m_turn_cv.notify_all();
      }
  }
}

void TurnGroup::adopt_locked(const TurnGroup& from) {
  for (const hold_t& o : from.m_holds) {
    if (o.owner != std::thread::id{}) {
      if (hold_t* h = own_hold_locked(o.owner)) {
        // One hold per thread: the earlier time, what both kept back.
        h->due_us = std::min(h->due_us, o.due_us);
        for (const sim_t* c : o.caps)
          if (!h->keeps(c)) h->caps.push_back(c);
        continue;
      }
    }
    m_holds.push_back(o);
    hold_t& h = m_holds.back();
    if (h.tracks) {
      TurnMember::tracked_by(*h.tracks).fetch_add(1);
      m_tracking.fetch_add(1);
    }
    // Counted again by this group's looks.
    if (h.counted_wait) {
      h.counted_wait = false;
      count_wait_locked(h, true);
    }
    if (o.id == from.m_start_hold && m_start_hold == 0) {
      m_start_hold = o.id;
      m_waits_for_host = true;
    }
  }
}

}  // namespace zelk
