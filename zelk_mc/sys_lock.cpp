/*
 * Builds a nesting critical section from a per-instance mutex and the system lock: a counter in
 * the instance makes the outermost scope take and release them, or the interrupt variant of the
 * lock alone.
 */
#include "zelk_mc/sys_lock.hpp"

#include "zelk_mc/instance.hpp"

namespace utils {

void sys_lock_scope_t::init() {
  sys_lock_t& s = zelk::instance().sys_lock;
  s.mutex = mutex_t{};
  s.mutex.init();
  s.nesting = 0;
}

sys_lock_scope_t::sys_lock_scope_t() {
  sys_lock_t& s = zelk::instance().sys_lock;
  if (s.nesting == 0) {
    if (mock::is_in_interrupt_context) {
      chSysLockFromISR();
    } else {
      while (!s.mutex.trylock()) chThdYield();
      // The destructor does not run for a scope whose constructor throws, so the mutex is given
      // back here.
      try {
        chSysLock();
      } catch (...) {
        s.mutex.unlock();
        throw;
      }
    }
  }
  ++s.nesting;
}

sys_lock_scope_t::~sys_lock_scope_t() noexcept(false) {
  sys_lock_t& s = zelk::instance().sys_lock;
  if (s.nesting <= 0) return;
  if (--s.nesting != 0) return;
  if (mock::is_in_interrupt_context) {
    chSysUnlockFromISR();
  } else {
    s.mutex.unlock();
    chSysUnlock();
  }
}

}  // namespace utils
