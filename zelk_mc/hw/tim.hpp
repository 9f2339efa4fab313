// zelk_mc/hw/tim.hpp
//   mock::TIM_TypeDef        one simulated timer register block
//   hw::timer::timers_t      the timers of one firmware instance (a component of the instance)
//   hw::timer::*             PWM and sampling timer operations, timer arithmetic
// The PWM timer's update interrupt is an interrupt task of the simulation: once per PWM
// period it toggles the counting direction, runs the sample-timer handler, converts the
// world's motor model into ADC readings, runs the ADC handlers and marks a sample point.
#pragma once

#include <units/units.hpp>

#include <array>
#include <chrono>
#include <cstdint>

namespace fibers {
class Event;
}

namespace zelk {
class motor_model_t;
}

namespace commands {
class CommandsHandler;
}

namespace mock {

struct TIM_TypeDef {
  std::uint32_t top = 0;         // auto-reload, preload
  std::uint32_t top_active = 0;  // auto-reload in effect
  std::array<std::uint32_t, 3> ccr{};         // compare 1-3, preload
  std::array<std::uint32_t, 3> ccr_active{};  // compare 1-3 in effect
  std::array<std::uint32_t*, 3> ccr_ptr{};    // each at its entry of ccr
  std::uint32_t ccr4 = 0;
  std::uint32_t ccr4_active = 0;
  std::uint32_t cnt = 0;
  std::uint32_t status = 0;  // bit 0: counting down
  bool center_aligned = false;

  TIM_TypeDef() noexcept : ccr_ptr{&ccr[0], &ccr[1], &ccr[2]} {}
  TIM_TypeDef(const TIM_TypeDef&) = delete;
  TIM_TypeDef& operator=(const TIM_TypeDef&) = delete;
};

}  // namespace mock

namespace hw::timer {

using microsecond_f = units::unit<units::time::microseconds_, float, units::linear_scale>;
using nanosecond_f = units::unit<units::time::nanoseconds_, float, units::linear_scale>;

constexpr float timer_clock_hz = 275000000.0f;

enum class Phase : std::uint8_t { U = 0, V = 1, W = 2 };

using handler_t = void (*)();

// The timers of one firmware instance.
class timers_t {
 public:
  timers_t();
  ~timers_t();
  timers_t(const timers_t&) = delete;
  timers_t& operator=(const timers_t&) = delete;

  // TIM1, TIM2, TIM4, TIM5, TIM8, TIM23 in this order.
  std::array<mock::TIM_TypeDef, 6> blocks;
  mock::TIM_TypeDef* TIM_PWM;     // three-phase PWM (TIM1)
  mock::TIM_TypeDef* TIM_SAMP;    // sampling trigger (TIM2)
  mock::TIM_TypeDef* TIM_ABZ;     // quadrature encoder (TIM4)
  mock::TIM_TypeDef* TIM_Chrono;  // chronometer (TIM5)

  bool tim_started = false;   // the interrupt task runs
  bool pwm_enabled = false;   // the bridge outputs are on
  bool stop_requested = false;
  bool stop_waited = false;  // a stop() waits for the task's end
  handler_t m_tim_sample_interrupt_handler = nullptr;
  // The motor the bridge commands drive: null for the world's (the power stage), else the
  // controller object's virtual motor, and then the world's bridge floats.
  zelk::motor_model_t* driven_model = nullptr;
  fibers::Event* stopped_event;
  std::uint64_t interrupts = 0;  // PWM interrupts since the instance started
};

// ---- timer arithmetic ----
microsecond_f get_pwm_period();
// 275e6 / f rounded to the nearest integer.
std::int64_t freq_to_top(hertz_t f);
// BDTR.DTG of an advanced timer for a dead time at timer clock f; -1 when out of range.
// Only the low byte is the register value.
int calculate_DTG_reg(nanosecond_f dead_time, hertz_t f);
inline bool is_counting_down(const mock::TIM_TypeDef* t) { return (t->status & 1u) != 0; }

// ---- simulated timers of the calling thread's instance ----
// Refuse a PWM top of 0 or beyond 32 bits with app_utils::Exception: a zero period would
// reschedule the interrupt every 0 us and stop simulated time.
void init(hertz_t f_sw, bool center_aligned, bool);
void deinit();
void start();
// Returns once the interrupt task has ended; called from one of the interrupt's own
// handlers it returns at once and the task ends when that interrupt is done.
void stop();
bool is_started();
void enable_samp_interrupt(handler_t handler);
float get_sampling_time();
void update_duty(std::uint32_t a, std::uint32_t b, std::uint32_t c);
void update_samp(std::uint32_t v);
void update_samp_top(std::uint8_t samp, std::uint32_t top);
void update_duty_samp(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t samp);
void apply_preloaded_settings();
void start_pwm();
void stop_pwm();
void full_brake();
void enable_single_bridge(Phase p);
// Points the bridge commands at `model` (null: the world's motor) with the PWM timer stopped;
// the motor they leave floats.
void drive_model(zelk::motor_model_t* model);
float get_bridge_state_U();
float get_bridge_state_V();
float get_bridge_state_W();
void init_quadrature_tim();
void deinit_quadrature_tim();
// One text line per register value to the host, through the instance's printer.
void print_state(commands::CommandsHandler& printer);

// The PWM timer of the calling thread's instance counts down; false without an instance.
bool pwm_counting_down() noexcept;
// Makes `model` read its counting direction from the PWM timer of whichever instance is
// bound on the thread that steps it (so the binding outlives reboots). init() binds the
// world's model; a device may bind it as soon as it creates the model.
void bind_pwm_direction(zelk::motor_model_t& model) noexcept;

}  // namespace hw::timer
