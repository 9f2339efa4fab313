// host_clock/async_task.hpp
//   zelk::AsyncTask<T>        the result of work started on a thread of its own for a caller
//                             that goes on meanwhile (an asynchronous call of the client)
//   zelk::start_async_task    starts such work
//
// On a clock with turns (a simulated bench the host follows) the work acts at exact times of
// it: its thread follows the clock from the time the call was made (a hold keeps the clock
// there until the thread runs), and a caller that waits for the result gives its turn up
// meanwhile and goes on at the time the work ended. A caller that may give up (its cancel
// hook) is asked while it waits. Work that needs a reader (a hub's read thread, whose fault
// callbacks may take or drop the result) is never waited for on that reader.
#pragma once

#include "host_clock/host_wait.hpp"
#include "host_clock/time_source.hpp"
#include "host_clock/turn_table.hpp"

#include <app_utils/cancel.hpp>
#include <app_utils/process_end.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zelk {

namespace async_task_detail {

// Set when the owner of a running task is dropped and its caller gives up waiting: the
// task's own waits then give up too, so that its work (a collection) stops on the device.
struct abandon_t {
  std::atomic<bool> abandoned{false};
  static void check(void* context);
};

}  // namespace async_task_detail

template <class T>
class AsyncTask {
 public:
  // What the destructor does with its caller's giving up (the `cancelled` of its cancel hook),
  // which cannot leave a destructor; the Python binding raises the caller's error right after
  // the statement that dropped the object.
  using given_up_fn = void (*)(const app_utils::cancel::cancelled&);

  AsyncTask(std::shared_ptr<void> owner, std::future<T> future, std::shared_ptr<host_wait::task_turns> turns,
            std::shared_ptr<async_task_detail::abandon_t> abandon, given_up_fn given_up,
            host_wait::reader_key reader = nullptr)
      : owner_(std::move(owner)),
        future_(std::move(future)),
        turns_(std::move(turns)),
        abandon_(std::move(abandon)),
        given_up_(given_up),
        reader_(reader) {}
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;

  // A running task needs turns of the clock: the dropping thread waits for it as a take does.
  // A caller that may give up is asked between slices; when it does, or when it gave up a take
  // of it already (Ctrl-C in a get() whose statement drops the object), the task is told to
  // stop and ends on a thread of its own. Dropped on the reader its work needs, it is left to
  // end on its own: the reader reads on once it is back.
  ~AsyncTask() {
    app_utils::lock_order::ends_outside_locks("an asynchronous task ends");
    if (!future_.valid() || future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout) return;
    if (take_given_up_ || on_its_reader()) {
      let_go(take_given_up_);
      return;
    }
    host_wait::wait ended(what_it_waits_for(turns_.get()));
    try {
      host_wait::no_lock none;
      ended.until(
          none, [this] { return future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout; },
          [this](host_wait::no_lock&, std::chrono::steady_clock::time_point until) {
            if (until == std::chrono::steady_clock::time_point::max()) future_.wait();
            else future_.wait_until(until);
          });
    } catch (const app_utils::cancel::cancelled& c) {
      let_go(true);
      if (given_up_) given_up_(c);
      return;
    }
    try {
      ended.end();
    } catch (const app_utils::cancel::cancelled& c) {
      // Its hold stays where the task ended.
      if (given_up_) given_up_(c);
    } catch (...) {
    }
  }

  // Waits for the task (a deferred one runs here) and moves its result out; afterwards the
  // task is empty and a second take fails with the standard future error. Refused on the
  // reader the work needs (the task and its result stay for a take elsewhere).
  T take() {
    host_wait::refuse_wait_on_reader(reader_);
    // Declared before the lock, so that they go after it: the task's turns, the wait that gives
    // the caller's turns up and the task's state (the work, with its copy of the turns) may each
    // hold the last owner of the task's clock, a simulation once its bench is torn down, whose
    // end must run outside every lock.
    std::shared_ptr<host_wait::task_turns> turns, forgotten;
    std::optional<host_wait::wait> ended;
    std::future<T> taken;
    app_utils::unique_lock lock(mutex_);
    if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
    turns = turns_;
    // A caller that holds the clock gives its turn up: the task may need it. Made without the
    // lock.
    lock.unlock();
    ended.emplace(what_it_waits_for(turns.get()));
    lock.lock();
    if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
    // Without the lock (counted, so that the result is moved out only once every such wait
    // left the future): a deferred task runs here, and the task's end may let the last owner
    // of its clock go.
    const auto wait_unlocked = [this](app_utils::unique_lock<app_utils::mutex>& l,
                                      std::chrono::steady_clock::time_point until)
                                   ZELK_NO_THREAD_SAFETY_ANALYSIS {
                                     ++unlocked_waiters_;
                                     l.unlock();
                                     if (until == std::chrono::steady_clock::time_point::max()) future_.wait();
                                     else future_.wait_until(until);
                                     l.lock();
                                     if (--unlocked_waiters_ == 0) waiters_gone_.notify_all();
                                   };
    // A caller that may give up is asked between slices, without the lock; the task and its
    // result stay for a later take.
    try {
      ended->until(
          lock,
          [this] {
            if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
            return future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
          },
          wait_unlocked);
    } catch (const app_utils::cancel::cancelled&) {
      take_given_up_ = true;
      throw;
    }
    wait_unlocked(lock, std::chrono::steady_clock::time_point::max());  // a deferred task runs here
    if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
    // Its turn where the task ended (succeeded or not), without the lock; a caller giving up
    // meanwhile still finds the result for a later take.
    lock.unlock();
    ended->end();
    lock.lock();
    // Another taker may still be inside the future's wait without the lock: the result is
    // ready, so it leaves at once, and only then may the result be moved out.
    host_wait::wait(host_wait::waits_for::nothing()).on(lock, waiters_gone_,
                                                       [this]() ZELK_REQUIRES(mutex_) { return unlocked_waiters_ == 0; });
    if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
    // Taken, the task no longer needs its clock: a result the script keeps past its bench's
    // teardown does not keep that bench (the future's state, with the work, goes with get(),
    // here after the lock).
    taken = std::move(future_);
    forgotten = std::move(turns_);
    lock.unlock();
    return taken.get();
  }

 private:
  // A running task: the hand-over at its end, on a clock with turns; a task on none (made
  // while its hub was on the wall clock, between a disconnect and a connect) may still need a
  // clock the caller holds (its request waits for that connect, which waits for the hub's read
  // loop): a wait for another thread.
  host_wait::waits_for what_it_waits_for(host_wait::task_turns* turns) {
    if (turns) return host_wait::waits_for::handover(turns->ended(), reader_);
    return host_wait::waits_for::another_thread();
  }
  // Whether the calling thread is the reader the work needs: a wait here would wait for itself.
  bool on_its_reader() const noexcept { return host_wait::reads_here(reader_); }
  // The task ends on a thread of its own, which keeps what it uses; told to stop when the
  // caller gave up.
  void let_go(bool stop) {
    if (abandon_ && stop) abandon_->abandoned = true;
    auto counted = app_utils::process_end::thread::start("a task's end", true);
    std::thread([future = std::move(future_), owner = std::move(owner_), turns = std::move(turns_),
                 counted = std::move(counted)]() mutable {
      counted.run([&] {
        future.wait();
        future = {};
        owner.reset();
        turns.reset();
      });
    }).detach();
  }

  std::shared_ptr<void> owner_;
  app_utils::mutex mutex_{app_utils::lock_rank::async_task};  // two threads taking the result at once
  std::condition_variable waiters_gone_;
  int unlocked_waiters_ ZELK_GUARDED_BY(mutex_) = 0;  // takers waiting on the future without mutex_
  std::future<T> future_;
  std::shared_ptr<host_wait::task_turns> turns_;
  std::shared_ptr<async_task_detail::abandon_t> abandon_;
  given_up_fn given_up_;
  std::atomic<bool> take_given_up_{false};  // a take was left by the caller giving up
  const host_wait::reader_key reader_;       // the reader the work needs (null: none)
};

namespace async_task_detail {
// The task's body on its thread: the caller's cancel hook stands for the caller giving up, and
// the clock's turns are kept for the work.
template <class F>
decltype(auto) run_task(F& work, const std::shared_ptr<host_wait::task_turns>& turns, abandon_t* abandon) {
  // On a thread of its own (not deferred into a caller's take, which keeps its own hook).
  std::optional<app_utils::cancel::hook_scope> abandonable;
  if (!app_utils::cancel::armed()) abandonable.emplace(&abandon_t::check, abandon);
  struct let_go_t {
    host_wait::task_turns* turns;
    ~let_go_t() {
      if (turns) turns->ends();
    }
  } let_go{turns && turns->begins() ? turns.get() : nullptr};
  return work();
}
}  // namespace async_task_detail

// Starts `work` on a new thread; when the system has no thread to spare right now (EAGAIN)
// the work is deferred and runs inside the first `take`. `owner` stays alive until the work
// is done. `clock`: the clock the work waits on (null: none), whose turns it keeps. `reader`:
// the reader whose reads the work waits for (null: none). None starts once the process ends
// (the interpreter's exit): it would outlive what it reads.
template <class T, class F>
std::unique_ptr<AsyncTask<T>> start_async_task(std::shared_ptr<void> owner,
                                               std::shared_ptr<const TimeSourceInterface> clock,
                                               host_wait::reader_key reader, F work,
                                               typename AsyncTask<T>::given_up_fn given_up = nullptr) {
  auto counted = app_utils::process_end::thread::start("an asynchronous call");
  auto turns = clock && turns_of(*clock) ? std::make_shared<host_wait::task_turns>(std::move(clock)) : nullptr;
  auto abandon = std::make_shared<async_task_detail::abandon_t>();
  auto task = [work = std::move(work), turns, abandon, counted = std::move(counted)]() mutable {
    return counted.run([&]() -> T { return async_task_detail::run_task(work, turns, abandon.get()); });
  };
  auto future = std::async(std::launch::async | std::launch::deferred, std::move(task));
  return std::make_unique<AsyncTask<T>>(std::move(owner), std::move(future), std::move(turns), std::move(abandon),
                                        given_up, reader);
}

}  // namespace zelk
