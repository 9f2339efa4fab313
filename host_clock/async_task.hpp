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

// The turns of one task on a clock with turns.
struct turns_t {
  explicit turns_t(std::shared_ptr<const TimeSourceInterface> source);
  const std::shared_ptr<const TimeSourceInterface> clock;
  const TurnTable& table;  // the clock's
  ClockHold start_hold;    // let go by the task once it follows (or by the last owner)
  std::mutex mutex;
  bool finished = false;                // mutex: the task has ended its turns
  std::thread::id waiter{};             // mutex: a caller waits for the result
  int waiter_rank = hold_rank::script;  // mutex

  // A thread that holds the clock and waits for the task gives its turn up (false: it holds
  // none, or the task has ended already and the result is on its way).
  bool wait_for_task();
  // A waiter that leaves without the result (it gave up): the task places no hold for it.
  void stop_waiting();
  // The task's thread, before its work: it follows the clock from the caller's time (unless
  // it is a caller's thread running deferred work, which acts in that thread's turns).
  // Returns whether it took turns of its own.
  bool task_begins();
  // The task's thread, after its work (own turns only): a caller waiting for it goes on from
  // here, and the task lets the clock go.
  void task_ends();
};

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

  AsyncTask(std::shared_ptr<void> owner, std::future<T> future, std::shared_ptr<async_task_detail::turns_t> turns,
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
    if (!future_.valid() || future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout) return;
    if (take_given_up_ || on_its_reader()) {
      let_go(take_given_up_);
      return;
    }
    const bool waits = turns_ && turns_->wait_for_task();
    std::optional<host_wait::waiting_on> elsewhere;
    if (waits) elsewhere.emplace(turns_->table);
    try {
      const auto off = off_clock_for(!turns_);
      host_wait::no_lock none;
      host_wait::wait_until(
          none, [this] { return future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout; },
          [this](host_wait::no_lock&, std::chrono::steady_clock::time_point until) {
            if (until == std::chrono::steady_clock::time_point::max()) future_.wait();
            else future_.wait_until(until);
          });
    } catch (const app_utils::cancel::cancelled& c) {
      if (waits) {
        turns_->stop_waiting();
        host_wait::stand_where_clocks_are();
      }
      let_go(true);
      if (given_up_) given_up_(c);
      return;
    }
    if (!waits) return;
    try {
      turns_->table.follow();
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
    std::unique_lock lock(mutex_);
    if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
    // A caller that holds the clock gives its turn up: the task may need it.
    const bool pending = future_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    const bool waits = turns_ && pending && turns_->wait_for_task();
    std::optional<host_wait::waiting_on> elsewhere;
    if (waits) elsewhere.emplace(turns_->table);
    // A caller that may give up is asked between slices, without the lock; the task and
    // its result stay for a later take.
    try {
      const auto off = off_clock_for(!turns_ && pending);
      host_wait::wait_until(
          lock,
          [this] {
            if (!future_.valid()) throw std::future_error(std::future_errc::no_state);
            return future_.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
          },
          [this](std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point until) {
            ++unlocked_waiters_;
            l.unlock();
            // Also a deferred task, which runs here (wait_until would not run it).
            if (until == std::chrono::steady_clock::time_point::max()) future_.wait();
            else future_.wait_until(until);
            l.lock();
            if (--unlocked_waiters_ == 0) waiters_gone_.notify_all();
          });
    } catch (const app_utils::cancel::cancelled&) {
      take_given_up_ = true;
      stand_after_error(waits);
      throw;
    } catch (...) {
      stand_after_error(waits);
      throw;
    }
    future_.wait();  // a deferred task runs here
    // Another taker may still be inside the future's wait without the lock: the result is
    // ready, so it leaves at once, and only then may get() release the future's state.
    host_wait::wait_on(lock, waiters_gone_, [this] { return unlocked_waiters_ == 0; });
    // Its turn where the task ended (succeeded or not); a caller giving up meanwhile still
    // finds the result for a later take.
    if (waits) turns_->table.follow();
    return future_.get();
  }

 private:
  // A task on no clock with turns (made while its hub was on the wall clock, between a
  // disconnect and a connect) may still need a clock the caller holds: its request waits for
  // that connect, which waits for the hub's read loop. The caller gives up its turns on every
  // clock while it waits, as for any wait but a clock's move, and follows them again after
  // (or, left by an error, stands where they are).
  static std::unique_ptr<host_wait::off_clock> off_clock_for(bool task_without_turns) {
    return task_without_turns ? std::make_unique<host_wait::off_clock>() : nullptr;
  }
  // The clock stands where it is while the caller handles the error (Ctrl-C).
  void stand_after_error(bool waits) {
    if (!waits) return;
    turns_->stop_waiting();
    host_wait::stand_where_clocks_are();
  }
  // Whether the calling thread is the reader the work needs: a wait here would wait for itself.
  bool on_its_reader() const noexcept { return host_wait::reads_here(reader_); }
  // The task ends on a thread of its own, which keeps what it uses; told to stop when the
  // caller gave up.
  void let_go(bool stop) {
    if (abandon_ && stop) abandon_->abandoned = true;
    std::thread([future = std::move(future_), owner = std::move(owner_), turns = std::move(turns_)]() mutable {
      future.wait();
    }).detach();
  }

  std::shared_ptr<void> owner_;
  std::mutex mutex_;  // two threads taking the result at once
  std::condition_variable waiters_gone_;
  int unlocked_waiters_ = 0;  // takers waiting on the future without mutex_
  std::future<T> future_;
  std::shared_ptr<async_task_detail::turns_t> turns_;
  std::shared_ptr<async_task_detail::abandon_t> abandon_;
  given_up_fn given_up_;
  std::atomic<bool> take_given_up_{false};  // a take was left by the caller giving up
  const host_wait::reader_key reader_;       // the reader the work needs (null: none)
};

// Starts `work` on a new thread; when the system has no thread to spare right now (EAGAIN)
// the work is deferred and runs inside the first `take`. `owner` stays alive until the work
// is done. `clock`: the clock the work waits on (null: none), whose turns it keeps. `reader`:
// the reader whose reads the work waits for (null: none).
template <class T, class F>
std::unique_ptr<AsyncTask<T>> start_async_task(std::shared_ptr<void> owner,
                                               std::shared_ptr<const TimeSourceInterface> clock,
                                               host_wait::reader_key reader, F work,
                                               typename AsyncTask<T>::given_up_fn given_up = nullptr) {
  auto turns = clock && turns_of(*clock) ? std::make_shared<async_task_detail::turns_t>(std::move(clock)) : nullptr;
  auto abandon = std::make_shared<async_task_detail::abandon_t>();
  auto task = [work = std::move(work), turns, abandon]() mutable {
    // On a thread of its own (not deferred into a caller's take, which keeps its own hook).
    std::optional<app_utils::cancel::hook_scope> abandonable;
    if (!app_utils::cancel::armed()) abandonable.emplace(&async_task_detail::abandon_t::check, abandon.get());
    struct let_go_t {
      async_task_detail::turns_t* turns;
      ~let_go_t() {
        if (turns) turns->task_ends();
      }
    } let_go{turns && turns->task_begins() ? turns.get() : nullptr};
    return work();
  };
  auto future = std::async(std::launch::async | std::launch::deferred, std::move(task));
  return std::make_unique<AsyncTask<T>>(std::move(owner), std::move(future), std::move(turns), std::move(abandon),
                                        given_up, reader);
}

}  // namespace zelk
