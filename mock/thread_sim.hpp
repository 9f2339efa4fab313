// mock/thread_sim.hpp
//   mock::threads::ThreadSimulationContext  the firmware threads of one simulation thread as
//                                           fibers of one single-threaded scheduler
//   mock::threads::sim_thread_t             one simulated firmware thread
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

#include <app_utils/locks.hpp>
#include <fibers/event.hpp>
#include <fibers/scheduler.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace mock::threads {

class ThreadSimulationContext;

class sim_thread_t : public thread_t {
 public:
  explicit sim_thread_t(tprio_t prio);
  ~sim_thread_t() override;

  // Waits for this thread's event; timeout <= 0 waits without limit. A signal clears it.
  void wait_event(std::chrono::microseconds timeout) const;
  void signal_event() const;

  ThreadSimulationContext* owner = nullptr;
  std::uint32_t fiber_id = 0;
  fibers::Event* event;
};

class ThreadSimulationContext {
 public:
  using time_point = std::chrono::system_clock::time_point;

  explicit ThreadSimulationContext(fibers::ReplayController* controller);
  ~ThreadSimulationContext();
  ThreadSimulationContext(const ThreadSimulationContext&) = delete;
  ThreadSimulationContext& operator=(const ThreadSimulationContext&) = delete;

  static ThreadSimulationContext& preInitinstance();
  static ThreadSimulationContext& instance() {
    return _instance_ptr ? *_instance_ptr : preInitinstance();
  }

  void bind();
  // Runs main (then on_end) and every fiber it starts until the scheduler stops; then drops
  // what is left and unbinds the scheduler.
  void run(const std::function<void()>& main, const std::function<void()>& on_end);
  // For a bound context that will never run: releases the scheduler from this thread.
  void unbind_unused();

  // The simulation error: the first exception (or the latest) that escaped a fiber.
  bool has_sim_error() const noexcept { return m_has_error.load(std::memory_order_acquire); }
  std::exception_ptr get_sim_error() const;
  void clear_sim_error();
  void set_sim_error(std::exception_ptr e);

  void schedule_task(const std::function<void()>& fn);
  void schedule_task(std::function<void()>&& fn);
  // Emulated interrupt handlers; an exception escaping one becomes the simulation error.
  void registerInterruptTask(std::function<void()> fn);

  sim_thread_t* createThread(int prio, void* arg, void (*fn)(void*));
  void destroyThread(const thread_t* t);
  std::size_t numRunningThreads() const noexcept {
    return m_thread_count.load(std::memory_order_relaxed);
  }
  std::uint32_t get_current_thread_id() const;
  sim_thread_t* get_current_thread() const;
  thread_t* firstThread();
  thread_t* nextThread();
  std::vector<std::string_view> getThreadNames() const;
  void print_thread_state() const;

  time_point timeNow() const { return m_scheduler->time_now(); }
  // Inline: every firmware sleep and emulated interrupt comes through here.
  void blockThreadFor(std::chrono::microseconds d) {
    // The fiber that runs this is its thread's worker's current one.
    fibers::Scheduler::Worker* w = fibers::Scheduler::tCurrentWorker;
    if (w == nullptr) [[unlikely]] {
      sleepOutsideSimulation(d);
      return;
    }
    const fibers::TimePoint deadline = w->now() + d;
    w->wait(&deadline);
    if (m_has_callback.load(std::memory_order_acquire)) [[unlikely]]
      runTaskSwitchCallback();
  }
  void yield() { blockThreadFor(std::chrono::microseconds(0)); }
  void scheduleNextInterruptIn(std::chrono::microseconds d) {
    m_latest_interrupt = d;
    blockThreadFor(d);
  }
  std::chrono::microseconds latestInterruptDuration() const noexcept { return m_latest_interrupt; }

  // Called after every block of a simulated thread (set from a host thread while paused).
  void set_task_switch_callback(std::function<void()> cb);

  // Contended mutex_t: the calling fiber blocks until `is_free` holds after an unlock; among
  // several waiters the one that began waiting last runs first.
  void wait_for_mutex(const std::function<bool()>& is_free);
  void notify_mutex_released();

  fibers::Scheduler& scheduler() noexcept { return *m_scheduler; }

  // Constant-initialised, so that every read (several per step) is a plain thread-local load.
  static inline thread_local ThreadSimulationContext* _instance_ptr = nullptr;

 private:
  std::function<void()> guarded_task(std::function<void()> fn);
  // A plain thread outside any simulation: a wall-clock sleep.
  static void sleepOutsideSimulation(std::chrono::microseconds d);
  void runTaskSwitchCallback();

  std::unique_ptr<fibers::Scheduler> m_scheduler;
  std::list<std::function<void()>> m_task_slots;  // callables of tasks not finished yet
  std::vector<std::unique_ptr<sim_thread_t>> m_threads;
  // Released threads stay alive until the context goes: other fibers may still hold and
  // signal their handles.
  std::vector<std::unique_ptr<sim_thread_t>> m_released;
  std::chrono::microseconds m_latest_interrupt{0};

  mutable app_utils::mutex m_error_mutex{app_utils::lock_rank::leaf};
  std::exception_ptr m_error ZELK_GUARDED_BY(m_error_mutex);
  std::atomic<bool> m_has_error{false};

  app_utils::mutex m_callback_mutex{app_utils::lock_rank::leaf};
  std::function<void()> m_task_switch_callback ZELK_GUARDED_BY(m_callback_mutex);
  std::atomic<bool> m_has_callback{false};

  std::size_t m_registry_pos = 0;
  std::atomic<std::size_t> m_thread_count{0};
  bool m_bound = false;
  // One wake-up for every mutex_t: contention is rare, and a waiter rechecks its own mutex.
  std::mutex m_mutex_release_mutex;
  fibers::ConditionVariable m_mutex_released;
};

}  // namespace mock::threads
