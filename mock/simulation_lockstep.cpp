// mock/simulation_lockstep.cpp
//   Lockstep: simulations linked with sync_with_sim move their clocks only as far as their
//   partners let them, so that what one sends another (a CAN frame) arrives at the same
//   simulated time in every run. Here: the inbox where partners hand input over, the promise
//   each simulation publishes (the earliest time it may send anything again), the relay of a
//   waiting partner's bound, the quiet slack of a device with nothing to send, the looks at the
//   partner list, the step's wait for its partners, and where a group's threads run.
//   The step itself is in simulation_controller.cpp, host threads' turns in
//   simulation_host_turns.cpp.
#include "mock/simulation_controller.hpp"
#include "mock/turn_group.hpp"
#include "mock/simulation_internal.hpp"

#include "mock/lane_carrier.hpp"

#include <host_clock/host_wait.hpp>

#include <app_utils/cancel.hpp>
#include <app_utils/fork.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <sched.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

namespace zelk {

using std::chrono::microseconds;

// Bumped whenever a partner's bound may go back: a link made or undone, a fresh start.
std::atomic<std::uint64_t>& lockstep_epoch() {
  static std::atomic<std::uint64_t> epoch{1};
  return epoch;
}

namespace {

// Lockstep membership changes, one at a time; taken before any sync or clock lock.
app_utils::mutex& lockstep_mutex() {
  static app_utils::mutex m(app_utils::lock_rank::lockstep);
  // A forked child may link simulations of its own (app_utils/fork.hpp).
  static const bool held_across_fork = (app_utils::fork::hold_across(m, app_utils::lock_rank::lockstep), true);
  (void)held_across_fork;
  return m;
}

// How long a lane that finds the lockstep lock taken lets the other lanes of its carrier run
// before it tries again.
constexpr std::chrono::microseconds lockstep_lock_slice{200};

// The lockstep lock, as every caller takes it. Its holder may wait for a simulation to end its
// look at its partners (an unsync), which needs that simulation's lane to run: a lane never
// blocks its carrier on the lock, but lets the carrier's other lanes run until it is free.
std::unique_lock<app_utils::mutex> lock_lockstep() {
  // Tried first, but waited for when taken: in its place in the order.
  app_utils::lock_order::check(app_utils::lock_rank::lockstep);
  std::unique_lock<app_utils::mutex> lk(lockstep_mutex(), std::try_to_lock);
  if (lk.owns_lock()) return lk;
  if (mock::threads::current_lane() == nullptr) {
    lk.lock();
    return lk;
  }
  do {
    mock::threads::block(mock::threads::block_mark(), lockstep_lock_slice);
  } while (!lk.try_lock());
  return lk;
}

// A lockstep wait spins for as long as the partners that hold it back move on at least once
// per lockstep_spin_time, then sleeps until a partner's new promise wakes it. A look that
// came longer than lockstep_costly_turn after the one before lost the processor to other
// work: for lockstep_sleep_only afterwards the wait sleeps at once. It never yields: the
// scheduler puts a thread that yields behind the others each time, which on a busy machine
// kept a simulation that was free to go off the processor for seconds.
constexpr int lockstep_spins = 32;
constexpr std::chrono::microseconds lockstep_spin_time{5};
constexpr std::chrono::microseconds lockstep_costly_turn{2000};
constexpr std::chrono::milliseconds lockstep_sleep_only{5};
// How often an unsync waiting for a partner's look looks again unwoken (a safety net: the
// partner tells it).
constexpr std::chrono::milliseconds look_wait_slice{1};

void lower_to(std::atomic<std::int64_t>& slot, std::int64_t value) noexcept {
  std::int64_t cur = slot.load(std::memory_order_seq_cst);
  while (value < cur && !slot.compare_exchange_weak(cur, value, std::memory_order_seq_cst)) {
  }
}

void raise_to(std::atomic<std::int64_t>& slot, std::int64_t value) noexcept {
  std::int64_t cur = slot.load(std::memory_order_seq_cst);
  while (value > cur && !slot.compare_exchange_weak(cur, value, std::memory_order_seq_cst)) {
  }
}

// Lockstep groups' carriers: 1 by default; 0 stands for the processors the process may use.
std::atomic<std::size_t> g_carriers_per_group{1};
// How long a lockstep wait sleeps before it looks again unwoken.
std::atomic<std::int64_t> g_lockstep_sleep_slice_us{2000};

std::size_t group_carriers() {
  const std::size_t n = g_carriers_per_group.load(std::memory_order_relaxed);
  if (n != 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// How far a quiet simulation lets the partners it waits for get ahead before it looks again,
// as a share of how far it may promise beyond its clock; its promise moves on by as much at
// a time, so that partners that ran up to it are woken once per share, not at each of its
// steps.
constexpr std::int64_t quiet_follow_share = 5;

// A simulation that runs free publishes its clock as its promise at most this often (in
// simulated time): each publication is a write that partners looking at it must fetch from
// its processor again. Anything that halts it, hands its carrier over or makes it wait
// publishes the promise at once.
constexpr std::int64_t lockstep_publish_step_us = 500;

// A partner's contribution to the bound of a waiting step: the earliest time at which what it
// may still send can be due here.
std::int64_t partner_bound(std::int64_t promise, std::int64_t lookahead) noexcept {
  return lookahead > 0 ? promise + lookahead : promise;
}

}  // namespace

// ---- lockstep inbox -------------------------------------------------------------------------

void LockstepInbox::add(std::shared_ptr<Input> input) {
  app_utils::lock_guard lk(m_mutex);
  m_inputs.push_back(std::move(input));
}

void LockstepInbox::remove(const Input* input) {
  std::shared_ptr<Input> gone;  // released outside the lock
  app_utils::lock_guard lk(m_mutex);
  auto it = std::find_if(m_inputs.begin(), m_inputs.end(),
                         [&](const auto& i) { return i.get() == input; });
  if (it == m_inputs.end()) return;
  gone = std::move(*it);
  m_inputs.erase(it);
}

void LockstepInbox::due_at(std::int64_t due_us) noexcept {
  // Counted before the due time is lowered: a step that sees the lower time looks again.
  m_arrivals.fetch_add(1, std::memory_order_seq_cst);
  lower_to(m_next_due_us, due_us);
  // Input due at or after the sleeping step's target changes nothing for it.
  if (due_us < m_wake_below_us.load(std::memory_order_seq_cst)) wake();
}

std::int64_t LockstepInbox::earliest_due() {
  std::int64_t next = INT64_MAX;
  app_utils::lock_guard lk(m_mutex);
  for (const auto& i : m_inputs) next = std::min(next, i->earliest_due());
  return next;
}

void LockstepInbox::wake() noexcept {
  if (m_sleeping.load(std::memory_order_seq_cst) == 0) return;
  wake_thread();
}

void LockstepInbox::wake_thread() noexcept {
  if (mock::threads::CarrierSignal* s = m_signal.load(std::memory_order_seq_cst))
    s->wake(m_seat.load(std::memory_order_seq_cst));
}

template <class Still>
void LockstepInbox::sleep(std::chrono::microseconds timeout, const Still& still) {
  // On the carrier: a lane that shares it hands it to the others meanwhile, and only this
  // inbox's wake-ups (not its neighbours') make it look again.
  const std::uint32_t mark = mock::threads::block_mark();
  const std::uint32_t seat = mock::threads::take_wake_seat();
  m_seat.store(seat, std::memory_order_seq_cst);
  m_sleeping.store(1, std::memory_order_seq_cst);
  if (still()) mock::threads::block(mark, timeout, seat);
  m_sleeping.store(0, std::memory_order_seq_cst);
}

std::int64_t LockstepInbox::deliver(std::int64_t from_us, std::int64_t now_us) {
  // Cleared first: an input that falls due while the inputs are looked at lowers it again.
  m_next_due_us.store(INT64_MAX, std::memory_order_seq_cst);
  std::uint64_t late = 0;
  std::int64_t next = INT64_MAX;
  {
    app_utils::lock_guard lk(m_mutex);
    for (const auto& i : m_inputs) next = std::min(next, i->deliver(from_us, now_us, late));
  }
  lower_to(m_next_due_us, next);
  if (late != 0) m_late.fetch_add(late, std::memory_order_relaxed);
  return next;
}

std::shared_ptr<mock::threads::Carrier> SimulationController::choose_carrier(bool reinit_on_reboot) {
  std::shared_ptr<mock::threads::Carrier> mine;
  {
    app_utils::lock_guard lk(m_carrier_mutex);
    mine = m_carrier;
  }
  // A reboot stays with the lanes it shares its carrier with; alone, it gets a new thread.
  if (reinit_on_reboot) return mine && mine->live_lanes() > 1 ? mine : nullptr;
  if (m_track_real_time.load()) return nullptr;
  // Carriers of one lockstep group. Partners on different carriers meet every few simulated
  // microseconds across processors when one of them may send at any time (a CAN frame's time
  // on the bus is all they may run apart): measured, a gateway with 8 actuators driven turn by
  // turn ran no faster on 2, 3 or 4 carriers than on one, with more processor time, and far
  // slower once the machine was busy. So one carrier per group unless set otherwise.
  const std::size_t carriers_per_group = group_carriers();
  // The lockstep group: every simulation linked to this one, directly or through others.
  std::vector<SimulationController*> group{this};
  if (m_place_with != nullptr && m_place_with != this) group.push_back(m_place_with);
  std::vector<std::shared_ptr<mock::threads::Carrier>> carriers;
  {
    const auto lk = lock_lockstep();  // no list changes meanwhile
    add_linked_locked(group);
    if (group.size() <= carriers_per_group) return nullptr;
    for (std::size_t i = 1; i < group.size(); ++i) {
      std::shared_ptr<mock::threads::Carrier> c;
      {
        app_utils::lock_guard own(group[i]->m_carrier_mutex);
        c = group[i]->m_carrier;
      }
      if (c && c->live_lanes() > 0 && std::find(carriers.begin(), carriers.end(), c) == carriers.end())
        carriers.push_back(std::move(c));
    }
  }
  // A new lane goes where the fewest run, the earliest on a tie; a new carrier while the group
  // has fewer.
  if (carriers.size() < carriers_per_group) return nullptr;
  std::shared_ptr<mock::threads::Carrier> least;
  for (auto& c : carriers)
    if (!least || c->live_lanes() < least->live_lanes()) least = c;
  return least;
}

void SimulationController::begin_look() {
  if (m_looking) return;
  m_looking = true;
  m_look_seq.fetch_add(1, std::memory_order_seq_cst);
  if (m_sync_generation.load(std::memory_order_seq_cst) != m_partners_generation) refresh_partners();
}

void SimulationController::end_look() noexcept {
  if (!m_looking) return;
  m_looking = false;
  // Only this thread writes it: no read-modify-write (a locked instruction) needed.
  m_look_seq.store(m_look_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // An unsync waiting for this look to end (seldom) is told; without a fence here it may miss
  // the count, and then sees the end within its slice.
  if (m_look_waiters.load(std::memory_order_relaxed) != 0) [[unlikely]]
    tell_look_waiters();
}

void SimulationController::tell_look_waiters() const noexcept {
  try {
    app_utils::lock_guard lk(m_look_mutex);
  } catch (...) {
    return;  // the waiter looks again within its slice
  }
  m_look_cv.notify_all();
}

void SimulationController::publish_held_back_promise() {
  if (m_unpublished_us <= m_promise_us.load(std::memory_order_relaxed)) return;
  const bool opened = !m_looking;
  begin_look();
  publish_promise(m_unpublished_us);
  if (opened) end_look();
}

microseconds SimulationController::move_in_lockstep(microseconds now, microseconds target) {
  // A look at the partners that the step opens lasts until the clock has moved; ended before
  // the step may halt at a pause.
  struct look_t {
    SimulationController* self;
    ~look_t() { self->end_look(); }
  } look{this};
  // Publishes the new time as this simulation's promise before it moves (now and then only,
  // while it runs free).
  target = advance_sim_time(now, target);
  if (now < target) {
    take_sample(now);
    if (m_lookahead_us.load(std::memory_order_relaxed) == 0) {
      // Partners without a lookahead wait for this clock itself: its store is ordered before
      // the look at whether they sleep.
      begin_look();
      m_clock.set_time(m_sim_start + target);
      for (SimulationController* p : m_partners) p->m_inbox->wake();
    } else {
      m_clock.step_to(m_sim_start + target);
    }
    if (m_tracked_by.load(std::memory_order_relaxed) != 0) [[unlikely]]
      wake_trackers();
    update_world(now, target - now);
  }
  return target;
}

// ---- lockstep -------------------------------------------------------------------------------

void SimulationController::update_inbox_mode() noexcept {
  m_inbox->m_timed.store(m_synced_count.load() != 0 && !m_track_real_time.load(),
                         std::memory_order_release);
}

void SimulationController::set_lockstep_lookahead(microseconds d) noexcept {
  m_lookahead_us.store(std::max<std::int64_t>(d.count(), 0), std::memory_order_seq_cst);
  m_inbox->wake();
}

std::uint64_t SimulationController::late_input_count() const noexcept {
  return m_inbox->m_late.load(std::memory_order_relaxed);
}

void SimulationController::sync_with_sim(SimulationController& other) {
  if (&other == this) ZELK_THROW(m_name, "cannot be sync'ed with itself");
  if (verbosity() != 0) log("    sync'ing with sim", other.m_name);
  {
    const auto lk = lock_lockstep();
    // Steps hold one sync lock at a time, and changes come one by one (under the lockstep
    // lock): any order is safe.
    app_utils::lock_guard own(m_sync_mutex);
    app_utils::lock_guard theirs(other.m_sync_mutex);
    m_synced.push_back(&other);
    other.m_synced.push_back(this);
    m_synced_count = m_synced.size();
    other.m_synced_count = other.m_synced.size();
    m_sync_generation.fetch_add(1);
    other.m_sync_generation.fetch_add(1);
    step_mode_changed();
    other.step_mode_changed();
    lockstep_epoch().fetch_add(1, std::memory_order_seq_cst);
  }
  {
    // Host threads take turns on the two as on one.
    const auto lk = lock_lockstep();
    TurnGroup::regroup_locked({this, &other});
  }
  const time_point mine = m_clock.time_now();
  const time_point theirs = other.m_clock.time_now();
  if (mine < theirs) {
    m_clock.set_time(theirs);
    raise_to(m_promise_us, m_clock.time_since_start(theirs).count());
  } else if (theirs < mine) {
    other.m_clock.set_time(mine);
    raise_to(other.m_promise_us, m_clock.time_since_start(mine).count());
  }
  update_inbox_mode();
  other.update_inbox_mode();
  m_inbox->wake();
  other.m_inbox->wake();
}

void SimulationController::add_linked_locked(std::vector<SimulationController*>& group) {
  for (std::size_t i = 0; i < group.size(); ++i)
    for (SimulationController* p : group[i]->m_synced)
      if (std::find(group.begin(), group.end(), p) == group.end()) group.push_back(p);
}


void SimulationController::wait_for_partner_look(std::uint64_t generation) const {
  // An odd count: the simulation thread is inside a look at its partners, which may still
  // use the list it had before `generation`.
  const std::uint64_t seq = m_look_seq.load(std::memory_order_seq_cst);
  if ((seq & 1) == 0 || on_sim_thread()) return;
  // A lane of the caller's own carrier stands in its look until the caller lets it run: it
  // takes its partner list again before it touches a partner once it goes on.
  if (mock::threads::current_carrier() != nullptr) {
    app_utils::lock_guard c(m_carrier_mutex);
    if (m_carrier.get() == mock::threads::current_carrier()) return;
  }
  // Within one step of the partner: its wait for partners looks at the list at every turn and
  // before it sleeps, and is woken here for it; it then ends its look or takes its list again,
  // and tells this thread. Not cancelled: the partner must be done with the old list before the
  // caller may go (and the simulation it dropped may go with it). The bound only tells.
  const auto done = [&] {
    return m_look_seq.load(std::memory_order_seq_cst) != seq ||
           m_sync_generation.load(std::memory_order_seq_cst) != generation ||
           m_partners_taken.load(std::memory_order_seq_cst) >= generation;
  };
  const app_utils::cancel::shield partner_first;
  m_look_waiters.fetch_add(1, std::memory_order_seq_cst);
  struct counted_t {
    std::atomic<int>& n;
    ~counted_t() { n.fetch_sub(1, std::memory_order_seq_cst); }
  } counted{m_look_waiters};
  m_inbox->wake();
  const auto tell_at = std::chrono::steady_clock::now() + sim_clock::real_time_bound;
  bool told = false;
  // A partner's step, which waits for no host.
  host_wait::wait look_ends(host_wait::waits_for::nothing());
  app_utils::unique_lock<app_utils::mutex> lk(m_look_mutex);
  // Lets l go to warn: outside the lock analysis.
  look_ends.until(lk, done, [&](app_utils::unique_lock<app_utils::mutex>& l, std::chrono::steady_clock::time_point until) ZELK_NO_THREAD_SAFETY_ANALYSIS {
    const auto wall = std::chrono::steady_clock::now();
    if (!told && wall >= tell_at) {
      // A partner that does not end its step (its thread starved, or stuck in a device's hook):
      // the script's writer sees where it hangs.
      told = true;
      l.unlock();
      std::cerr << app_utils::make_string('[', m_name, ']', "WARNING: a simulation leaving lockstep with this one has waited",
                                          sim_clock::real_time_bound, "of real time for its step to end")
                << std::endl;
      l.lock();
      return;
    }
    m_look_cv.wait_until(l.native(), std::min({until, told ? until : tell_at, wall + look_wait_slice}));
  });
}

void SimulationController::unsync_sims() {
  std::vector<std::string> names;
  bool one_sided = false;
  {
    const auto lk = lock_lockstep();
    std::vector<SimulationController*> partners;
    {
      app_utils::lock_guard own(m_sync_mutex);
      partners.swap(m_synced);
      m_synced_count = 0;
      m_sync_generation.fetch_add(1);
      step_mode_changed();
    }
    for (SimulationController* p : partners) {
      app_utils::lock_guard theirs(p->m_sync_mutex);
      auto back = std::find(p->m_synced.begin(), p->m_synced.end(), this);
      if (back == p->m_synced.end()) {
        one_sided = true;
      } else {
        p->m_synced.erase(back);
        p->m_synced_count = p->m_synced.size();
        p->m_sync_generation.fetch_add(1);
        p->step_mode_changed();
      }
      names.push_back(p->m_name);
    }
    update_inbox_mode();
    m_inbox->wake();
    // No partner looks at this simulation any more once this returns. (The partners stay
    // alive meanwhile: leaving needs the lockstep lock.)
    for (SimulationController* p : partners) {
      p->update_inbox_mode();
      p->wait_for_partner_look(p->m_sync_generation.load());
    }
    // Its turns and its former partners' part ways.
    std::vector<SimulationController*> regroup{this};
    regroup.insert(regroup.end(), partners.begin(), partners.end());
    TurnGroup::regroup_locked(regroup);
    // Host threads sleeping on either clock look at their wake conditions again.
    for (SimulationController* p : partners) p->m_clock.notify_waiting_threads();
    m_clock.notify_waiting_threads();
  }
  if (verbosity() != 0)
    for (const auto& n : names) log("    stop sync'ing with sim", n);
  if (one_sided) ZELK_THROW("sims are not synced");
}

bool SimulationController::is_synced_with(const SimulationController* other) const {
  app_utils::lock_guard lk(m_sync_mutex);
  return std::find(m_synced.begin(), m_synced.end(), other) != m_synced.end();
}

void SimulationController::unregister_synced_sim(const SimulationController* other) {
  const auto lk = lock_lockstep();
  {
    app_utils::lock_guard own(m_sync_mutex);
    auto it = std::find(m_synced.begin(), m_synced.end(), other);
    if (it == m_synced.end()) ZELK_THROW("sims are not synced");
    m_synced.erase(it);
    m_synced_count = m_synced.size();
    m_sync_generation.fetch_add(1);
    step_mode_changed();
  }
  update_inbox_mode();
  wait_for_partner_look(m_sync_generation.load());
  TurnGroup::regroup_locked({this});
}

const SimulationController::slot_list_t& SimulationController::relay_slots(std::size_t i) {
  // Never destroyed: made after the process's end was registered, it would go before that end
  // stops the threads that read it (app_utils/process_end.hpp).
  static const auto* const none = new slot_list_t;
  SimulationController* p = m_partners[i];
  relay_cache_t& c = m_relay_cache[i];
  if (p->m_relay_generation.load(std::memory_order_seq_cst) != c.generation) {
    app_utils::lock_guard lk(p->m_relay_mutex);
    c.slots = p->m_relay_slots;
    c.generation = p->m_relay_generation.load(std::memory_order_relaxed);
  }
  return c.slots ? *c.slots : *none;
}

std::int64_t SimulationController::relayed_promise(std::size_t i, std::int64_t promise) {
  SimulationController* p = m_partners[i];
  const std::uint64_t seq = p->m_wait_seq.load(std::memory_order_seq_cst);
  if ((seq & 1) == 0) return promise;
  // Its partners' promises first, then its inputs: input a partner sent before the promise
  // read here is in the inbox by then, and what it sends later is due after that promise.
  std::int64_t at = p->m_wait_target_us.load(std::memory_order_seq_cst);
  for (const auto& slot : relay_slots(i))
    at = std::min(at, partner_bound(slot->promise_us.load(std::memory_order_seq_cst),
                                    slot->lookahead_us.load(std::memory_order_relaxed)));
  // Input it will not take holds it back no more than input it has not judged yet.
  const LockstepInbox& in = *p->m_inbox;
  const std::uint64_t arrivals = in.m_arrivals.load(std::memory_order_seq_cst);
  std::int64_t due = in.m_next_due_us.load(std::memory_order_seq_cst);
  if (in.m_judged_arrivals.load(std::memory_order_seq_cst) == arrivals)
    due = std::max(due, in.m_judged_due_us.load(std::memory_order_seq_cst));
  at = std::min(at, due);
  // Only what one wait of the partner showed holds.
  if (p->m_wait_seq.load(std::memory_order_seq_cst) != seq) return promise;
  return std::max(promise, at);
}

void SimulationController::set_carriers_per_group(std::size_t n) noexcept {
  g_carriers_per_group.store(n, std::memory_order_relaxed);
}

void SimulationController::set_lockstep_sleep_slice(microseconds slice) {
  if (slice <= microseconds(0)) ZELK_THROW("lockstep sleep slice must be positive:", slice);
  g_lockstep_sleep_slice_us.store(slice.count(), std::memory_order_relaxed);
}

microseconds SimulationController::lockstep_sleep_slice() noexcept {
  return microseconds(g_lockstep_sleep_slice_us.load(std::memory_order_relaxed));
}

std::size_t SimulationController::carriers_per_group() noexcept { return group_carriers(); }

std::int64_t SimulationController::quiet_until_us(std::int64_t) { return INT64_MIN; }

void SimulationController::set_quiet_slack(microseconds slack) {
  if (slack < microseconds(0)) ZELK_THROW("negative quiet slack:", slack);
  m_quiet_slack_us.store(slack.count(), std::memory_order_relaxed);
}

void SimulationController::set_quiet_window(std::chrono::microseconds window) {
  if (window < std::chrono::microseconds(0)) ZELK_THROW("negative quiet window:", window);
  m_quiet_window_us.store(window.count(), std::memory_order_relaxed);
}

void SimulationController::quiet_promise_moves(std::int64_t now_us) {
  const std::int64_t window = m_quiet_window_us.load(std::memory_order_relaxed);
  if (window <= 0) {
    m_quiet_grown_us = 0;
    m_quiet_moved_us = INT64_MIN;
    return;
  }
  const auto wall = std::chrono::steady_clock::now();
  if (m_quiet_moved_us != INT64_MIN) {
    // What the run covers in the window at its pace since the stretch began is the slack, at
    // most twice the slack before: it grows at any move, but drops only once the stretch has
    // lasted the window (partners that catch up now and then make the run go by bursts).
    const std::int64_t covered = now_us - m_quiet_moved_us;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(wall - m_quiet_moved_wall).count();
    const double covers = static_cast<double>(covered) * static_cast<double>(window) /
                          static_cast<double>(std::max<std::int64_t>(took, 1));
    const std::int64_t in_use = quiet_slack_in_use();
    const std::int64_t twice = in_use > INT64_MAX / 2 ? INT64_MAX : 2 * in_use;
    const std::int64_t earned = covers >= static_cast<double>(twice) ? twice : static_cast<std::int64_t>(covers);
    if (took < window) {
      m_quiet_grown_us = std::max(m_quiet_grown_us, earned);
      return;
    }
    m_quiet_grown_us = earned;
  }
  m_quiet_moved_us = now_us;
  m_quiet_moved_wall = wall;
}

std::int64_t SimulationController::quiet_horizon(std::int64_t now_us) {
  if (!m_may_go_quiet) return INT64_MIN;
  // Following host threads, step budgets, run predicates and pauses decide when the host acts:
  // its input is taken then, as always, so the device promises nothing beyond its clock.
  if (m_earliest_hold_us.load(std::memory_order_seq_cst) != INT64_MAX ||
      m_run_steps.load(std::memory_order_relaxed) >= 0 ||
      m_has_predicate.load(std::memory_order_acquire) || m_step_predicate ||
      m_paused.load(std::memory_order_acquire))
    return INT64_MIN;
  // Only a run to a given time: where it ends the host acts again, and it would find a run
  // without end that it pauses to speak to the device further on than it paused it.
  const std::int64_t end = m_run_end_time.load(std::memory_order_relaxed).count();
  if (end == -1) return INT64_MIN;
  std::int64_t quiet = quiet_until_us(now_us);
  if (quiet == INT64_MIN) return INT64_MIN;
  // Host tasks run at their time.
  const std::int64_t slack = quiet_slack_in_use();
  quiet = std::min({quiet, m_next_due_us.load(std::memory_order_seq_cst), end,
                    now_us > INT64_MAX - slack ? INT64_MAX : now_us + slack});
  return quiet > now_us ? quiet : INT64_MIN;
}

void SimulationController::publish_promise(std::int64_t us) {
  const std::int64_t old = m_promise_us.load(std::memory_order_relaxed);
  if (us <= old) return;
  m_promise_us.store(us, std::memory_order_seq_cst);
  if (m_tracked_by.load(std::memory_order_relaxed) != 0) [[unlikely]]
    wake_trackers();
  const std::int64_t look = m_lookahead_us.load(std::memory_order_relaxed);
  // A sleeping partner gains from it, directly or through a partner that relays it, only once
  // the bound passes its floor: it is woken by the move that crosses it (not only by a first
  // move, which may fall short).
  const auto wake_if_freed = [](lockstep_slot_t& s, std::int64_t was, std::int64_t now) {
    if (s.inbox->m_sleeping.load(std::memory_order_seq_cst) == 0) return;
    const std::int64_t floor = s.sleep_floor_us.load(std::memory_order_seq_cst);
    if (was <= floor && now > floor) s.inbox->wake();
  };
  const std::int64_t was = partner_bound(old, look);
  const std::int64_t bound = partner_bound(us, look);
  for (std::size_t i = 0; i < m_partners.size(); ++i) {
    SimulationController* p = m_partners[i];
    wake_if_freed(*p->m_slot, was, bound);
    if (p->m_relay_sleepers.load(std::memory_order_seq_cst) == 0) continue;
    const std::int64_t relay = p->m_lookahead_us.load(std::memory_order_relaxed);
    const std::int64_t was_through = partner_bound(was, relay);
    if (was_through > p->m_relay_sleep_max.load(std::memory_order_seq_cst)) continue;
    const std::int64_t through = partner_bound(bound, relay);
    for (const auto& slot : relay_slots(i))
      if (slot != m_slot) wake_if_freed(*slot, was_through, through);
  }
}

void SimulationController::refresh_partners() {
  m_safe_below_us = INT64_MIN;
  {
    app_utils::lock_guard lk(m_sync_mutex);
    m_partners = m_synced;
    m_partners_generation = m_sync_generation.load();
  }
  // An unsync waiting for the end of this look need not wait any longer.
  m_partners_taken.store(m_partners_generation, std::memory_order_seq_cst);
  if (m_look_waiters.load(std::memory_order_seq_cst) != 0) tell_look_waiters();
  m_relay_cache.assign(m_partners.size(), relay_cache_t{});
  auto slots = std::make_shared<slot_list_t>();
  for (SimulationController* p : m_partners) slots->push_back(p->m_slot);
  app_utils::lock_guard lk(m_relay_mutex);
  m_relay_slots = std::move(slots);
  m_relay_generation.fetch_add(1, std::memory_order_seq_cst);
}

// ---- the step's wait for its partners -------------------------------------------------------
//
// A partner P may still send what is due here from its promise on (plus its lookahead): a step
// moves up to its target only when that lies beyond it for every partner. P's promise counts as
// far as P's own wait relays it, when P waits. The promise of this simulation meanwhile is the
// least of its target and those bounds, so that partners waiting for it can go on (without a
// lookahead a partner is only waited for until it has reached this simulation's time, and there
// is no exact repeat).

// How far a quiet device promises its partners to send nothing (see quiet_promise_at).
struct SimulationController::quiet_t {
  std::int64_t horizon;  // how far the device is quiet (INT64_MIN: not at all)
  std::int64_t promise;  // what it publishes of that now (INT64_MIN: nothing beyond its clock)
};

// What one wait for partners keeps from one look to the next (simulation thread).
struct SimulationController::partner_wait_t {
  const std::int64_t now;
  std::int64_t target;  // comes down to the due time of input that arrives meanwhile
  const quiet_t quiet;
  const std::uint64_t epoch;
  // Partners on this carrier run only while this wait sleeps: it does not spin.
  const bool shared_carrier = mock::threads::shares_carrier();
  // The earliest input the device takes, as judged at the last count of arrivals.
  std::uint64_t arrivals_seen = 0;
  bool due_known = false;
  std::int64_t due_taken = INT64_MAX;
  // Spinning first, then sleeping (see spin_for_partners and partner_stalled).
  int spins = 0;
  bool sleeping = false;
  bool timed = false;
  std::chrono::steady_clock::time_point wall{}, progress_at{}, spin_since{}, last_look{};
  std::uint64_t progress_mark = 0, spin_mark = 0;
};

// What a look at the partners saw.
struct SimulationController::partner_scan_t {
  std::int64_t bound = INT64_MAX;  // the least partner bound
  std::int64_t ahead = INT64_MAX;  // the least bound of a partner with a lookahead
  SimulationController* least = nullptr;
  SimulationController* behind = nullptr;  // one without a lookahead whose clock is behind
  std::uint64_t mark = 0;  // changes whenever anything above may have
  bool without_lookahead = false;  // a partner's clock itself counts
};

microseconds SimulationController::advance_sim_time(microseconds now_d, microseconds target_d) {
  const std::int64_t now = now_d.count();
  const std::int64_t target = target_d.count();
  const quiet_t quiet = quiet_promise_at(now);
  // Below the least bound seen last, with no input due before the target, nothing to wait for.
  const std::uint64_t epoch = lockstep_epoch().load(std::memory_order_seq_cst);
  // (Bounds only grow while the group stays as it is: the partner list need not be current.)
  const bool free_to_go = target < m_safe_below_us && m_safe_epoch == epoch &&
                          m_inbox->m_next_due_us.load(std::memory_order_seq_cst) >= target;
  if (free_to_go && quiet.promise == INT64_MIN &&
      target < m_promise_us.load(std::memory_order_relaxed) + lockstep_publish_step_us) {
    // Published now and then only: each publication costs the partners that read it.
    m_unpublished_us = target;
    return microseconds(target);
  }
  // Partners are touched only inside a look (an unsync that removes one waits until it ends).
  begin_look();
  if (free_to_go) {
    publish_promise(std::max(target, quiet.promise));
    return microseconds(target);
  }
  return microseconds(wait_for_partners(now, target, quiet, epoch));
}

SimulationController::quiet_t SimulationController::quiet_promise_at(std::int64_t now) {
  // A quiet device sends nothing before its horizon: partners may run on up to it. Its promise
  // moves on a share of its slack at a time, so that partners that ran up to it are woken once
  // per share; only a horizon that a run's end, a host task or held input cuts short is
  // published as it is.
  const std::int64_t horizon = quiet_horizon(now);
  std::int64_t promise = horizon;
  if (horizon != INT64_MIN) {
    const std::int64_t slack = quiet_slack_in_use();
    const bool cut_short = now > INT64_MAX - slack || horizon < now + slack;
    if (!cut_short) {
      if (horizon < m_promise_us.load(std::memory_order_relaxed) + slack / quiet_follow_share)
        promise = INT64_MIN;
      else
        quiet_promise_moves(now);
    }
  }
  return {horizon, promise};
}

std::int64_t SimulationController::wait_for_partners(std::int64_t now, std::int64_t target, const quiet_t& quiet,
                                                     std::uint64_t epoch) {
  m_clock.settle();  // the wait may be long
  // Published before the wait looks at its inputs: held-back host input is stamped with it.
  publish_promise(std::max(now, quiet.promise));
  partner_wait_t w{now, target, quiet, epoch};
  // Partners relay this wait from here until the clock moves (the relay closes last, after the
  // promise of the move is out).
  open_relay(target);
  struct relay_closed_t {
    std::atomic<std::uint64_t>& seq;
    ~relay_closed_t() { seq.fetch_add(1, std::memory_order_seq_cst); }
  } closed{m_wait_seq};

  for (;;) {
    if (const std::int64_t due = taken_input_due(w); due < w.target) w.target = std::max(due, now);
    // A host thread's turn that keeps this clock back from now on (it came to the group while
    // this clock rested here, waiting for partners that the turn keeps back): the step goes
    // no further than the turn.
    if (const std::int64_t hold = m_earliest_hold_us.load(std::memory_order_seq_cst); hold < w.target)
      w.target = std::max(hold, now);
    if (w.target <= now) break;
    const partner_scan_t seen = scan_partners(w);
    if (!seen.without_lookahead) {
      m_safe_below_us = seen.bound;
      m_safe_epoch = epoch;
    }
    // Looked at again after the promises: a partner may have sent input due before the target
    // and then raised its promise since the first look.
    if (const std::int64_t due = taken_input_due(w); due < w.target) w.target = std::max(due, now);
    SimulationController* const blocker =
        seen.behind ? seen.behind : seen.ahead <= w.target ? seen.least : nullptr;
    m_wait_now_target_us.store(w.target, std::memory_order_relaxed);
    m_wait_bound_us.store(seen.bound, std::memory_order_relaxed);
    m_wait_looks.store(m_wait_looks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    publish_promise(std::max({now, std::min(w.target, seen.bound), quiet.promise}));
    // A host task posted meanwhile for this time runs at it: the step ends here, not at a
    // bound the partners reached by the time the task was seen. (Looked at after the partners:
    // a bound raised after the task was posted comes with the task.)
    if (m_next_due_us.load(std::memory_order_seq_cst) <= now) {
      w.target = now;
      break;
    }
    if (w.target <= now || !blocker || wait_ends(w)) break;
    if (w.spins == 0 && verbosity() > 1)
      log("waiting for sync'ed sym", blocker->m_name, "@", microseconds(now), "vs", blocker->simulated_time());
    if (w.shared_carrier) w.spins = lockstep_spins;
    if (spin_for_partners(w, seen)) continue;
    if (partner_stalled(w, seen, *blocker)) break;
    sleep_for_partners(w, seen);
  }
  publish_promise(std::max(w.target, quiet.promise));
  return w.target;
}

void SimulationController::open_relay(std::int64_t target) {
  m_inbox->m_judged_arrivals.store(~std::uint64_t{0}, std::memory_order_seq_cst);
  m_wait_target_us.store(target, std::memory_order_seq_cst);
  m_wait_seq.fetch_add(1, std::memory_order_seq_cst);
  // Partners that went to sleep while this one ran firmware saw no relay then; the relay
  // lifts their bound to the target at most, which frees only those whose floor lies below.
  const std::int64_t relay_bound = partner_bound(target, m_lookahead_us.load(std::memory_order_relaxed));
  for (SimulationController* p : m_partners)
    if (p->m_inbox->m_sleeping.load(std::memory_order_seq_cst) != 0 &&
        relay_bound > p->m_sleep_floor_us.load(std::memory_order_seq_cst))
      p->m_inbox->wake();
}

std::int64_t SimulationController::taken_input_due(partner_wait_t& w) {
  // Input the device takes, due before the target: it comes down to that time. Looked for
  // again only when input arrived; the inputs are looked at only when any is due that soon.
  LockstepInbox& inbox = *m_inbox;
  if (inbox.m_next_due_us.load(std::memory_order_seq_cst) >= w.target) return INT64_MAX;
  const std::uint64_t arrivals = inbox.m_arrivals.load(std::memory_order_seq_cst);
  if (!w.due_known || arrivals != w.arrivals_seen) {
    w.arrivals_seen = arrivals;
    w.due_known = true;
    w.due_taken = inbox.earliest_due();
    inbox.m_judged_due_us.store(w.due_taken, std::memory_order_seq_cst);
    inbox.m_judged_arrivals.store(arrivals, std::memory_order_seq_cst);
    // Partners that sleep capped by input this step will not take can go on now.
    const std::int64_t raw = inbox.m_next_due_us.load(std::memory_order_seq_cst);
    if (w.due_taken > raw)
      for (SimulationController* p : m_partners)
        if (p->m_inbox->m_sleeping.load(std::memory_order_seq_cst) != 0 &&
            raw < p->m_sleep_target_us.load(std::memory_order_seq_cst))
          p->m_inbox->wake();
  }
  return w.due_taken;
}

SimulationController::partner_scan_t SimulationController::scan_partners(const partner_wait_t& w) {
  partner_scan_t r;
  r.mark = m_inbox->m_arrivals.load(std::memory_order_seq_cst);
  std::int64_t behind_clock = INT64_MAX;
  for (std::size_t i = 0; i < m_partners.size(); ++i) {
    SimulationController* p = m_partners[i];
    if (p->m_ended.load(std::memory_order_relaxed)) continue;
    const std::int64_t look = p->m_lookahead_us.load(std::memory_order_relaxed);
    std::int64_t o = p->m_promise_us.load(std::memory_order_seq_cst);
    if (look > 0 && partner_bound(o, look) <= w.target) o = relayed_promise(i, o);
    const std::int64_t b = partner_bound(o, look);
    r.mark = r.mark * 31 + static_cast<std::uint64_t>(o);
    r.bound = std::min(r.bound, b);
    if (look > 0 && b < r.ahead) {
      r.ahead = b;
      r.least = p;
    }
    if (look == 0) {
      r.without_lookahead = true;
      // Without a lookahead the partner's clock itself must have come this far.
      const std::int64_t c = p->m_clock.time_since_start(p->m_clock.time_now()).count();
      r.mark = r.mark * 31 + static_cast<std::uint64_t>(c);
      if (c < w.now && c < behind_clock) {
        behind_clock = c;
        r.behind = p;
      }
    }
  }
  return r;
}

bool SimulationController::wait_ends(partner_wait_t& w) {
  if (m_ended.load() || m_sync_generation.load(std::memory_order_seq_cst) != m_partners_generation)
    return true;
  if (m_paused.load()) {
    // Paused by a host: the step halts where it is, without waiting for anyone; the next
    // step after the resume waits again.
    w.target = w.now;
    return true;
  }
  if (m_came_back_hold_us.load(std::memory_order_seq_cst) <= w.now) {
    // A host thread came back to hold the clock where it stands (left a wait by an error):
    // the step stands at its hold, as a step that found it there would. (Only such a hold:
    // when any other hold comes is the machine's, and a step that stopped for it would not
    // repeat.)
    w.target = w.now;
    return true;
  }
  return false;
}

bool SimulationController::spin_for_partners(partner_wait_t& w, const partner_scan_t& seen) {
  // Partners running on other processors move on within microseconds: the wait spins while
  // they do (directly or relayed). Partners that stood still for a moment are not running
  // now (with fewer cores than simulations, often because this thread has their
  // processor; on a busy machine, because others have it): the thread sleeps until a
  // partner's new promise wakes it.
  if (w.spins < lockstep_spins) {
    ++w.spins;
    mock::threads::cpu_relax();
    return true;
  }
  w.wall = std::chrono::steady_clock::now();
  if (!w.shared_carrier) {
    if (!w.timed || seen.mark != w.spin_mark) {
      w.spin_mark = seen.mark;
      w.spin_since = w.wall;
    }
    if (w.timed && w.wall - w.last_look > lockstep_costly_turn) m_sleep_only_until = w.wall + lockstep_sleep_only;
    w.timed = true;
    w.last_look = w.wall;
    if (w.wall - w.spin_since < lockstep_spin_time && w.wall >= m_sleep_only_until) {
      mock::threads::cpu_relax();
      return true;
    }
  }
  return false;
}

bool SimulationController::partner_stalled(partner_wait_t& w, const partner_scan_t& seen,
                                           const SimulationController& blocker) {
  // A partner standing at a host thread's hold waits for the host: its own bound covers that
  // wait, once, and no partner behind it gives up on its own. Unless a host waits for this
  // simulation meanwhile (a task of its, a run): that host may be the one to move the hold.
  // A partner's partner that stands so holds it back in turn: any simulation of the group.
  const bool host_holds = m_next_due_us.load(std::memory_order_relaxed) > w.now && m_hosts_waiting.load() == 0 &&
                          group_stands_for_host();
  if (seen.mark != w.progress_mark || !w.sleeping || host_holds) {
    w.progress_mark = seen.mark;
    w.progress_at = w.wall;
    return false;
  }
  if (w.wall - w.progress_at < sim_clock::real_time_bound) return false;
  // Only a partner that made no progress at all for the whole bound (paused, halted, or
  // starved for that long) is left behind: its input may come late from now on.
  m_lockstep_give_ups.fetch_add(1);
  // The user's warning says what happened; where each stood goes to the verbose log.
  std::cerr << app_utils::make_string('[', m_name, ']', "WARNING: lockstep partner", blocker.m_name,
                                      "made no progress for", sim_clock::real_time_bound,
                                      "of real time - going on without it; what it sends from here may come late")
            << std::endl;
  if (verbosity() > 0) log_partner_give_up(w, seen, blocker);
  return true;
}

void SimulationController::log_partner_give_up(const partner_wait_t& w, const partner_scan_t& seen,
                                               const SimulationController& blocker) const {
  // Where the partner stands, to tell a stopped partner from one caught in a wait.
  // A time that is a "none" mark (nothing due, no bound) reads as such.
  const auto at = [](std::int64_t us) {
    return us == INT64_MAX || us == INT64_MIN ? std::string("none") : app_utils::make_string(microseconds(us));
  };
  const auto state = [&at](const SimulationController* p) {
    return app_utils::make_string(
        p->m_name, "{clock", p->simulated_time(), "promise", at(p->m_promise_us.load()), "lookahead",
        p->lockstep_lookahead(), "steps", p->simulated_steps(), "waiting", (p->m_wait_seq.load() & 1) != 0,
        "target", at(p->m_wait_target_us.load()), "sleeping", p->m_inbox->m_sleeping.load() != 0, "looks",
        p->m_wait_looks.load(), "at target", at(p->m_wait_now_target_us.load()), "seen bound",
        at(p->m_wait_bound_us.load()), "due", at(p->m_inbox->m_next_due_us.load()), "paused", p->m_paused.load(),
        "halted", p->m_halted.load(), "ended", p->m_ended.load(), "}");
  };
  std::string others;
  for (SimulationController* p : m_partners)
    if (p != &blocker) {
      others += ' ';  // not " " + ...: GCC 12 warns falsely (-Wrestrict) on that at -O3
      others += state(p);
    }
  log("    lockstep give-up @", at(w.now), "target", at(w.target), "bound", at(seen.bound), ";", state(&blocker),
      "; others:", others);
}

void SimulationController::sleep_for_partners(partner_wait_t& w, const partner_scan_t& seen) {
  w.sleeping = true;
  m_sleep_target_us.store(w.target, std::memory_order_seq_cst);
  // A quiet simulation lets its partners run on without it: it need not follow them closely,
  // and waking for every step of the slowest would cost more than its own work.
  const std::int64_t lag =
      w.quiet.horizon != INT64_MIN ? std::min(quiet_slack_in_use(), w.quiet.horizon - w.now) / quiet_follow_share
                                   : 0;
  m_sleep_floor_us.store(std::min(w.target > INT64_MAX - lag ? INT64_MAX : w.target + lag,
                                  m_promise_us.load(std::memory_order_relaxed)),
                         std::memory_order_seq_cst);
  join_relays(seen.bound);
  LockstepInbox& inbox = *m_inbox;
  // Input due where the bound holds it back changes nothing until the bound moves.
  inbox.m_wake_below_us.store(std::min(w.target, seen.bound), std::memory_order_seq_cst);
  inbox.sleep(microseconds(g_lockstep_sleep_slice_us.load(std::memory_order_relaxed)), [&] {
    // (A new partner list: an unsync may wait for this look, and the list is taken again.)
    if (m_ended.load() || m_paused.load() || taken_input_due(w) < w.target ||
        m_next_due_us.load(std::memory_order_relaxed) <= w.now ||
        m_sync_generation.load(std::memory_order_seq_cst) != m_partners_generation ||
        m_came_back_hold_us.load(std::memory_order_seq_cst) <= w.now)
      return false;
    return scan_partners(w).mark == seen.mark;
  });
  w.last_look = std::chrono::steady_clock::now();  // a sleep is no lost turn
  leave_relays();
  inbox.m_wake_below_us.store(INT64_MAX, std::memory_order_relaxed);
  m_sleep_target_us.store(INT64_MAX, std::memory_order_relaxed);
  m_sleep_floor_us.store(INT64_MIN, std::memory_order_relaxed);
}

void SimulationController::join_relays(std::int64_t bound) {
  // Only a partner whose wait may relay more than its promise (a target beyond it) can free
  // this step without publishing anything; one that runs publishes as it goes and wakes its
  // sleeping partners when it starts to wait.
  m_relay_registered.clear();
  for (SimulationController* p : m_partners) {
    if ((p->m_wait_seq.load(std::memory_order_seq_cst) & 1) == 0 ||
        p->m_wait_target_us.load(std::memory_order_seq_cst) <= p->m_promise_us.load(std::memory_order_seq_cst))
      continue;
    raise_to(p->m_relay_sleep_max, bound);
    p->m_relay_sleepers.fetch_add(1, std::memory_order_seq_cst);
    m_relay_registered.push_back(p);
  }
}

void SimulationController::leave_relays() {
  if (m_sync_generation.load(std::memory_order_seq_cst) != m_partners_generation) {
    // A lane of this carrier that left the group meanwhile did not wait for this look (it
    // could not end while that lane ran), and may be gone: the list is taken again before
    // any partner is touched.
    refresh_partners();
    for (SimulationController* p : m_partners)
      if (std::find(m_relay_registered.begin(), m_relay_registered.end(), p) != m_relay_registered.end())
        p->m_relay_sleepers.fetch_sub(1, std::memory_order_relaxed);
  } else {
    for (SimulationController* p : m_relay_registered) p->m_relay_sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
  m_relay_registered.clear();
}

}  // namespace zelk
