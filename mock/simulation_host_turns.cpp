// mock/simulation_host_turns.cpp
//   The host threads that follow a simulation's clock: their holds, their turns while the
//   clock stands, and the step's wait at a hold. The rest of the controller is in
//   simulation_controller.cpp (run control, steps) and simulation_lockstep.cpp (lockstep).
#include "mock/simulation_controller.hpp"

#include "mock/lane_carrier.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <utility>

namespace zelk {

using std::chrono::microseconds;

const SimulationController::clock_hold_t* SimulationController::tells_more(const clock_hold_t* named,
                                                                          const clock_hold_t* other) {
  // Of several threads that held the clock, the warning names the one the script most likely
  // has to change: one out of the module that computes (the others may only wait for it to
  // let the interpreter go), then a script thread between calls, then the read thread in a
  // callback, then the others.
  const auto rank = [](const clock_hold_t* h) {
    if (!h) return 4;
    if (!h->between) return 3;
    if (h->blocked_cpu_ns < 0) return 0;
    return h->rank == hold_rank::reader ? 2 : 1;
  };
  return rank(other) < rank(named) ? other : named;
}

std::string SimulationController::held_clock_warning(const clock_hold_t& h) {
  constexpr const char* starved = "without moving it on (no processor for it: a starved machine, a debugger stop)";
  if (h.rank == hold_rank::reader && h.between)
    return "WARNING: the hub's read thread held the clock for 3 s inside a fault callback (a long computation, "
           "or a wait while no script thread waited on the bench): return from the callback at once and hand "
           "the work to a script thread (through a queue.Queue, say)";
  if (h.rank == hold_rank::reader) return std::string("WARNING: the hub's read thread held the clock for 3 s ") + starved;
  if (h.rank == hold_rank::poller)
    return std::string("WARNING: the hub's state polling thread held the clock for 3 s ") + starved;
  if (h.between)
    return "WARNING: a script thread held the clock for 3 s between two calls of the module (a wait on the wall "
           "clock such as time.sleep or input(), a debugger stop, or a long computation): while the script waits "
           "so, a bench that does not track real time stands still; sleep with "
           "hub.get_time_source().sleep_for(...)";
  if (h.scripted)
    return "WARNING: a script thread held the clock for 3 s inside a call of the module without moving it on "
           "(a disconnect waiting for the hub's read thread to return from a fault callback, or no processor for "
           "it: a starved machine, a debugger stop)";
  return std::string("WARNING: a host thread that follows the bench (an asynchronous call's task, a C++ program's "
                     "thread) held the clock for 3 s ") + starved;
}

// ---- sleeps on this clock --------------------------------------------------------------------
//
// Every sleep of a thread on this clock comes to sleep_on_clock: the time source's four sleeps
// (the packet handler's loops and waits, a port's read, a C++ program's clock) and the sleep
// of a script's step on the bench (sim_sleep_for, and through it the module's sleeps). Its rules:
// - the simulation thread sleeps on the clock itself, which it moves;
// - a host thread sleeps holding the clock at its wake time, and wakes in its turn there
//   (turns below), when the sleep is a script's step, when the thread follows this clock or a
//   clock linked with it already, or when the clock waits for its host; a sleep told as a
//   length runs from where the thread stands (thread_time_now);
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
  // From where the thread stands: a clock linked to the one it follows may have run ahead.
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
  const time_point now = m_clock.time_now();
  if (on_sim_thread() || thread_holds()) return now;
  // A clock linked to one the thread holds runs on its own, behind it or ahead of it as far as
  // the others let it, as fast as the machine ran it: the thread stands where the held one does.
  std::optional<time_point> held;
  for (const SimulationController* p : linked_held()) {
    const time_point at = p->m_clock.time_now();
    held = held ? std::min(*held, at) : at;
  }
  return held.value_or(now);
}
bool SimulationController::sleeps_holding() const {
  return !on_sim_thread() && (m_waits_for_host.load() || thread_holds() || !linked_held().empty());
}
void SimulationController::notify_waiting_threads() const {
  m_clock.notify_waiting_threads();
  // Turn waits look at their wake predicates too (they also look every millisecond).
  m_turn_cv.notify_all();
}

// ---- clock holds ----------------------------------------------------------------------------

namespace {
// Rounded up: the clock must be able to reach the due time itself, or the thread waiting for
// it would never wake.
std::int64_t hold_us(SimulationController::time_point start, SimulationController::time_point due) {
  return std::chrono::ceil<microseconds>(due - start).count();
}
}  // namespace

namespace {

// Script threads that wait inside a call (host_wait keeps the count): while one does, a thread
// between calls that has been blocked outside the module for the grace no longer holds a clock
// back. Process-wide: a thread may wait on one bench while another thread holds the bench it is
// linked to, or wait for something no clock stands for (a connect on another thread).
std::atomic<int>& g_script_waits = host_wait::script_waits();
const std::shared_ptr<std::atomic<int>>& own_waits() { return host_wait::own_script_waits(); }

// How long a thread between calls must have been blocked (asleep in the kernel, using no
// processor time) before its hold is passed: a thread running a few lines of Python between
// two calls is never blocked that long; one in a join, a queue's get or a pool's wait is.
constexpr auto between_calls_grace = std::chrono::milliseconds(30);

int own_tid() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

// Whether the thread sleeps in the kernel now, and the processor time it has used; false when
// it cannot be looked at.
bool look_at_thread(int tid, unsigned long handle, bool& blocked, std::int64_t& cpu_ns) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* end = std::strrchr(buf, ')');
  if (end == nullptr || end[1] == '\0' || end[2] == '\0') return false;
  // Asleep in a wait it can be woken from (a lock, a join, a queue, a sleep). Not an
  // uninterruptible wait ('D'): a thread running Python waits so for a page of its code or
  // data on a machine short of memory, for as long as the disk takes.
  blocked = end[2] == 'S';
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(static_cast<pthread_t>(handle), &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
    return false;
  cpu_ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

}  // namespace

// A thread's own count goes up before the process-wide one and down after it, so that a
// reader of both (others_wait) never sees the thread's own wait as another's.
void SimulationController::script_wait_began() noexcept {
  own_waits()->fetch_add(1);
  g_script_waits.fetch_add(1);
}
void SimulationController::script_wait_ended() noexcept {
  g_script_waits.fetch_sub(1);
  own_waits()->fetch_sub(1);
}

void SimulationController::count_wait_locked(clock_hold_t& h, bool waits) {
  if (h.counted_wait == waits) return;
  h.counted_wait = waits;
  if (waits) {
    if (h.own_waits) h.own_waits->fetch_add(1);
    g_script_waits.fetch_add(1);
  } else {
    g_script_waits.fetch_sub(1);
    if (h.own_waits) h.own_waits->fetch_sub(1);
  }
}

namespace {

// Whether a script thread other than the one `own` counts for waits inside a call. The owner
// changes its counts while we read (up: its own first; down: its own last): the process-wide
// count read before and after its own, the lower taken, never counts the owner's wait as
// another's (a lone thread's hold passed for a moment let its bench step on: no repeat).
bool others_wait(const std::atomic<int>* own) noexcept {
  const int before = g_script_waits.load(std::memory_order_seq_cst);
  const int mine = own ? own->load(std::memory_order_seq_cst) : 0;
  const int after = g_script_waits.load(std::memory_order_seq_cst);
  return std::min(before, after) - mine > 0;
}

}  // namespace

bool SimulationController::counts_locked(const clock_hold_t& h) const {
  if ((h.stale && !h.paced) || h.off) return false;
  // A thread between calls that has been blocked for the grace, or one inside a call waiting
  // on a clock of another bench, holds this clock only while no other script thread waits
  // inside a call (a lone thread always does).
  if (!((h.between && h.passable) || h.elsewhere > 0)) return true;
  return !others_wait(h.own_waits.get());
}

std::int64_t SimulationController::due_locked(const clock_hold_t& h, std::chrono::steady_clock::time_point now) const {
  if (h.tracks) {
    // As far as the run has promised its partners (they may need that much to let it go on),
    // and where it stands once it has paused. Linked clocks share their epoch.
    const SimulationController& run = *h.tracks;
    const std::int64_t at = run.simulated_time().count();
    return run.m_paused.load() ? at : std::max(at, run.m_promise_us.load());
  }
  if (!h.paced) return h.due_us;
  const auto gone = std::chrono::duration_cast<microseconds>(now - h.paced_since).count();
  return h.paced_from_us + std::max<std::int64_t>(gone, 0);
}

bool SimulationController::holds_need_looks_locked() const {
  return std::any_of(m_holds.begin(), m_holds.end(), [](const clock_hold_t& h) {
    return h.paced || h.tracks || (h.between && h.tid != 0) || h.elsewhere > 0;
  });
}

bool SimulationController::look_at_threads_locked() const {
  bool changed = false;
  const auto now = std::chrono::steady_clock::now();
  for (auto& h : m_holds) {
    if (h.paced || h.tracks) changed = true;  // its due time moves with real time, or a run
    if (!h.between || h.tid == 0) {
      if (h.passable) changed = true;
      h.passable = false;
      h.blocked_cpu_ns = -1;
      continue;
    }
    bool blocked = false;
    std::int64_t cpu = 0;
    if (!look_at_thread(h.tid, h.handle, blocked, cpu) || !blocked) {
      if (h.passable) changed = true;
      h.passable = false;
      h.blocked_cpu_ns = -1;
      continue;
    }
    // Blocked now; blocked all along only if it used no processor time since.
    if (h.blocked_cpu_ns != cpu) {
      h.blocked_cpu_ns = cpu;
      h.blocked_since = now;
    }
    const bool passable = now - h.blocked_since >= between_calls_grace;
    if (passable != h.passable) changed = true;
    h.passable = passable;
  }
  return changed;
}

void SimulationController::update_earliest_hold() const {
  if (holds_need_looks_locked()) look_at_threads_locked();
  settle_earliest_hold_locked(true);
}

void SimulationController::look_again_locked() const {
  if (!holds_need_looks_locked()) return;
  look_at_threads_locked();
  // Every waiter looks for itself once a slice: telling them all at each look had each wake
  // the next, a core spent on a bench that stands at a sleeping script's hold.
  settle_earliest_hold_locked(false);
}

void SimulationController::settle_earliest_hold_locked(bool tell) const {
  std::int64_t earliest = INT64_MAX;
  const auto now = std::chrono::steady_clock::now();
  for (auto& h : m_holds)
    count_wait_locked(h, h.owner != std::thread::id{} && h.scripted && !h.between &&
                             (h.off || h.turn_wait || h.tracks));
  std::int64_t came_back = INT64_MAX;
  for (const auto& h : m_holds)
    if (counts_locked(h)) {
      earliest = std::min(earliest, due_locked(h, now));
      if (h.came_back) came_back = std::min(came_back, h.due_us);
    }
  const std::int64_t before = m_earliest_hold_us.exchange(earliest, std::memory_order_seq_cst);
  const std::int64_t came_back_before = m_came_back_hold_us.exchange(came_back, std::memory_order_seq_cst);
  if (!tell && earliest == before && came_back >= came_back_before) return;
  // A step waiting for its partners stops at a hold that came back where it stands.
  if (m_step_waits_for_hold || (came_back < came_back_before && m_inbox->m_sleeping.load() != 0)) wake_sim_thread();
  if (m_turn_waiters != 0) m_turn_cv.notify_all();
}

SimulationController::hold_id SimulationController::hold_clock(time_point due) const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  const hold_id id = ++m_last_hold_id;
  m_holds.push_back({id, hold_us(m_sim_start, due), false, {}});
  update_earliest_hold();
  return id;
}

void SimulationController::move_clock_hold(hold_id id, time_point due) const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  for (auto& h : m_holds)
    if (h.id == id) {
      h.due_us = hold_us(m_sim_start, due);
      h.stale = false;
    }
  update_earliest_hold();
}

void SimulationController::release_clock_hold(hold_id id) const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  std::erase_if(m_holds, [id](clock_hold_t& h) {
    if (h.id != id) return false;
    count_wait_locked(h, false);
    untrack_locked(h);
    return true;
  });
  update_earliest_hold();
}

void SimulationController::hold_until_followed() {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  if (m_thread_holds.load() != 0 || m_start_hold != 0) return;
  m_start_hold = ++m_last_hold_id;
  m_waits_for_host = true;
  m_holds.push_back({m_start_hold, simulated_time().count(), false, {}});
  update_earliest_hold();
}

void SimulationController::drop_start_hold_locked() const {
  if (m_start_hold == 0) return;
  const hold_id start = std::exchange(m_start_hold, 0);
  m_waits_for_host = false;
  std::erase_if(m_holds, [start](const clock_hold_t& o) { return o.id == start; });
  update_earliest_hold();
}

SimulationController::clock_hold_t* SimulationController::own_hold_locked(std::thread::id owner) const {
  for (auto& h : m_holds)
    if (h.owner == owner) return &h;
  return nullptr;
}

SimulationController::clock_hold_t& SimulationController::place_hold_locked(std::thread::id owner,
                                                                           std::int64_t due_us, int rank) const {
  clock_hold_t* h = own_hold_locked(owner);
  if (!h) {
    m_holds.push_back({++m_last_hold_id, due_us, false, owner, rank, false});
    m_thread_holds.fetch_add(1);
    drop_start_hold_locked();  // the host has come: from here on its threads hold the clock
    h = own_hold_locked(owner);
  } else {
    h->due_us = due_us;
    h->stale = false;
    h->paced = false;
    h->active = false;
    h->off = false;
    h->between = false;
    h->after_run = false;
    h->came_back = false;
    untrack_locked(*h);
  }
  if (owner == std::this_thread::get_id()) {
    host_wait::note_hold(*this);
    if (!h->own_waits) {
      h->own_waits = own_waits();
      if (h->counted_wait) h->own_waits->fetch_add(1);
    }
    h->scripted = host_wait::in_call();
    h->tid = own_tid();
    h->handle = static_cast<unsigned long>(::pthread_self());
  }
  update_earliest_hold();
  return *h;
}

bool SimulationController::has_turn_locked(const clock_hold_t& h) const {
  if (h.active) return true;
  if (!h.stale) {
    const std::int64_t now = simulated_time().count();
    if (now < h.due_us) return false;
    // Everything due by then has run: the step stands there (or nothing steps any more).
    const bool standing = m_standing_us.load() == now || m_paused.load() || m_ended.load() ||
                          !m_thread_alive.load();
    if (now == h.due_us && !standing) return false;
  }
  const auto wall = std::chrono::steady_clock::now();
  return std::none_of(m_holds.begin(), m_holds.end(),
                      [&](const clock_hold_t& o) { return in_way_locked(o, h, wall); });
}

bool SimulationController::in_way_locked(const clock_hold_t& o, const clock_hold_t& h,
                                         std::chrono::steady_clock::time_point wall) const {
  // A hold that follows a run keeps the clock from passing the run, but its thread takes no
  // turn before the run has ended: ahead of a turn at its time, it would wait for a run that
  // may stand for that very turn.
  if (&o == &h || o.owner == std::thread::id{} || o.tracks || !counts_locked(o)) return false;
  if (o.active) return true;
  const std::int64_t due = due_locked(o, wall);
  return due < h.due_us || (due == h.due_us && (o.rank < h.rank || (o.rank == h.rank && o.id < h.id)));
}

bool SimulationController::kept_by_waits_elsewhere_locked(const clock_hold_t& h) const {
  const auto wall = std::chrono::steady_clock::now();
  bool kept = false;
  for (const auto& o : m_holds)
    if (in_way_locked(o, h, wall)) {
      if (o.elsewhere == 0) return false;
      kept = true;
    }
  return kept;
}

bool SimulationController::wait_turn(const std::function<bool()>* wake) const {
  const auto me = std::this_thread::get_id();
  host_wait::note_hold(*this);
  // Its holds on other benches keep them where the thread stands, unless another script
  // thread waits there meanwhile.
  const host_wait::waiting_on here(*this);
  auto give_up = std::chrono::steady_clock::now() + sim_clock::real_time_bound;
  std::int64_t clock_seen = simulated_time().count();
  std::unique_lock<std::mutex> lk(m_hold_mutex);
  // Counted as a thread that waits on the clock while it does (holds of script threads between
  // calls are passed meanwhile); a caller that gives up holds where the clock stands, not at
  // the time it was waiting for.
  struct waiting_t {
    const SimulationController& self;
    std::unique_lock<std::mutex>& lk;
    std::thread::id me;
    explicit waiting_t(const SimulationController& s, std::unique_lock<std::mutex>& l, std::thread::id m)
        : self(s), lk(l), me(m) {
      mark(true);
    }
    void mark(bool on) {
      if (clock_hold_t* h = self.own_hold_locked(me); h && h->turn_wait != on) {
        h->turn_wait = on;
        h->scripted = host_wait::in_call();
        self.update_earliest_hold();
      }
    }
    ~waiting_t() {
      if (!lk.owns_lock()) lk.lock();
      mark(false);
      if (std::uncaught_exceptions() == 0) return;
      if (clock_hold_t* h = self.own_hold_locked(me)) {
        h->due_us = std::min(h->due_us, self.simulated_time().count());
        self.update_earliest_hold();
      }
    }
    waiting_t(const waiting_t&) = delete;
    waiting_t& operator=(const waiting_t&) = delete;
  } waiting{*this, lk, me};
  bool result = true;
  const auto done = [&]() -> bool {
    clock_hold_t* h = own_hold_locked(me);
    if (!h) return true;
    // A signal handler's calls may have given its turn up meanwhile: it waits holding again.
    if (h->off) {
      h->off = false;
      update_earliest_hold();
    }
    if (!h->turn_wait) waiting.mark(true);
    if (has_turn_locked(*h)) {
      // Late (the clock went on before the hold was there): it holds where it resumes.
      h->due_us = std::max(h->due_us, simulated_time().count());
      h->stale = false;
      h->active = true;
      update_earliest_hold();
      return true;
    }
    if (wake && *wake) {
      // Read without the hold lock: a predicate may take the caller's locks.
      lk.unlock();
      const bool woken = (*wake)();
      lk.lock();
      if (woken) {
        // Ended before its time: the thread holds where the clock stands, not where it
        // was going (a time it never reached).
        if (clock_hold_t* o = own_hold_locked(me)) {
          o->due_us = std::min(o->due_us, simulated_time().count());
          update_earliest_hold();
        }
        result = false;
        return true;
      }
      h = own_hold_locked(me);
      if (!h) return true;
      if (has_turn_locked(*h)) return false;  // looked at again at once
    }
    const auto now = std::chrono::steady_clock::now();
    // Kept back only by threads that wait on another bench (one of ours behind a lone script
    // thread's long wait there): those holds are never given up, as at the step, and the
    // bound counts afresh once their waits end.
    if (kept_by_waits_elsewhere_locked(*h)) {
      give_up = now + sim_clock::real_time_bound;
      return false;
    }
    if (now < give_up) return false;
    if (const std::int64_t clock_now = simulated_time().count(); clock_now < h->due_us) {
      // A clock that moves, however slowly (a starved machine), is waited for: ending the
      // sleep early would let the caller act before its time.
      if (clock_now != clock_seen) {
        clock_seen = clock_now;
        give_up = now + sim_clock::real_time_bound;
        return false;
      }
      return true;  // a clock that stands (paused, stopped) ends the sleep
    }
    // Whoever is in the way made no progress for the whole bound: go on without it.
    const clock_hold_t* held = nullptr;
    for (auto& o : m_holds)
      if (in_way_locked(o, *h, now)) held = tells_more(held, &o);
    const std::string warning = held_clock_warning(held ? *held : clock_hold_t{});
    for (auto& o : m_holds)
      if (&o != h && o.owner != std::thread::id{} && counts_locked(o) && o.due_us <= h->due_us) o.stale = true;
    announce_hold_give_up(warning, [&] {
      return app_utils::make_string('[', m_name, ']', "    a host thread waited", sim_clock::real_time_bound,
                                    "for its turn at", microseconds(h->due_us), "- taking it");
    });
    // Taken now, also beside a thread whose turn is still under way at a later time: waiting
    // on would only give up again, once per look.
    h->due_us = std::max(h->due_us, simulated_time().count());
    h->stale = false;
    h->active = true;
    update_earliest_hold();
    return true;
  };
  host_wait::wait_until(lk, done, [this](std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point until) {
    look_again_locked();
    ++m_turn_waiters;
    // In slices: a clock that goes past a late hold notifies nobody.
    m_turn_cv.wait_until(l, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    --m_turn_waiters;
  });
  return result;
}

void SimulationController::follow(const std::function<bool()>& wake) const {
  if (on_sim_thread()) return;
  {
    std::lock_guard<std::mutex> lk(m_hold_mutex);
    const auto me = std::this_thread::get_id();
    const std::int64_t now = simulated_time().count();
    clock_hold_t* h = own_hold_locked(me);
    if (h && h->active) return;
    // A thread that acts before its due time (a sleep cut short) holds where it acts.
    if (!h || h->stale || h->off || h->due_us > now) place_hold_locked(me, now, h ? h->rank : thread_hold_rank());
  }
  // From here it holds the lockstep group through this clock, as after a wait (take_turn_back):
  // its hold on a partner that this one bounds anyway (an actuator it slept on) would keep
  // that partner where it stands, and this clock's step under way waiting for it, while the
  // thread waits for its turn here.
  for (const SimulationController* p : linked_held())
    if (p->held_through_another()) p->release_thread_hold();
  wait_turn(wake ? &wake : nullptr);
}

void SimulationController::hold_for_sleep(time_point t) const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  const auto me = std::this_thread::get_id();
  const clock_hold_t* h = own_hold_locked(me);
  // Not before the time it has reached already: at most where the clock stands (a hold left
  // ahead by a sleep that ended early, a cancelled one, is no time the thread reached).
  const std::int64_t reached =
      h && !h->stale && !h->off ? std::min(h->due_us, simulated_time().count()) : INT64_MIN;
  const std::int64_t due = std::max(hold_us(m_sim_start, t), reached);
  place_hold_locked(me, due, h ? h->rank : thread_hold_rank());
}

bool SimulationController::sleep_until_holding(time_point t, const std::function<bool()>& wake) const {
  if (on_sim_thread()) return m_clock.sleep_until(t, wake);
  // The linked clocks the thread holds go to t as well: held back, they would keep this one
  // from getting there (a partner moves only as far as the others let it). Linked clocks
  // count one time, so the group stands at t when the sleep ends.
  // This clock's own hold goes first: it may stand ahead of the held ones (as far as they let
  // it), and once they move on to t it would run past t before a hold placed after theirs.
  const auto along = linked_held();
  hold_for_sleep(t);
  for (const SimulationController* p : along) p->hold_for_sleep(t);
  if (!wait_turn(wake ? &wake : nullptr)) return true;
  if (!along.empty())
    for (const SimulationController* p : linked_held())
      if (std::find(along.begin(), along.end(), p) != along.end() && !p->wait_turn(wake ? &wake : nullptr))
        return true;
  return wake ? wake() : false;
}

std::vector<const SimulationController*> SimulationController::linked_held() const {
  std::vector<const SimulationController*> held;
  if (on_sim_thread() || !host_wait::held_other_than(*this)) return held;
  for_each_linked([&held](const SimulationController& p) {
    if (p.thread_holds()) held.push_back(&p);
  });
  return held;
}

void SimulationController::hold_thread_at(time_point t) const {
  if (on_sim_thread()) return;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  const auto me = std::this_thread::get_id();
  const clock_hold_t* h = own_hold_locked(me);
  place_hold_locked(me, hold_us(m_sim_start, t), h ? h->rank : thread_hold_rank());
}

void SimulationController::hold_for_thread(std::thread::id owner, int rank) const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  // A thread that gave its turn up to wait for the one placing this follows from here.
  if (const clock_hold_t* h = own_hold_locked(owner); h && !h->off) return;
  place_hold_locked(owner, simulated_time().count(), rank);
}

bool SimulationController::thread_holds() const {
  if (m_thread_holds.load() == 0) return false;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  const clock_hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && !h->off;
}

void SimulationController::release_thread_hold() const {
  if (m_thread_holds.load() == 0) return;
  thread_ended(std::this_thread::get_id());
}

bool SimulationController::give_turn_up() const {
  if (!give_own_turn_up()) return false;
  // Its turns on the linked clocks too: those would keep this one standing. (An off_clock
  // scope gives up every clock of the thread itself.)
  if (!host_wait::off_clock_now(*this))
    for (const SimulationController* p : linked_held()) p->give_own_turn_up();
  return true;
}

bool SimulationController::give_own_turn_up() const {
  if (on_sim_thread()) return false;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  const auto me = std::this_thread::get_id();
  clock_hold_t* h = own_hold_locked(me);
  if (!h) {
    // A script thread that waits inside a call without having followed the clock yet (its
    // first call waits for another thread's work) is seen waiting all the same, and follows
    // the clock from where that wait ends.
    if (!host_wait::in_call()) return false;
    h = &place_hold_locked(me, simulated_time().count(), thread_hold_rank());
  }
  if (!h->off) {
    h->off = true;
    h->active = false;
    h->scripted = host_wait::in_call();
    update_earliest_hold();
  }
  return true;
}

void SimulationController::take_turn_back() const {
  if (on_sim_thread() || !thread_holds_any()) return;
  // The thread holds the lockstep group through one of its clocks (the one with the most
  // partners, a gateway): the others cannot run past that one's bound anyway, and a hold left
  // on them would wait for a step of theirs that waits for the held one. A sleep on one of them
  // holds it again.
  if (held_through_another()) {
    release_thread_hold();
    return;
  }
  bool after_run = false;
  {
    std::lock_guard<std::mutex> lk(m_hold_mutex);
    if (clock_hold_t* h = own_hold_locked(std::this_thread::get_id()); h && h->after_run) {
      h->after_run = false;
      after_run = !h->off;
    }
  }
  // Where the run it waited for ended: the clock comes there (it went no further meanwhile).
  if (after_run) wait_turn(nullptr);
  else follow();
}

bool SimulationController::held_through_another() const {
  bool through = false;
  for_each_linked([&](const SimulationController& p) {
    if (through || !p.thread_holds_any()) return;
    const std::size_t mine = m_synced_count.load(), theirs = p.m_synced_count.load();
    through = theirs > mine || (theirs == mine && p.m_serial < m_serial);
  });
  return through;
}

bool SimulationController::linked_with(const TurnTable& other) const {
  if (&other == this) return true;
  bool linked = false;
  for_each_linked([&](const SimulationController& p) { linked = linked || &p == &other; });
  return linked;
}

void SimulationController::untrack_locked(clock_hold_t& h) noexcept {
  if (!h.tracks) return;
  h.tracks->m_tracked_by.fetch_sub(1);
  h.tracks = nullptr;
}

bool SimulationController::give_turn_up_for(const TurnTable& mover) const {
  const auto* run = dynamic_cast<const SimulationController*>(&mover);
  if (run == this || run == nullptr || on_sim_thread()) return give_turn_up();
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  clock_hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h) return false;
  // This clock goes as far as the run, no further: where the run ends, the thread stands on
  // both at one time, the same in every run of the script. Also a hold an earlier wait left
  // given up (one left by Ctrl-C): it would otherwise come back where this clock ran to,
  // which a clock waiting for the paused run never stands at.
  h->off = false;
  if (!h->tracks) {
    h->tracks = run;
    run->m_tracked_by.fetch_add(1);
  }
  h->active = false;
  h->stale = false;
  h->paced = false;
  h->after_run = false;
  h->scripted = host_wait::in_call();
  update_earliest_hold();
  return true;
}

void SimulationController::mover_stopped(const TurnTable& mover) const {
  if (on_sim_thread()) return;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  clock_hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h || !h->tracks || h->tracks != &mover) return;
  h->due_us = h->tracks->simulated_time().count();
  untrack_locked(*h);
  h->after_run = true;
  update_earliest_hold();
}

void SimulationController::waits_elsewhere(bool waits) const {
  if (on_sim_thread()) return;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  clock_hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h) return;
  h->elsewhere = std::max(0, h->elsewhere + (waits ? 1 : -1));
  if (!h->own_waits) {
    h->own_waits = own_waits();
    if (h->counted_wait) h->own_waits->fetch_add(1);
  }
  update_earliest_hold();
}

void SimulationController::wake_trackers() const noexcept {
  // Simulation thread, its clock moved: a partner standing at a hold that follows it looks
  // at it again.
  for (const SimulationController* p : m_partners)
    if (p->m_standing_us.load() >= 0) p->wake_sim_thread();
}

bool SimulationController::at_rest() const {
  if (!m_thread_alive.load() || m_ended.load() || m_halted.load() || stands_for_host()) return true;
  // Waiting for its partners (its next time not below what they may still send), on the
  // bounds they show now.
  if ((m_wait_seq.load() & 1) == 0) return false;
  const std::int64_t seen = m_wait_bound_us.load();
  if (m_wait_now_target_us.load() < seen || simulated_time().count() > seen) return false;
  std::int64_t bound = INT64_MAX;
  std::lock_guard<std::mutex> lk(m_sync_mutex);
  for (const SimulationController* p : m_synced) {
    if (p->m_ended.load()) continue;
    const std::int64_t look = p->m_lookahead_us.load();
    const std::int64_t promise = p->m_promise_us.load();
    bound = std::min(bound, look > 0 ? promise + look : promise);
  }
  return bound == seen;
}

void SimulationController::rest_before_run() const {
  if (on_sim_thread()) return;
  // A run asked by a thread that has its turn on this simulation's partners, which stand for
  // it, starts where this simulation comes to rest behind them (as far as they let it go):
  // the same time in every run of the script, however fast the machine got it there.
  bool turn = false, still = true;
  {
    std::lock_guard<std::mutex> lk(m_sync_mutex);
    if (m_synced.empty()) return;
    for (const SimulationController* p : m_synced) {
      // A partner this thread has its turn on goes no further than where it stands, also before
      // its step has come to the hold (just resumed by the thread's last run, say): the thread
      // holds it there.
      const bool held = p->thread_turn_active();
      turn = turn || held;
      still = still && (held || p->stands_for_host() || p->m_halted.load() || p->m_ended.load());
    }
  }
  if (!turn || !still) return;
  host_wait::no_lock none;
  host_wait::wait_until(
      none, [this] { return at_rest(); },
      [](host_wait::no_lock&, std::chrono::steady_clock::time_point until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::microseconds(100)));
      },
      // Well within the bound of the partners that stand for the thread meanwhile.
      std::chrono::steady_clock::now() + sim_clock::real_time_bound / 3);
}

bool SimulationController::thread_turn_active() const {
  if (m_thread_holds.load() == 0) return false;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  const clock_hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && h->active && !h->off;
}

void SimulationController::between_calls(bool between) const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  clock_hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h || h->between == between) return;
  h->between = between;
  h->tid = own_tid();
  h->handle = static_cast<unsigned long>(::pthread_self());
  h->blocked_cpu_ns = -1;
  h->passable = false;
  update_earliest_hold();
}

void SimulationController::thread_ended(std::thread::id id) const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  const auto gone = std::erase_if(m_holds, [&](auto& h) {
    if (h.owner != id) return false;
    count_wait_locked(h, false);
    untrack_locked(h);
    return true;
  });
  if (gone == 0) return;
  m_thread_holds.fetch_sub(static_cast<int>(gone));
  update_earliest_hold();
}

std::string SimulationController::paused_by() const {
  const auto stands_paused = [](const SimulationController& s) {
    return s.m_paused.load() && s.m_halted.load() && !s.m_ended.load() && s.m_hosts_waiting.load() == 0 &&
           s.m_runs_resuming.load() == 0;
  };
  if (stands_paused(*this)) return m_name;
  // A step that waits for a partner halted at a pause waits for that pause too.
  if ((m_wait_seq.load() & 1) == 0 || m_hosts_waiting.load() != 0) return {};
  std::string who;
  for_each_linked([&](const SimulationController& p) {
    if (who.empty() && stands_paused(p)) who = p.m_name;
  });
  return who;
}

void SimulationController::stand_here() const {
  if (on_sim_thread()) return;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  clock_hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h || (!h->off && !h->tracks)) return;
  clock_hold_t& placed = place_hold_locked(h->owner, simulated_time().count(), h->rank);
  placed.came_back = true;
  update_earliest_hold();
}

void SimulationController::settle_here() const {
  if (on_sim_thread() || !thread_holds_any()) return;
  // As take_turn_back: the group is held through the other clock.
  if (held_through_another()) {
    release_thread_hold();
    return;
  }
  const auto me = std::this_thread::get_id();
  const auto settled = [&] {
    std::lock_guard<std::mutex> lk(m_hold_mutex);
    clock_hold_t* h = own_hold_locked(me);
    if (!h || h->active) return true;
    const std::int64_t now = simulated_time().count();
    // Not ahead of where the clock stands (a sleep cut short), as follow() holds.
    if (h->stale || h->off || h->due_us > now) h = &place_hold_locked(me, now, h->rank);
    if (now > h->due_us) {
      // The step passed the hold: it stands where it ended, held there.
      h->due_us = now;
      update_earliest_hold();
      return true;
    }
    return m_standing_us.load() == now || m_paused.load() || m_ended.load() || !m_thread_alive.load();
  };
  host_wait::no_lock none;
  host_wait::wait_until(
      none, settled,
      [](host_wait::no_lock&, std::chrono::steady_clock::time_point until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::microseconds(100)));
      },
      std::chrono::steady_clock::now() + sim_clock::real_time_bound);
}

bool SimulationController::thread_holds_any() const {
  if (m_thread_holds.load() == 0) return false;
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  return own_hold_locked(std::this_thread::get_id()) != nullptr;
}

void SimulationController::turn_given_up(time_point at) const {
  constexpr const char* warning =
      "WARNING: a thread that waits for a reply held the clock for 3 s: it did not look at what the hub's read "
      "thread had read (no processor for it: a starved machine, a debugger stop)";
  announce_hold_give_up(warning, [&] {
    return app_utils::make_string('[', m_name, ']', "    a host thread's turn at",
                                  microseconds(hold_us(m_sim_start, at)), "went on after", sim_clock::real_time_bound,
                                  "without a thread that waits for its replies");
  });
}

void SimulationController::announce_hold_give_up(const std::string& warning,
                                                 const std::function<std::string()>& where) const {
  m_hold_give_ups.fetch_add(1);
  // Whatever the host thread does next happens at a later simulated time than it would have:
  // the run may no longer repeat.
  std::cerr << app_utils::make_string('[', m_name, ']', warning) << std::endl;
  if (verbosity() > 0) app_utils::BlockIndent line(where(), false);
}

std::size_t SimulationController::num_clock_holds() const {
  std::lock_guard<std::mutex> lk(m_hold_mutex);
  return m_holds.size();
}

void SimulationController::wait_for_clock_hold(microseconds now) {
  m_clock.settle();  // the holder may be sleeping for this very time
  std::unique_lock<std::mutex> lk(m_hold_mutex);
  auto give_up = std::chrono::steady_clock::now() + sim_clock::real_time_bound;
  // Following threads take their turns while the step stands here.
  m_standing_us.store(now.count());
  if (m_turn_waiters != 0) m_turn_cv.notify_all();
  struct left_t {
    std::atomic<std::int64_t>& standing;
    ~left_t() { standing.store(-1); }
  } left{m_standing_us};
  // Due tasks run at the held time: a host waiting for them may be the holder.
  for (;;) {
    const std::uint32_t mark = mock::threads::block_mark();
    look_again_locked();
    if (!(m_earliest_hold_us.load() <= now.count() && !m_ended.load() && !m_paused.load() &&
          m_next_due_us.load(std::memory_order_relaxed) > now.count()))
      break;
    // The host a bench waits for may take long to come (a slow start on a busy machine):
    // that wait has no bound, or the run would not repeat.
    const auto wall = std::chrono::steady_clock::now();
    // A paced hold goes on by itself, a run or a wait on another bench it follows ends (and
    // the turn of a thread kept back only by such a wait comes then): no give-up for those.
    const bool only_start = std::all_of(m_holds.begin(), m_holds.end(), [&](const clock_hold_t& h) {
      return !counts_locked(h) || due_locked(h, wall) > now.count() || h.id == m_start_hold || h.paced ||
             h.tracks || h.elsewhere > 0 || (h.turn_wait && kept_by_waits_elsewhere_locked(h));
    });
    // The bound counts from when a hold that should move stands in the way (a thread back
    // from a long wait on another bench has its whole bound).
    if (only_start) give_up = wall + sim_clock::real_time_bound;
    else if (wall >= give_up) {
      const clock_hold_t* held = nullptr;
      for (auto& h : m_holds)
        if (counts_locked(h) && h.due_us <= now.count() && h.id != m_start_hold && !h.paced && !h.tracks &&
            h.elsewhere == 0) {
          held = tells_more(held, &h);
          // Its thread is away (a time.sleep, say): the bench goes on at the pace of real
          // time until the thread acts on it again.
          h.stale = true;
          h.active = false;
          h.paced = true;
          h.paced_from_us = now.count();
          h.paced_since = wall;
        }
      const std::string warning = held_clock_warning(held ? *held : clock_hold_t{});
      update_earliest_hold();
      announce_hold_give_up(warning, [&] {
        return app_utils::make_string('[', m_name, ']', "    a host thread held the clock at", now, "for",
                                      sim_clock::real_time_bound, "without moving on - going on without it");
      });
      return;
    }
    m_step_waits_for_hold = true;
    // In slices as well: not every change that ends the wait notifies it. On the carrier, so
    // that lanes sharing it run meanwhile.
    lk.unlock();
    mock::threads::block(mark, std::chrono::milliseconds(1));
    lk.lock();
    m_step_waits_for_hold = false;
  }
}

}  // namespace zelk
