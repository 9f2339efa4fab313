// Wake-up signal between fibers (and plain threads). A wait from a fiber only
// suspends that fiber; timed waits run on the scheduler's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "fibers/memory.hpp"
#include "fibers/scheduler.hpp"

namespace fibers {

// Condition variable that suspends fibers instead of their threads; plain
// threads block on a std::condition_variable. Waiters wait with the caller's lock held.
class ConditionVariable {
 public:
  // Wakes the fiber that began waiting last, else one plain-thread waiter.
  void notify_one();
  void notify_all();
  // `keepAlive` (optional) owns this condition variable; a fiber waiting here holds
  // it until its wait ends or the fiber is given up.
  void wait(lock& l, const std::function<bool()>& pred, std::shared_ptr<void> keepAlive = {});
  // False when the deadline passed before pred() held.
  bool wait_until(lock& l, TimePoint deadline, const std::function<bool()>& pred,
                  std::shared_ptr<void> keepAlive = {});
  // Drops every fiber registered here without waking it (plain-thread waiters stay):
  // for a byte queue whose reader fibers belonged to a simulation thread that is gone.
  void forget_fiber_waiters();
  int num_waiting_fibers() const { return numWaiting_.load() - numWaitingOnCondition_.load(); }

 private:
  // Lives on the waiter's own stack for the length of its wait: no allocation.
  struct Waiter final : Scheduler::Fiber::WaitRegistration {
    Scheduler::Fiber* fiber = nullptr;
    ConditionVariable* cv = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;  // in the list (a forgotten waiter is not)
    std::shared_ptr<void> keepAlive;
    void withdraw() override;
  };
  void unlink(Waiter& w);  // mutex_ held
  bool waitImpl(lock& l, const TimePoint* deadline, const std::function<bool()>& pred,
                std::shared_ptr<void>&& keepAlive);

  std::mutex mutex_;         // guards the waiter list
  Waiter* waiters_ = nullptr;  // newest first
  std::condition_variable condition_;
  std::atomic<int> numWaiting_{0};
  std::atomic<int> numWaitingOnCondition_{0};
};

class Event {
 public:
  enum class Mode : uint8_t { Auto = 0, Manual = 1 };

  struct Shared {
    Shared(Mode m, bool initial) : mode(m), signalled(initial) {}
    std::mutex mutex;
    ConditionVariable cv;
    const Mode mode;
    bool signalled;
  };

  explicit Event(Mode mode = Mode::Auto, bool initial_state = false,
                 Allocator* allocator = Allocator::Default);

  void signal() const;
  bool test() const;  // signalled right now (consumes nothing)
  void clear() const;
  // Forgets every fiber registered as waiting (without waking it), then clears the signal.
  void forget_waiters() const;
  int num_waiting_fibers() const;
  void wait() const;
  bool wait_until(TimePoint timeout) const;
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return wait_for_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }

 private:
  bool wait_for_ns(std::chrono::nanoseconds d) const;
  bool waitLocked(lock& l, const TimePoint* deadline) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace fibers
