// host_clock/internal/turns.hpp
//   zelk::host_wait::detail::turns   the acts of a turn table (turn_table.hpp), for the waits of
//                                    host threads (host_wait*.cpp) and the turn owner's own tests
//
// Not for other code: a wait says what it waits for (host_wait.hpp), and the wait does these.
// This folder is an include directory of the wait library's and the turn owner's targets alone
// (CMakeLists.txt): included from any other target, it stops the build here.
#pragma once

#if !__has_include(<turns.hpp>)
#error "host_clock/internal/ belongs to the wait library and the turn owner: say what a wait waits for with host_wait.hpp"
#endif

#include "host_clock/turn_table.hpp"

namespace zelk::host_wait::detail {

struct turns {
  using time_point = TurnTable::time_point;
  using hold_id = TurnTable::hold_id;
  static hold_id hold_clock(const TurnTable& t, time_point due) { return t.hold_clock(due); }
  static void move_clock_hold(const TurnTable& t, hold_id id, time_point due) { t.move_clock_hold(id, due); }
  static void release_clock_hold(const TurnTable& t, hold_id id) { t.release_clock_hold(id); }
  static void follow(const TurnTable& t, const std::function<bool()>& wake = nullptr) { t.follow(wake); }
  static bool sleep_until_holding(const TurnTable& t, time_point at, const std::function<bool()>& wake) {
    return t.sleep_until_holding(at, wake);
  }
  static void hold_thread_at(const TurnTable& t, time_point at) { t.hold_thread_at(at); }
  static void hold_for_thread(const TurnTable& t, std::thread::id owner, int rank) { t.hold_for_thread(owner, rank); }
  static void release_thread_hold(const TurnTable& t) { t.release_thread_hold(); }
  static hold_id hold_for_new_thread(const TurnTable& t) { return t.hold_for_new_thread(); }
  static bool adopt_hold(const TurnTable& t, hold_id id) { return t.adopt_hold(id); }
  static bool give_turn_up(const TurnTable& t) { return t.give_turn_up(); }
  static void take_turn_back(const TurnTable& t) { t.take_turn_back(); }
  static void stand_here(const TurnTable& t) { t.stand_here(); }
  static void settle_here(const TurnTable& t) { t.settle_here(); }
  static bool give_turn_up_for(const TurnTable& t, const TurnTable& mover) { return t.give_turn_up_for(mover); }
  static void mover_stopped(const TurnTable& t, const TurnTable& mover) { t.mover_stopped(mover); }
  static void waits_elsewhere(const TurnTable& t, bool waits) { t.waits_elsewhere(waits); }
  static void between_calls(const TurnTable& t, bool between) { t.between_calls(between); }
  static void thread_ended(const TurnTable& t, std::thread::id id) { t.thread_ended(id); }
  static void turn_given_up(const TurnTable& t, time_point at) { t.turn_given_up(at); }
  static int& users(const TurnTable& t) { return t.users_; }
};

}  // namespace zelk::host_wait::detail
