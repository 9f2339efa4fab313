// app_utils/trace.hpp
//   ZELK_TRACE(what, who, t_us, a, b)  one event of the run trace (off unless a test turns it on):
//                                      what, on which clock, at which simulated time, two values
//   app_utils::trace::start/take       turns it on (emptied) and takes what it holds, as text
//   app_utils::trace::name_thread      the calling thread's name in the trace
//   app_utils::trace::hook             a point where a test may delay a thread (a perturbation)
//
// A debugging aid for runs that should repeat and do not: where each frame, injected task,
// host hold and turn reached which clock, at which simulated time and step. Two runs that
// printed different bytes are compared thread by thread (and clock by clock); the first line
// that differs points at the interleaving. Delaying a thread at a point makes an interleaving
// that a busy machine makes once in a thousand runs happen in every run. Off, a trace point or
// a hook costs one relaxed load and evaluates nothing else; neither is placed on the
// firmware's interrupt path.
//
// All of it is compiled in where ZELK_DEBUG_HOOKS is 1 (the test builds); elsewhere (the module
// pip builds, the benchmarks) a trace point or a hook is no code at all and nothing can turn
// one on: only `on`, `hooked`, `hook`, `record_event` and `name_thread` are there, doing nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifndef ZELK_DEBUG_HOOKS
#define ZELK_DEBUG_HOOKS 0
#endif

namespace app_utils::trace {

// Points where a test delays a thread to make a rare interleaving happen every time. A point
// is a function the test installs (null: none); its site calls it with the point's argument.
enum class point : int {
  hold_published,  // a host thread's hold placed, just before the group publishes it (its due time)
  turn_taken,      // a host thread has its turn, before it acts (its due time)
  turn_given_up,   // a host thread is about to give its turn up for a wait
  reader_turn,     // the read loop, its turn read, before it hands it out (the turn's time)
  poll,            // the polling loop, before a poll
  call_edge,       // a script thread enters or leaves a call of the module (1: enters)
  host_bytes,      // bytes of the host reach a device, before they are queued
  step_stands,     // a simulation's step, about to stand at a host's hold (its time)
  halt_left,       // a simulation's thread, resumed, about to leave the pause it halted at (its time)
  turn_wait,       // a host thread, its hold placed, about to wait for its turn (before it looks)
  lock_let_go,     // a thread has let the connect lock go, its waiters woken
  turns_back,      // a host thread's wait for another thread ended, about to take its turns back
  turn_short,      // a host thread waiting for its turn has read the clocks short of it, under the group's
                   // lock, before it judges whether they step no more (its due time)
  reply_woken,     // a thread waiting for replies is woken, before it looks again (its lock let go)
  handover_looked, // a thread waiting for a hand-over found the work under way, about to give up
                   // the hold another waiter's hand-over placed for it (the hand-over's lock held)
  loop_ended,      // a hub loop's thread, its loop returned, before its joiner can see it ended
  end_deferred,    // a client let go on its hub's read thread: the thread its end was handed to, before
                   // that end begins
  reboot_gap,      // a simulation's thread at a reboot: the ending firmware's links let go (its deinit
                   // hook run), before the next firmware's thread is started
  request_answered, // a thread's request has its reply (its wait over, its turn back), before its caller
                    // goes on (to its next request)
  member_added,     // an actuator added to a gateway, its start-up done, before the call returns
  member_ends,      // a gateway's end (its own, or the process's), its actuators taken, before it ends each
                    // one
  clock_looked,     // a wait for a hand-over has given the thread's turns on the work's clock up, its look at
                    // that clock (a copy of its owner) in hand, under its caller's lock
  count
};

#if ZELK_DEBUG_HOOKS

extern std::atomic<bool> g_on;

inline bool on() noexcept { return g_on.load(std::memory_order_relaxed); }

// `what` is a literal (kept as a pointer); `who` is copied (its first 23 characters).
void record_event(const char* what, std::string_view who, std::int64_t t_us, std::int64_t a = 0,
                  std::int64_t b = 0) noexcept;

// Emptied and turned on (true), or off.
void start(bool on_now = true);
// The events so far, one line each, in the order they were recorded.
std::vector<std::string> take();
// The calling thread's name in the trace (else "t<n>", numbered as threads first record).
void name_thread(std::string_view name) noexcept;

// A point by its name (the enumerator's), or point::count for none.
point point_named(std::string_view name) noexcept;
using hook_fn = void (*)(point, std::int64_t);
extern std::atomic<hook_fn> g_hooks[static_cast<int>(point::count)];
inline bool hooked(point p) noexcept { return g_hooks[static_cast<int>(p)].load(std::memory_order_relaxed) != nullptr; }
inline void hook(point p, std::int64_t arg = 0) {
  if (const hook_fn f = g_hooks[static_cast<int>(p)].load(std::memory_order_relaxed)) [[unlikely]]
    f(p, arg);
}
// Installs f at p (null removes it).
void set_hook(point p, hook_fn f) noexcept;
// Installs at every point a delay of up to `max_us` of real time, taken with a chance of
// `permille`/1000 at each pass (a sleep, else a yield): rare interleavings become common.
// 0: none.
void jitter(int permille, int max_us, std::uint64_t seed = 1) noexcept;
// Installs at `p` a delay of `us` of real time at every pass (0: none).
void delay(point p, int us) noexcept;

#else  // !ZELK_DEBUG_HOOKS

constexpr bool on() noexcept { return false; }
inline void record_event(const char*, std::string_view, std::int64_t, std::int64_t = 0, std::int64_t = 0) noexcept {}
inline void name_thread(std::string_view) noexcept {}
constexpr bool hooked(point) noexcept { return false; }
inline void hook(point, std::int64_t = 0) noexcept {}

#endif

}  // namespace app_utils::trace

// The arguments are evaluated only while the trace records.
#define ZELK_TRACE(...)                                                           \
  do {                                                                            \
    if (::app_utils::trace::on()) [[unlikely]] ::app_utils::trace::record_event(__VA_ARGS__); \
  } while (false)
