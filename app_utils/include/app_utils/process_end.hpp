// app_utils/process_end.hpp
//   app_utils::process_end::begin        the process ends: no thread of ours starts from here on
//   app_utils::process_end::refuse_start a start of a bench or link refused once the end began
//   app_utils::process_end::thread       taken by whoever starts a thread of ours, handed to it
//   app_utils::process_end::live_threads threads of ours that have neither ended nor parked
//
// When the process ends (the interpreter's exit), exit() frees the library's static objects
// while threads that are still running may read them. The exit first begins the end here, so
// that nothing starts a new thread afterwards, then stops what runs and waits until every
// thread of ours has ended (or parked for good, reading nothing more).
#pragma once

#include <atomic>
#include <utility>

namespace app_utils::process_end {

// Once called, refuse_start and thread::start throw: a thread started now would outlive what it
// reads. Never undone in this process.
void begin() noexcept;
bool begun() noexcept;

// Throws std::runtime_error naming `what` (what a caller tried to start) once the end began.
void refuse_start(const char* what);

// Threads of ours that started and have neither ended nor parked for good.
int live_threads() noexcept;

// A thread of ours, counted live from its start until its body is done: made (counted) by the
// starter before the thread exists, moved into the thread's body, which lets it go as the very
// last thing it does. A starter whose thread could not be made lets it go itself.
class thread {
 public:
  thread() noexcept = default;
  // Refuses (as refuse_start) once the end began, unless `even_at_end`: a thread that finishes
  // an end (a deferred release) is counted but never refused.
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

}  // namespace app_utils::process_end
