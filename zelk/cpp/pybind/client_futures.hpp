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
#include <zelk_comm/time_source.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "python_lock.hpp"

namespace zelk::pyasync {

namespace py = pybind11;

using state_view_t = reflexio::reflexio_fat_view<feed_state_t>;
using samples_t = std::vector<mc_sample_t>;

template <class T>
class task_future {
 public:
  task_future(std::shared_ptr<void> owner, std::future<T> future, std::shared_ptr<const TimeSourceInterface> clock)
      : owner_(std::move(owner)), future_(std::move(future)), clock_(std::move(clock)) {}
  task_future(const task_future&) = delete;
  task_future& operator=(const task_future&) = delete;
  // Members go in reverse order: the future waits for its task before the owner is let go.
  ~task_future() = default;

  // Waits for the task (a deferred one runs here) and moves its result out; afterwards the
  // future is empty and a second take fails with the standard future error. Call without
  // the interpreter lock.
  T take() {
    std::unique_lock lock(mutex_);
    if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
    // A caller that holds the hub's clock gives its turn up: the task may need it.
    if (clock_ && future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      clock_->release_thread_hold();
    // A caller that may give up is asked between slices, without the lock; the task and
    // its result stay for a later take.
    if (app_utils::cancel::armed()) {
      while (future_.wait_for(app_utils::cancel::check_period) == std::future_status::timeout) {
        lock.unlock();
        app_utils::cancel::check();
        lock.lock();
        if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
      }
    }
    return future_.get();
  }

 private:
  std::shared_ptr<void> owner_;
  std::mutex mutex_;  // two threads taking the result at once
  std::future<T> future_;
  std::shared_ptr<const TimeSourceInterface> clock_;
};

// Starts `work` on a new thread; when the system has no thread to spare right now (EAGAIN)
// the work is deferred and runs inside the first `take`. `owner` stays alive until the
// work is done. Needs the interpreter lock only to build the Python object.
// On a clock with turns, the task's thread follows it from its first send and lets it go
// when the work is done.
template <class T, class F>
std::shared_ptr<task_future<T>> start(std::shared_ptr<void> owner, std::shared_ptr<const TimeSourceInterface> clock,
                                      F work) {
  auto task = [work = std::move(work), clock]() mutable {
    struct let_go_t {
      const TimeSourceInterface* clock;
      ~let_go_t() {
        if (clock) clock->release_thread_hold();
      }
    } let_go{clock.get()};
    return work();
  };
  auto future = std::async(std::launch::async | std::launch::deferred, std::move(task));
  return pylock::make_shared_unlocked<task_future<T>>(std::move(owner), std::move(future), std::move(clock));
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
