// mock/simulation_host_turns.cpp
//   The clock side of host turns: every sleep of a thread on a simulation's clock, and the
//   simulation's turn table, which is its lockstep group's (mock/turn_group.hpp). The rest of
//   the controller is in simulation_controller.cpp (run control, steps) and
//   simulation_lockstep.cpp (lockstep).
#include "mock/simulation_controller.hpp"

#include "mock/turn_group.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/trace.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

namespace zelk {

using std::chrono::microseconds;

namespace {
// Rounded up: the clock must be able to reach the due time itself, or the thread waiting for
// it would never wake.
std::int64_t hold_us(SimulationController::time_point start, SimulationController::time_point due) {
  return std::chrono::ceil<microseconds>(due - start).count();
}
}  // namespace

// ---- the group --------------------------------------------------------------------------------

// A thread's own count goes up before the process-wide one and down after it, so that a
// reader of both never sees the thread's own wait as another's (see turn_group_threads.cpp).
void SimulationController::script_wait_began() noexcept {
  host_wait::own_script_waits()->fetch_add(1);
  host_wait::script_waits().fetch_add(1);
}
void SimulationController::script_wait_ended() noexcept {
  host_wait::script_waits().fetch_sub(1);
  host_wait::own_script_waits()->fetch_sub(1);
}

std::shared_ptr<TurnGroup> SimulationController::turns() const {
  app_utils::lock_guard lk(m_turns_mutex);
  return m_turns;
}

void SimulationController::set_turns(std::shared_ptr<TurnGroup> group) {
  {
    app_utils::lock_guard lk(m_turns_mutex);
    if (m_turns == group) return;
    m_turns = std::move(group);
  }
  m_turns_generation.fetch_add(1);
  wake_sim_thread();
}

// ---- sleeps on this clock --------------------------------------------------------------------
//
// Every sleep of a thread on this clock comes to sleep_on_clock: the time source's four sleeps
// (the packet handler's loops and waits, a port's read, a C++ program's clock) and the sleep
// of a script's step on the bench (sim_sleep_for, and through it the module's sleeps). Its rules:
// - the simulation thread sleeps on the clock itself, which it moves;
// - a host thread sleeps holding its lockstep group at its wake time, and wakes in its turn
//   there, when the sleep is a script's step, when the thread follows the group already, or
//   when the group waits for its host; a sleep told as a length runs from where the thread
//   stands on this clock (thread_time_now);
// - any other host thread (one that only reads the clock) sleeps on the clock itself: the
//   clock goes on past its wake time, and the sleep ends after the real-time bound whatever
//   the clock did.

bool SimulationController::sleep_on_clock(const clock_sleep_t& s) const {
  const std::function<bool()> none;
  const std::function<bool()>& wake = s.wake ? *s.wake : none;
  if (!on_sim_thread() && (s.step || sleeps_holding()))
    return sleep_until_holding(s.relative ? thread_time_now() + s.d : s.t, wake);
  if (s.relative) {
    if (!s.wake) {
      m_clock.sleep_for(s.d);
      return true;
    }
    return m_clock.sleep_for(s.d, wake);
  }
  if (!s.wake) {
    m_clock.sleep_until(s.t);
    return true;
  }
  return m_clock.sleep_until(s.t, wake);
}

SimulationController::time_point SimulationController::time_now() const { return m_clock.time_now(); }
void SimulationController::sleep_for(microseconds d) const { sleep_on_clock({.relative = true, .d = d}); }
bool SimulationController::sleep_for(microseconds d, const std::function<bool()>& wake) const {
  return sleep_on_clock({.relative = true, .d = d, .wake = &wake});
}
void SimulationController::sleep_until(time_point t) const { sleep_on_clock({.t = t}); }
bool SimulationController::sleep_until(time_point t, const std::function<bool()>& wake) const {
  return sleep_on_clock({.t = t, .wake = &wake});
}

void SimulationController::sim_sleep_for(microseconds d) const {
  if (const auto end = sim_sleep_end(d)) sim_sleep_until(*end);
}

std::optional<microseconds> SimulationController::sim_sleep_end(microseconds d) const {
  if (!is_running()) ZELK_THROW("waiting while not running");
  if (d.count() <= 0) return std::nullopt;
  // From where this clock stands for the thread: a clock of its group that it did not keep
  // back may have run ahead, and it advances by d all the same.
  const microseconds start = m_clock.time_since_start(thread_time_now());
  const microseconds last = max_simulated_time();
  return d > last - start ? last : start + d;
}

void SimulationController::sim_sleep_until(microseconds target) const {
  // A pause that only a host's resume ends ends the sleep at once.
  const std::function<bool()> stops = [this] { return !is_running() || !paused_by().empty(); };
  // The clock's sleep gives up after its real-time bound: the sleep goes on while the
  // simulation runs, and raises instead of returning early when it does not run or stays
  // paused for a whole bound.
  for (;;) {
    const microseconds before = simulated_time();
    if (before >= target) return;
    // A bench paused where only a host's resume moves it refuses the sleep at once, before the
    // thread's hold moves: moved first, it would let the clocks the thread keeps back run on
    // until the sleep met the pause, as far as the machine had got them by then.
    if (const auto who = turns()->paused_name(); !who.empty()) throw_paused(who);
    const bool paused_before = is_paused();
    sleep_on_clock({.t = m_clock.to_time_point(target), .wake = &stops, .step = true});
    const microseconds after = simulated_time();
    if (after >= target) return;
    if (!is_running()) ZELK_THROW("waiting while not running");
    if (const auto who = paused_by(); !who.empty()) throw_paused(who);
    if (paused_before && is_paused() && after == before)
      ZELK_THROW(m_name, "stayed paused for", sim_clock::real_time_bound, "of real time while waiting for simulated time");
  }
}

SimulationController::time_point SimulationController::thread_time_now() const {
  if (on_sim_thread()) return m_clock.time_now();
  // A clock of the group the thread's turn does not keep back runs on as far as its partners
  // let it, as fast as the machine runs it: the thread sees it once it rests there.
  return m_sim_start + microseconds(turns()->thread_time(*this));
}

bool SimulationController::sleeps_holding() const {
  if (on_sim_thread()) return false;
  const auto group = turns();
  return group->waits_for_host() || group->thread_holds();
}

void SimulationController::notify_waiting_threads() const {
  m_clock.notify_waiting_threads();
  // Turn waits look at their wake predicates too (they also look every millisecond).
  turns()->wake_turns();
}

// ---- the turn table: the group's, for this clock ----------------------------------------------

SimulationController::hold_id SimulationController::hold_clock(time_point due) const {
  return turns()->hold_clock(*this, hold_us(m_sim_start, due));
}
void SimulationController::move_clock_hold(hold_id id, time_point due) const {
  turns()->move_clock_hold(id, hold_us(m_sim_start, due));
}
void SimulationController::release_clock_hold(hold_id id) const { turns()->release_clock_hold(id); }
void SimulationController::resume_for_host() {
  if (!is_tracking_real_time()) turns()->hold_until_followed(*this);
  resume(true);
}
void SimulationController::run_by_host() { turns()->drop_start_hold(); }
std::size_t SimulationController::num_clock_holds() const { return turns()->num_holds(*this); }

void SimulationController::follow(const std::function<bool()>& wake) const {
  if (on_sim_thread()) return;
  turns()->follow(*this, wake ? &wake : nullptr);
}

bool SimulationController::sleep_until_holding(time_point t, const std::function<bool()>& wake) const {
  if (on_sim_thread()) return m_clock.sleep_until(t, wake);
  return turns()->sleep_until_holding(*this, hold_us(m_sim_start, t), wake ? &wake : nullptr);
}

void SimulationController::hold_thread_at(time_point t) const {
  if (on_sim_thread()) return;
  turns()->hold_thread_at(*this, hold_us(m_sim_start, t));
}

void SimulationController::hold_for_thread(std::thread::id owner, int rank) const {
  turns()->hold_for_thread(*this, owner, rank);
}

TurnTable::hold_id SimulationController::hold_for_new_thread() const {
  return on_sim_thread() ? 0 : turns()->hold_for_new_thread();
}

bool SimulationController::adopt_hold(hold_id id) const { return !on_sim_thread() && turns()->adopt_hold(id); }

bool SimulationController::thread_holds() const { return !on_sim_thread() && turns()->thread_holds(); }

void SimulationController::release_thread_hold() const { thread_ended(std::this_thread::get_id()); }

bool SimulationController::give_turn_up() const { return !on_sim_thread() && turns()->give_turn_up(*this); }

void SimulationController::take_turn_back() const {
  if (on_sim_thread()) return;
  turns()->take_turn_back(*this);
}

bool SimulationController::linked_with(const TurnTable& other) const {
  return other.group_key() == group_key();
}

const void* SimulationController::group_key() const noexcept {
  app_utils::lock_guard lk(m_turns_mutex);
  return m_turns.get();
}

bool SimulationController::give_turn_up_for(const TurnTable& mover) const {
  const auto* run = dynamic_cast<const SimulationController*>(&mover);
  if (run == nullptr || on_sim_thread() || !linked_with(*run)) return give_turn_up();
  return turns()->give_turn_up_for(*run);
}

void SimulationController::mover_stopped(const TurnTable& mover) const {
  const auto* run = dynamic_cast<const SimulationController*>(&mover);
  if (run == nullptr || on_sim_thread()) return;
  turns()->mover_stopped(*run);
}

void SimulationController::waits_elsewhere(bool waits) const {
  if (on_sim_thread()) return;
  turns()->waits_elsewhere(waits);
}

void SimulationController::between_calls(bool between) const { turns()->between_calls(between); }

void SimulationController::thread_ended(std::thread::id id) const { turns()->thread_ended(id); }

std::string SimulationController::paused_by() const { return turns()->paused_by(*this); }

std::string SimulationController::group_paused_by() const { return turns()->paused_name(); }

void SimulationController::stand_here() const {
  if (on_sim_thread()) return;
  turns()->stand_here();
}

void SimulationController::settle_here() const {
  if (on_sim_thread()) return;
  turns()->settle_here();
}

void SimulationController::turn_given_up(time_point at) const {
  turns()->turn_given_up(*this, hold_us(m_sim_start, at));
}

void SimulationController::wait_for_clock_hold(microseconds now) {
  m_clock.settle();  // the holder may be sleeping for this very time
  ZELK_TRACE("stand", m_name, now.count(), static_cast<std::int64_t>(simulated_steps()));
  app_utils::trace::hook(app_utils::trace::point::step_stands, now.count());
  turns()->wait_at_hold(*this, now.count());
}

// ---- resting behind the partners a host thread holds ------------------------------------------

void SimulationController::wake_trackers() const noexcept {
  // Simulation thread, its clock moved: a partner standing at a hold that follows it looks
  // at it again.
  for (const SimulationController* p : m_partners)
    if (p->m_standing_us.load() >= 0) p->wake_sim_thread();
}

bool SimulationController::at_rest() const {
  if (!m_thread_alive.load() || m_ended.load() || m_halted.load()) return true;
  // A host's task due by now runs at this time, with what it wakes: not at rest before that.
  if (m_next_due_us.load() <= simulated_time().count()) return false;
  if (stands_for_host()) return true;
  // Waiting for its partners (its next time not below what they may still send), on the
  // bounds they show now.
  if ((m_wait_seq.load() & 1) == 0) return false;
  const std::int64_t seen = m_wait_bound_us.load();
  if (m_wait_now_target_us.load() < seen || simulated_time().count() > seen) return false;
  std::int64_t bound = INT64_MAX;
  app_utils::lock_guard lk(m_sync_mutex);
  for (const SimulationController* p : m_synced) {
    if (p->m_ended.load()) continue;
    const std::int64_t look = p->m_lookahead_us.load();
    const std::int64_t promise = p->m_promise_us.load();
    bound = std::min(bound, look > 0 ? promise + look : promise);
  }
  return bound == seen;
}

void SimulationController::rest_before_run() const {
  // A run asked by a thread whose turn is under way on the group starts where this simulation
  // comes to rest behind the clocks the turn keeps back (as far as they let it go): the same
  // time in every run of the script, however fast the machine got it there.
  if (!on_sim_thread()) turns()->rest();
}

void SimulationController::turns_due_before_run() const {
  if (!on_sim_thread()) turns()->turns_due_before_run(*this);
}

std::string SimulationController::paused_for_run() const { return turns()->paused_for_run(*this); }

void SimulationController::wake_turns() const noexcept { turns()->wake_turns(); }

bool SimulationController::group_stands_for_host() const { return turns()->stands_for_host(); }

}  // namespace zelk
