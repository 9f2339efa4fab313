#pragma once
// The module's rule on the interpreter lock, in one place for every binding:
// - a call that may wait (replies, sleeps, runs, joins, connects, future results, registry
//   lock, destruction of objects that own threads) converts its arguments with the lock,
//   drops it for the native work and takes it back for the result: `pylock::blocking` on
//   the binding, or `pylock::without_lock` around the native part of a lambda;
// - objects that own threads are handed to Python through `pylock::make_shared_unlocked`,
//   so that dropping the last Python reference joins their threads without the lock;
// - native threads reach Python only through `pylock::callable`, which takes the lock for
//   the call, skips it once the exit hook has run, and drops the Python object with the
//   lock held whatever thread lets it go. Never call one while holding a native lock that
//   a thread holding the interpreter lock may wait on;
// - at exit `close_gate` runs first: afterwards the waits of daemon threads inside a call end
//   (their cancel hook looks at the gate), daemon threads coming back from a call park for
//   good, and native threads no longer call Python (the exit waits a while for the callbacks
//   under way: python_exit.hpp);
// - a waiting call on the main thread stays interruptible: while the lock is dropped, every
//   native wait asks `app_utils::cancel::check` at least every 50 ms; the hook armed here
//   takes the lock back for a moment and runs the signal handlers (Ctrl-C). When one raises,
//   the wait gives back what it holds and `cancelled` carries the Python error out, where
//   `register_cancel_translator` restores it. One caught where it could not pass (a wait's
//   end) is kept for the thread's next wait or act (cancel::keep); still kept when the call
//   ends, it is raised right after the call (`raise_later`): a handler that ran always raises.
#include <pybind11/pybind11.h>

#include <app_utils/cancel.hpp>
#include <app_utils/fork.hpp>
#include <app_utils/locks.hpp>
#include <host_clock/host_wait.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::pylock {

namespace py = pybind11;

// False once the interpreter has begun to finalise (or is gone): a thread taking the lock
// then would be ended by the interpreter in the middle of our code.
inline bool interpreter_usable() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// Whether the calling thread holds the interpreter lock.
inline bool lock_held() noexcept { return Py_IsInitialized() && PyGILState_Check() != 0; }

namespace detail {
// The way back to the lock, shared by every module loaded beside _zelk_pybind. The exit hook
// closes it before the interpreter finalises: a thread that took the lock after that could
// be ended by the interpreter from inside our code (aborting the process) or find
// finalisation under way. `entering` counts threads between the check and the lock.
struct gate_t {
  std::atomic<bool> closed{false};
  std::atomic<int> entering{0};
  // Threads other than the main one inside a call of ours without the lock: the exit waits
  // until they have come back (to park) before the process ends under them.
  std::atomic<int> inside{0};
  // Threads of ours inside a Python callback, with what the callback is called.
  struct in_callback_t {
    std::thread::id id;
    std::shared_ptr<const std::string> name;
    std::uint64_t made_in;
  };
  app_utils::mutex callbacks_mutex{app_utils::lock_rank::leaf};
  std::vector<in_callback_t> in_callbacks ZELK_GUARDED_BY(callbacks_mutex);
};

// Needs the lock; cached by whoever will need it without.
inline gate_t* gate() {
  static gate_t* const g = [] {
    constexpr const char* key = "zelk_lock_gate";
    auto* p = static_cast<gate_t*>(py::get_shared_data(key));
    if (p != nullptr) return p;
    p = static_cast<gate_t*>(py::set_shared_data(key, new gate_t));
    // The threads a forked child's parent counted do not exist in the child.
    app_utils::fork::on_child([p] {
      p->entering.store(0);
      p->inside.store(0);
    });
    return p;
  }();
  return g;
}

// True, counted as entering, while the gate is open.
inline bool enter(gate_t* g) noexcept {
  g->entering.fetch_add(1);
  if (!g->closed.load()) return true;
  g->entering.fetch_sub(1);
  return false;
}

// Joins of the thread give up on it (a hub's read thread inside a fault callback, at exit).
[[noreturn]] inline void park_forever() { zelk::host_wait::park_forever(); }

inline bool is_process_main_thread() noexcept { return ::gettid() == ::getpid(); }

// Takes the lock back after native work. A (daemon) thread coming back once the gate is
// closed parks for good: the process is ending. The main thread always comes back.
inline void take_back(PyThreadState* ts, gate_t* g) {
  if (is_process_main_thread()) {
    PyEval_RestoreThread(ts);
    return;
  }
  if (!enter(g)) park_forever();
  PyEval_RestoreThread(ts);
  g->entering.fetch_sub(1);
}
}  // namespace detail

// A caller that gave up where no exception may leave (a destructor, a call's end): its Python
// error (the KeyboardInterrupt of its signal handler) is raised in the main thread as soon as it
// runs Python again, right after the statement that made the call or dropped the object.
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

// The exit hook's first step (lock held): closes the way back to the lock and lets the
// threads already on it through.
inline void close_gate() {
  detail::gate_t* g = detail::gate();
  g->closed.store(true);
  PyThreadState* ts = PyEval_SaveThread();
  while (g->entering.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(ts);
}

// The lock released for the lifetime of the guard, when the calling thread holds it. On
// the main thread (the only one Python runs signal handlers on) native waits meanwhile ask
// for pending signals.
class unlocked_scope {
 public:
  unlocked_scope() {
    if (lock_held() && interpreter_usable()) {
      gate_ = detail::gate();
      ts_ = PyEval_SaveThread();
      if (!detail::is_process_main_thread()) {
        counted_ = true;
        gate_->inside.fetch_add(1);
      }
      // A script's call: between two of them its thread waits outside the module. Its edges
      // are the module's, up to the interpreter lock taken back for the result.
      inside_.emplace();
      call_.emplace();
      if (detail::is_process_main_thread()) hook_.emplace(&check_signals, this);
      // Another thread's waits end once the exit has begun: the thread comes back to park, and
      // the main thread's exit goes on without it.
      else hook_.emplace(&check_exit, gate_, false);
    }
  }
  ~unlocked_scope() {
    // A cancellation its waits kept and nothing raised since (the call's last wait ended so).
    // Only the main thread's (Ctrl-C): another thread's is the exit's, and that thread parks.
    std::optional<app_utils::cancel::cancelled> kept;
    if (hook_ && !counted_) kept = app_utils::cancel::take_kept();
    hook_.reset();
    call_.reset();
    if (counted_) gate_->inside.fetch_sub(1);
    if (ts_ != nullptr) detail::take_back(ts_, gate_);
    inside_.reset();
    if (kept) raise_later(*kept);
  }
  unlocked_scope(const unlocked_scope&) = delete;
  unlocked_scope& operator=(const unlocked_scope&) = delete;

 private:
  // Runs the signal handlers with the lock; a raised Python error leaves as `cancelled`.
  static void check_signals(void* context) {
    auto* self = static_cast<unlocked_scope*>(context);
    PyEval_RestoreThread(self->ts_);
    std::shared_ptr<void> error;
    if (PyErr_CheckSignals() != 0) error = std::make_shared<py::error_already_set>();
    self->ts_ = PyEval_SaveThread();
    if (error) throw app_utils::cancel::cancelled(std::move(error));
  }
  static void check_exit(void* gate) {
    if (static_cast<detail::gate_t*>(gate)->closed.load()) throw app_utils::cancel::cancelled();
  }

  PyThreadState* ts_ = nullptr;
  detail::gate_t* gate_ = nullptr;
  bool counted_ = false;
  std::optional<app_utils::inside_scope> inside_;
  std::optional<zelk::host_wait::call_scope> call_;
  std::optional<app_utils::cancel::hook_scope> hook_;
};

// Turns `cancelled` back into the Python error that caused it (KeyboardInterrupt when it
// carries none). Registered once at import.
inline void register_cancel_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const app_utils::cancel::cancelled& c) {
      if (auto* error = static_cast<py::error_already_set*>(c.reason().get())) error->restore();
      else PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
}

// On a binding: arguments are converted with the lock, the function runs without it, the
// result is built with it again. The function must not touch Python objects.
using blocking = py::call_guard<unlocked_scope>;

// Runs f without the interpreter lock when the calling thread holds it (and may drop it).
template <class F>
decltype(auto) without_lock(F&& f) {
  unlocked_scope unlocked;
  return std::forward<F>(f)();
}

// Deleter of shared holders whose destructor may join threads that wait for the lock. An
// object the process had before it forked is the parent's: a child leaves it as it is.
struct unlocked_deleter {
  std::uint64_t made_in = app_utils::fork::generation();
  template <class T>
  void operator()(T* p) const {
    if (app_utils::fork::made_before_fork(made_in)) return;
    without_lock([p] { delete p; });
  }
};

// A new T in a shared owner with `unlocked_deleter`: the holder type of such classes is
// std::shared_ptr<T>, so every owner (Python, clients, registries) shares the one deleter.
template <class T, class... Args>
std::shared_ptr<T> make_shared_unlocked(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), unlocked_deleter{});
}

namespace detail {
// Drops a Python reference with the lock held; once the gate is closed the reference is
// leaked instead (the process is ending).
struct object_deleter {
  gate_t* gate;
  void operator()(py::object* p) const {
    if (lock_held() && interpreter_usable()) {
      delete p;
      return;
    }
    if (!interpreter_usable() || !enter(gate)) {
      p->release();
      delete p;
      return;
    }
    py::gil_scoped_acquire locked;
    gate->entering.fetch_sub(1);
    delete p;
  }
};
}  // namespace detail

namespace detail {
// What a callback is called, for a warning: its qualified name and where it is defined.
inline std::string callback_name(const py::handle& fn) {
  try {
    std::string name = py::str(py::getattr(fn, "__qualname__", py::getattr(fn, "__name__", py::repr(fn))));
    const py::object code = py::getattr(fn, "__code__", py::none());
    if (!code.is_none())
      name += " (" + py::str(code.attr("co_filename")).cast<std::string>() + ":" +
              py::str(code.attr("co_firstlineno")).cast<std::string>() + ")";
    return name;
  } catch (const py::error_already_set&) {
    return "a callback";
  }
}

// A thread of ours inside a Python callback, noted for the exit. Should the exit have left the
// thread there (the callback did not return in time), the thread parks for good once it
// returns: what it served may be gone.
class in_callback {
 public:
  in_callback(gate_t* g, std::shared_ptr<const std::string> name) : gate_(g) {
    try {
      app_utils::lock_guard lk(gate_->callbacks_mutex);
      gate_->in_callbacks.push_back({std::this_thread::get_id(), std::move(name), app_utils::fork::generation()});
      noted_ = true;
    } catch (...) {
    }
  }
  ~in_callback() {
    if (!noted_) return;
    {
      app_utils::lock_guard lk(gate_->callbacks_mutex);
      auto& v = gate_->in_callbacks;
      const auto it = std::find_if(v.begin(), v.end(), [](const auto& e) { return e.id == std::this_thread::get_id(); });
      if (it != v.end()) v.erase(it);
    }
    if (zelk::host_wait::parked(std::this_thread::get_id())) park_forever();
  }
  in_callback(const in_callback&) = delete;
  in_callback& operator=(const in_callback&) = delete;

 private:
  gate_t* gate_;
  bool noted_ = false;
};
}  // namespace detail

template <class Signature>
class callable;

// A Python callable that native code stores, copies and calls from any thread.
template <class R, class... A>
class callable<R(A...)> {
 public:
  callable() = default;
  // Needs the lock (the caller is a binding holding it); None gives an empty callable.
  explicit callable(py::object fn) {
    if (fn.is_none()) return;
    gate_ = detail::gate();
    name_ = std::make_shared<const std::string>(detail::callback_name(fn));
    fn_ = std::shared_ptr<py::object>(new py::object(std::move(fn)), detail::object_deleter{gate_});
  }

  explicit operator bool() const noexcept { return fn_ != nullptr; }

  // Takes the lock, calls, converts the result; once the exit hook has run nothing is called
  // and a default R comes back. A Python exception comes out as
  // py::error_already_set (which takes the lock itself when it goes). One of our threads
  // (a hub's read thread) is out of the module meanwhile, as a script thread between calls.
  R operator()(A... args) const {
    if (!fn_ || !interpreter_usable() || !detail::enter(gate_)) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    const detail::in_callback noted(gate_, name_);
    // Going into the callback and coming back (the marks set under the module's locks, the
    // interpreter lock taken) are the module's; only the callback's own code is the script's.
    std::optional<app_utils::inside_scope> edge(std::in_place);
    const zelk::host_wait::callback_scope in_script;
    py::gil_scoped_acquire locked;
    gate_->entering.fetch_sub(1);
    edge.reset();
    struct back_t {
      std::optional<app_utils::inside_scope>& edge;
      ~back_t() { edge.emplace(); }
    } back{edge};
    py::object result = (*fn_)(std::forward<A>(args)...);
    if constexpr (!std::is_void_v<R>) return result.template cast<R>();
  }

 private:
  std::shared_ptr<py::object> fn_;
  std::shared_ptr<const std::string> name_;
  detail::gate_t* gate_ = nullptr;
};

}  // namespace zelk::pylock
