#pragma once
// Things the module stops when the interpreter exits, before it finalises: live hubs are
// disconnected (their read, polling and auto-connect threads end, so no callback reaches
// for the lock during finalisation), then live simulations are stopped, and nothing of the
// module runs on under exit()'s static destructors. Each binding that hands such an object to
// Python registers it with `stop_at_exit`; only a weak reference is kept, so registration never
// extends a lifetime.
//
// The list lives in pybind11's shared data, so extension modules loaded beside
// _zelk_pybind (tests) reach the same one. Every function here needs the interpreter lock.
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

// Order of stopping: every link first, then every simulation.
enum class stage { links = 0, simulations = 1 };

struct entry {
  stage when;
  std::weak_ptr<void> target;
  std::function<void(void*)> stop;
  std::uint64_t made_in = app_utils::fork::generation();  // a forked child leaves the parent's be
};

struct registry {
  std::vector<entry> entries;
};

inline registry& the_registry() {
  constexpr const char* key = "zelk_exit_registry";
  auto* r = static_cast<registry*>(py::get_shared_data(key));
  // Never freed: it must outlive every module that registers with it.
  if (r == nullptr) r = static_cast<registry*>(py::set_shared_data(key, new registry));
  return *r;
}

// `stop` runs once at exit, without the interpreter lock, if `obj` is still alive then.
template <class T>
void stop_at_exit(const std::shared_ptr<T>& obj, stage when, void (*stop)(T&)) {
  auto& entries = the_registry().entries;
  std::erase_if(entries, [](const entry& e) { return e.target.expired(); });
  entries.push_back({when, obj, [stop](void* p) { stop(*static_cast<T*>(p)); }});
}

// How long the exit waits for a callback under way to return (then leaves its thread inside
// it), and for the threads of ours and the calls of other threads to end once stopped.
inline constexpr std::chrono::seconds callback_bound{2};
inline constexpr std::chrono::seconds threads_bound{3};

namespace detail {
// Takes the registered entries out of the list and stops them, links before simulations,
// with the lock released. Failures are dropped: nothing may escape into the interpreter's
// shutdown.
inline void stop_registered() {
  auto entries = std::move(the_registry().entries);
  the_registry().entries.clear();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return a.when < b.when; });
  std::vector<std::pair<std::shared_ptr<void>, const entry*>> live;
  for (const auto& e : entries) {
    if (app_utils::fork::made_before_fork(e.made_in)) continue;
    if (auto p = e.target.lock()) live.emplace_back(std::move(p), &e);
  }
  pylock::without_lock([&] {
    // Ctrl-C now would leave an end half done, with threads running on as the process ends.
    const app_utils::cancel::shield whole;
    for (auto& [p, e] : live) {
      try {
        e->stop(p.get());
      } catch (...) {
      }
    }
    live.clear();  // a last owner goes here, without the lock
  });
}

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
}  // namespace detail

// The exit hook's work. Closes the way back to the lock and ends the starts of threads of
// ours, waits (bounded) for the callbacks under way, then stops the live entries and, through
// `stop_devices`, the mock devices, until every thread of ours has ended or parked and no
// other thread is inside a call of ours (a daemon thread's call under way may still register
// what it started): the process then ends with nothing of ours running.
inline void stop_all(void (*stop_devices)()) {
  pylock::close_gate();
  app_utils::process_end::begin();
  pylock::detail::gate_t* g = pylock::detail::gate();
  const int left = detail::wait_for_callbacks(g);
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + threads_bound;
  for (;;) {
    detail::stop_registered();
    if (stop_devices) stop_devices();
    if (g->inside.load() == 0 && app_utils::process_end::live_threads() <= left) return;
    if (clock::now() >= until) {
      std::fprintf(stderr,
                   "WARNING: at exit, %d thread(s) of the module still ran and %d daemon thread(s) were still "
                   "inside a call of it (a long sleep_for on the wall clock, say) 3 s after everything was "
                   "stopped: the interpreter exits without waiting longer\n",
                   app_utils::process_end::live_threads() - left, g->inside.load());
      return;
    }
    pylock::without_lock([] {
      const app_utils::cancel::shield whole;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
}

}  // namespace zelk::pyexit
