// zelk_mc/comm/mutex_scope.hpp
//   comm::mutex_scope_t   holds a firmware mutex_t for its lifetime
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

namespace comm {

// Unlocks on every way out, also when a send throws (a reboot passing through).
class mutex_scope_t {
 public:
  explicit mutex_scope_t(mutex_t& m) : m_mutex(m) { m_mutex.lock(); }
  ~mutex_scope_t() { m_mutex.unlock(); }
  mutex_scope_t(const mutex_scope_t&) = delete;
  mutex_scope_t& operator=(const mutex_scope_t&) = delete;

 private:
  mutex_t& m_mutex;
};

}  // namespace comm
