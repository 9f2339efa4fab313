// mock/sim_clock.hpp
//   zelk::sim_clock  the simulated clock of one simulation; moved by its simulation thread,
//                    read and waited on by any thread (every wait ends after 3 s of real time)
#pragma once

#include <app_utils/locks.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zelk {

class sim_clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds real_time_bound{3};

  sim_clock() = default;
  ~sim_clock();
  sim_clock(const sim_clock&) = delete;
  sim_clock& operator=(const sim_clock&) = delete;

  time_point time_now() const noexcept {
    return time_point(std::chrono::nanoseconds(m_now_ns.load(std::memory_order_relaxed)));
  }

  // Any thread: moves the clock and wakes the sleepers whose target it has reached.
  void set_time(time_point t);
  void advance_time(const std::chrono::microseconds& d) { set_time(time_now() + d); }
  // The owning simulation thread's move, once per step: a plain store while nobody sleeps.
  // A sleeper that registers at this very moment may be seen only by the next move or by
  // settle(), which the owner calls before it stops moving the clock (pause, wait, end).
  void step_to(time_point t) noexcept {
    const std::int64_t ns = t.time_since_epoch().count();
    m_now_ns.store(ns, std::memory_order_release);
    if (m_waiters.load(std::memory_order_relaxed) != 0 &&
        ns >= m_next_target_ns.load(std::memory_order_relaxed))
      wake_reached(ns);
  }
  // Makes the latest move seen by every sleeper: wakes those whose target it has reached.
  void settle() const noexcept;
  void notify_waiting_threads() const;
  std::unique_lock<app_utils::mutex> make_lock() const { return std::unique_lock<app_utils::mutex>(m_mutex); }

  void sleep_for(std::chrono::microseconds d) const;
  bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const;
  void sleep_until(time_point t) const;
  bool sleep_until(time_point t, const std::function<bool()>& wake) const;

  std::chrono::microseconds time_since_start(const time_point& t) const noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  }
  std::chrono::microseconds time_diff(const time_point& a, const time_point& b) const noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(a - b);
  }
  std::chrono::microseconds time_since(const time_point& t) const noexcept {
    return time_diff(time_now(), t);
  }
  time_point to_time_point(std::chrono::microseconds d) const noexcept {
    return time_point(std::chrono::duration_cast<time_point::duration>(d));
  }

  // The time as nanoseconds since the epoch, for readers that cannot wait for a call.
  const std::atomic<std::int64_t>& now_ns() const noexcept { return m_now_ns; }

  // Threads currently inside one of the sleeps.
  long waiting_threads() const noexcept { return m_waiters.load(std::memory_order_seq_cst); }

 private:
  // One procedure for the four sleeps: value_ns is the target, or with `relative` the
  // distance from the time read under the lock.
  bool sleep_impl(bool relative, std::int64_t value_ns, const std::function<bool()>* wake) const;
  // After the clock moved to `ns`: wakes the sleepers once the earliest target is reached.
  void wake_reached(std::int64_t ns) const noexcept;

  mutable app_utils::mutex m_mutex{app_utils::lock_rank::clock};
  mutable std::condition_variable m_cv;
  mutable std::atomic<long> m_waiters{0};
  // Earliest target among sleepers without a predicate; set_time wakes them only once it is
  // reached. INT64_MAX when none.
  mutable std::atomic<std::int64_t> m_next_target_ns{INT64_MAX};
  std::atomic<std::int64_t> m_now_ns{0};
  mutable bool m_closing = false;  // guarded by m_mutex
};

}  // namespace zelk
