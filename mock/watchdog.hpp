// mock/watchdog.hpp
//   zelk::reboot_exception_t          thrown by a simulated reset or watchdog bite
//   watchdog::init/reload_counter/had_reset/clear_reset, watchdog::indulgent_context
//   watchdog::mock::trigger_watchdog/set_was_triggered   the simulation's side
#pragma once

#include <exception>

namespace zelk {

// Ends the firmware run; the simulated device restarts the firmware on a fresh thread.
class reboot_exception_t : public std::exception {
 public:
  ~reboot_exception_t() override;
  const char* what() const noexcept override;
};

}  // namespace zelk

namespace watchdog {

void init();
void reload_counter();
bool had_reset();
void clear_reset();

// Scope around long flash writes and boot-link work; no effect in the simulation.
struct indulgent_context {
  indulgent_context();
  ~indulgent_context();
  indulgent_context(const indulgent_context&) = delete;
  indulgent_context& operator=(const indulgent_context&) = delete;

  bool m_active;
  int m_saved;
};

namespace mock {

// Per firmware instance (one per simulation thread).
extern thread_local bool _was_init;
extern thread_local bool _had_reset;

// The bite: sets the reset flag and throws zelk::reboot_exception_t; fails when the
// firmware has not initialised the watchdog on this thread.
[[noreturn]] void trigger_watchdog();
void set_was_triggered();

}  // namespace mock
}  // namespace watchdog
