// mock/turn_member.hpp
//   zelk::TurnMember   what a turn group (turn_group.hpp) reads and writes of a member
//                      simulation, and nothing else of its private state
//
// The group's side of a member, which the group writes and the member's steps read: the
// earliest holds that keep it back, whether its step waits at a hold and where it stands, the
// holds that follow its run, its group, the give-ups counted on it. And what the group judges
// turns by, besides the member's public state: whether its thread is alive, its step's wait for
// partners, a host's task due, whether it rests, the runs armed on it. Only the group uses it.
#pragma once

#include "mock/simulation_controller.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelk {

class TurnMember {
  friend class TurnGroup;
  using sim_t = SimulationController;

  // ---- written by the group (under its lock), read by the member's steps ----
  static std::atomic<std::int64_t>& earliest_hold_us(sim_t& s) noexcept { return s.m_earliest_hold_us; }
  static std::atomic<std::int64_t>& came_back_hold_us(sim_t& s) noexcept { return s.m_came_back_hold_us; }
  static std::atomic<bool>& step_waits_for_hold(sim_t& s) noexcept { return s.m_step_waits_for_hold; }
  static std::atomic<std::int64_t>& standing_us(sim_t& s) noexcept { return s.m_standing_us; }
  static const std::atomic<std::int64_t>& standing_us(const sim_t& s) noexcept { return s.m_standing_us; }
  static std::atomic<int>& tracked_by(const sim_t& s) noexcept { return s.m_tracked_by; }
  static std::atomic<std::uint64_t>& hold_give_ups(const sim_t& s) noexcept { return s.m_hold_give_ups; }
  static const std::atomic<std::uint64_t>& turns_generation(const sim_t& s) noexcept { return s.m_turns_generation; }
  static std::shared_ptr<TurnGroup> turns(const sim_t& s) { return s.turns(); }
  static void set_turns(sim_t& s, std::shared_ptr<TurnGroup> group) { s.set_turns(std::move(group)); }
  // The simulations linked with those in `set` (the lockstep lock held).
  static void add_linked_locked(std::vector<sim_t*>& set) { sim_t::add_linked_locked(set); }
  static void wake_sim_thread(const sim_t& s) noexcept { s.wake_sim_thread(); }

  // ---- the member's steps, as the group judges turns by them ----
  static const std::atomic<bool>& thread_alive(const sim_t& s) noexcept { return s.m_thread_alive; }
  static const std::atomic<std::uint64_t>& runs_armed(const sim_t& s) noexcept { return s.m_runs_armed; }
  static const std::atomic<std::uint64_t>& wait_seq(const sim_t& s) noexcept { return s.m_wait_seq; }
  static const std::atomic<std::int64_t>& wait_bound_us(const sim_t& s) noexcept { return s.m_wait_bound_us; }
  static const std::atomic<std::int64_t>& next_due_us(const sim_t& s) noexcept { return s.m_next_due_us; }
  static const std::atomic<int>& inbox_sleeping(const sim_t& s) noexcept { return s.m_inbox->m_sleeping; }
  static bool at_rest(const sim_t& s) { return s.at_rest(); }
};

}  // namespace zelk
