// zelk_mc/sys_lock.hpp
//   utils::sys_lock_t        the system lock state of one firmware instance
//   utils::sys_lock_scope_t  the firmware's scoped, nesting critical section
#pragma once

#include "mock/ChibiOS/ch.hpp"

namespace utils {

// Kept in the instance structure: the mutex keeps fibers of one instance out of each
// other's critical sections; only the outermost scope takes and releases it.
class sys_lock_t {
 public:
  sys_lock_t() noexcept { mutex.init(); }

  mutex_t mutex{};
  int nesting = 0;
};

// Every event signal of the firmware is raised inside one of these.
class sys_lock_scope_t {
 public:
  // (Re)initialises the instance's mutex; the firmware's init sequence calls it first.
  static void init();

  sys_lock_scope_t();
  // Misuse (a scope left in another context than it was taken in) throws from here.
  ~sys_lock_scope_t() noexcept(false);
  sys_lock_scope_t(const sys_lock_scope_t&) = delete;
  sys_lock_scope_t& operator=(const sys_lock_scope_t&) = delete;
};

}  // namespace utils
