#pragma once
// The module's rule on the interpreter lock, in one place for every binding:
// - a call that may wait (replies, sleeps, runs, joins, connects, future results, registry
//   lock, destruction of objects that own threads) converts its arguments with the lock,
//   drops it for the native work and takes it back for the result: `pylock::blocking` on
//   the binding, or `pylock::without_lock` around the native part of a lambda;
// - objects that own threads are handed to Python through `pylock::make_shared_unlocked`,
//   so that dropping the last Python reference joins their threads without the lock;
// - native threads reach Python only through `pylock::callable`, which takes the lock for
//   the call, skips it once the interpreter is finalising, and drops the Python object with
//   the lock held whatever thread lets it go. Never call one while holding a native lock
//   that a thread holding the interpreter lock may wait on.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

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
[[noreturn]] inline void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the lock back after native work. A daemon thread coming back while the interpreter
// finalises would be ended by it from inside a destructor, which aborts the process: such a
// thread parks instead (the process is ending). Should finalisation begin while this thread
// waits for the lock, the interpreter's thread exit unwinds through here, so this may throw.
inline void take_back(PyThreadState* ts) noexcept(false) {
  if (!interpreter_usable() && ::gettid() != ::getpid()) park_forever();
  PyEval_RestoreThread(ts);
}
}  // namespace detail

// The lock released for the lifetime of the guard, when the calling thread holds it.
class unlocked_scope {
 public:
  unlocked_scope() : ts_(lock_held() && interpreter_usable() ? PyEval_SaveThread() : nullptr) {}
  ~unlocked_scope() noexcept(false) {
    if (ts_ != nullptr) detail::take_back(ts_);
  }
  unlocked_scope(const unlocked_scope&) = delete;
  unlocked_scope& operator=(const unlocked_scope&) = delete;

 private:
  PyThreadState* ts_;
};

// On a binding: arguments are converted with the lock, the function runs without it, the
// result is built with it again. The function must not touch Python objects.
using blocking = py::call_guard<unlocked_scope>;

// Runs f without the interpreter lock when the calling thread holds it (and may drop it).
template <class F>
decltype(auto) without_lock(F&& f) {
  unlocked_scope unlocked;
  return std::forward<F>(f)();
}

// Deleter of shared holders whose destructor may join threads that wait for the lock.
struct unlocked_deleter {
  template <class T>
  void operator()(T* p) const {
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
// Drops a Python reference with the lock held; after finalisation has begun the reference
// is leaked instead (the interpreter reclaims it, a native thread may not take the lock).
struct object_deleter {
  void operator()(py::object* p) const {
    if (!interpreter_usable()) {
      p->release();
      delete p;
      return;
    }
    py::gil_scoped_acquire locked;
    delete p;
  }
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
    if (!fn.is_none()) fn_ = std::shared_ptr<py::object>(new py::object(std::move(fn)), detail::object_deleter{});
  }

  explicit operator bool() const noexcept { return fn_ != nullptr; }

  // Takes the lock, calls, converts the result; while the interpreter finalises nothing is
  // called and a default R comes back. A Python exception comes out as
  // py::error_already_set (which takes the lock itself when it goes).
  R operator()(A... args) const {
    if (!fn_ || !interpreter_usable()) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    py::gil_scoped_acquire locked;
    py::object result = (*fn_)(std::forward<A>(args)...);
    if constexpr (!std::is_void_v<R>) return result.template cast<R>();
  }

 private:
  std::shared_ptr<py::object> fn_;
};

}  // namespace zelk::pylock
