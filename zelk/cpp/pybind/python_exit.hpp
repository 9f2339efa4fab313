#pragma once
// The interpreter's exit, in the two stages of the process's end (app_utils/process_end.hpp):
// - the module's exit hook (atexit) ends the benches: it closes the way back to the interpreter
//   lock, waits (bounded) for the callbacks under way, ends the waits of daemon threads inside
//   calls (they come back and park), and stops every simulation, mock device and link to a
//   simulated device, whoever holds them, until no daemon thread is inside a call: no bench
//   starts any more. Links to real devices go on, so that what the script still does at its
//   exit (its exit functions in any order, finalisers and `__del__` of its objects) reaches a
//   real actuator: a last stop.
// - once the interpreter has finalised (Py_AtExit), the rest ends: every link and every thread
//   of ours, before exit() destroys the static objects.
// Every function here but `finish_after_finalising` needs the interpreter lock.
#include <pybind11/pybind11.h>

#include <app_utils/cancel.hpp>
#include <app_utils/fork.hpp>
#include <app_utils/process_end.hpp>
#include <host_clock/host_wait.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <memory>
#include <vector>

#include "python_lock.hpp"

namespace zelk::pyexit {

namespace py = pybind11;

// How long the exit waits for a callback under way to return (then leaves its thread inside
// it), and for the threads of ours and the calls of other threads to end once stopped.
inline constexpr std::chrono::seconds callback_bound{2};
inline constexpr std::chrono::seconds threads_bound{3};

namespace detail {
// Threads of ours inside a Python callback now (this process's), with the callbacks' names; one
// that came back from a call of ours once the gate closed is parked, and waited for no more.
inline std::vector<pylock::detail::gate_t::in_callback_t> in_callbacks(pylock::detail::gate_t* g) {
  std::vector<pylock::detail::gate_t::in_callback_t> now;
  {
    app_utils::lock_guard lk(g->callbacks_mutex);
    for (const auto& e : g->in_callbacks)
      if (!app_utils::fork::made_before_fork(e.made_in)) now.push_back(e);
  }
  std::erase_if(now, [](const auto& e) { return zelk::host_wait::parked(e.id); });
  return now;
}

// Waits (lock held on entry and on return) until no thread of ours is inside a Python callback,
// `callback_bound` at most: Ctrl-C ends the wait too. A callback still under way then keeps its
// thread, which the exit leaves where it is (joins of it give up; it parks if it ever returns),
// with a warning naming the callback. Returns how many threads it left.
inline int wait_for_callbacks(pylock::detail::gate_t* g) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + callback_bound;
  bool interrupted = false;
  while (!in_callbacks(g).empty() && clock::now() < until) {
    {
      py::gil_scoped_release unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (PyErr_CheckSignals() != 0) {
      PyErr_Clear();
      interrupted = true;
      break;
    }
  }
  const auto left = in_callbacks(g);
  for (const auto& e : left) {
    zelk::host_wait::leave_parked(e.id);
    std::fprintf(stderr,
                 "WARNING: at exit, the callback %s %s (a wait that nothing ends, a full queue.Queue?): the "
                 "interpreter exits without it, and the thread that runs it (a hub's read thread) stays inside it\n",
                 e.name ? e.name->c_str() : "(unnamed)",
                 interrupted ? "had not returned when Ctrl-C ended the wait for it" : "had not returned after 2 s");
  }
  return static_cast<int>(left.size());
}

// Stops the benches (every simulation, and every link to a simulated device) and, through
// `stop_devices`, the mock devices, with the interpreter lock released. Ctrl-C now would leave
// an end half done.
inline void stop_benches(void (*stop_devices)()) {
  pylock::without_lock([stop_devices] {
    const app_utils::cancel::shield whole;
    app_utils::process_end::stop_runners(false);
    if (stop_devices) stop_devices();
  });
}

// Waits `step` with the lock released; true when Ctrl-C came meanwhile (then dropped: the exit
// goes on).
inline bool sleep_unless_interrupted(std::chrono::milliseconds step) {
  {
    py::gil_scoped_release unlocked;
    std::this_thread::sleep_for(step);
  }
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Clear();
  return true;
}
}  // namespace detail

// The exit hook's work: the benches' end. Closes the way back to the lock, so that the waits of
// daemon threads inside a call end and they park as they come back, ends the starts of benches,
// waits (bounded) for the callbacks under way, then stops the benches and the mock devices until
// no daemon thread is inside a call of ours (one under way may have started a bench before it
// came back), 3 s at most; Ctrl-C ends that wait. Links to real devices stay for the script's
// own exit code; `finish_after_finalising` ends them.
inline void end_benches(void (*stop_devices)()) {
  pylock::close_gate();
  app_utils::process_end::begin(app_utils::process_end::stage::benches_ended);
  pylock::detail::gate_t* g = pylock::detail::gate();
  app_utils::process_end::leave_behind(detail::wait_for_callbacks(g));
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + threads_bound;
  for (;;) {
    const bool none_inside = g->inside.load() == 0;
    detail::stop_benches(stop_devices);
    if (none_inside) return;
    if (clock::now() >= until) {
      std::fprintf(stderr,
                   "WARNING: at exit, %d daemon thread(s) were still inside a call of the module 3 s after the "
                   "benches were stopped: the interpreter exits without waiting longer\n",
                   g->inside.load());
      return;
    }
    if (detail::sleep_unless_interrupted(std::chrono::milliseconds(2))) {
      detail::stop_benches(stop_devices);
      return;
    }
  }
}

// Once the interpreter has finalised (registered with Py_AtExit): the process's end, while the
// static objects are all there.
inline void finish_after_finalising() { app_utils::process_end::finish(); }

}  // namespace zelk::pyexit
