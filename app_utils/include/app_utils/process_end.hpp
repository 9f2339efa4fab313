// app_utils/process_end.hpp
//   app_utils::process_end::stage        how far the process's end has come
//   app_utils::process_end::begin        the end reaches a stage: what it ends starts no more
//   app_utils::process_end::refuse_start a start refused once the end reached a stage
//   app_utils::process_end::thread       taken by whoever starts a thread of ours, handed to it
//   app_utils::process_end::live_threads threads of ours that have neither ended nor parked
//   app_utils::process_end::runner       what runs threads of ours (a link, a simulation), stopped
//                                        by the end wherever it is held
//   app_utils::process_end::finish       the whole end: every start refused, every runner stopped,
//                                        our threads waited for; run at exit
//
// When the process ends, exit() frees the library's static objects while threads that are still
// running may read them. The end therefore refuses every start of a thread of ours, stops what
// runs (every enlisted runner, whoever holds it: a global, a leaked owner, a kept handle) and
// waits until every thread of ours has ended (or parked for good, reading nothing more). The
// first thread of ours registers `finish` with std::atexit, so that a C++ program's exit
// (a return from main, std::exit on any thread) ends the same way; the Python module runs the
// end itself, in two stages (the benches at its exit hook, the rest once the interpreter has
// finalised: see zelk/cpp/pybind/python_exit.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace app_utils::process_end {

// Never goes back.
enum class stage : int {
  running = 0,
  // The benches are stopped (simulations and the links to them) and none starts again, while
  // links to real devices still serve the program's own last words (an interpreter's exit
  // functions and finalisers that stop a motor).
  benches_ended = 1,
  // Nothing of ours starts, and all of it is stopped.
  process_ends = 2,
};

// The end reaches `s` (a later stage stays).
void begin(stage s = stage::process_ends) noexcept;
stage reached() noexcept;
// Whether the end reached process_ends.
bool begun() noexcept;

// Throws std::runtime_error naming `what` (what a caller tried to start) once the end reached
// `from`.
void refuse_start(const char* what, stage from = stage::process_ends);

// Threads of ours that started and have neither ended nor parked for good.
int live_threads() noexcept;

// A thread of ours, counted live from its start until its body is done: made (counted) by the
// starter before the thread exists, moved into the thread's body, which lets it go as the very
// last thing it does. A starter whose thread could not be made lets it go itself.
class thread {
 public:
  thread() noexcept = default;
  // Refuses (as refuse_start) once the process ends, unless `even_at_end`: a thread that
  // finishes an end (a deferred release) is counted but never refused. The first start
  // registers `finish` with std::atexit.
  static thread start(const char* what, bool even_at_end = false);
  thread(thread&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  thread& operator=(thread&& other) noexcept;
  ~thread() { done(); }

  // On the new thread: runs the body, counted until it returns (or the thread parks).
  template <class F>
  decltype(auto) run(F&& body) {
    struct ends_t {
      thread& t;
      ~ends_t() { t.done(); }
    } ends{*this};
    runs_here();
    return std::forward<F>(body)();
  }
  // Counted no more (the body is done, or the thread could not be made).
  void done() noexcept;

 private:
  void runs_here() noexcept;
  bool counted_ = false;
};

// The calling thread of ours parks for good: it reads nothing more, so the end does not wait
// for it. Once per thread; nothing for a thread that is not ours.
void parks() noexcept;

// Threads of ours the end leaves where they are without their parking (inside a Python callback
// that does not return): the end waits for the others only.
void leave_behind(int count) noexcept;

// Something that runs threads of ours: enlisted from the first thread it starts until its end
// begins, so that the process's end stops it wherever it is held. Its owner retires it first
// thing where its end begins (the most derived destructor), before anything of it goes: a stop
// of the end under way on another thread is waited for there, so the end never acts on a half
// destroyed object, and calls through no virtual table (`stop` is a plain function).
class runner {
 public:
  // Stops what `self` runs. `whole` false: the benches' stage, where only a bench stops (a
  // simulation, a link to a simulated device) and a link to a real device goes on.
  using stop_fn = void (*)(void* self, bool whole);

  // `order`: a pass stops lower orders first (the links before the simulations they run on).
  runner(void* self, stop_fn stop, int order = 0) noexcept : self_(self), stop_(stop), order_(order) {}
  ~runner() { retire(); }
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  // A most derived class's own stop, set before its first start.
  void set_stop(stop_fn stop) noexcept { stop_ = stop; }
  // From where its first thread starts; again after a retire (a simulation reset and run anew).
  void enlist() noexcept;
  // Where its end begins: never stopped by the end from here on.
  void retire() noexcept;
  // A forked child's: the parent's runner is no more the child's to stop or wait for.
  void forget_for_child() noexcept;

 private:
  friend void stop_runners(bool whole) noexcept;
  void* self_;
  stop_fn stop_;
  int order_;
  // Under the registry's lock.
  bool enlisted_ = false;
  std::uint64_t pass_ = 0;
  std::thread::id stopping_{};  // the thread whose stop acts on it now
};

// Stops every enlisted runner once (those enlisted meanwhile too), one at a time and lower orders
// first, without a lock of the registry held. What a stop throws is dropped: nothing may escape an end.
void stop_runners(bool whole) noexcept;

// A step of the end that an upper layer adds (the mock device registry lets its devices go),
// run by finish after the runners have stopped. Added once per step.
void at_end(void (*step)()) noexcept;

// The whole end, once per process (later calls return at once): begin(process_ends), stop every
// runner, run the steps, then wait until every thread of ours has ended or parked, 3 s at most
// (then a warning on standard error).
void finish() noexcept;

}  // namespace app_utils::process_end
