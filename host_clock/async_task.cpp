// The turns of asynchronous tasks on a clock with turns (see async_task.hpp).
#include "host_clock/async_task.hpp"

namespace zelk::async_task_detail {

turns_t::turns_t(std::shared_ptr<const TimeSourceInterface> source)
    : clock(std::move(source)), table(*turns_of(*clock)) {
  // Keeps the clock where the caller stands until the task's thread follows it.
  start_hold.hold(clock, clock->time_now());
}

bool turns_t::wait_for_task() {
  std::lock_guard lock(mutex);
  if (finished || !table.give_turn_up()) return false;
  waiter = std::this_thread::get_id();
  waiter_rank = thread_hold_rank();
  return true;
}

void turns_t::stop_waiting() {
  std::lock_guard lock(mutex);
  waiter = {};
}

bool turns_t::task_begins() {
  // A deferred task run by a thread that follows the clock acts in that thread's turns.
  const bool own_turns = !table.thread_holds();
  if (own_turns) {
    host_wait::ride_along();
    table.follow();
  }
  start_hold.release();
  return own_turns;
}

void turns_t::task_ends() {
  {
    std::lock_guard lock(mutex);
    finished = true;
    if (waiter != std::thread::id{}) table.hold_for_thread(waiter, waiter_rank);
  }
  table.release_thread_hold();
}

void abandon_t::check(void* context) {
  if (static_cast<abandon_t*>(context)->abandoned.load()) throw app_utils::cancel::cancelled();
}

}  // namespace zelk::async_task_detail
