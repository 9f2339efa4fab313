#pragma once
// The Python side of the client's asynchronous calls (ZelkClientAsync.hpp): the work runs on a
// thread of its own while the Python thread goes on, and a future object hands the result over.
//
// The future owns what its task uses (the client, and through it the hub) until the task has
// finished, so dropping the client's Python object early cannot free it under the task. A
// future whose task still runs is dropped, and its result taken, without the interpreter
// lock: the task may be waiting for a reply that the hub's read thread can only deliver
// after a fault callback, which needs the lock. The turns of the clock are the task's own
// (host_clock/async_task.hpp).
#include <pybind11/pybind11.h>

#include <app_utils/cancel.hpp>
#include <app_utils/reflexio_view.hpp>
#include <host_clock/async_task.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/mc_sample.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "python_lock.hpp"

namespace zelk::pyasync {

namespace py = pybind11;

using state_view_t = reflexio::reflexio_fat_view<feed_state_t>;
using samples_t = std::vector<mc_sample_t>;

// A task's caller that gave up where no exception may leave (its future dropped).
using pylock::raise_later;

// The binding's future of a task: dropped and taken without the interpreter lock.
template <class T>
using task_future = AsyncTask<T>;

// Hands a client's asynchronous call (ZelkClientAsync.hpp) to Python.
template <class T>
std::shared_ptr<task_future<T>> to_python(std::unique_ptr<task_future<T>> task) {
  return std::shared_ptr<task_future<T>>(task.release(), pylock::unlocked_deleter{});
}

// Starts `work` (host_clock/async_task.hpp) for a Python caller, who owns the result.
template <class T, class F>
std::shared_ptr<task_future<T>> start(std::shared_ptr<void> owner, F work) {
  return to_python(start_async_task<T>(std::move(owner), nullptr, nullptr, std::move(work), &raise_later));
}

// A state view as a Python feed_state_t_fview object, its populated members also set as
// attributes of the object. Needs the lock.
py::object state_view_to_python(state_view_t&& view);

// The two future classes and the sample ring class.
void register_classes(py::module_& m);

}  // namespace zelk::pyasync
