#include "mock/sim_clock.hpp"

#include <host_clock/host_wait.hpp>

#include <algorithm>
#include <thread>

namespace zelk {

namespace {
// Lowers `slot` to `value` unless it is already lower.
void lower_to(std::atomic<std::int64_t>& slot, std::int64_t value) {
  std::int64_t cur = slot.load(std::memory_order_seq_cst);
  while (value < cur && !slot.compare_exchange_weak(cur, value, std::memory_order_seq_cst)) {
  }
}
}  // namespace

sim_clock::~sim_clock() {
  // A host thread may still be on its way out of a sleep; let it leave before the lock and
  // the condition variable go.
  for (;;) {
    {
      app_utils::lock_guard lk(m_mutex);
      m_closing = true;
      if (m_waiters.load(std::memory_order_seq_cst) == 0) break;
    }
    m_cv.notify_all();
    std::this_thread::yield();
  }
}

void sim_clock::set_time(time_point t) {
  const std::int64_t ns = t.time_since_epoch().count();
  m_now_ns.store(ns, std::memory_order_seq_cst);
  wake_reached(ns);
}

void sim_clock::settle() const noexcept { wake_reached(m_now_ns.load(std::memory_order_relaxed)); }

void sim_clock::wake_reached(std::int64_t ns) const noexcept {
  // Every sleeper lowers the earliest target (at least reads it) before it reads the time.
  // A read-modify-write here reads the latest target: either it sees the sleeper's, or the
  // sleeper's update reads from it and so sees the time stored before it.
  if (ns < m_next_target_ns.fetch_add(0, std::memory_order_seq_cst)) return;
  try {
    app_utils::lock_guard lk(m_mutex);
    // Every sleeper wakes and registers its target again.
    m_next_target_ns.store(INT64_MAX, std::memory_order_seq_cst);
  } catch (...) {
    return;  // cannot happen with a valid mutex; the sleepers' real-time bound stays
  }
  m_cv.notify_all();
}

void sim_clock::notify_waiting_threads() const {
  // A read-modify-write, not a load: it orders the caller's state change before the look at
  // the waiter count, against a sleeper that registers and then evaluates its predicate.
  if (m_waiters.fetch_add(0, std::memory_order_seq_cst) > 0) {
    // Taking the lock orders this notification after a sleeper that has just evaluated its
    // predicate and is about to wait.
    { app_utils::lock_guard lk(m_mutex); }
    m_cv.notify_all();
  }
}

bool sim_clock::sleep_impl(bool relative, std::int64_t value_ns,
                           const std::function<bool()>* wake) const {
  if (wake && !*wake) throw std::bad_function_call();
  app_utils::unique_lock<app_utils::mutex> lk(m_mutex);
  // The target is fixed before the sleeper counts: whoever sees it waiting knows its target.
  const std::int64_t target =
      relative ? m_now_ns.load(std::memory_order_seq_cst) + value_ns : value_ns;
  m_waiters.fetch_add(1, std::memory_order_seq_cst);
  // Counted out however the sleep ends, also when a cancelled caller leaves by exception.
  struct leave_t {
    std::atomic<long>& waiters;
    ~leave_t() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
  } leave{m_waiters};
  if (m_now_ns.load(std::memory_order_seq_cst) < target) {
    const auto reached = [&] {
      lower_to(m_next_target_ns, target);
      return m_now_ns.load(std::memory_order_seq_cst) >= target || (wake && (*wake)()) || m_closing;
    };
    // The clock's own move (a host thread that follows it sleeps through its turns instead).
    host_wait::wait(host_wait::waits_for::nothing()).on(lk, m_cv, reached, std::chrono::steady_clock::now() + real_time_bound);
  }
  return wake ? (*wake)() : true;
}

void sim_clock::sleep_for(std::chrono::microseconds d) const {
  sleep_impl(true, std::chrono::nanoseconds(d).count(), nullptr);
}

bool sim_clock::sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const {
  return sleep_impl(true, std::chrono::nanoseconds(d).count(), &wake);
}

void sim_clock::sleep_until(time_point t) const {
  sleep_impl(false, t.time_since_epoch().count(), nullptr);
}

bool sim_clock::sleep_until(time_point t, const std::function<bool()>& wake) const {
  return sleep_impl(false, t.time_since_epoch().count(), &wake);
}

}  // namespace zelk
