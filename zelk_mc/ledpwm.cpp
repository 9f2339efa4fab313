/*
 * Sets for how many of the 200 counts of a PWM period each of the two LEDs is lit; init has to run
 * first, since it fills the brightness table that set_intensity reads.
 */
#include "zelk_mc/ledpwm.hpp"

#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/instance.hpp"

#include <cmath>

namespace ledpwm {

void init(led_state_t& s) {
  hw::turn_off_run_led();
  hw::turn_off_fault_led();
  s.counter = 0;
  s.intensity = {0, 0};
  s.lit = {false, false};
  for (int i = 0; i <= 200; ++i) {
    const double v = 200.0 * std::pow(static_cast<double>(i) / 200.0, static_cast<double>(2.2222223f));
    s.brightness[i] = static_cast<std::uint8_t>(std::lround(v));
  }
}

void set_intensity(led_state_t& s, LedType led, float x) noexcept {
  int index;
  if (x < 0.0f)
    index = 0;
  else if (x > 1.0f)
    index = 200;
  else if (x >= 0.0f)
    index = static_cast<int>(x * 200.0f);
  else
    index = 0;  // NaN: off
  // x = 0.5 gives index 100 and a count of 43, a duty of 21.5 %. The mask keeps the LED index
  // inside the two-entry array.
  s.intensity[static_cast<std::size_t>(led) & 1u] = s.brightness[index];
}

void init() { init(zelk::instance().leds); }
void set_intensity(LedType led, float x) { set_intensity(zelk::instance().leds, led, x); }
void led_on(LedType led) { zelk::instance().leds.intensity[static_cast<std::size_t>(led) & 1u] = 200; }
void led_off(LedType led) { zelk::instance().leds.intensity[static_cast<std::size_t>(led) & 1u] = 0; }
void update_pwm() { update_pwm(zelk::instance().leds); }

}  // namespace ledpwm
