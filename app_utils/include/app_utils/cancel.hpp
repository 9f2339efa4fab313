// app_utils/cancel.hpp
//   app_utils::cancel::check()        asks the calling thread's owner whether to give up now
//   app_utils::cancel::armed()        whether the calling thread has such an owner
//   app_utils::cancel::hook_scope     installs the owner's hook for a scope of a thread
//   app_utils::cancel::cancelled      what a hook throws to end the wait it was asked from
//   app_utils::cancel::check_period   how often a cancellable wait asks, at least
//   app_utils::cancel::next_check()   when the calling thread's next ask is due
//   app_utils::cancel::shield         a scope whose waits are never cancelled
//   app_utils::cancel::keep()         holds a cancellation caught where it could not pass
//   app_utils::cancel::throw_if_kept() raises a held one before the thread acts or waits again
//   app_utils::cancel::take_kept()    what the hook's owner takes back at the end of its scope
//
// A thread that blocks on behalf of a caller who may give up (a Python thread on Ctrl-C)
// arms a hook; every wait on such a thread wakes at least once per check_period of real
// time, calls check() with no lock held, and on `cancelled` gives back what it holds
// (registrations, pause conditions) before it lets the exception pass. The period runs per
// thread, not per wait: a loop of short waits (1 ms sleeps, slices) asks as often as one long
// wait does. An ask is an act of the owner (a Python signal handler has run when the hook
// throws): a `cancelled` caught where it cannot pass (a wait's end in a destructor) is kept,
// never dropped, and the thread's next wait, ask or act raises it; what is still kept when the
// owner's scope ends is the owner's to raise (take_kept).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace app_utils::cancel {

inline constexpr std::chrono::milliseconds check_period{50};

// Deliberately not a std::exception: code that handles ordinary failures must not take a
// caller's decision to stop for one.
class cancelled {
 public:
  explicit cancelled(std::shared_ptr<void> reason = {}) noexcept : reason_(std::move(reason)) {}
  // What the hook's owner needs to report the cancellation (opaque here).
  const std::shared_ptr<void>& reason() const noexcept { return reason_; }

 private:
  std::shared_ptr<void> reason_;
};

using hook_fn = void (*)(void* context);

// Installs `hook` for the calling thread until the scope ends (the previous one comes back).
// `acts`: the hook may act meanwhile (a signal handler's calls of a script); one that only
// looks at a flag says false, and a wait has nothing to put right after it.
// A cancellation kept in the scope belongs to its hook: an outer one's comes back with it.
class hook_scope {
 public:
  hook_scope(hook_fn hook, void* context, bool acts = true) noexcept;
  ~hook_scope();
  hook_scope(const hook_scope&) = delete;
  hook_scope& operator=(const hook_scope&) = delete;

 private:
  hook_fn previous_hook_;
  void* previous_context_;
  std::chrono::steady_clock::time_point previous_next_;
  bool previous_acts_;
  std::optional<cancelled> previous_kept_;
};

bool armed() noexcept;
// Whether the calling thread's hook may act when asked (see hook_scope).
bool hook_acts() noexcept;

// Calls the thread's hook, which may throw `cancelled`; a kept cancellation is thrown instead,
// without asking. Does nothing while the thread is unwinding: a wait in a destructor must never
// throw a second exception.
void check();

// For a `cancelled` caught where it cannot pass (a destructor): the thread's hook scope keeps it
// (the first one, when two come) until throw_if_kept, check or take_kept hands it on. Nothing
// is kept on a thread without a hook.
void keep(const cancelled& c) noexcept;
// Throws the kept cancellation (once), unless the thread is unwinding. Called before each wait
// and act of a thread that may give up: after a cancellation the caller does nothing more.
void throw_if_kept();
// Hands the kept cancellation to the hook's owner, for its scope's end (none: empty).
std::optional<cancelled> take_kept() noexcept;

// When the calling thread's next check is due: a check_period after the hook was armed or
// last asked.
std::chrono::steady_clock::time_point next_check() noexcept;

// No hook for the scope: waits that must run to their end (a destructor joining the threads
// that use its object, a thread's set-up) are never cancelled, whoever called them.
class shield {
 public:
  shield() noexcept : disarmed_(nullptr, nullptr) {}

 private:
  hook_scope disarmed_;
};

}  // namespace app_utils::cancel
