// host_clock/host_wait.hpp
//   zelk::host_wait::wait         the one blocking wait of a host thread, told what it waits for
//   zelk::host_wait::waits_for    what a wait waits for: nothing a clock brings, another host
//                                 thread, a hand-over, a simulation's run, a reader's replies
//   zelk::host_wait::handoff      work of one thread that hands its waiters over at its end
//   zelk::host_wait::call_scope   a call of a script thread (between two: its hold may be passed)
//   zelk::host_wait::callback_scope a script's callback run by one of our threads
//   zelk::host_wait::reader_key   the thread whose reads another wait needs (a hub's read thread)
//
// Every blocking wait of a host thread is a `wait`, which says what it waits for; the wait
// does the rest with the thread's turns on clocks with turns (turn_table.hpp): it looks once
// with its turns as they are, and only when it must block gives them up as what it waits for
// needs (nothing, all of them, those of a simulation's group), asks the thread's cancel hook
// every cancel::check_period of real time without its lock (a Python signal handler may run
// and take turns: they are given up again), and when it ends takes them back where what it
// waited for left the clock (the time a run or a hand-over ended, the read loop's turn that
// brought a reply); left by an error it holds the clocks where they stand. Declare the wait
// before the lock it waits with: its turns are taken back once that lock is released.
// A thread's holds end with the thread. The code is split by job over host_wait*.cpp.
#pragma once

#include <app_utils/cancel.hpp>
#include <app_utils/locks.hpp>

#include "host_clock/time_source.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk {
class TurnTable;
}

namespace zelk::host_wait {

using steady = std::chrono::steady_clock;

// Called by a table when the calling thread places its own hold on it (under the table's lock).
void note_hold(const TurnTable& table) noexcept;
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
// The same for an asynchronous call's task, which does a script's call on its behalf: a wait of
// it that a paused bench keeps from its end raises as that call's own wait would.
void ride_along_for_a_call() noexcept;
// Whether a wait of the calling thread that a bench paused where only a host's resume goes on
// keeps from its end waits for the resume (one of our loops) rather than raising (a script's
// thread, an asynchronous call's task): the `ours` of meets_pause, judged by what the thread is.
bool waits_for_resume() noexcept;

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
  // Only the turns on `group`'s lockstep group, which does not move by itself for the wait (a
  // hand-over there ends it); those on other benches wait elsewhere.
  struct group_only {};
  off_clock(const TurnTable& group, group_only);
  ~off_clock();
  // Takes the turns back now; a caller that gives up meanwhile hears so (the end of the scope
  // keeps it for its next wait or act: cancel::keep).
  void end();
  // The wait it served was left by an error that its caller caught before the scope ends: the
  // scope ends as when the error passes it.
  void left_by_error() noexcept { errored_ = true; }
  off_clock(const off_clock&) = delete;
  off_clock& operator=(const off_clock&) = delete;

 private:
  void close();
  void take_back();
  int exceptions_;
  bool errored_ = false;
  const TurnTable* mover_ = nullptr;  // a run's simulation, or the group given up (tracks_ false)
  bool tracks_ = false;
  bool ended_ = false;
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
// The exit leaves thread `id` where it is (inside a Python callback that does not return):
// joins of it give up as for a parked thread, and it parks should it ever come back.
void leave_parked(std::thread::id id) noexcept;

// After the thread's cancel hook returned inside a wait: a signal handler's calls may have
// taken turns; a wait inside an off_clock scope gives them up again.
void after_hook() noexcept;

// Marks a call of a script thread (nesting: a signal handler's calls inside a wait). A thread
// that has made such calls and is between two of them holds the clock only while no script
// thread waits on it inside a call. The Python module marks every call of a script's threads;
// a C++ program whose threads share a bench marks its calls the same way to get the same rules
// (without it, a thread that followed the bench holds it until its next call, however long it
// waits outside the module: let_go() first).
class call_scope {
 public:
  call_scope() noexcept;
  ~call_scope();
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;

 private:
  // Inside the module from its first step to its last (the marks it sets take locks).
  app_utils::inside_scope inside_;
};

// A thread that a script thread starts follows the clocks the starting thread follows from
// where that one stands, from its very start: the starting thread makes the token just before
// the new thread exists, and the new thread calls started() before any code of its own runs.
// Until its first call of the module it stands as a thread between calls (its hold passed
// once it has been blocked outside the module for the grace, or has computed for a while,
// while a script thread waits inside a call). Until then the clocks stand for it: a start
// that failed drops the token (or calls drop()).
class thread_start {
 public:
  // Null when the calling thread holds no clock to pass on (or is one of ours).
  static std::shared_ptr<thread_start> begins();
  // Adopts the holds; those the calling thread cannot adopt (it follows the clocks already)
  // are released.
  void started() noexcept;
  // Releases the holds no thread adopted.
  void drop() noexcept;
  ~thread_start();
  thread_start() = default;
  thread_start(const thread_start&) = delete;
  thread_start& operator=(const thread_start&) = delete;

 private:
  // Adopts or releases every hold on a live table, once.
  template <class F>
  void settle(F&& f) noexcept;
  app_utils::mutex mutex_{app_utils::lock_rank::thread_start};
  std::vector<std::pair<const TurnTable*, std::uint64_t>> holds_ ZELK_GUARDED_BY(mutex_);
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
class reader_turns;
// The calling thread reads for `key` for the rest of its life, its turns those of `turns`.
void reads_for(reader_key key, const reader_turns* turns = nullptr) noexcept;
// Whether the calling thread reads for `key` (never for null).
bool reads_here(reader_key key) noexcept;
// Throws when the calling thread reads for `key`: what it would wait for needs its own reads.
void refuse_wait_on_reader(reader_key key);
// The calling thread reads for waits of which one ends at a pause once it has read up to it
// (reader_turns::asked_at_pause).
bool reader_asked_at_pause() noexcept;

// What a wait puts aside while its thread's cancel hook runs (a signal handler may call into
// the same handler): leave() with the wait's lock held before the hook, come_back() with it
// held again after a hook that returned.
struct aside_t {
  virtual void leave() {}
  virtual void come_back() {}
  // Whether the turns the hook's calls took are given up again at once; false: the wait does it
  // at its next look, which may find it done instead (a hand-over then placed them).
  virtual bool gives_up_after_hook() const { return true; }

 protected:
  ~aside_t() = default;
};

// The one blocking wait: until done() (looked at with lk held) or `deadline`, blocking with
// block(lk, until) (which may return early). Wakes at least every cancel::check_period of real
// time on a thread with a cancel hook, and asks the hook with lk released; `cancelled` leaves
// with lk released (a cancellation the thread kept, cancel::keep, before the first look).
// Returns done()'s last value. (Outside clang's lock analysis: it lets its
// caller's lock go and takes it back around the hook.)
template <class Lock, class Done, class Block>
ZELK_NO_THREAD_SAFETY_ANALYSIS bool wait_until(Lock& lk, Done&& done, Block&& block, steady::time_point deadline = steady::time_point::max(),
                aside_t* aside = nullptr) {
  const bool cancellable = app_utils::cancel::armed();
  // A caller that gave up where it could not say so (a wait's end) waits no more.
  if (cancellable) app_utils::cancel::throw_if_kept();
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
      if ((!aside || aside->gives_up_after_hook()) && app_utils::cancel::hook_acts()) after_hook();
      lk.lock();
      if (aside) aside->come_back();
      continue;
    }
    block(lk, std::min(deadline, next_check));
  }
}

// The one rule of a wait that a bench paused where only a host's resume goes on keeps from its
// end (`who`: the simulation that stands so, see TurnTable::paused_by): a script's wait raises at
// once ("the bench is paused"), and so does an asynchronous call's task, which does a script's
// call (its future ends as that call would: no script thread waits for a resume it alone could
// make); a thread of the module's own (`ours`: a hub's loop, waits_for_resume) waits for the
// resume: the call returns.
void meets_pause(const std::string& who, bool ours);
// The same for a wait on `clock` for what it has to bring: true when it stands so and the thread,
// one of ours, waits for the resume; false when it does not stand so.
bool meets_pause(const TimeSourceInterface& clock, bool ours);
// A script's request about to be sent on `clock`, refused at once while any clock of its group
// stands so: its answer would come only after the resume, and the wait for it would be
// refused then, with the request sent all the same.
void refuse_request_at_pause(const TimeSourceInterface& clock);

// A lock for waits that need none (a future, a sleep).
struct no_lock {
  void lock() noexcept {}
  void unlock() noexcept {}
};

// ---- the wait, told what it waits for ---------------------------------------------------------

class handoff;
class reader_turns;
struct reply_follower;

// What a wait waits for.
class waits_for {
 public:
  enum class kind { nothing, another_thread, handover, run, replies };
  // Nothing a clock with turns brings: the wait ends by itself or by a thread that needs no
  // turn (a lock held briefly, a loop told to stop, a port's readiness, a simulation's step).
  // The thread keeps its turns.
  static waits_for nothing() noexcept { return waits_for(kind::nothing); }
  // Work of another host thread (a connect, the end of a loop that may wait on a clock, a
  // client another thread uses): every turn of the thread is given up meanwhile, and taken
  // back where the clocks stand once the wait ends.
  static waits_for another_thread() noexcept { return waits_for(kind::another_thread); }
  // The same for work that, when `ended_at` is given, hands over where it ends: a thread that
  // follows the hand-over's clock waits as handover(*ended_at), any other as another_thread().
  static waits_for another_thread(handoff* ended_at);
  // Work of another thread that hands its waiters over at its end (handoff): the turns on its
  // clock are given up meanwhile (those on other benches wait elsewhere), and the thread goes
  // on where the work ended. Refused on `reader` (the work needs its reads).
  static waits_for handover(handoff& h, reader_key reader = nullptr) noexcept {
    waits_for w(kind::handover);
    w.handoff_ = &h;
    w.reader_ = reader;
    return w;
  }
  // A run of the simulation whose turn table `sim` is (another thread's resume of it, too):
  // the turns on its lockstep group are given up, the clocks the thread holds there go no
  // further than the run, and the thread goes on where the run ended.
  static waits_for run(const TurnTable& sim) noexcept {
    waits_for w(kind::run);
    w.sim_ = &sim;
    return w;
  }
  // Replies that a read loop reads on `clock` (reader_turns): refused on the reader's own thread
  // (`reader`). A thread that follows the clock counts among the loop's followers, gives its
  // turn up once it has looked at what is there, and takes it back at the time of the loop's
  // turn that ended the wait (or, while `stop` says so, not at all); one that does not follow
  // it gives up its other clocks meanwhile. The wait's lock is the one the loop hands its turns
  // out under.
  static waits_for replies(reader_turns& r, const TimeSourceInterface& clock, reader_key reader,
                           const std::function<bool()>* stop = nullptr) noexcept {
    waits_for w(kind::replies);
    w.reader_turns_ = &r;
    w.clock_ = &clock;
    w.reader_ = reader;
    w.stop_ = stop;
    return w;
  }

 private:
  friend class wait;
  explicit waits_for(kind k) noexcept : kind_(k) {}
  kind kind_;
  handoff* handoff_ = nullptr;
  const TurnTable* sim_ = nullptr;
  reader_key reader_ = nullptr;
  reader_turns* reader_turns_ = nullptr;
  const TimeSourceInterface* clock_ = nullptr;
  const std::function<bool()>* stop_ = nullptr;
};

// The turns of a loop that reads for the waits of other threads on a clock with turns (a hub's
// read thread): each of its turns is looked at by every waiting thread that follows the clock
// before the loop moves on, so that a wait the turn ends takes its turn back at that turn's
// time. Its members marked `locked` are used under the owner's lock, the lock of the waits
// (waits_for::replies).
class reader_turns {
 public:
  using time_point = TimeSourceInterface::time_point;
  // The loop reads at `at`: what it queues now is read at that time.
  void reading_locked(time_point at) noexcept { under_way_ = at; }
  void read_locked() noexcept { under_way_.reset(); }
  // The loop's clock changed (`at`: its time now).
  void restart_locked(time_point at) noexcept {
    under_way_.reset();
    last_ = at;
  }
  // The turn at `at` is read whole: handed out to the waiting followers, and waited for until
  // each has looked at it (`lock` held; 3 s of real time at most, then the turn goes on without
  // them, told on `clock`), or until `stop()`.
  void hand_out(app_utils::unique_lock<app_utils::mutex>& lock, time_point at, const TimeSourceInterface& clock,
                const std::function<bool()>& stop);
  std::optional<time_point> under_way_locked() const noexcept { return under_way_; }
  // A wait that ends at a pause once the loop has read up to it (any thread's but one of our
  // loops', which waits for the resume) waits now: only for it does the loop take a turn
  // where a paused bench stands, so that the turn comes at one place among a script's acts.
  bool asked_at_pause() const noexcept { return asking_.load() > 0; }

 private:
  friend class wait;
  friend struct reply_follower;
  std::atomic<int> asking_{0};
  std::condition_variable cv_;
  std::uint64_t turn_ = 0;
  int waiting_ = 0;  // followers counted in
  int pending_ = 0;  // of those, still to look at the latest turn
  time_point last_{};
  std::optional<time_point> under_way_;
};

// Work of one thread that others wait for and that hands them over at its end: on a clock
// with turns each waiter goes on at the time the work ended, not wherever the clock has got to
// when the waiter runs again (an asynchronous call's task, a sample collection).
class handoff {
 public:
  // The work acts on `clock` (null, or a clock without turns: nothing to hand over).
  explicit handoff(std::shared_ptr<const TimeSourceInterface> clock = nullptr);
  // A clock given anew (not null) starts the work again after a last hand-over: waiters that
  // come later wait for its next one (a loop run again). Returns the clock it held, for the
  // caller to drop outside its own locks (a torn-down bench's last reference may end with it).
  std::shared_ptr<const TimeSourceInterface> set_clock(std::shared_ptr<const TimeSourceInterface> clock);
  // The work's thread, at its end: each waiter goes on from where the clock stands now.
  // `last`: the work ends for good (a waiter that comes later gives no turn up).
  void hand_over(bool last = false);
  // The same from the work's thread in its turn on the work's clock; nothing when the thread does
  // not hold that clock (it acted in no turn there).
  void hand_over_in_turn(bool last = false);
  // Lets the clock go once no waiter can need it: the work ended for good, or no waiter is
  // listed and the next work sets it anew before one looks. Work a script keeps past its
  // bench's teardown (a client's collections, a task's result) then keeps no bench running.
  // Returns it, for the caller to drop outside its own locks.
  std::shared_ptr<const TimeSourceInterface> let_clock_go();
  const TimeSourceInterface* clock() const;

 private:
  friend class wait;
  // A waiter that blocks: false when the work ended for good already (nothing to wait for on
  // the clock) or has no clock with turns.
  bool enlist(std::thread::id who, int rank);
  // What a waiter looks at first: whether the work ended for good, and its clock.
  std::pair<bool, std::shared_ptr<const TimeSourceInterface>> look() const;
  void unlist(std::thread::id who);
  // A waiter that found the work still under way gives up the hold a hand-over for another
  // waiter placed for it, unless the work ended for good (every waiter's wait ends then, its
  // hold where the work ended). Under the hand-over's lock: the last hand-over never lands
  // between the waiter's look and its give-up, which would drop the hold it just placed.
  void give_up_unless_over();
  mutable app_utils::mutex mutex_{app_utils::lock_rank::handoff};
  std::shared_ptr<const TimeSourceInterface> clock_ ZELK_GUARDED_BY(mutex_);
  std::vector<std::pair<std::thread::id, int>> waiters_ ZELK_GUARDED_BY(mutex_);
  bool over_ ZELK_GUARDED_BY(mutex_) = false;
};

// ---- acts of a host thread on a clock with turns (none on a clock without) --------------------

// The calling thread acts on `clock` now (sends bytes, swaps a link's clock): it follows the
// clock from now on, and acts in its turn there (waits for it, or until *wake holds); inside a
// cancel_cleanup it acts at once. A thread that kept a cancellation (cancel::keep: its caller
// gave up at the end of an earlier wait) raises it instead, on any clock.
void act_in_turn(const TimeSourceInterface& clock, const std::function<bool()>* wake = nullptr);
// The calling thread, which follows `clock`, sleeps until `at` and holds the clock there: its
// next act comes in its turn at `at` (or when *wake holds: true then).
bool sleep_in_turn(const TimeSourceInterface& clock, TimeSourceInterface::time_point at,
                   const std::function<bool()>* wake = nullptr);
// A loop thread that the calling thread starts (`thread`) follows `clock` from where it stands
// now, with `rank` (hold_rank): its first turn comes there, whenever the thread gets to run.
void follows_from_here(const TimeSourceInterface& clock, std::thread::id thread, int rank);
// The calling thread stops following `clock`: the clock no longer waits for it (a loop that
// leaves a link's clock behind; a C++ program's thread before it waits outside the module for
// long, as a Python script's thread between calls is passed: see call_scope).
void let_go(const TimeSourceInterface& clock);

// ---- polling and sleeping on a clock for another thread's work ----------------------------------

// The clock a thread polls for another thread's work on a link (a connect): the link's own
// (`link`), unless that one has no turns (a closed link runs on the wall clock) and the thread
// follows the bench the link was on (`bench()`): then that bench, which the thread polls holding
// it, so that the work done there (auto-connect's, which follows it too) is seen at one time of
// it in every run.
std::shared_ptr<const TimeSourceInterface> poll_clock(
    std::shared_ptr<const TimeSourceInterface> link,
    const std::function<std::shared_ptr<const TimeSourceInterface>()>& bench);
// Polls for another thread's work until settled(), a step() (a sleep on the clock polled()
// names, which settled() may change) at a time: a thread that holds that clock steps holding it,
// so that the work is seen at an exact time of it; any other, unless `own` (a loop of the work's
// owner, which waits for no other thread), waits for another thread from then on (its turns
// given up, and taken back where the clocks stand once settled).
void poll_until(const std::function<const TimeSourceInterface&()>& polled, bool own,
                const std::function<bool()>& settled, const std::function<void()>& step);
// After a sleep of the calling thread on `clock` that began at `before`: the clock moves no more
// (its time stood, and no pause holds it: its simulation ended) and is no clock to wait on.
bool clock_gone(const TimeSourceInterface& clock, TimeSourceInterface::time_point before);
// Sleeps on `clock` until `deadline` or until wake() holds (true then): a thread that follows
// the clock holds it at the deadline itself; any other sleeps in slices of `slice`, so that a
// wake() that nobody notifies is seen within one.
bool sleep_until_woken(const TimeSourceInterface& clock, TimeSourceInterface::time_point deadline,
                       const std::function<bool()>& wake, std::chrono::milliseconds slice);

// The clean-up of a wait that the thread's cancel hook (Ctrl-C) cut, for the scope: the calling
// thread's acts (act_in_turn: the bytes it sends) leave at once, without waiting for its turn,
// which may come only after another thread that the script's handler has yet to release.
class cancel_cleanup {
 public:
  cancel_cleanup() noexcept;
  ~cancel_cleanup();
  cancel_cleanup(const cancel_cleanup&) = delete;
  cancel_cleanup& operator=(const cancel_cleanup&) = delete;

 private:
  bool was_;
};

// The thread that follows_from_here placed a hold for no longer follows `clock` (its loop was
// given another clock before it acted on this one): its hold there goes.
void let_go_for(const TimeSourceInterface& clock, std::thread::id thread);
// The calling thread is about to end: its holds go from every clock, also those another thread
// placed for it (follows_from_here) on a clock it never acted on (a loop stopped at once, whose
// link swapped its clock meanwhile).
void thread_ends() noexcept;

// The turns of work started for a caller on a thread of its own (an asynchronous call) on a
// clock with turns: the work acts from the time the call was made (the clock, and the work's
// place among the turns due then, are kept until its thread follows it), and a caller that
// waits for its result (waits_for::handover(ended())) goes on at the time the work ended.
class task_turns {
 public:
  explicit task_turns(std::shared_ptr<const TimeSourceInterface> clock);
  ~task_turns();
  task_turns(const task_turns&) = delete;
  task_turns& operator=(const task_turns&) = delete;
  // The work's thread, before the work: it follows the clock from the caller's time. False when
  // the thread follows the clock already (a caller that runs the work deferred, in its turns).
  bool begins();
  // The work's thread, after the work, when begins() was true: a waiter goes on from here, and
  // the thread lets the clock go.
  void ends();
  handoff& ended() noexcept { return ended_; }

 private:
  std::shared_ptr<const TimeSourceInterface> clock_;
  app_utils::mutex mutex_{app_utils::lock_rank::task_turns};
  std::uint64_t start_hold_ ZELK_GUARDED_BY(mutex_) = 0;  // the caller's time, until the work follows
  handoff ended_;
};

// The one blocking wait of a host thread. Declare it before the lock it waits with:
//     host_wait::wait w(host_wait::waits_for::another_thread());
//     std::unique_lock lock(mutex);
//     w.on(lock, cv, [&] { return ready; });
// It looks with the thread's turns as they are; only a wait that blocks gives them up (as
// `waits_for` says), and they are taken back when the wait object goes, after the lock.
class wait {
 public:
  explicit wait(waits_for what);
  ~wait();
  wait(const wait&) = delete;
  wait& operator=(const wait&) = delete;

  // Until done() (looked at with lk held) or `deadline`, blocking with block(lk, until) (which
  // may return early); returns done()'s last value. `cancelled` (the thread's cancel hook)
  // leaves with lk released.
  template <class Lock, class Done, class Block>
  bool until(Lock& lk, Done&& done, Block&& block, steady::time_point deadline = steady::time_point::max());
  // Whether the wait ended (its done() held, or it ended by an error of done()) rather than by its
  // deadline or the caller giving up.
  bool ended() const noexcept { return ended_; }
  // The same on a condition variable.
  template <class Lock, class Cv, class Done>
  bool on(Lock& lk, Cv& cv, Done&& done, steady::time_point deadline = steady::time_point::max());
  // Takes the turns given up back now, without the wait's lock (the object's end does it
  // otherwise): a caller that may give up while it waits for its turn hears so here (the
  // object's end keeps it for the thread's next wait or act: cancel::keep).
  void end();

 private:
  // What the wait gave up, once it blocks. Kept in the object: a run's wait allocates nothing.
  struct turns_t {
    turns_t();
    ~turns_t();
    turns_t(const turns_t&) = delete;
    turns_t& operator=(const turns_t&) = delete;
    std::optional<off_clock> off;
    handoff* listed = nullptr;
    std::unique_ptr<reply_follower> follower;
    std::optional<waiting_on> elsewhere;
    bool follows = false;
  };
  void begins();  // each call, lk held, before the first look
  void blocks();  // the first look found the wait not done
  void blocks_once();  // a first look of a later call on the same wait
  void looked();  // a later look found it not done
  void finished();  // a look found it done, or done() threw (lk held)
  void leaves();  // each call, lk held, at its end
  void take_back();
  aside_t* aside() noexcept;
  // A hand-over's waiter gives its turns up again only at its next look, which may find the
  // wait done: a hand-over placed its hold meanwhile.
  struct handover_aside : aside_t {
    bool gives_up_after_hook() const override { return false; }
  };
  // Lets the hand-over's clock that the first look took go, when there is one, with `lk`
  // released (then true: the caller looks again, as after an early wake). (Outside clang's lock
  // analysis: it lets the caller's lock go and takes it back.)
  template <class Lock>
  bool lets_looked_clock_go(Lock& lk);
  waits_for what_;
  int exceptions_;
  bool ended_ = false;
  bool errored_ = false;  // left by an error its caller caught inside the object's scope
  handover_aside handover_aside_;
  std::optional<turns_t> turns_;
  // The hand-over's clock as the first look found it, kept while that look placed the thread's
  // hold there. The work may let the clock go meanwhile, which leaves this copy its last owner
  // (a simulation, once its bench is torn down): it goes with the wait's lock released, at the
  // first block, else where the object ends (after the lock).
  std::shared_ptr<const TimeSourceInterface> looked_clock_;
};

template <class Lock>
ZELK_NO_THREAD_SAFETY_ANALYSIS bool wait::lets_looked_clock_go(Lock& lk) {
  if (!looked_clock_) return false;
  lk.unlock();
  looked_clock_.reset();
  lk.lock();
  return true;
}

template <class Lock, class Done, class Block>
ZELK_NO_THREAD_SAFETY_ANALYSIS bool wait::until(Lock& lk, Done&& done, Block&& block, steady::time_point deadline) {
  begins();
  struct left_t {
    wait& w;
    Lock& lk;
    ~left_t() {
      if constexpr (requires { lk.owns_lock(); }) {
        if (!lk.owns_lock()) {
          lk.lock();
          w.leaves();
          lk.unlock();
          return;
        }
      }
      w.leaves();
    }
  } left{*this, lk};
  bool first = true;
  struct error_t {
    wait& w;
    int exceptions = std::uncaught_exceptions();
    ~error_t() {
      if (std::uncaught_exceptions() > exceptions) w.errored_ = true;
    }
  } error{*this};
  return wait_until(
      lk,
      [&]() ZELK_NO_THREAD_SAFETY_ANALYSIS {  // called with lk held
        bool now_done = false;
        try {
          now_done = done();
        } catch (...) {
          finished();
          throw;
        }
        if (now_done) {
          finished();
          return true;
        }
        if (first) {
          first = false;
          blocks_once();
        } else {
          looked();
        }
        return false;
      },
      [&](Lock& l, steady::time_point until) {
        if (!lets_looked_clock_go(l)) block(l, until);
      },
      deadline, aside());
}

template <class Lock, class Cv, class Done>
ZELK_NO_THREAD_SAFETY_ANALYSIS bool wait::on(Lock& lk, Cv& cv, Done&& done, steady::time_point deadline) {
  return until(
      lk, std::forward<Done>(done),
      [&cv](Lock& l, steady::time_point t) {
        // An app_utils::unique_lock waits with the std::unique_lock under it.
        auto& native = [&l]() -> auto& {
          if constexpr (requires { l.native(); }) return l.native();
          else return l;
        }();
        if (t == steady::time_point::max()) cv.wait(native);
        else cv.wait_until(native, t);
      },
      deadline);
}

}  // namespace zelk::host_wait
