#pragma once
// Asynchronous calls of the actuator client: the work runs on a thread of its own while the
// Python thread goes on, and a future object hands the result over.
//
// The future owns what its task uses (the client, and through it the hub) until the task has
// finished, so dropping the client's Python object early cannot free it under the task. A
// future whose task still runs is dropped, and its result taken, without the interpreter
// lock: the task may be waiting for a reply that the hub's read thread can only deliver
// after a fault callback, which needs the lock.
#include <pybind11/pybind11.h>

#include <app_utils/cancel.hpp>
#include <app_utils/reflexio_view.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/mc_sample.hpp>
#include <host_clock/host_wait.hpp>
#include <host_clock/time_source.hpp>
#include <host_clock/turn_table.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "python_lock.hpp"

namespace zelk::pyasync {

namespace py = pybind11;

using state_view_t = reflexio::reflexio_fat_view<feed_state_t>;
using samples_t = std::vector<mc_sample_t>;

// On a clock with turns (a simulated bench the host follows) an asynchronous call acts at
// exact times of it: its task's thread follows the clock from the time the call was made, and
// a caller that waits for the result goes on at the time the task ended.
struct task_turns_t {
  explicit task_turns_t(std::shared_ptr<const TimeSourceInterface> source)
      : clock(std::move(source)), table(*turns_of(*clock)) {
    // Keeps the clock where the caller stands until the task's thread follows it.
    start_hold.hold(clock, clock->time_now());
  }
  const std::shared_ptr<const TimeSourceInterface> clock;
  const TurnTable& table;  // the clock's
  ClockHold start_hold;  // let go by the task once it follows (or by the last owner)
  std::mutex mutex;
  bool finished = false;              // mutex: the task has ended its turns
  std::thread::id waiter{};           // mutex: a caller waits for the result
  int waiter_rank = hold_rank::script;  // mutex

  // A thread that holds the clock and waits for the task gives its turn up (false: it holds
  // none, or the task has ended already and the result is on its way).
  bool wait_for_task() {
    std::lock_guard lock(mutex);
    if (finished || !table.give_turn_up()) return false;
    waiter = std::this_thread::get_id();
    waiter_rank = thread_hold_rank();
    return true;
  }
  // A waiter that leaves without the result (it gave up): the task places no hold for it.
  void stop_waiting() {
    std::lock_guard lock(mutex);
    waiter = {};
  }
};

// Set when the future of a running task is dropped and its caller gives up waiting: the
// task's own waits then give up too, so that its work (a collection) stops on the device.
struct task_abandon_t {
  std::atomic<bool> abandoned{false};
  static void check(void* context) {
    if (static_cast<task_abandon_t*>(context)->abandoned.load()) throw app_utils::cancel::cancelled();
  }
};

// A caller that gave up where no exception may leave (a destructor): its Python error (the
// KeyboardInterrupt of its signal handler) is raised in the main thread as soon as it runs
// Python again, right after the statement that dropped the object.
inline void raise_later(const app_utils::cancel::cancelled& c) {
  // Runs in the main thread with the lock; failing with the error set raises it there.
  auto* reason = new std::shared_ptr<void>(c.reason());
  const auto raise = [](void* arg) -> int {
    std::unique_ptr<std::shared_ptr<void>> held(static_cast<std::shared_ptr<void>*>(arg));
    if (auto* error = static_cast<py::error_already_set*>(held->get())) error->restore();
    else PyErr_SetNone(PyExc_KeyboardInterrupt);
    return -1;
  };
  if (Py_AddPendingCall(raise, reason) != 0) delete reason;
}

template <class T>
class task_future {
 public:
  task_future(std::shared_ptr<void> owner, std::future<T> future, std::shared_ptr<task_turns_t> turns,
              std::shared_ptr<task_abandon_t> abandon)
      : owner_(std::move(owner)), future_(std::move(future)), turns_(std::move(turns)), abandon_(std::move(abandon)) {}
  task_future(const task_future&) = delete;
  task_future& operator=(const task_future&) = delete;
  // A running task needs turns of the clock: the dropping thread waits for it as a take does.
  // A caller that may give up is asked between slices; when it does, the task is told to stop
  // and ends on a thread of its own, and the caller's error is raised after the drop.
  ~task_future() {
    if (!future_.valid() || future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout) return;
    const bool waits = turns_ && turns_->wait_for_task();
    try {
      host_wait::no_lock none;
      host_wait::wait_until(
          none, [this] { return future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout; },
          [this](host_wait::no_lock&, std::chrono::steady_clock::time_point until) {
            if (until == std::chrono::steady_clock::time_point::max()) future_.wait();
            else future_.wait_until(until);
          });
    } catch (const app_utils::cancel::cancelled& c) {
      if (waits) {
        turns_->stop_waiting();
        host_wait::stand_where_clocks_are();
      }
      if (abandon_) abandon_->abandoned = true;
      std::thread([future = std::move(future_), owner = std::move(owner_), turns = std::move(turns_)]() mutable {
        future.wait();
      }).detach();
      raise_later(c);
      return;
    }
    if (!waits) return;
    try {
      turns_->table.follow();
    } catch (const app_utils::cancel::cancelled& c) {
      // Its hold stays where the task ended.
      raise_later(c);
    } catch (...) {
    }
  }

  // Waits for the task (a deferred one runs here) and moves its result out; afterwards the
  // future is empty and a second take fails with the standard future error. Call without
  // the interpreter lock.
  T take() {
    std::unique_lock lock(mutex_);
    if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
    // A caller that holds the hub's clock gives its turn up: the task may need it.
    const bool waits = turns_ && future_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout &&
                       turns_->wait_for_task();
    // A caller that may give up is asked between slices, without the lock; the task and
    // its result stay for a later take.
    try {
      host_wait::wait_until(
          lock,
          [this] {
            if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
            return future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
          },
          [this](std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point until) {
            ++unlocked_waiters_;
            l.unlock();
            // Also a deferred task, which runs here (wait_until would not run it).
            if (until == std::chrono::steady_clock::time_point::max()) future_.wait();
            else future_.wait_until(until);
            l.lock();
            if (--unlocked_waiters_ == 0) waiters_gone_.notify_all();
          });
    } catch (...) {
      // The clock stands where it is while the caller handles the error (Ctrl-C).
      if (waits) {
        turns_->stop_waiting();
        host_wait::stand_where_clocks_are();
      }
      throw;
    }
    future_.wait();  // a deferred task runs here
    // Another taker may still be inside the future's wait without the lock: the result is
    // ready, so it leaves at once, and only then may get() release the future's state.
    host_wait::wait_on(lock, waiters_gone_, [this] { return unlocked_waiters_ == 0; });
    // Its turn where the task ended (succeeded or not); a caller giving up meanwhile still
    // finds the result for a later take.
    if (waits) turns_->table.follow();
    return future_.get();
  }

 private:
  std::shared_ptr<void> owner_;
  std::mutex mutex_;  // two threads taking the result at once
  std::condition_variable waiters_gone_;
  int unlocked_waiters_ = 0;  // takers waiting on the future without mutex_
  std::future<T> future_;
  std::shared_ptr<task_turns_t> turns_;
  std::shared_ptr<task_abandon_t> abandon_;
};

// Starts `work` on a new thread; when the system has no thread to spare right now (EAGAIN)
// the work is deferred and runs inside the first `take`. `owner` stays alive until the
// work is done. Needs the interpreter lock only to build the Python object.
// On a clock with turns, the task's thread follows it from the caller's time and lets it go
// when the work is done, placing the hold of a caller waiting for it there first.
template <class T, class F>
std::shared_ptr<task_future<T>> start(std::shared_ptr<void> owner, std::shared_ptr<const TimeSourceInterface> clock,
                                      F work) {
  auto turns = clock && turns_of(*clock) ? std::make_shared<task_turns_t>(std::move(clock)) : nullptr;
  auto abandon = std::make_shared<task_abandon_t>();
  auto task = [work = std::move(work), turns, abandon]() mutable {
    // On a thread of its own (not deferred into a caller's take, which keeps its own hook).
    std::optional<app_utils::cancel::hook_scope> abandonable;
    if (!app_utils::cancel::armed()) abandonable.emplace(&task_abandon_t::check, abandon.get());
    // A deferred task run by a thread that follows the clock acts in that thread's turns.
    const bool own_turns = turns && !turns->table.thread_holds();
    if (own_turns) host_wait::ride_along();
    if (own_turns) turns->table.follow();
    if (turns) turns->start_hold.release();
    struct let_go_t {
      task_turns_t* turns;
      ~let_go_t() {
        if (!turns) return;
        {
          std::lock_guard lock(turns->mutex);
          turns->finished = true;
          if (turns->waiter != std::thread::id{}) turns->table.hold_for_thread(turns->waiter, turns->waiter_rank);
        }
        turns->table.release_thread_hold();
      }
    } let_go{own_turns ? turns.get() : nullptr};
    return work();
  };
  auto future = std::async(std::launch::async | std::launch::deferred, std::move(task));
  return pylock::make_shared_unlocked<task_future<T>>(std::move(owner), std::move(future), std::move(turns),
                                                      std::move(abandon));
}

template <class T, class F>
std::shared_ptr<task_future<T>> start(std::shared_ptr<void> owner, F work) {
  return start<T>(std::move(owner), nullptr, std::move(work));
}

// A state view as a Python feed_state_t_fview object, its populated members also set as
// attributes of the object. Needs the lock.
py::object state_view_to_python(state_view_t&& view);

// The two future classes and the sample ring class.
void register_classes(py::module_& m);

}  // namespace zelk::pyasync
