// app_utils/fork.hpp
//   app_utils::fork::generation       which process this is: 0 in the one that started, one more
//                                     in each child forked since
//   app_utils::fork::process_deleter  a shared owner's deleter that ends its object only in the
//                                     process that made it
//   app_utils::fork::hold_across      a process-wide lock taken around every fork, so that a
//                                     child finds what it guards whole and the lock free
//   app_utils::fork::on_child         work a forked child does first (forgetting the parent's
//                                     objects that process-wide lists hold)
//
// A child forked while simulations and hubs run has none of their threads, and their locks may
// stay taken for good by threads that exist only in the parent; their condition variables
// count waiters that will never leave. Ending such an object there would join threads that do
// not exist, or wait on those locks: the child lets the parent's objects go without ending them
// (their memory stays with the child until it ends), and the parent goes on untouched.
#pragma once

#include <app_utils/locks.hpp>

#include <cstdint>
#include <functional>

namespace app_utils::fork {

std::uint64_t generation() noexcept;

// Whether an object made at generation `made_in` belongs to a process this one was forked from.
inline bool made_before_fork(std::uint64_t made_in) noexcept { return made_in != generation(); }

struct process_deleter {
  std::uint64_t made_in = generation();
  template <class T>
  void operator()(T* p) const {
    if (made_before_fork(made_in)) return;  // the parent's: left as it is
    delete p;
  }
};

// Around every fork of this process, `m` (of `rank`) is taken in its rank's place among the
// locks held across, then let go in parent and child. Only for locks held briefly, never while
// waiting for the interpreter lock or another thread's work.
void hold_across(app_utils::mutex& m, app_utils::lock_rank rank);

// Runs `f` in every child forked from now on, once the locks held across are free again, before
// any other code of the child. It must not throw, and touch nothing but this process's own
// lists (the parent's objects are out of reach).
void on_child(std::function<void()> f);

}  // namespace app_utils::fork
