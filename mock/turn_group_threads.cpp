// mock/turn_group_threads.cpp
//   Which holds count (see turn_group.hpp): script threads waiting inside a call, threads between
//   calls and how long the kernel shows them blocked, threads waiting on another bench.
#include "mock/turn_group_parts.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zelk {

using namespace turn_parts;

namespace {

// Script threads that wait inside a call (host_wait keeps the count): while one does, a thread
// between calls that has been blocked outside the module for the grace no longer holds a clock
// back. Process-wide: a thread may wait on one bench while another thread holds the bench it is
// linked to, or wait for something no clock stands for (a connect on another thread).
std::atomic<int>& g_script_waits = host_wait::script_waits();

// How long a thread between calls must have been blocked (asleep in the kernel, using no
// processor time) before its hold is passed: a thread running a few lines of Python between
// two calls is never blocked that long; one in a join, a queue's get or a pool's wait is.
constexpr auto between_calls_grace = std::chrono::milliseconds(30);
// A thread a script thread started is waited for until its first call; one that computes this
// much processor time before it (a worker that never uses the bench) is passed as a blocked one.
constexpr std::int64_t starting_cpu_budget_ns = 100'000'000;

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

bool TurnGroup::counts_locked(const hold_t& h) const {
  if ((h.stale && !h.paced) || h.off) return false;
  // A thread between calls that has been blocked for the grace, or one inside a call waiting
  // on a clock of another bench, holds the group only while no other script thread waits
  // inside a call (a lone thread always does).
  if (!((h.between && h.looks.passable) || h.elsewhere > 0)) return true;
  return !others_wait(h.own_waits.get());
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
    // Read after the kernel's answer: a thread blocked inside a call (at its edge, taking the
    // interpreter lock back, waiting for one of our locks) counted itself before it blocked.
    if (l.inside && l.inside->load(std::memory_order_seq_cst) > 0) {
      if (l.passable) changed = true;
      l.passable = false;
      l.blocked_cpu_ns = -1;
      continue;
    }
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

void TurnGroup::waits_elsewhere(bool waits) {
  app_utils::lock_guard lk(m_mutex);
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
  app_utils::lock_guard lk(m_mutex);
  hold_t* h = own_hold_locked(std::this_thread::get_id());
  if (!h || h->between == between) return;
  h->between = between;
  h->starting = false;
  h->looks.tid = own_tid();
  h->looks.handle = static_cast<unsigned long>(::pthread_self());
  h->looks.inside = app_utils::own_inside_count();
  h->looks.blocked_cpu_ns = -1;
  h->looks.passable = false;
  update_earliest_locked();
}

}  // namespace zelk
