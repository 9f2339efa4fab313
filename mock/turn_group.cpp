// mock/turn_group.cpp
//   The turns of host threads on one lockstep group (see turn_group.hpp): holds, turns while
//   the clocks stand, the steps' waits at a hold, threads between calls, the real-time bound.
#include "mock/turn_group.hpp"

#include "mock/lane_carrier.hpp"
#include "mock/simulation_controller.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/trace.hpp>
#include <host_clock/host_wait.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <utility>
#include <cstdlib>

namespace zelk {

using std::chrono::microseconds;

namespace {

// A turn wait that ended short of its time because the clocks stood still for the real-time
// bound (a simulation stuck in a device's hook, say).
const char* const stood_still_warning =
    "WARNING: a host thread's sleep or reply wait ended early: the bench stood still for 3 s short of its "
    "time; the script goes on from there and may no longer repeat";

// Hold ids are unique in the process: holds move between groups when simulations link.
std::atomic<TurnGroup::hold_id> g_last_hold_id{0};
TurnGroup::hold_id next_hold_id() noexcept { return g_last_hold_id.fetch_add(1) + 1; }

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
// A thread a script thread started is waited for until its first call; one that computes this
// much processor time before it (a worker that never uses the bench) is passed as a blocked one.
constexpr std::int64_t starting_cpu_budget_ns = 100'000'000;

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

const TurnGroup::hold_t* TurnGroup::tells_more(const hold_t* named, const hold_t* other) {
  // Of several threads that held the clock, the warning names the one the script most likely
  // has to change: one out of the module that computes (the others may only wait for it to
  // let the interpreter go), then a script thread between calls, then the read thread in a
  // callback, then the others.
  const auto rank = [](const hold_t* h) {
    if (!h) return 4;
    if (!h->between) return 3;
    if (h->looks.blocked_cpu_ns < 0) return 0;
    return h->rank == hold_rank::reader ? 2 : 1;
  };
  return rank(other) < rank(named) ? other : named;
}

namespace {
// Where a held clock stood, as a script reads a simulation's time.
std::string at_simulated_time(std::int64_t us) {
  char text[64];
  std::snprintf(text, sizeof text, "at simulated time %.6f s, ", static_cast<double>(us) / 1e6);
  return text;
}
}  // namespace

std::string TurnGroup::held_clock_warning(const hold_t& h, std::int64_t at_us) {
  return "WARNING: " + at_simulated_time(at_us) + held_clock_text(h);
}

std::string TurnGroup::held_clock_text(const hold_t& h) {
  constexpr const char* starved = "without moving it on (no processor for it: a starved machine, a debugger stop)";
  if (h.rank == hold_rank::reader && h.between)
    return "the hub's read thread held the clock for 3 s inside a fault callback (a long computation, "
           "or a wait while no script thread waited on the bench): return from the callback at once and hand "
           "the work to a script thread (through a queue.Queue, say)";
  if (h.rank == hold_rank::reader) return std::string("the hub's read thread held the clock for 3 s ") + starved;
  if (h.rank == hold_rank::poller)
    return std::string("the hub's state polling thread held the clock for 3 s ") + starved;
  if (h.starting)
    return "a thread that a script thread started held the clock for 3 s before its first call of the "
           "module (a wait on the wall clock such as time.sleep, a debugger stop, or no processor for it: a "
           "starved machine): a new thread follows the bench from its start; sleep with "
           "hub.get_time_source().sleep_for(...)";
  if (h.between)
    return "a script thread held the clock for 3 s between two calls of the module (a wait on the wall "
           "clock such as time.sleep or input(), a debugger stop, or a long computation): while the script waits "
           "so, a bench that does not track real time stands still; sleep with "
           "hub.get_time_source().sleep_for(...)";
  if (h.scripted)
    return "a script thread held the clock for 3 s inside a call of the module without moving it on "
           "(a disconnect waiting for the hub's read thread to return from a fault callback, or no processor for "
           "it: a starved machine, a debugger stop)";
  return std::string("a host thread that follows the bench (an asynchronous call's task, a C++ program's "
                     "thread) held the clock for 3 s ") + starved;
}

bool TurnGroup::hold_t::keeps(const sim_t* c) const {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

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
    SimulationController::add_linked_locked(set);
    sets.push_back(std::move(set));
  }
  for (auto& set : sets) {
    // The groups its members had, the largest first: that one stays.
    std::vector<std::shared_ptr<TurnGroup>> old;
    for (SimulationController* s : set) {
      auto g = s->turns();
      if (std::find(old.begin(), old.end(), g) == old.end()) old.push_back(std::move(g));
    }
    std::stable_sort(old.begin(), old.end(), [](const auto& a, const auto& b) {
      std::scoped_lock both(a->m_mutex, b->m_mutex);
      return a->m_members.size() > b->m_members.size();
    });
    // A group that keeps members outside this set (one left it) is shared: the set gets a new one.
    std::shared_ptr<TurnGroup> target;
    {
      std::lock_guard<std::mutex> lk(old.front()->m_mutex);
      const auto& members = old.front()->m_members;
      const bool all_in = std::all_of(members.begin(), members.end(), [&set](const SimulationController* m) {
        return std::find(set.begin(), set.end(), m) != set.end();
      });
      if (all_in) target = old.front();
    }
    if (!target) target = std::make_shared<TurnGroup>();
    {
      std::lock_guard<std::mutex> lk(target->m_mutex);
      target->m_members = set;
      for (const auto& g : old)
        if (g != target) {
          std::lock_guard<std::mutex> from(g->m_mutex);
          target->adopt_locked(*g);
        }
      // Holds that keep none of its members back any more go (kept by the group that has them).
      std::erase_if(target->m_holds, [&](hold_t& h) {
        std::erase_if(h.caps, [&set](const sim_t* c) { return std::find(set.begin(), set.end(), c) == set.end(); });
        if (h.tracks && std::find(set.begin(), set.end(), h.tracks) == set.end()) target->untrack_locked(h);
        if (!h.caps.empty()) return false;
        target->count_wait_locked(h, false);
        target->untrack_locked(h);
        return true;
      });
      if (target->m_start_hold != 0 &&
          std::none_of(target->m_holds.begin(), target->m_holds.end(),
                       [&](const hold_t& h) { return h.id == target->m_start_hold; })) {
        target->m_start_hold = 0;
        target->m_waits_for_host = false;
      }
      target->m_thread_holds = static_cast<int>(std::count_if(target->m_holds.begin(), target->m_holds.end(),
                                                              [](const hold_t& h) { return h.owner != std::thread::id{}; }));
      for (SimulationController* s : set) s->set_turns(target);
      target->update_earliest_locked();
    }
    // The groups left behind drop what they lost.
    for (const auto& g : old)
      if (g != target) {
        std::lock_guard<std::mutex> lk(g->m_mutex);
        std::erase_if(g->m_members, [&set](const SimulationController* m) {
          return std::find(set.begin(), set.end(), m) != set.end();
        });
        std::erase_if(g->m_holds, [&](hold_t& h) {
          std::erase_if(h.caps, [&set](const sim_t* c) { return std::find(set.begin(), set.end(), c) != set.end(); });
          if (h.tracks && std::find(set.begin(), set.end(), h.tracks) != set.end()) g->untrack_locked(h);
          if (!h.caps.empty()) return false;
          g->count_wait_locked(h, false);
          g->untrack_locked(h);
          return true;
        });
        if (g->m_start_hold != 0 && std::none_of(g->m_holds.begin(), g->m_holds.end(),
                                                 [&](const hold_t& h) { return h.id == g->m_start_hold; })) {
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
      h.tracks->m_tracked_by.fetch_add(1);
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

// ---- publishing the holds -------------------------------------------------------------------

void TurnGroup::count_wait_locked(hold_t& h, bool waits) {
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

void TurnGroup::untrack_locked(hold_t& h) noexcept {
  if (!h.tracks) return;
  h.tracks->m_tracked_by.fetch_sub(1);
  h.tracks = nullptr;
  m_tracking.fetch_sub(1);
}

bool TurnGroup::counts_locked(const hold_t& h) const {
  if ((h.stale && !h.paced) || h.off) return false;
  // A thread between calls that has been blocked for the grace, or one inside a call waiting
  // on a clock of another bench, holds the group only while no other script thread waits
  // inside a call (a lone thread always does).
  if (!((h.between && h.looks.passable) || h.elsewhere > 0)) return true;
  return !others_wait(h.own_waits.get());
}

std::int64_t TurnGroup::due_locked(const hold_t& h, const sim_t& c, steady::time_point now) const {
  if (h.tracks && h.tracks != &c) {
    // As far as the run has promised its partners (they may need that much to let it go on),
    // and where it stands once it has paused. Linked clocks share their epoch.
    // A run to a given time never past its end, though: the thread's turn comes there, and a
    // partner that went past it to the promise would stand there or not as the machine ran it.
    const sim_t& run = *h.tracks;
    const std::int64_t at = run.simulated_time().count();
    if (run.m_paused.load()) return at;
    const std::int64_t promised = std::max(at, run.m_promise_us.load());
    const std::int64_t end = run.m_run_end_time.load().count();
    return end < 0 ? promised : std::max(at, std::min(promised, end));
  }
  if (!h.paced) return h.due_us;
  const auto gone = std::chrono::duration_cast<microseconds>(now - h.paced_since).count();
  return h.paced_from_us + std::max<std::int64_t>(gone, 0);
}

std::int64_t TurnGroup::turn_due_locked(const hold_t& h, steady::time_point now) const {
  if (!h.paced) return h.due_us;
  const auto gone = std::chrono::duration_cast<microseconds>(now - h.paced_since).count();
  return h.paced_from_us + std::max<std::int64_t>(gone, 0);
}

bool TurnGroup::holds_need_looks_locked() const {
  return std::any_of(m_holds.begin(), m_holds.end(), [](const hold_t& h) {
    return h.paced || h.tracks || (h.between && h.looks.tid != 0) || h.elsewhere > 0;
  });
}

bool TurnGroup::look_at_threads_locked() {
  bool changed = false;
  const auto now = steady::now();
  for (auto& h : m_holds) {
    if (h.paced || h.tracks) changed = true;  // its due time moves with real time, or a run
    looks_t& l = h.looks;
    if (!h.between || l.tid == 0) {
      if (l.passable) changed = true;
      l.passable = false;
      l.blocked_cpu_ns = -1;
      continue;
    }
    bool blocked = false;
    std::int64_t cpu = 0;
    const bool looked = look_at_thread(l.tid, l.handle, blocked, cpu);
    if (looked && h.starting && cpu >= starting_cpu_budget_ns) {
      if (!l.passable) changed = true;
      l.passable = true;
      l.blocked_cpu_ns = -1;
      continue;
    }
    if (!looked || !blocked) {
      if (l.passable) changed = true;
      l.passable = false;
      l.blocked_cpu_ns = -1;
      continue;
    }
    // Blocked now; blocked all along only if it used no processor time since.
    if (l.blocked_cpu_ns != cpu) {
      l.blocked_cpu_ns = cpu;
      l.blocked_since = now;
    }
    const bool passable = now - l.blocked_since >= between_calls_grace;
    if (passable != l.passable) changed = true;
    l.passable = passable;
  }
  return changed;
}

void TurnGroup::update_earliest_locked() {
  if (holds_need_looks_locked()) look_at_threads_locked();
  settle_earliest_locked(true);
}

void TurnGroup::look_again_locked() {
  if (!holds_need_looks_locked()) return;
  look_at_threads_locked();
  // Every waiter looks for itself once a slice: telling them all at each look had each wake
  // the next, a core spent on a bench that stands at a sleeping script's hold.
  settle_earliest_locked(false);
}

void TurnGroup::settle_earliest_locked(bool tell) {
  const auto now = steady::now();
  for (auto& h : m_holds)
    count_wait_locked(h, h.owner != std::thread::id{} && h.scripted && !h.between &&
                             (h.off || h.turn_wait || h.tracks));
  for (SimulationController* c : m_members) {
    std::int64_t earliest = INT64_MAX, came_back = INT64_MAX;
    for (const auto& h : m_holds)
      if (h.keeps(c) && h.tracks != c && counts_locked(h)) {
        earliest = std::min(earliest, due_locked(h, *c, now));
        if (h.came_back) came_back = std::min(came_back, h.due_us);
      }
    const std::int64_t before = c->m_earliest_hold_us.exchange(earliest, std::memory_order_seq_cst);
    const std::int64_t came_back_before = c->m_came_back_hold_us.exchange(came_back, std::memory_order_seq_cst);
    if (earliest != before) ZELK_TRACE("earliest", c->name(), earliest, before, c->simulated_time().count());
    if (!tell && earliest == before && came_back >= came_back_before) continue;
    // A step waiting for its partners goes no further than a hold that came below its target,
    // and stops at one that came back where it stands.
    if (c->m_step_waits_for_hold ||
        ((came_back < came_back_before || earliest < before) && c->m_inbox->m_sleeping.load() != 0))
      c->wake_sim_thread();
  }
  if (m_turn_waiters != 0) m_turn_cv.notify_all();
}

void TurnGroup::wake_turns() noexcept {
  try {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_turn_waiters != 0) m_turn_cv.notify_all();
  } catch (...) {
    // Turn waits look again within a millisecond anyway.
  }
}

// ---- holds without a thread -----------------------------------------------------------------

TurnGroup::hold_id TurnGroup::hold_clock(const sim_t& c, std::int64_t due_us) {
  std::lock_guard<std::mutex> lk(m_mutex);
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
  std::lock_guard<std::mutex> lk(m_mutex);
  for (auto& h : m_holds)
    if (h.id == id) {
      h.due_us = due_us;
      h.stale = false;
    }
  update_earliest_locked();
}

void TurnGroup::release_clock_hold(hold_id id) {
  std::lock_guard<std::mutex> lk(m_mutex);
  std::erase_if(m_holds, [this, id](hold_t& h) {
    if (h.id != id) return false;
    count_wait_locked(h, false);
    untrack_locked(h);
    return true;
  });
  update_earliest_locked();
}

void TurnGroup::hold_until_followed(const sim_t& c) {
  std::lock_guard<std::mutex> lk(m_mutex);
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
  std::lock_guard<std::mutex> lk(m_mutex);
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
  std::lock_guard<std::mutex> lk(m_mutex);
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

std::int64_t TurnGroup::least_time_locked(const hold_t& h) const {
  std::int64_t least = INT64_MAX;
  for (const sim_t* c : h.caps) least = std::min(least, c->simulated_time().count());
  return least;
}

bool TurnGroup::has_turn_locked(const hold_t& h) const {
  if (h.active) return true;
  if (!h.stale) {
    // Every clock it keeps back stands at its time or beyond (everything due by then has
    // run), or steps no more.
    for (const sim_t* c : h.caps) {
      if (h.tracks == c) continue;
      const std::int64_t now = c->simulated_time().count();
      if (now < h.due_us) return false;
      const bool standing = c->m_standing_us.load() == now || c->m_paused.load() || c->m_ended.load() ||
                            !c->m_thread_alive.load();
      if (now == h.due_us && !standing) return false;
    }
  }
  const auto wall = steady::now();
  return std::none_of(m_holds.begin(), m_holds.end(), [&](const hold_t& o) { return in_way_locked(o, h, wall); });
}

std::int64_t TurnGroup::run_ended_at(const hold_t& h) {
  const sim_t& run = *h.tracks;
  // The count first: a run armed since is seen resumed, or paused again (see arm).
  if (run.m_runs_armed.load() == h.tracks_from || !run.m_paused.load()) return INT64_MIN;
  return run.simulated_time().count();
}

bool TurnGroup::in_way_locked(const hold_t& o, const hold_t& h, steady::time_point wall) const {
  if (&o == &h || !counts_locked(o)) return false;
  std::int64_t due = 0;
  if (o.tracks) {
    // A hold that follows a run keeps the clocks from passing the run, but its thread takes no
    // turn before the run has ended: ahead of a turn at its time, it would wait for a run that
    // may stand for that very turn. Once the run stands at the pause that ends it, the thread's
    // turn is there (a poll due at that time comes after a script's turn), however soon the
    // machine wakes the thread to take it.
    due = run_ended_at(o);
    if (due == INT64_MIN) return false;
  } else {
    // A hold kept for a thread to come (an asynchronous call's start) keeps that thread's place
    // in the order of turns, however late the thread gets to run; the bench's start hold keeps
    // none (the first thread that follows takes its turn).
    if (o.owner == std::thread::id{} && !o.keeps_place) return false;
    if (o.active) return true;
    due = turn_due_locked(o, wall);
  }
  return due < h.due_us || (due == h.due_us && (o.rank < h.rank || (o.rank == h.rank && o.id < h.id)));
}

bool TurnGroup::kept_by_waits_elsewhere_locked(const hold_t& h) const {
  const auto wall = steady::now();
  bool kept = false;
  for (const auto& o : m_holds)
    if (in_way_locked(o, h, wall)) {
      if (o.elsewhere == 0) return false;
      kept = true;
    }
  return kept;
}

struct TurnGroup::waiting_t {
  TurnGroup& self;
  std::unique_lock<std::mutex>& lk;
  std::thread::id me;
  waiting_t(TurnGroup& s, std::unique_lock<std::mutex>& l, std::thread::id m) : self(s), lk(l), me(m) { mark(true); }
  // Counted as a thread that waits on the clock while it does (holds of script threads between
  // calls are passed meanwhile).
  void mark(bool on) {
    if (hold_t* h = self.own_hold_locked(me); h && h->turn_wait != on) {
      h->turn_wait = on;
      h->scripted = host_wait::in_call();
      self.update_earliest_locked();
    }
  }
  // A caller that gives up holds where the clocks stand, not at the time it was waiting for.
  ~waiting_t() {
    if (!lk.owns_lock()) lk.lock();
    mark(false);
    if (std::uncaught_exceptions() == 0) return;
    if (hold_t* h = self.own_hold_locked(me)) {
      h->due_us = std::min(h->due_us, self.least_time_locked(*h));
      self.update_earliest_locked();
    }
  }
  waiting_t(const waiting_t&) = delete;
  waiting_t& operator=(const waiting_t&) = delete;
};

bool TurnGroup::wait_turn(const std::function<bool()>* wake) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(m_mutex);
  if (const hold_t* h = own_hold_locked(me))
    for (const sim_t* c : h->caps) host_wait::note_hold(*c);
  // Its holds on other benches keep them where the thread stands, unless another script
  // thread waits there meanwhile.
  std::optional<host_wait::waiting_on> here;
  if (!m_members.empty()) {
    lk.unlock();
    here.emplace(*m_members.front());
    lk.lock();
  }
  // Its end takes the registry of turn tables, which comes before this group's lock: the lock
  // goes first, however the wait ends.
  struct unlock_first_t {
    std::unique_lock<std::mutex>& lk;
    ~unlock_first_t() {
      if (lk.owns_lock()) lk.unlock();
    }
  } unlock_first{lk};
  auto give_up = steady::now() + sim_clock::real_time_bound;
  std::int64_t clock_seen = -1;
  waiting_t waiting{*this, lk, me};
  if (app_utils::trace::on()) [[unlikely]]
    if (const hold_t* h = own_hold_locked(me); h && !h->caps.empty())
      app_utils::trace::record_event("wait_turn", h->caps.front()->name(), h->due_us, h->rank);
  bool result = true;
  const auto done = [&]() -> bool {
    hold_t* h = own_hold_locked(me);
    if (!h) return true;
    // A signal handler's calls may have given its turn up meanwhile: it waits holding again.
    if (h->off) {
      h->off = false;
      update_earliest_locked();
    }
    if (!h->turn_wait) waiting.mark(true);
    if (has_turn_locked(*h)) {
      h->stale = false;
      h->active = true;
      update_earliest_locked();
      if (!h->caps.empty())
        ZELK_TRACE("turn", h->caps.front()->name(), h->due_us, h->caps.front()->simulated_time().count(),
                   static_cast<std::int64_t>(h->caps.front()->simulated_steps()));
      return true;
    }
    if (wake && *wake) {
      // Read without the lock: a predicate may take the caller's locks.
      lk.unlock();
      const bool woken = (*wake)();
      lk.lock();
      if (woken) {
        // Ended before its time: the thread holds where the clocks stand, not where it was
        // going (a time it never reached).
        if (hold_t* o = own_hold_locked(me)) {
          o->due_us = std::min(o->due_us, least_time_locked(*o));
          update_earliest_locked();
        }
        result = false;
        return true;
      }
      h = own_hold_locked(me);
      if (!h) return true;
      if (has_turn_locked(*h)) return false;  // looked at again at once
    }
    const auto now = steady::now();
    // Kept back only by threads that wait on another bench (one of ours behind a lone script
    // thread's long wait there): those holds are never given up, as at the step, and the
    // bound counts afresh once their waits end.
    if (kept_by_waits_elsewhere_locked(*h)) {
      give_up = now + sim_clock::real_time_bound;
      return false;
    }
    const std::int64_t least = least_time_locked(*h);
    const bool short_of_turn = least < h->due_us;
    if (short_of_turn) {
      // Clocks that step no more (ended, their thread gone) end the wait: the turn never comes.
      if (stopped_locked(*h)) return true;
      if (paused_locked()) {
        // A pause no host runs it out of stops the group short of the turn: a clock behind it
        // waits for partners the pause holds back, or stands at the pause itself (between two
        // of the thread's due times: the read loop's turns come every millisecond, a pause
        // anywhere). A thread of a script learns so at once. The read loop takes one turn
        // where the clocks stand (it reads what arrived by then, and a reply wait learns that
        // the bench is paused), then waits for the resume, without a bound; so do our other
        // loops, without that turn (a poll there would come before or after the script, told
        // of the pause, holds the clock again, as the machine has it). A C++ program's thread
        // outside a call waits at its own clock's pause for the host that resumes it.
        const bool ours = host_wait::rides_along_now();
        const bool reads = ours && h->rank == hold_rank::reader;
        const bool cut_short = rests_locked() && cut_short_locked(*h, reads || host_wait::in_call());
        if (cut_short && !ours) throw_paused(paused_name_locked());
        // Threads whose clocks stand short of their own turns wait for the resume too: only
        // those that act where the clocks stand come first.
        const auto acts_first = [&](const hold_t& o) {
          return in_way_locked(o, *h, now) && (o.active || least_time_locked(o) >= turn_due_locked(o, now));
        };
        if (reads && least != h->stood_paused_us && cut_short && std::none_of(m_holds.begin(), m_holds.end(), acts_first)) {
          h->stood_paused_us = least;
          h->due_us = least;
          h->stale = false;
          h->active = true;
          update_earliest_locked();
          return true;
        }
        give_up = now + sim_clock::real_time_bound;
        return false;
      }
    }
    if (now < give_up) return false;
    if (short_of_turn) {
      // Clocks that move, however slowly (a starved machine), are waited for: ending the sleep
      // early would let the caller act before its time.
      if (least != clock_seen) {
        clock_seen = least;
        give_up = now + sim_clock::real_time_bound;
        return false;
      }
      // Clocks that stood still for the whole bound short of the turn: the wait ends there,
      // told and counted (what the thread does next comes earlier than its time).
      if (!h->caps.empty())
        announce_give_up_locked(*h->caps.front(), stood_still_warning, [&] {
          return app_utils::make_string('[', h->caps.front()->name(), ']', "    a host thread's turn at",
                                        microseconds(h->due_us), "- the clocks stood at", microseconds(least),
                                        "for", sim_clock::real_time_bound);
        });
      return true;
    }
    // Whoever is in the way made no progress for the whole bound: go on without it.
    const hold_t* held = nullptr;
    for (auto& o : m_holds)
      if (in_way_locked(o, *h, now)) held = tells_more(held, &o);
    const std::string warning =
        held_clock_warning(held ? *held : hold_t{}, held ? turn_due_locked(*held, now) : h->due_us);
    for (auto& o : m_holds)
      if (&o != h && o.owner != std::thread::id{} && counts_locked(o) && o.due_us <= h->due_us) o.stale = true;
    if (!h->caps.empty())
      announce_give_up_locked(*h->caps.front(), warning.c_str(), [&] {
        return app_utils::make_string('[', h->caps.front()->name(), ']', "    a host thread waited",
                                      sim_clock::real_time_bound, "for its turn at", microseconds(h->due_us),
                                      "- taking it");
      });
    // Taken now, also beside a thread whose turn is still under way at a later time: waiting
    // on would only give up again, once per look.
    ++m_passes;
    h->stale = false;
    h->active = true;
    update_earliest_locked();
    return true;
  };
  host_wait::wait_until(lk, done, [this](std::unique_lock<std::mutex>& l, steady::time_point until) {
    look_again_locked();
    ++m_turn_waiters;
    // In slices: a clock that goes past a late hold notifies nobody.
    m_turn_cv.wait_until(l, std::min(until, steady::now() + std::chrono::milliseconds(1)));
    --m_turn_waiters;
  });
  return result;
}

void TurnGroup::follow(const sim_t& c, const std::function<bool()>* wake) {
  const auto me = std::this_thread::get_id();
  bool under_way = false;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    hold_t* h = own_hold_locked(me);
    if (h && h->active && !h->off) {
      if (h->keeps(&c)) return;
      under_way = true;
    } else {
      const std::int64_t now = c.simulated_time().count();
      // A thread that acts before its due time (a sleep cut short) holds where it acts.
      if (!h || h->stale || h->off || h->due_us > now) {
        std::int64_t at = now;
        if (h && !h->stale && !h->off) at = std::min(h->due_us, now);
        if (h) at = std::min(at, least_time_locked(*h));
        place_hold_locked(c, me, at, h ? h->rank : thread_hold_rank());
      } else if (!h->keeps(&c)) {
        h->caps.push_back(&c);
        host_wait::note_hold(c);
        update_earliest_locked();
      }
    }
  }
  if (under_way) bring_along(c);
  else {
    wait_turn(wake);
    app_utils::trace::hook(app_utils::trace::point::turn_taken);
  }
}

void TurnGroup::bring_along(const sim_t& c) {
  // From where it rests behind the clocks the turn keeps back: up to the turn's time, or
  // standing where it is when it ran ahead of it (as far as they let it).
  rest();
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(m_mutex);
  hold_t* h = own_hold_locked(me);
  if (!h || h->keeps(&c)) return;
  h->caps.push_back(&c);
  host_wait::note_hold(c);
  update_earliest_locked();
  const std::int64_t due = h->due_us;
  const auto stands = [&] {
    const std::int64_t now = c.simulated_time().count();
    return (now >= due && (c.m_standing_us.load() == now || c.m_paused.load() || c.m_ended.load() ||
                           !c.m_thread_alive.load())) ||
           own_hold_locked(me) == nullptr;
  };
  // Bounded as a turn is: a clock that cannot get there (stopped) is not waited for.
  host_wait::wait_until(
      lk, stands,
      [this](std::unique_lock<std::mutex>& l, steady::time_point until) {
        ++m_turn_waiters;
        m_turn_cv.wait_until(l, std::min(until, steady::now() + std::chrono::milliseconds(1)));
        --m_turn_waiters;
      },
      steady::now() + sim_clock::real_time_bound);
}

void TurnGroup::rest() {
  // A script's call as its first act on a bench that waits for its host comes to rest too:
  // behind the start hold an actuator may run ahead of its gateway by its look-ahead, as far as
  // the machine got it by then.
  if (!thread_turn_active() && !(waits_for_host() && host_wait::in_call())) return;
  std::vector<const sim_t*> members;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    members.assign(m_members.begin(), m_members.end());
  }
  // Every clock of the group stands (at a hold, a pause, its end) or waits for partners that
  // let it go no further, twice in a row without a step or a promise between: nothing moves
  // any more until the turn does.
  std::vector<std::uint64_t> seen, now;
  const auto rests = [&] {
    now.clear();
    for (const sim_t* m : members) {
      if (!m->at_rest()) {
        seen.clear();
        return false;
      }
      now.push_back(m->simulated_steps());
      now.push_back(static_cast<std::uint64_t>(m->m_promise_us.load()));
    }
    const bool still = now == seen;
    seen.swap(now);
    return still;
  };
  host_wait::no_lock none;
  host_wait::wait_until(
      none, rests,
      [](host_wait::no_lock&, steady::time_point until) {
        std::this_thread::sleep_for(std::min<steady::duration>(until - steady::now(), std::chrono::microseconds(100)));
      },
      // Well within the bound of the clocks that stand for the thread meanwhile.
      steady::now() + sim_clock::real_time_bound / 3);
}

void TurnGroup::turns_due_before_run(const sim_t& run) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(m_mutex);
  // A turn of ours at or before the thread's, under way or free to be taken now (its clocks
  // have come there, nobody comes before it). One kept back by another thread, or by clocks
  // short of it, is no turn the run could have met at its start.
  const auto due_first = [&] {
    const hold_t* h = own_hold_locked(me);
    if (!h || h->tracks != &run) return false;
    const auto wall = steady::now();
    return std::any_of(m_holds.begin(), m_holds.end(), [&](const hold_t& o) {
      if (&o == h || !o.rides || o.tracks || o.off || o.paced || !counts_locked(o) ||
          turn_due_locked(o, wall) > h->due_us)
        return false;
      if (o.active) return true;
      return least_time_locked(o) >= o.due_us &&
             std::none_of(m_holds.begin(), m_holds.end(), [&](const hold_t& x) { return in_way_locked(x, o, wall); });
    });
  };
  host_wait::wait_until(
      lk, [&] { return !due_first(); },
      [this](std::unique_lock<std::mutex>& l, steady::time_point until) {
        ++m_turn_waiters;
        m_turn_cv.wait_until(l, std::min(until, steady::now() + std::chrono::milliseconds(1)));
        --m_turn_waiters;
      },
      // As rest(): well within the bound of the clocks that stand for the thread meanwhile.
      steady::now() + sim_clock::real_time_bound / 3);
}

bool TurnGroup::sleep_until_holding(const sim_t& c, std::int64_t t_us, const std::function<bool()>* wake) {
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    const auto me = std::this_thread::get_id();
    const hold_t* h = own_hold_locked(me);
    // Not before the time it has reached already: at most where the clocks stand (a hold left
    // ahead by a sleep that ended early, a cancelled one, is no time the thread reached).
    const std::int64_t reached =
        h && !h->stale && !h->off ? std::min(h->due_us, std::min(least_time_locked(*h), c.simulated_time().count()))
                                  : INT64_MIN;
    place_hold_locked(c, me, std::max(t_us, reached), h ? h->rank : thread_hold_rank());
  }
  if (!wait_turn(wake)) return true;
  app_utils::trace::hook(app_utils::trace::point::turn_taken, t_us);
  return wake && *wake ? (*wake)() : false;
}

std::int64_t TurnGroup::thread_time(const sim_t& c) {
  // A clock its turn does not keep back is read where it rests behind the ones it does; so is
  // any clock of a bench that waits for its host, at a script's first act (rest() tells).
  if (thread_turn_active() ? !thread_turn_active_on(c) : waits_for_host()) rest();
  return c.simulated_time().count();
}

void TurnGroup::hold_thread_at(const sim_t& c, std::int64_t t_us) {
  std::lock_guard<std::mutex> lk(m_mutex);
  const auto me = std::this_thread::get_id();
  hold_t* h = own_hold_locked(me);
  // A turn given up for a reply comes back on the reply's clock alone: the group's other clocks
  // ran on meanwhile as far as the machine got them (past that time or not), and are read
  // where they rest behind it.
  if (h && h->off) h->caps.clear();
  place_hold_locked(c, me, t_us, h ? h->rank : thread_hold_rank());
}

void TurnGroup::hold_for_thread(const sim_t& c, std::thread::id owner, int rank) {
  std::lock_guard<std::mutex> lk(m_mutex);
  // A thread that gave its turn up to wait for the one placing this follows from here.
  const hold_t* had = own_hold_locked(owner);
  if (had && !had->off) return;
  // The loops the module starts ride along: marked before their thread first acts (a waiter
  // handed over has its own hold already, and stays what it is).
  hold_t& h = place_hold_locked(c, owner, c.simulated_time().count(), rank);
  if (!had) h.rides = true;
}

TurnGroup::hold_id TurnGroup::hold_for_new_thread() {
  std::lock_guard<std::mutex> lk(m_mutex);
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
  std::lock_guard<std::mutex> lk(m_mutex);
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
  std::lock_guard<std::mutex> lk(m_mutex);
  const hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && !h->off;
}

bool TurnGroup::thread_holds_any() const {
  if (m_thread_holds.load() == 0) return false;
  std::lock_guard<std::mutex> lk(m_mutex);
  return own_hold_locked(std::this_thread::get_id()) != nullptr;
}

bool TurnGroup::thread_turn_active() const {
  if (m_thread_holds.load() == 0) return false;
  std::lock_guard<std::mutex> lk(m_mutex);
  const hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && h->active && !h->off;
}

bool TurnGroup::thread_turn_active_on(const sim_t& c) const {
  if (m_thread_holds.load() == 0) return false;
  std::lock_guard<std::mutex> lk(m_mutex);
  const hold_t* h = own_hold_locked(std::this_thread::get_id());
  return h != nullptr && h->active && !h->off && h->keeps(&c);
}

void TurnGroup::thread_ended(std::thread::id id) {
  std::lock_guard<std::mutex> lk(m_mutex);
  const auto gone = std::erase_if(m_holds, [&](hold_t& h) {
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
  std::lock_guard<std::mutex> lk(m_mutex);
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
  std::lock_guard<std::mutex> lk(m_mutex);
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
    h->tracks_from = mover.m_runs_armed.load();
    mover.m_tracked_by.fetch_add(1);
    m_tracking.fetch_add(1);
  }
  h->active = false;
  h->stale = false;
  h->paced = false;
  h->after_run = false;
  h->scripted = host_wait::in_call();
  update_earliest_locked();
  ZELK_TRACE("give_up_for", mover.name(), h->due_us, mover.simulated_time().count());
  return true;
}

void TurnGroup::mover_stopped(const sim_t& mover) {
  std::lock_guard<std::mutex> lk(m_mutex);
  hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h || h->tracks != &mover) return;
  h->due_us = mover.simulated_time().count();
  untrack_locked(*h);
  h->after_run = true;
  update_earliest_locked();
}

void TurnGroup::take_turn_back(const sim_t& c) {
  bool after_run = false;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    hold_t* h = own_hold_locked(std::this_thread::get_id());
    if (!h) return;
    if (h->after_run) {
      h->after_run = false;
      after_run = !h->off;
    }
  }
  // Where the run it waited for ended: the clocks come there (they went no further meanwhile).
  if (after_run) wait_turn(nullptr);
  else follow(c, nullptr);
}

void TurnGroup::stand_here() {
  std::lock_guard<std::mutex> lk(m_mutex);
  const auto me = std::this_thread::get_id();
  hold_t* h = own_hold_locked(me);
  if (!h || (!h->off && !h->tracks) || h->caps.empty()) return;
  const std::int64_t at = least_time_locked(*h);
  hold_t& placed = place_hold_locked(*h->caps.front(), me, at, h->rank);
  placed.came_back = true;
  update_earliest_locked();
}

void TurnGroup::settle_here() {
  const auto me = std::this_thread::get_id();
  const auto settled = [&] {
    std::lock_guard<std::mutex> lk(m_mutex);
    hold_t* h = own_hold_locked(me);
    if (!h || h->active || h->caps.empty()) return true;
    const std::int64_t now = least_time_locked(*h);
    // Not ahead of where the clocks stand (a sleep cut short), as follow() holds.
    if (h->stale || h->off || h->due_us > now) h = &place_hold_locked(*h->caps.front(), me, now, h->rank);
    bool all = true;
    for (const sim_t* c : h->caps) {
      const std::int64_t at = c->simulated_time().count();
      if (at > h->due_us) continue;  // the step passed the hold: it stands where it ended
      all = all && (c->m_standing_us.load() == at || c->m_paused.load() || c->m_ended.load() ||
                    !c->m_thread_alive.load());
    }
    if (least_time_locked(*h) > h->due_us) {
      h->due_us = least_time_locked(*h);
      update_earliest_locked();
      return true;
    }
    return all;
  };
  host_wait::no_lock none;
  host_wait::wait_until(
      none, settled,
      [](host_wait::no_lock&, steady::time_point until) {
        std::this_thread::sleep_for(
            std::min<steady::duration>(until - steady::now(), std::chrono::microseconds(100)));
      },
      steady::now() + sim_clock::real_time_bound);
}

void TurnGroup::waits_elsewhere(bool waits) {
  std::lock_guard<std::mutex> lk(m_mutex);
  hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h) return;
  h->elsewhere = std::max(0, h->elsewhere + (waits ? 1 : -1));
  if (!h->own_waits) {
    h->own_waits = own_waits();
    if (h->counted_wait) h->own_waits->fetch_add(1);
  }
  update_earliest_locked();
}

void TurnGroup::between_calls(bool between) {
  std::lock_guard<std::mutex> lk(m_mutex);
  hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h || h->between == between) return;
  h->between = between;
  h->starting = false;
  h->looks.tid = own_tid();
  h->looks.handle = static_cast<unsigned long>(::pthread_self());
  h->looks.blocked_cpu_ns = -1;
  h->looks.passable = false;
  update_earliest_locked();
}

void TurnGroup::turn_given_up(const sim_t& c, std::int64_t at_us) {
  std::lock_guard<std::mutex> lk(m_mutex);
  const std::string warning =
      "WARNING: " + at_simulated_time(at_us) +
      "a thread that waits for a reply held the clock for 3 s: it did not look at what the hub's read thread had "
      "read (no processor for it: a starved machine, a debugger stop)";
  announce_give_up_locked(c, warning.c_str(), [&] {
    return app_utils::make_string('[', c.name(), ']', "    a host thread's turn at", microseconds(at_us),
                                  "went on after", sim_clock::real_time_bound,
                                  "without a thread that waits for its replies");
  });
}

void TurnGroup::announce_give_up_locked(const sim_t& c, const char* warning,
                                        const std::function<std::string()>& where) const {
  c.m_hold_give_ups.fetch_add(1);
  // Whatever the host thread does next happens at another simulated time than it would have:
  // the run may no longer repeat.
  std::cerr << app_utils::make_string('[', c.name(), ']', warning) << std::endl;
  if (c.verbosity() > 0) app_utils::BlockIndent line(where(), false);
}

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

bool TurnGroup::stopped_locked(const hold_t& h) const {
  return std::all_of(h.caps.begin(), h.caps.end(), [&h](const sim_t* c) {
    return c == h.tracks || c->simulated_time().count() >= h.due_us || c->is_ended() || !c->m_thread_alive.load();
  });
}

bool TurnGroup::cut_short_locked(const hold_t& h, bool at_pause) const {
  // A clock behind the turn that waits for partners whose bound does not pass the turn, or
  // (`at_pause`) that stands at the pause itself.
  return std::any_of(h.caps.begin(), h.caps.end(), [&h, at_pause](const sim_t* c) {
    return c != h.tracks && c->simulated_time().count() < h.due_us &&
           ((at_pause && stands_paused(*c)) ||
            ((c->m_wait_seq.load() & 1) != 0 && c->m_wait_bound_us.load() <= h.due_us));
  });
}

bool TurnGroup::stands_for_host() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  // Halted at a pause, a simulation waits for the host that resumes it, too.
  return std::any_of(m_members.begin(), m_members.end(), [](const sim_t* m) {
    return !m->is_ended() && (m->stands_for_host() || m->is_halted());
  });
}

bool TurnGroup::rests_locked() const {
  return std::all_of(m_members.begin(), m_members.end(), [](const sim_t* m) { return m->at_rest(); });
}

std::string TurnGroup::paused_by(const sim_t& c) const {
  if (stands_paused(c)) return c.name();
  // A step that waits for a partner halted at a pause waits for that pause too.
  if ((c.m_wait_seq.load() & 1) == 0 || c.m_hosts_waiting.load() != 0) return {};
  std::lock_guard<std::mutex> lk(m_mutex);
  for (const sim_t* p : m_members)
    if (p != &c && stands_paused(*p)) return p->name();
  return {};
}

std::string TurnGroup::paused_for_run(const sim_t& run) const {
  if ((run.m_wait_seq.load() & 1) == 0) return {};
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!rests_locked()) return {};
  for (const sim_t* p : m_members)
    if (p != &run && stands_paused(*p)) return p->name();
  return {};
}

// ---- the steps' wait at a hold ----------------------------------------------------------------

void TurnGroup::wait_at_hold(sim_t& c, std::int64_t now_us) {
  const microseconds now(now_us);
  std::unique_lock<std::mutex> lk(m_mutex);
  auto give_up = steady::now() + sim_clock::real_time_bound;
  // Following threads take their turns while the step stands here.
  c.m_standing_us.store(now_us);
  if (m_turn_waiters != 0) m_turn_cv.notify_all();
  struct left_t {
    std::atomic<std::int64_t>& standing;
    ~left_t() { standing.store(-1); }
  } left{c.m_standing_us};
  const std::uint64_t generation = c.m_turns_generation.load();
  std::uint64_t passes = m_passes;
  // Due tasks run at the held time: a host waiting for them may be the holder.
  for (;;) {
    const std::uint32_t mark = mock::threads::block_mark();
    look_again_locked();
    if (c.m_turns_generation.load() != generation) break;  // another group now: the step looks again
    if (!(c.m_earliest_hold_us.load() <= now_us && !c.m_ended.load() && !c.m_paused.load() &&
          c.m_next_due_us.load(std::memory_order_relaxed) > now_us))
      break;
    // The host a bench waits for may take long to come (a slow start on a busy machine):
    // that wait has no bound, or the run would not repeat.
    const auto wall = steady::now();
    // A paced hold goes on by itself, a run or a wait on another bench it follows ends (and
    // the turn of a thread kept back only by such a wait comes then): no give-up for those.
    const bool only_start = std::all_of(m_holds.begin(), m_holds.end(), [&](const hold_t& h) {
      return !h.keeps(&c) || h.tracks == &c || !counts_locked(h) || due_locked(h, c, wall) > now_us ||
             h.id == m_start_hold || h.paced || h.tracks || h.elsewhere > 0 ||
             (h.turn_wait && kept_by_waits_elsewhere_locked(h));
    });
    // The bound counts from when a hold that should move stands in the way (a thread back
    // from a long wait on another bench has its whole bound).
    // A thread that took its turn past a stalled one (told so) is in the way afresh: the step
    // that stood behind both blames it only after a bound of its own.
    if (only_start || passes != m_passes) {
      give_up = wall + sim_clock::real_time_bound;
      passes = m_passes;
    } else if (wall >= give_up) {
      const hold_t* held = nullptr;
      for (auto& h : m_holds)
        if (h.keeps(&c) && counts_locked(h) && h.due_us <= now_us && h.id != m_start_hold && !h.paced &&
            !h.tracks && h.elsewhere == 0) {
          held = tells_more(held, &h);
          // Its thread is away (a time.sleep, say): the bench goes on at the pace of real
          // time until the thread acts on it again.
          h.stale = true;
          h.active = false;
          h.paced = true;
          h.paced_from_us = now_us;
          h.paced_since = wall;
        }
      const std::string warning = held_clock_warning(held ? *held : hold_t{}, now_us);
      // Every hold of the group as the step gave up: its thread (kernel id) and rank, and whether
      // it was active, off, between calls, waiting for its turn, a script's in a call, one of ours.
      if (app_utils::trace::on()) [[unlikely]]
        for (const auto& h : m_holds)
          app_utils::trace::record_event("held_by", c.name(), h.due_us, h.looks.tid,
                                         h.rank * 1000000 + h.active * 100000 + h.off * 10000 + h.between * 1000 +
                                             h.turn_wait * 100 + h.scripted * 10 + h.rides);
      update_earliest_locked();
      announce_give_up_locked(c, warning.c_str(), [&] {
        return app_utils::make_string('[', c.name(), ']', "    a host thread held the clock at", now, "for",
                                      sim_clock::real_time_bound, "without moving on - going on without it");
      });
      return;
    }
    c.m_step_waits_for_hold = true;
    // In slices as well: not every change that ends the wait notifies it. On the carrier, so
    // that lanes sharing it run meanwhile.
    lk.unlock();
    mock::threads::block(mark, std::chrono::milliseconds(1));
    lk.lock();
    c.m_step_waits_for_hold = false;
  }
}

}  // namespace zelk
