/*
 * Runs recurring work in threads that stop themselves. A stop clears the running flag and, where
 * the thread waits for events, may wake it; the thread then leaves its loop and releases itself,
 * which clears the handle that a waiting stop polls.
 */
#include "zelk_mc/threads.hpp"

#include "zelk_mc/sys_lock.hpp"

using namespace std::chrono_literals;

// ---- LoopingThread --------------------------------------------------------------------------

void LoopingThread::run(void* self) { static_cast<LoopingThread*>(self)->run_loop(); }

void LoopingThread::create_thread(int prio) {
  // Set before the thread exists, since its loop ends as soon as it finds the flag false.
  running = true;
  handle = chThdCreateStatic(working_area, working_area_size, prio, &LoopingThread::run, this);
  handle->name = name;
}

void LoopingThread::start(int prio) {
  if (running) return;
  create_thread(prio);
}

void LoopingThread::release(thread_t* self) noexcept {
  chThdRelease(self);
  // After a quick stop and start the handle already names the newer thread and must survive the
  // old one's release.
  if (handle == self) handle = nullptr;
}

void LoopingThread::wait_until_released() const {
  while (handle) chThdSleepMilliseconds(1);
}

void LoopingThread::stop(bool wait) {
  running = false;
  if (wait) wait_until_released();
}

// ---- PeriodicThread -------------------------------------------------------------------------

void PeriodicThread::run_loop() {
  thread_t* const self = handle;
  while (keeps_running(self)) {
    run_inside_loop();
    if (period.count() > 0) chThdSleepMicroseconds(static_cast<std::int32_t>(period.count()));
  }
  release(self);
}

// ---- EventDrivenThread ----------------------------------------------------------------------

void EventDrivenThread::stop(bool wait) {
  running = false;
  if (!wait) return;
  if (handle) {
    utils::sys_lock_scope_t lock;
    chEvtSignalI(handle, 1);
  }
  wait_until_released();
}

void EventDrivenThread::run_loop() {
  thread_t* const self = handle;
  while (keeps_running(self)) {
    mock::wait_event(self, 0us);
    // A wake-up caused by stop() must not run the body once more.
    if (!keeps_running(self)) break;
    run_inside_loop();
  }
  if (handle == self) running = false;
  release(self);
}

// ---- HybridThread ---------------------------------------------------------------------------

std::chrono::microseconds HybridThread::period_to_timeout(std::uint32_t ticks) noexcept {
  // 25 ticks are 2.5 ms, cut to 2 ms, so 2000 us; fewer than 10 ticks give 0.
  const float ms = static_cast<float>(ticks) / 10000.0f * 1000.0f;
  const auto whole_ms = static_cast<std::uint32_t>(ms);
  const float us = static_cast<float>(whole_ms) * 1000.0f;
  return std::chrono::microseconds(static_cast<std::uint32_t>(static_cast<std::uint64_t>(us)));
}

void HybridThread::start(int prio) {
  if (running) return;
  wait_enabled = true;
  create_thread(prio);
}

void HybridThread::stop(bool wait) {
  if (handle) {
    // A pending wait ends at once.
    chSysLock();
    chEvtSignalI(handle, 0);
    chSysUnlock();
  }
  wait_enabled = false;
  running = false;
  if (wait) wait_until_released();
}

void HybridThread::run_loop() {
  thread_t* const self = handle;
  while (keeps_running(self)) {
    // The period is read before each wait, so a new one does not shorten a wait in progress unless
    // the thread is also signalled.
    if (wait_enabled && period != 0) {
      mock::wait_event(self, period_to_timeout(period));
      wait_enabled = true;
      if (!keeps_running(self)) break;
    } else {
      wait_enabled = true;
    }
    run_inside_loop();
  }
  release(self);
}
