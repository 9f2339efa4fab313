/*
 * Simulates the watchdog with two flags per thread: init arms it, and a bite records the reset and
 * unwinds the firmware by exception; no time is counted here.
 */
#include "mock/watchdog.hpp"

#include <app_utils/exception.hpp>

namespace zelk {
reboot_exception_t::~reboot_exception_t() = default;
const char* reboot_exception_t::what() const noexcept { return std::exception::what(); }
}  // namespace zelk

namespace watchdog {

namespace mock {
thread_local bool _was_init = false;
thread_local bool _had_reset = false;

void trigger_watchdog() {
  if (!_was_init) ZELK_THROW("watchdog called when not initialized");
  _had_reset = true;
  throw zelk::reboot_exception_t();
}

// Marks the calling thread only: a fresh thread starts with the flag false, so had_reset reports
// an earlier bite there only after this call on that same thread.
void set_was_triggered() { _had_reset = true; }
}  // namespace mock

void init() { mock::_was_init = true; }
void reload_counter() {}
bool had_reset() { return mock::_had_reset; }
void clear_reset() { mock::_had_reset = false; }

indulgent_context::indulgent_context() : m_active(false), m_saved(0) {}
indulgent_context::~indulgent_context() = default;

}  // namespace watchdog
