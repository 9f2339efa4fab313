// mock/turn_group.hpp
//   zelk::TurnGroup   the turns of host threads on one lockstep group of simulations: every
//                     hold, turn and wait of a host thread on any clock of the group, under one
//                     lock
//
// Simulations linked in lockstep (a gateway and its actuators) move as one for the host
// threads that follow them: a thread has one hold on the group, at one time, and that hold
// keeps back the clocks the thread has followed (`caps`: the clock it slept on, the hub's
// clock it waited on). A clock it has not followed runs on as far as its partners let it, and
// the thread's first act on it (a sleep, a read, a run) waits until it rests behind them. Its
// turn comes once every clock it keeps back stands at its time and no other thread of the
// group is due earlier (at equal times by rank, then by age). Giving the turn up, taking it
// back, standing after an error: one act on the group.
//
// A simulation that is in no lockstep group is a group of one. Groups merge when simulations
// link (sync_with_sim) and split when one leaves; the simulations' TurnTable members forward
// here (see simulation_host_turns.cpp). The group reaches a member only through TurnMember
// (turn_member.hpp); its code is split by job over turn_group*.cpp.
#pragma once

#include <app_utils/locks.hpp>
#include <host_clock/turn_table.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk {

class SimulationController;

class TurnGroup {
 public:
  using hold_id = TurnTable::hold_id;
  using sim_t = SimulationController;
  using steady = std::chrono::steady_clock;

  TurnGroup() = default;
  TurnGroup(const TurnGroup&) = delete;
  TurnGroup& operator=(const TurnGroup&) = delete;

  // The group of a simulation alone (in no lockstep group).
  static std::shared_ptr<TurnGroup> alone(SimulationController& sim);

  // ---- membership (the process-wide lockstep lock held) ----
  // The simulations linked with each other, directly or through others, share one group:
  // each of `sims` gets the group of its linked set, holds carried over to the clocks they
  // kept back.
  static void regroup_locked(const std::vector<SimulationController*>& sims);

  // ---- holds without a thread ----
  hold_id hold_clock(const sim_t& c, std::int64_t due_us);
  void move_clock_hold(hold_id id, std::int64_t due_us);
  void release_clock_hold(hold_id id);
  // The bench waits for its host at `c`'s time: until the first thread holds the group or a
  // host runs one of its simulations.
  void hold_until_followed(const sim_t& c);
  void drop_start_hold();
  bool waits_for_host() const noexcept { return m_waits_for_host.load(); }
  // Holds that keep `c` back (its own count, as a test sees it).
  std::size_t num_holds(const sim_t& c) const;

  // ---- the calling thread ----
  // It follows the group through `c` from now on: unless its turn is under way, it holds `c`
  // (and what it held) where it stands, then waits for its turn.
  void follow(const sim_t& c, const std::function<bool()>* wake);
  // Holds `c` and what it held at `t_us` and waits for its turn there; false when wake() ended
  // the wait first.
  bool sleep_until_holding(const sim_t& c, std::int64_t t_us, const std::function<bool()>* wake);
  // Where the thread stands on `c` (us): `c`'s time once `c` rests where the thread holds the
  // group (see the header comment).
  std::int64_t thread_time(const sim_t& c);
  void hold_thread_at(const sim_t& c, std::int64_t t_us);
  void hold_for_thread(const sim_t& c, std::thread::id owner, int rank);
  // A copy of the calling thread's hold without a thread, for a thread it is about to start
  // (0: it holds the group nowhere it could pass on); the new thread adopts it as its own.
  hold_id hold_for_new_thread();
  bool adopt_hold(hold_id id);
  // The calling thread's turn is under way: waits (1 s at most) until every clock of the
  // group stands, at the turn or where its partners let it go no further, so that what the
  // thread reads and does on a clock its turn does not keep back happens at one time in every
  // run of a script.
  void rest();
  // The calling thread gave its turn up for a run of `run` (its hold follows it): turns of our
  // own threads due where it stood (a poll, whose rank comes after a script's) are taken before
  // the run is armed (a third of the bound at most), so that the run's first step meets the
  // same holds in every run of a script.
  void turns_due_before_run(const sim_t& run);
  // The calling thread holds the group (its turn not given up).
  bool thread_holds() const;
  // The calling thread has a hold here, given up or not.
  bool thread_holds_any() const;
  // Its turn is under way and keeps `c` back.
  bool thread_turn_active_on(const sim_t& c) const;
  bool thread_turn_active() const;
  void thread_ended(std::thread::id id);
  bool give_turn_up(const sim_t& c);
  bool give_turn_up_for(const sim_t& mover);
  void mover_stopped(const sim_t& mover);
  void take_turn_back(const sim_t& c);
  void stand_here();
  void settle_here();
  void waits_elsewhere(bool waits);
  void between_calls(bool between);
  void turn_given_up(const sim_t& c, std::int64_t at_us);
  // The name of a simulation of the group that stands at a pause no host runs it out of, as
  // a wait on `c` meets it (empty: none).
  std::string paused_by(const sim_t& c) const;
  // The name of another simulation of the group that stands at a pause no host runs it out of
  // while a run of `run` can go no further before that pause ends: its step waits for partners
  // and every clock of the group rests (empty: none).
  std::string paused_for_run(const sim_t& run) const;
  // The name of a simulation of the group that stands at a pause no host runs it out of
  // (empty: none), wherever the group's clocks stand.
  std::string paused_name() const;

  // ---- steps (a member's simulation thread) ----
  // A simulation of the group stands at a host thread's hold or halted at a pause: the others
  // wait for that host, not for a partner that makes no progress.
  bool stands_for_host() const;
  // After a step that found `c` standing at a hold: waits until the hold moves, a task falls
  // due, or the run pauses or ends (3 s of real time at most; the hold then goes on at the
  // pace of real time until its thread moves it).
  void wait_at_hold(sim_t& c, std::int64_t now_us);
  // Turn waits look again (a pause, an end, a run armed).
  void wake_turns() noexcept;
  // `c` moved: holds that follow its run move with it.
  bool tracked() const noexcept { return m_tracking.load(std::memory_order_relaxed) != 0; }

 private:
  struct hold_t;
  struct waiting_t;
  // The thread state the kernel shows (set by the thread itself) and what the last looks saw.
  struct looks_t {
    int tid = 0;
    unsigned long handle = 0;
    // Its thread's count of inside scopes (app_utils::inside_scope): above 0, it is inside a
    // call (at its edge, or waiting for one of our locks), not between calls.
    std::shared_ptr<std::atomic<int>> inside;
    std::int64_t blocked_cpu_ns = -1;
    steady::time_point blocked_since{};
    bool passable = false;
  };
  struct hold_t {
    hold_id id = 0;
    std::int64_t due_us = 0;
    bool stale = false;  // the step stopped waiting for it; ignored until moved
    std::thread::id owner{};  // a following thread's hold, else none
    bool keeps_place = false;  // kept for a thread to come (hold_clock): its place among the turns
    int rank = hold_rank::script;
    bool active = false;  // its thread has its turn: runs at the held time
    bool off = false;     // its thread waits for something else: the hold does not count
    bool between = false;  // its script thread is between two calls
    bool starting = false;  // and has made none yet: a thread a script thread started
    bool turn_wait = false;  // its thread waits for its turn
    bool scripted = false;   // its thread is a script's, inside a call (not one riding along)
    bool rides = false;      // its thread is one of ours (a loop, an asynchronous call's task)
    bool counted_wait = false;  // counted among the script threads waiting inside a call
    looks_t looks;
    // Given up by a step after the real-time bound (its thread waits outside the module): the
    // clocks go on past it at the pace of real time, from where it stood, until it moves.
    bool paced = false;
    std::int64_t paced_from_us = 0;
    steady::time_point paced_since{};
    // Its thread waits for a run of this simulation of the group: the clocks it keeps back go
    // no further than that one (which it does not keep back), and it stands where the run ended.
    const sim_t* tracks = nullptr;
    std::uint64_t tracks_from = 0;  // the runs armed on it when the hold began to follow it
    bool after_run = false;  // placed where a run ended: the thread's turn is there
    bool came_back = false;  // placed by stand_here
    std::int64_t stood_paused_us = INT64_MIN;  // where a pause last stopped the group short of its turn
    // Its thread waits inside a call on a clock of another bench (nested waits counted).
    int elsewhere = 0;
    // What its thread adds to the script threads waiting inside a call.
    std::shared_ptr<std::atomic<int>> own_waits = nullptr;
    // The clocks it keeps back.
    std::vector<const sim_t*> caps;
    bool keeps(const sim_t* c) const;
  };

  hold_t* own_hold_locked(std::thread::id owner) ZELK_REQUIRES(m_mutex);
  const hold_t* own_hold_locked(std::thread::id owner) const ZELK_REQUIRES(m_mutex);
  // Creates or moves the thread's hold to `due_us` (no turn), keeping `c` back too; drops the
  // start hold.
  hold_t& place_hold_locked(const sim_t& c, std::thread::id owner, std::int64_t due_us, int rank) ZELK_REQUIRES(m_mutex);
  void note_thread_locked(hold_t& h) ZELK_REQUIRES(m_mutex);
  // Whether a hold keeps clocks back now.
  bool counts_locked(const hold_t& h) const ZELK_REQUIRES(m_mutex);
  // The time a hold keeps `c` at (a paced one moves with real time, a tracking one with the run).
  std::int64_t due_locked(const hold_t& h, const sim_t& c, steady::time_point now) const ZELK_REQUIRES(m_mutex);
  // The time it keeps the group at, for the order of turns.
  std::int64_t turn_due_locked(const hold_t& h, steady::time_point now) const ZELK_REQUIRES(m_mutex);
  bool has_turn_locked(const hold_t& h) const ZELK_REQUIRES(m_mutex);
  bool in_way_locked(const hold_t& o, const hold_t& h, steady::time_point wall) const ZELK_REQUIRES(m_mutex);
  // Where the run `h` follows stands at the pause that ended it (INT64_MIN: it goes on).
  static std::int64_t run_ended_at(const hold_t& h);
  bool kept_by_waits_elsewhere_locked(const hold_t& h) const ZELK_REQUIRES(m_mutex);
  bool kept_by_waits_elsewhere_locked(const hold_t& h, steady::time_point wall, std::size_t depth) const
      ZELK_REQUIRES(m_mutex);
  // A member stands at a pause no host runs it out of; every member stands or waits for
  // partners that let it go no further.
  bool paused_locked() const ZELK_REQUIRES(m_mutex);
  std::string paused_name_locked() const ZELK_REQUIRES(m_mutex);
  bool rests_locked() const ZELK_REQUIRES(m_mutex);
  // Some clock h keeps back is short of its time, and every such clock steps no more (or is
  // the run h follows).
  bool stopped_locked(const hold_t& h) const ZELK_REQUIRES(m_mutex);
  bool all_ended_locked() const ZELK_REQUIRES(m_mutex);
  // The clocks h keeps back cannot come to its time before the pause ends (`at_pause`: also
  // where one of them stands at the pause itself).
  bool cut_short_locked(const hold_t& h, bool at_pause) const ZELK_REQUIRES(m_mutex);
  // The least time of `c` in the thread's caps (where it stands on the group), INT64_MAX: none.
  std::int64_t least_time_locked(const hold_t& h) const ZELK_REQUIRES(m_mutex);
  // Waits for the calling thread's turn (3 s of real time at most, then takes it anyway);
  // false when wake() ended it first.
  bool wait_turn(const std::function<bool()>* wake);
  // The calling script thread's hold awaits its turn (a thread just started stands where its
  // starter stood, behind the starter's turn there; a thread back from an error, where the
  // clocks stood): the turn is taken before the thread reads a clock or runs one, so that it
  // acts after the turns due before it, on clocks that stand for it, in every run.
  void take_awaited_turn();
  // The calling thread's turn is under way: `c` joins the clocks it keeps back, once it has come
  // to the turn's time.
  void bring_along(const sim_t& c);
  // Publishes each member's earliest hold, wakes the steps and turn waiters it concerns.
  void update_earliest_locked() ZELK_REQUIRES(m_mutex);
  void look_again_locked() ZELK_REQUIRES(m_mutex);
  void settle_earliest_locked(bool tell) ZELK_REQUIRES(m_mutex);
  bool look_at_threads_locked() ZELK_REQUIRES(m_mutex);
  bool holds_need_looks_locked() const ZELK_REQUIRES(m_mutex);
  void count_wait_locked(hold_t& h, bool waits) ZELK_REQUIRES(m_mutex);
  void untrack_locked(hold_t& h) noexcept ZELK_REQUIRES(m_mutex);
  // publish: the members see it at once (else the caller publishes the holds as it leaves them).
  void drop_start_hold_locked(bool publish = true) ZELK_REQUIRES(m_mutex);
  // A hold given up after the real-time bound: counted, told in the script writer's words
  // (`warning`: what held the clock); `where` (where the clock stood) goes to the verbose log.
  void announce_give_up_locked(const sim_t& c, const char* warning, const std::function<std::string()>& where) const ZELK_REQUIRES(m_mutex);
  // The warning of a give-up of `h` at `at_us`: the simulated time, which thread held the clock,
  // doing what, and what to do (held_clock_text: all but the time).
  static std::string held_clock_warning(const hold_t& h, std::int64_t at_us);
  static std::string held_clock_text(const hold_t& h);
  // Of two holds given up at once (null: none), the one the warning names.
  static const hold_t* tells_more(const hold_t* named, const hold_t* other);
  // Takes every hold of `from` (whose members now belong here), keeping only what keeps the
  // members of this group back.
  void adopt_locked(const TurnGroup& from) ZELK_REQUIRES(m_mutex, from.m_mutex);

  // Two group locks nest only under the lockstep lock (regrouping): app_utils::lock_order.
  mutable app_utils::mutex m_mutex{app_utils::lock_rank::group};
  std::vector<SimulationController*> m_members;  // lock (changed also under the lockstep lock)
  std::vector<hold_t> m_holds ZELK_GUARDED_BY(m_mutex);
  hold_id m_start_hold ZELK_GUARDED_BY(m_mutex) = 0;  // hold_until_followed's, 0: none
  std::atomic<bool> m_waits_for_host{false};      // m_start_hold is set
  std::atomic<int> m_thread_holds{0};             // holds with an owner
  std::atomic<int> m_tracking{0};                 // holds that follow a run
  std::condition_variable m_turn_cv;              // lock: turns of following threads
  int m_turn_waiters ZELK_GUARDED_BY(m_mutex) = 0;
  // Counts the turns taken past a hold that stood for the whole bound: whoever stands in the
  // way of a step after such a pass has the whole bound of its own.
  std::uint64_t m_passes ZELK_GUARDED_BY(m_mutex) = 0;
};

}  // namespace zelk
