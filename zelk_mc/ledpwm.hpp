// zelk_mc/ledpwm.hpp
//   ledpwm::LedType        run LED (0) and fault LED (1)
//   ledpwm::led_state_t    the software LED PWM of one firmware instance
//   ledpwm::init, set_intensity, led_on, led_off, update_pwm
// update_pwm runs first in every ADC interrupt: no allocation, lock or text.
#pragma once

#include "zelk_mc/hw/board.hpp"

#include <app_utils/smart_enum.hpp>

#include <array>
#include <cstdint>

namespace ledpwm {

ZELK_SMART_ENUM(LedType, std::uint8_t, Run = 0, Fault);

struct led_state_t {
  int counter = 0;  // 0..199
  // Entry i = round(200 * (i / 200)^(1 / 0.45)): perceived brightness close to linear.
  std::array<std::uint8_t, 201> brightness{};
  std::array<int, 2> intensity{};  // 0..200 per LED
  std::array<bool, 2> lit{};       // the last output per LED
};

void init();
// x < 0: off; x > 1: full; otherwise the table entry of trunc(x * 200).
void set_intensity(LedType led, float x);
void led_on(LedType led);
void led_off(LedType led);
void update_pwm();

// The same on a given state (tests and the interrupt path, which has it at hand).
void init(led_state_t& s);
void set_intensity(led_state_t& s, LedType led, float x) noexcept;
// Inline: first thing of every ADC interrupt.
inline void update_pwm(led_state_t& s) noexcept {
  if (++s.counter > 199) s.counter = 0;
  const bool run = s.counter < s.intensity[0];
  const bool fault = s.counter < s.intensity[1];
  if (run)
    hw::turn_on_run_led();
  else
    hw::turn_off_run_led();
  if (fault)
    hw::turn_on_fault_led();
  else
    hw::turn_off_fault_led();
  s.lit = {run, fault};
}

}  // namespace ledpwm
