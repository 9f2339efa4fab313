/*
 * Lets fibers and plain threads wait for a condition, and builds an auto-reset or manual-reset
 * signal on top. A wait from a fiber puts a node on that fiber's own stack into a list and
 * suspends through its worker; a wait from a plain thread blocks on a std::condition_variable. The
 * notify calls look at the list first, then at the plain threads. Event changes its flag under the
 * mutex its waiters hold while testing it, so a signal cannot slip in between the test and the
 * sleep.
 */
#include "fibers/event.hpp"

namespace fibers {

void ConditionVariable::notify_one() {
  // Skips the list lock when nobody waits. A waiter raises the count while holding the caller's
  // lock, so a notifier that changed the condition under that lock sees it.
  if (numWaiting_.load() == 0) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (waiters_ != nullptr) {
      waiters_->fiber->notify();
      return;
    }
  }
  if (numWaitingOnCondition_.load() > 0) condition_.notify_one();
}

void ConditionVariable::notify_all() {
  if (numWaiting_.load() == 0) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Holding mutex_ keeps every node alive during the walk, since a fiber needs the same mutex to
    // leave the list before its frame ends.
    for (Waiter* w = waiters_; w != nullptr; w = w->next) w->fiber->notify();
  }
  if (numWaitingOnCondition_.load() > 0) condition_.notify_all();
}

void ConditionVariable::wait(lock& l, const std::function<bool()>& pred, std::shared_ptr<void> keepAlive) {
  waitImpl(l, nullptr, pred, std::move(keepAlive));
}

bool ConditionVariable::wait_until(lock& l, TimePoint deadline, const std::function<bool()>& pred,
                                   std::shared_ptr<void> keepAlive) {
  return waitImpl(l, &deadline, pred, std::move(keepAlive));
}

// The linked flag makes a second call harmless: a waiter already forgotten or withdrawn is not
// counted down twice.
void ConditionVariable::unlink(Waiter& w) {
  if (!w.linked) return;
  w.linked = false;
  if (w.prev != nullptr) w.prev->next = w.next; else waiters_ = w.next;
  if (w.next != nullptr) w.next->prev = w.prev;
  w.prev = w.next = nullptr;
  numWaiting_.fetch_sub(1);
}

void ConditionVariable::Waiter::withdraw() {
  {
    std::lock_guard<std::mutex> g(cv->mutex_);
    cv->unlink(*this);
  }
  keepAlive.reset();  // may destroy the condition variable itself
}

void ConditionVariable::forget_fiber_waiters() {
  std::lock_guard<std::mutex> g(mutex_);
  while (waiters_ != nullptr) unlink(*waiters_);
}

bool ConditionVariable::waitImpl(lock& l, const TimePoint* deadline, const std::function<bool()>& pred,
                                 std::shared_ptr<void>&& keepAlive) {
  if (!pred) throw std::bad_function_call();
  if (pred()) return true;
  Scheduler::Fiber* fiber = Scheduler::Fiber::current();
  if (fiber == nullptr) {
    // Both counters go up, so that their difference leaves plain threads out: 5 waiting with 2 on
    // condition_ means 3 fibers.
    numWaiting_.fetch_add(1);
    numWaitingOnCondition_.fetch_add(1);
    bool ok;
    if (deadline != nullptr) {
      ok = condition_.wait_until(l, *deadline, pred);
    } else {
      condition_.wait(l, pred);
      ok = true;
    }
    numWaitingOnCondition_.fetch_sub(1);
    numWaiting_.fetch_sub(1);
    return ok;
  }
  Waiter self;
  self.fiber = fiber;
  self.cv = this;
  self.keepAlive = std::move(keepAlive);
  numWaiting_.fetch_add(1);
  {
    std::lock_guard<std::mutex> g(mutex_);
    self.next = waiters_;
    if (waiters_ != nullptr) waiters_->prev = &self;
    waiters_ = &self;
    self.linked = true;
    // Lets a worker that gives up this fiber take the node out of the list before it frees the
    // stack the node lives on.
    fiber->setWaitRegistration(&self);
  }
  // Runs on a normal return and on an exception alike, because the node must be unlinked before
  // this frame ends.
  auto leave = [&] {
    std::lock_guard<std::mutex> g(mutex_);
    fiber->setWaitRegistration(nullptr);
    unlink(self);
  };
  bool ok;
  try {
    ok = fiber->worker()->wait(l, deadline, pred);
  } catch (...) {
    leave();
    throw;
  }
  leave();
  return ok;
}

Event::Event(Mode mode, bool initial_state, Allocator* allocator)
    : shared_(allocator->make_shared<Shared>(mode, initial_state)) {}

void Event::signal() const {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> g(s.mutex);
  // Signals do not add up: two of them before a wait release one waiter in Auto mode.
  if (s.signalled) return;
  s.signalled = true;
  if (s.mode == Mode::Auto) {
    s.cv.notify_one();
  } else {
    s.cv.notify_all();
  }
}

bool Event::test() const {
  std::lock_guard<std::mutex> g(shared_->mutex);
  return shared_->signalled;
}

void Event::clear() const {
  std::lock_guard<std::mutex> g(shared_->mutex);
  shared_->signalled = false;
}

void Event::forget_waiters() const {
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.cv.forget_fiber_waiters();
  }
  std::lock_guard<std::mutex> g(s.mutex);
  s.signalled = false;
}

int Event::num_waiting_fibers() const {
  std::lock_guard<std::mutex> g(shared_->mutex);
  return shared_->cv.num_waiting_fibers();
}

bool Event::waitLocked(lock& l, const TimePoint* deadline) const {
  Shared& s = *shared_;
  if (!s.signalled) {
    const bool ok = deadline != nullptr
                        ? s.cv.wait_until(l, *deadline, [&s] { return s.signalled; }, shared_)
                        : (s.cv.wait(l, [&s] { return s.signalled; }, shared_), true);
    if (!ok) {
      // This waiter may have been the one picked by a signal that raced with its
      // time-out; pass the wake-up on so another waiter does not sleep through it.
      if (s.signalled && s.mode == Mode::Auto) s.cv.notify_one();
      return false;
    }
  }
  // Auto mode hands the signal to this one waiter. The lock is still held, so other waiters find
  // their predicate false and sleep on.
  if (s.mode == Mode::Auto) s.signalled = false;
  return true;
}

void Event::wait() const {
  lock l(shared_->mutex);
  waitLocked(l, nullptr);
}

bool Event::wait_until(TimePoint timeout) const {
  lock l(shared_->mutex);
  return waitLocked(l, &timeout);
}

bool Event::wait_for_ns(std::chrono::nanoseconds d) const {
  lock l(shared_->mutex);
  // read after taking the lock, on the scheduler's clock (simulated under replay)
  Scheduler* sched = Scheduler::get();
  const TimePoint now = sched != nullptr ? sched->time_now() : std::chrono::system_clock::now();
  // a very long time-out saturates instead of wrapping into the past
  const auto step = std::chrono::duration_cast<TimePoint::duration>(d);
  const TimePoint deadline =
      step > TimePoint::max() - now ? TimePoint::max() : now + step;
  return waitLocked(l, &deadline);
}

}  // namespace fibers
