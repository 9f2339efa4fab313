// host_clock/turn_table.hpp
//   zelk::TurnTable   the turn rules of a clock that host threads follow (a simulation that
//                     does not track real time): holds, turns, giving a turn up and taking
//                     it back, script calls, threads that end
//   zelk::turns_of    a clock's turn table; the wall clock has none
//   zelk::thread_holds whether the calling thread holds a clock
//   zelk::ClockHold   a hold kept for a thread to come
//   zelk::hold_rank   the order of following threads due at the same time
//
// A host thread that follows a clock it does not drive holds it at its next due time: the
// clock's owner moves the clock no further before the thread has run there. The thread
// resumes once the owner has done everything due by then and no other follower runs there (at
// equal times by rank, then by the age of the hold); its hold then keeps the clock where it is
// until the thread waits again. So what it reads and sends happens at exact times of the
// clock, however the machine schedules it.
//
// A wait for anything but the clock's own move (a reply, another thread, a run) gives the
// thread's turn up meanwhile and takes it back after: host_wait.hpp's off_clock does it for
// every clock the thread holds, and wait_until lets the thread's cancel hook run in between.
#pragma once

#include "host_clock/time_source.hpp"

#include <app_utils/exception.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zelk {

namespace host_wait::detail {
struct turns;
}

class TurnTable {
 public:
  using time_point = TimeSourceInterface::time_point;
  using hold_id = std::uint64_t;

  // Whether the calling thread holds this clock (its turn not given up for a wait).
  virtual bool thread_holds() const = 0;
  // Whether this clock and `other` move together (one lockstep group): a wait for one of them
  // gives up the thread's turns on both.
  virtual bool linked_with(const TurnTable& other) const { return &other == this; }
  // The same for every clock of one lockstep group: its turns are one table.
  virtual const void* group_key() const noexcept { return this; }
  // What stops this clock while it stands at a pause that only a host's resume ends (empty
  // while it is not paused so): a wait for what the clock has to bring ends at once, telling so.
  virtual std::string paused_by() const = 0;
  // The same for any clock of this clock's group: a request sent on this clock needs them all
  // to move for its answer (through a gateway, the actuators behind it).
  virtual std::string group_paused_by() const { return paused_by(); }

 private:
  // The rules' acts, called by the waits of host threads alone (host_wait.hpp, through
  // host_clock/internal/turns.hpp): no other code gives a turn up or takes it back. Besides
  // them only the clock class's own rules place a hold (a sleep on its clock, a bench that
  // waits for its host: mock/simulation_host_turns.cpp). A clock class implements them.
  friend struct host_wait::detail::turns;


  // ---- holds without a thread (kept for one to come: an asynchronous call's start) ----
  virtual hold_id hold_clock(time_point due) const = 0;
  virtual void move_clock_hold(hold_id id, time_point due) const = 0;
  virtual void release_clock_hold(hold_id id) const = 0;

  // ---- the calling thread's own hold and its turns ----
  // The calling thread follows this clock from now on: unless it holds it already, it holds
  // it where it stands (earlier than a hold it left ahead); then it waits for its turn (or
  // until wake() holds).
  virtual void follow(const std::function<bool()>& wake = nullptr) const = 0;
  // Holds the clock at `t` for the calling thread and sleeps until the thread's turn there
  // (or wake() holds); returns wake() last evaluated.
  virtual bool sleep_until_holding(time_point t, const std::function<bool()>& wake) const = 0;
  // Moves the calling thread's hold to `t` without waiting: a wait of it that ended at `t`
  // (follow() then waits for the turn).
  virtual void hold_thread_at(time_point t) const = 0;
  // A thread that this thread starts follows from where the clock stands now, with `rank`.
  virtual void hold_for_thread(std::thread::id owner, int rank) const = 0;
  // A thread the calling thread is about to start follows the clock from where the calling
  // thread stands, as far as the calling thread holds it: a hold without a thread there (0:
  // the calling thread holds none), which the new thread takes over (adopt_hold) before it
  // runs any code of its own.
  virtual hold_id hold_for_new_thread() const { return 0; }
  // The calling thread (new) takes over such a hold as its own, standing as a thread between
  // two calls; false when the hold is gone.
  virtual bool adopt_hold(hold_id id) const {
    (void)id;
    return false;
  }
  // Gives up the calling thread's hold, before the thread waits for something the clock's
  // owner has to produce or for another thread, or stops following the clock.
  virtual void release_thread_hold() const = 0;

  // ---- waits for something else than the clock's move (host_wait::off_clock) ----
  // The calling thread stops holding the clock for a wait (its hold stays, not counted) until
  // it follows again (follow, hold_thread_at, sleep_until_holding, take_turn_back). False when
  // it holds none.
  virtual bool give_turn_up() const = 0;
  // The calling thread follows the clock again after such a wait: from where the wait put its
  // hold, else from where the clock stands; it waits for its turn there.
  virtual void take_turn_back() const = 0;
  // A wait that gave the calling thread's turn up was left by an error (Ctrl-C): the thread
  // holds the clock where it stands now, without waiting for its turn, so that the clock
  // does not run on while the script handles the error.
  virtual void stand_here() const = 0;
  // After stand_here: waits, briefly, until a step of the clock under way has ended, so that
  // what the thread reads there stays true; where the step passed the hold, the thread holds
  // where it ended. Never waits for a turn: another thread may have it until the script's
  // handler releases that thread.
  virtual void settle_here() const {}

  // The calling thread waits for `mover` (this clock or one linked with it) to move on: its
  // turn here is given up; a clock linked with the mover goes no further than the mover
  // meanwhile. False when it holds none.
  virtual bool give_turn_up_for(const TurnTable& mover) const {
    (void)mover;
    return give_turn_up();
  }
  // That wait has ended (not by an error): the thread stands where the mover stands now, on
  // the clocks that went no further than it (no wait here; take_turn_back waits for the turn).
  virtual void mover_stopped(const TurnTable& mover) const { (void)mover; }
  // The calling thread waits inside a call on a clock not linked with this one (true), or no
  // longer (false): its hold here keeps this clock back only while no other script thread
  // waits on it.
  virtual void waits_elsewhere(bool waits) const { (void)waits; }

  // ---- script calls and threads (host_wait::call_scope, the end of a thread) ----
  // The calling script thread left (true) or entered (false) a call of the module. Between
  // two calls it holds the clock only while no script thread waits on it inside a call.
  virtual void between_calls(bool between) const = 0;
  // The thread `id` has ended: its hold goes.
  virtual void thread_ended(std::thread::id id) const = 0;

  // ---- what stops turns ----
  // A turn at `at` went on without a following thread that did not look at it for the
  // real-time bound: what that thread does next may come later than in another run. Counted
  // and logged with the table's other give-ups.
  virtual void turn_given_up(time_point at) const = 0;

 protected:
  // Registered with the waits of host threads while live (host_wait_registry.cpp): a thread
  // that placed its own hold (host_wait::note_hold) reaches the table when it ends, enters or
  // leaves a call and waits for something else. Another thread's end may reach any live
  // table at any moment, so a table goes live (enlist()) only once whole: after the most
  // derived constructor, at the latest with its first hold. retire(), first thing in its
  // end, takes it out for good (a later enlist() does nothing): no thread reaches it afterwards.
  TurnTable() = default;
  void enlist() const;
  void retire() const noexcept;
  // Then, once its clock has ended for good (a turn wait on it ends at once), wait_unused():
  // a thread that reached the table before it retired and waits on it without the registry's
  // lock (taking its turns back) has left it when this returns.
  void wait_unused() const noexcept;
  ~TurnTable();
  TurnTable(const TurnTable&) = delete;
  TurnTable& operator=(const TurnTable&) = delete;

 private:
  // Under the registry's lock.
  mutable int users_ = 0;  // threads in it without that lock
  mutable bool retired_ = false;
};

// The turn table of a clock that has turns; null for one without (the wall clock, which
// nothing holds back: its sleeps are plain sleeps). A clock class that is also a TurnTable
// returns itself from turn_table().
inline const TurnTable* turns_of(const TimeSourceInterface& clock) noexcept { return clock.turn_table(); }

// Whether the calling thread holds `clock` (never one without turns).
inline bool thread_holds(const TimeSourceInterface& clock) {
  const TurnTable* turns = turns_of(clock);
  return turns && turns->thread_holds();
}

// The error of a wait on a clock that stands at a pause (see TurnTable::paused_by). Its own
// type: a call cut short so gives back what it had half made (a connect, its link), while
// other errors leave things as the call's rules have them.
class BenchPausedException : public app_utils::Exception {
 public:
  using app_utils::Exception::Exception;
};
[[noreturn]] void throw_paused(const std::string& who);

// Ranks of following threads due at the same time: the read loop first (it hands out what
// arrived by then), then script threads, then the polling loop.
namespace hold_rank {
inline constexpr int reader = 0;
inline constexpr int script = 1;
inline constexpr int poller = 2;
}  // namespace hold_rank
// The rank the calling thread's own holds take (script by default).
void set_thread_hold_rank(int rank) noexcept;
int thread_hold_rank() noexcept;

// One hold without a thread on the clock it keeps for one: moved to each next due time,
// released when it goes or moves to another clock. Holds nothing on a clock without turns.
class ClockHold {
 public:
  ClockHold() = default;
  ~ClockHold() { release(); }
  ClockHold(const ClockHold&) = delete;
  ClockHold& operator=(const ClockHold&) = delete;

  void hold(const std::shared_ptr<const TimeSourceInterface>& source, TimeSourceInterface::time_point due);
  void release();

 private:
  std::shared_ptr<const TimeSourceInterface> source_;  // keeps the table alive
  const TurnTable* table_ = nullptr;
  TurnTable::hold_id id_ = 0;
};

}  // namespace zelk
