// host_clock/host_wait.hpp
//   zelk::host_wait::wait_until   the one blocking wait of a host thread
//   zelk::host_wait::off_clock    a host thread's turns given up while it waits for something
//                                 other than the clock's own move
//   zelk::host_wait::call_scope   a call of a script thread (between two: its hold may be passed)
//   zelk::host_wait::callback_scope a script's callback run by one of our threads
//   zelk::host_wait::reader_key   the thread whose reads another wait needs (a hub's read thread)
//
// Every blocking wait of a host thread goes through wait_until: it wakes at least every
// cancel::check_period of real time (counted per thread, across waits), asks the thread's
// cancel hook without its lock and, when the hook returns (a Python signal handler may have
// run and taken turns), gives the thread's turns up again if the wait had given them up. A
// wait for anything but the clock's own move (a reply, another thread, a collection's turn, a
// simulation's run) runs inside an off_clock scope: the clock may go on meanwhile, and the
// thread follows it again after. What a clock with turns does at each of these is its
// TurnTable's (turn_table.hpp).
// A thread's holds end with the thread.
#pragma once

#include <app_utils/cancel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zelk {
class TurnTable;
}

namespace zelk::host_wait {

using steady = std::chrono::steady_clock;

// Called by a table when the calling thread places its own hold on it (under the table's lock).
void note_hold(const TurnTable& table) noexcept;
// Whether the calling thread is inside an off_clock scope that covers `table`.
bool off_clock_now(const TurnTable& table) noexcept;
// Whether the calling thread is inside a script's call (call_scope): only such threads count
// as script threads waiting on a clock. A thread that acts for a call without being in one
// (an asynchronous call's task, the internal loops) rides along.
bool in_call() noexcept;
// Script threads waiting inside a call (every wait_until of a thread in a call counts, and
// what a clock counts for its holds), and the part the calling thread adds: a thread's hold is
// passed only for another thread's wait.
std::atomic<int>& script_waits() noexcept;
const std::shared_ptr<std::atomic<int>>& own_script_waits();
// Counts the calling thread's wait while it lasts, when it is inside a call.
class script_wait {
 public:
  script_wait() noexcept;
  ~script_wait();
  script_wait(const script_wait&) = delete;
  script_wait& operator=(const script_wait&) = delete;

 private:
  bool counted_ = false;
};

// A script's own run of a simulation (run_for_time, wait_time...): the thread follows the
// simulation's lockstep group from where the run ends, also when the run is its first act on
// it (runs the module makes for a call, a device's start or a read of a paused simulation,
// leave the thread as they found it).
class script_step {
 public:
  script_step() noexcept;
  ~script_step();
  script_step(const script_step&) = delete;
  script_step& operator=(const script_step&) = delete;
};
bool in_script_step() noexcept;

// Marks the calling thread as one of ours that acts for calls (a read, polling or auto-connect
// loop, an asynchronous call's task): Python it calls back into (a callback) makes no call of
// a script there.
void ride_along() noexcept;
bool rides_along_now() noexcept;

// The calling thread waits on `table`'s clock for the scope (its turn there, a reply, a task,
// a run): its holds on clocks not linked with it wait elsewhere meanwhile
// (TurnTable::waits_elsewhere), so that a wait on one bench never stalls another bench the
// thread also follows while other script threads wait there.
class waiting_on {
 public:
  explicit waiting_on(const TurnTable& table);
  ~waiting_on();
  waiting_on(const waiting_on&) = delete;
  waiting_on& operator=(const waiting_on&) = delete;

 private:
  std::vector<const TurnTable*> marked_;
};

// Gives up the calling thread's turns on every clock it holds, for the scope; takes them back
// when it ends (not while an exception passes: the thread then follows at its next call).
// Given a clock, the thread waits for that clock to move (a run of its simulation): only the
// turns on the clocks linked with it are given up (those on other benches stay where they
// are: they wait elsewhere), the linked ones go no further than it, and the thread takes its
// turns back where it ended.
class off_clock {
 public:
  off_clock();
  explicit off_clock(const TurnTable& mover);
  ~off_clock();
  off_clock(const off_clock&) = delete;
  off_clock& operator=(const off_clock&) = delete;

 private:
  int exceptions_;
  const TurnTable* mover_ = nullptr;
  std::optional<waiting_on> elsewhere_;  // a run's wait: the other benches'
};

// The calling thread holds every clock it gave its turn up on (those that move with `group`,
// when given) where that clock stands now (a wait left by an error; see TurnTable::stand_here).
void stand_where_clocks_are(const TurnTable* group = nullptr) noexcept;

// A thread that can never come back to its caller parks for good (a thread of ours inside a
// Python callback at exit, once the way back to the interpreter is closed). Joins of it give
// up instead of waiting for ever.
[[noreturn]] void park_forever();
bool parked(std::thread::id id) noexcept;

// After the thread's cancel hook returned inside a wait: a signal handler's calls may have
// taken turns; a wait inside an off_clock scope gives them up again.
void after_hook() noexcept;

// Marks a call of a script thread (nesting: a signal handler's calls inside a wait). A thread
// that has made such calls and is between two of them holds the clock only while no script
// thread waits on it inside a call.
class call_scope {
 public:
  call_scope() noexcept;
  ~call_scope();
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;
};

// A script's callback run by one of our threads (a fault callback on a hub's read thread):
// between the callback's calls of the module the thread stands as a script thread between
// two calls does (its holds passed once it has been blocked outside the module for the grace
// while a script thread waits inside a call), and inside them as one in a call. No effect on
// other threads.
class callback_scope {
 public:
  callback_scope() noexcept;
  ~callback_scope();
  callback_scope(const callback_scope&) = delete;
  callback_scope& operator=(const callback_scope&) = delete;

 private:
  bool marks_ = false;
  int outer_calls_ = 0;
};

// The thread that reads what waits of other threads need (a hub's read thread, which runs
// the fault callbacks too), as an opaque key its owner registers for the thread: a wait on
// that thread for work that needs its reads could never end, and is refused (null: no reader).
using reader_key = const void*;
// The calling thread reads for `key` for the rest of its life.
void reads_for(reader_key key) noexcept;
// Whether the calling thread reads for `key` (never for null).
bool reads_here(reader_key key) noexcept;
// Throws when the calling thread reads for `key`: what it would wait for needs its own reads.
void refuse_wait_on_reader(reader_key key);

// What a wait puts aside while its thread's cancel hook runs (a signal handler may call into
// the same handler): leave() with the wait's lock held before the hook, come_back() with it
// held again after a hook that returned.
struct aside_t {
  virtual void leave() {}
  virtual void come_back() {}

 protected:
  ~aside_t() = default;
};

// The one blocking wait: until done() (looked at with lk held) or `deadline`, blocking with
// block(lk, until) (which may return early). Wakes at least every cancel::check_period of real
// time on a thread with a cancel hook, and asks the hook with lk released; `cancelled` leaves
// with lk released. Returns done()'s last value.
template <class Lock, class Done, class Block>
bool wait_until(Lock& lk, Done&& done, Block&& block, steady::time_point deadline = steady::time_point::max(),
                aside_t* aside = nullptr) {
  const bool cancellable = app_utils::cancel::armed();
  const script_wait counted;
  for (;;) {
    if (done()) return true;
    const auto now = steady::now();
    if (now >= deadline) return false;
    // The thread's own schedule: a caller's loop of short waits asks as often as a long one.
    const auto next_check = cancellable ? app_utils::cancel::next_check() : steady::time_point::max();
    if (now >= next_check) {
      if (aside) aside->leave();
      lk.unlock();
      app_utils::cancel::check();
      after_hook();
      lk.lock();
      if (aside) aside->come_back();
      continue;
    }
    block(lk, std::min(deadline, next_check));
  }
}

// The same on a condition variable.
template <class Lock, class Cv, class Done>
bool wait_on(Lock& lk, Cv& cv, Done&& done, steady::time_point deadline = steady::time_point::max(),
             aside_t* aside = nullptr) {
  return wait_until(
      lk, std::forward<Done>(done),
      [&cv](Lock& l, steady::time_point until) {
        if (until == steady::time_point::max()) cv.wait(l);
        else cv.wait_until(l, until);
      },
      deadline, aside);
}

// A lock for waits that need none (a future, a sleep).
struct no_lock {
  void lock() noexcept {}
  void unlock() noexcept {}
};

}  // namespace zelk::host_wait
