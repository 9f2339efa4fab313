/*
 * Simulates the PWM and sampling timers of one firmware instance. Duty, top and sample settings go
 * into preload fields; apply_preloaded_settings() makes them current and converts them into duties
 * of the motor that bridge() selects, where NaN means a floating phase. init() must set a valid
 * top before start() registers the interrupt task, which then runs the sample and ADC handlers
 * once per period. stop() and that task hand over through stop_requested, stop_waited and
 * stopped_event, so a stop from outside the interrupt returns only after the task has ended.
 */
#include "zelk_mc/hw/tim.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/thread_sim.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/comm/commands_handler.hpp"
#include "zelk_mc/control/motor_model.hpp"

#include <app_utils/exception.hpp>
#include <fibers/event.hpp>
#include <fibers/scheduler.hpp>

#include <cmath>
#include <limits>

namespace hw::timer {

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

timers_t& timers() { return zelk::instance().timers; }

// The motor behind the bridge: the world's, or the virtual motor while it is connected.
zelk::motor_model_t& bridge() {
  // driven_model takes precedence, so while a virtual motor is connected the bridge commands do
  // not reach the world's motor.
  zelk::firmware_instance_t& inst = zelk::instance();
  if (zelk::motor_model_t* m = inst.timers.driven_model) return *m;
  if (zelk::sim_world_t* w = inst.sim.world) [[likely]] return w->motor_model();
  return zelk::world().motor_model();  // throws: no world bound
}

void float_bridge(zelk::motor_model_t& m) {
  // Both parts are needed: the NaN duty marks the phase as floating now, and the zero enable keeps
  // apply_preloaded_settings() from giving it a duty again.
  m.duty = {nan_f, nan_f, nan_f};
  m.bridge_enable = {0.0f, 0.0f, 0.0f};
}

void check_top(std::int64_t top, const char* what) {
  if (top > 0 && top <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return;
  if (what)
    ZELK_THROW(what, "PWM top must be within 1 and 4294967295, not", top);
  ZELK_THROW("PWM top must be within 1 and 4294967295, not", top);
}

// Top of a switching frequency: trunc(275e6 / f); NaN, negative or huge gives 0 or more
// than 32 bits, which check_top refuses.
std::int64_t top_of(hertz_t f) {
  // For 40 kHz this gives 6875; for 30 kHz, 9166.67 is cut to 9166, where freq_to_top() would
  // round to 9167.
  const float t = timer_clock_hz / f.value();
  // Written as a negated comparison so that NaN is caught together with negative values.
  if (!(t >= 0.0f)) return 0;
  // Converting a float beyond the 64-bit range is undefined, so huge quotients, and infinity from
  // a frequency of 0, are cut off just below 2^63.
  if (t >= 9.2e18f) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(t);
}

void set_bridge(zelk::motor_model_t& m, float du, float dv, float dw, float eu, float ev,
                float ew) {
  m.duty[0] = du;
  m.duty[1] = dv;
  m.duty[2] = dw;
  m.bridge_enable[0] = eu;
  m.bridge_enable[1] = ev;
  m.bridge_enable[2] = ew;
}

void end_task(timers_t& t) {
  // The flags are cleared before the signal, so the thread waiting in stop() finds the timer
  // stopped and may call start() again.
  t.stop_requested = false;
  t.tim_started = false;
  if (t.stop_waited) {
    t.stop_waited = false;
    t.stopped_event->signal();
  }
}

// The update interrupt of the PWM timer, one run per PWM period.
void pwm_interrupt_task() {
  zelk::firmware_instance_t& inst = zelk::instance();
  timers_t& t = inst.timers;
  zelk::sim_world_t& world = zelk::world();
  mock::threads::ThreadSimulationContext& ctx = mock::threads::ThreadSimulationContext::instance();
  adc::adc_state_t& adc_state = inst.adc;
  float acc = 0.0f;
  t.stop_requested = false;
  for (;;) {
    // A stop() from outside the interrupt is honoured here, before the handlers, so they do not
    // run again for it.
    if (t.stop_requested) {
      end_task(t);
      return;
    }
    mock::TIM_TypeDef& pwm = *t.TIM_PWM;
    // Center-aligned counting changes direction at every update; otherwise the bit keeps its
    // value.
    if (pwm.center_aligned) pwm.status ^= 1u;
    ++t.interrupts;
    {
      // Lives for this block only: the handlers run in interrupt context, which makes a stop()
      // called from one of them return without waiting.
      mock::InterruptContextSwitch isr;
      if (t.m_tim_sample_interrupt_handler) t.m_tim_sample_interrupt_handler();
      if (adc_state.adc_was_inited) {
        // Refreshed before the ADC handlers so that they read this period's values. The source is
        // the world's motor even while driven_model points to another one.
        adc::update_mock_values(inst.adc_adapter, world.motor_model());
        if (adc_state.m_adc_regular_handler) adc_state.m_adc_regular_handler();
        if (adc_state.m_adc_injected_handler) adc_state.m_adc_injected_handler();
      }
    }
    world.set_sample_ready();
    if (t.stop_requested && !t.stop_waited) {
      // Stopped from one of its own handlers: nobody waits, the task ends right here.
      end_task(t);
      return;
    }
    // Interrupts are scheduled in whole microseconds, and acc carries the fraction into the next
    // period so that it does not build up as drift. A top of 9166 lasts 33.33 us: three periods of
    // 33 us are followed by one of 34 us.
    const float period = static_cast<float>(pwm.top) / timer_clock_hz * 1000000.0f + acc;
    // A top of 32 bits gives less than 2^24 us: the integer conversion truncates exactly.
    const auto whole = static_cast<std::int64_t>(period);
    acc = period - static_cast<float>(whole);
    ctx.scheduleNextInterruptIn(std::chrono::microseconds(whole));
  }
}

}  // namespace

// The pointers refer to blocks inside the same object, which is why copying is deleted. The event
// is owned here and starts unsignalled, so the first stop() really waits.
timers_t::timers_t()
    : TIM_PWM(&blocks[0]),
      TIM_SAMP(&blocks[1]),
      TIM_ABZ(&blocks[2]),
      TIM_Chrono(&blocks[3]),
      stopped_event(new fibers::Event(fibers::Event::Mode::Auto, false)) {}

timers_t::~timers_t() { delete stopped_event; }

// ---- arithmetic -----------------------------------------------------------------------------

microsecond_f get_pwm_period() {
  // Uses the preload top, as the interrupt task does: 6875 counts give 25 us.
  return microsecond_f(static_cast<float>(timers().TIM_PWM->top) / timer_clock_hz * 1000000.0f);
}

std::int64_t freq_to_top(hertz_t f) {
  return static_cast<std::int64_t>(std::llround(timer_clock_hz / f.value()));
}

int calculate_DTG_reg(nanosecond_f dead_time, hertz_t f) {
  // t is one timer clock in ns. The four ranges count in steps of 1, 2, 8 and 16 clocks, with the
  // top bits selecting the range and the offsets 64 and 32 subtracted from the count. At 100 MHz t
  // is 10 ns: 500 ns gives 50; 2000 ns gives 2000 / 20 - 64 = 36, so 0xA4; 3000 ns gives 5.5, cut
  // to 5, so 0xC5.
  const float t = 1000000000.0f / f.value();
  const float d = dead_time.value();
  if (d <= 127.0f * t) return static_cast<int>(d / t);
  if (d <= 254.0f * t) return 0x80 | static_cast<int>(d / (2.0f * t) - 64.0f);
  if (d <= 504.0f * t) return 0xC0 | static_cast<int>(d / (8.0f * t) - 32.0f);
  if (d <= 1008.0f * t) return 0xE0 | static_cast<int>(d / (16.0f * t) - 32.0f);
  return -1;
}

// ---- simulated timers -----------------------------------------------------------------------

void init(hertz_t f_sw, bool center_aligned, bool) {
  timers_t& t = timers();
  const std::int64_t top = top_of(f_sw);
  // Checked before any register is touched, so a refused frequency leaves the timers as they were.
  check_top(top, "switching frequency gives no valid period:");
  t.TIM_PWM = &t.blocks[0];
  t.TIM_SAMP = &t.blocks[1];
  t.TIM_ABZ = &t.blocks[2];
  t.TIM_Chrono = &t.blocks[3];
  t.TIM_PWM->top = static_cast<std::uint32_t>(top);
  t.TIM_SAMP->top = 0xFFFF;
  t.TIM_PWM->center_aligned = center_aligned;
  zelk::sim_world_t& w = zelk::world();
  bind_pwm_direction(w.motor_model());
  if (w.sync_sampling_with_isr_requested()) w.set_sync_sampling_with_isr(true);
}

void deinit() {
  // Needs a running timer, since stop() throws otherwise. The handler is removed afterwards
  // because the interrupt task may call it until it has ended.
  stop();
  timers().m_tim_sample_interrupt_handler = nullptr;
  zelk::sim_world_t& w = zelk::world();
  if (w.sync_sampling_with_isr_requested()) w.set_sync_sampling_with_isr(false);
}

void start() {
  timers_t& t = timers();
  if (t.tim_started) ZELK_THROW("timer already started");
  // Catches a start without init(), where top is still 0.
  check_top(t.TIM_PWM->top, "cannot start:");
  zelk::world();  // the interrupt needs the simulated world
  // Set before the task is registered, so the task cannot run while the timer still counts as
  // stopped.
  t.tim_started = true;
  auto& ctx = mock::threads::ThreadSimulationContext::instance();
  ctx.registerInterruptTask(&pwm_interrupt_task);
  ctx.yield();
}

void stop() {
  timers_t& t = timers();
  if (!t.tim_started) ZELK_THROW("stop when not running");
  // The request comes before the context check because both kinds of stop rely on it. With
  // pwm_enabled cleared, the next apply_preloaded_settings() floats the phases.
  t.stop_requested = true;
  t.pwm_enabled = false;
  // A handler of the interrupt itself cannot wait for the task it runs in.
  if (mock::is_in_interrupt_context) return;
  // Tells end_task() that somebody waits; without it the event would not be signalled and the wait
  // below would not end.
  t.stop_waited = true;
  t.stopped_event->wait();
}

bool is_started() { return timers().tim_started; }

void enable_samp_interrupt(handler_t handler) { timers().m_tim_sample_interrupt_handler = handler; }

float get_sampling_time() { return 2.0f; }

void update_duty(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // Changes the preload only; the motor sees the new duties after apply_preloaded_settings().
  timers().TIM_PWM->ccr = {a, b, c};
}

void update_samp(std::uint32_t v) {
  mock::TIM_TypeDef& s = *timers().TIM_SAMP;
  // Compare 1 and 3 trigger at the same count; compare 2 is left alone.
  s.ccr[0] = v;
  s.ccr[2] = v;
}

void update_samp_top(std::uint8_t samp, std::uint32_t top) {
  // Refused before the write, so the running task does not pick up a top of 0 as its next period.
  check_top(top, nullptr);
  timers().TIM_PWM->top = top;
  update_samp(samp);
}

void update_duty_samp(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t samp) {
  update_duty(a, b, c);
  update_samp(samp);
}

void apply_preloaded_settings() {
  timers_t& t = timers();
  // Both timers switch over together, so duties and sample points of one update belong to the same
  // period.
  for (mock::TIM_TypeDef* b : {t.TIM_PWM, t.TIM_SAMP}) {
    b->top_active = b->top;
    b->ccr_active = b->ccr;
    b->ccr4_active = b->ccr4;
  }
  zelk::motor_model_t& m = bridge();
  const mock::TIM_TypeDef& p = *t.TIM_PWM;
  for (int k = 0; k < 3; ++k) {
    // A phase gets a duty only with PWM on and its own enable set. A compare value of 2750 with a
    // top of 6875 gives 0.4; the other phases float.
    const bool driven = t.pwm_enabled && m.bridge_enable[k] != 0.0f;
    m.duty[k] = driven ? static_cast<float>(p.ccr_active[k]) / static_cast<float>(p.top_active)
                       : nan_f;
  }
}

void start_pwm() {
  timers().pwm_enabled = true;
  // Starts with all three phases enabled at duty 0; the preloaded compare values count from the
  // next apply_preloaded_settings().
  set_bridge(bridge(), 0, 0, 0, 1, 1, 1);
}

void stop_pwm() {
  timers().pwm_enabled = false;
  zelk::motor_model_t& m = bridge();
  m.bridge_enable[0] = m.bridge_enable[1] = m.bridge_enable[2] = 0.0f;
  // Applied at once so that the duties turn to NaN now rather than at the next update. This also
  // puts any other preloaded value into effect.
  apply_preloaded_settings();
}

// Leaves pwm_enabled as it is, so the next apply_preloaded_settings() replaces the braking duties
// with the compare values, or with NaN while PWM is off.
void full_brake() { set_bridge(bridge(), 0, 0, 0, 1, 1, 1); }

void enable_single_bridge(Phase p) {
  const auto k = static_cast<int>(p);
  if (k < 0 || k > 2) return;
  const mock::TIM_TypeDef& pwm = *timers().TIM_PWM;
  zelk::motor_model_t& m = bridge();
  for (int i = 0; i < 3; ++i) {
    m.bridge_enable[i] = i == k ? 1.0f : 0.0f;
    // Takes the values in effect, not the preload, so a duty just written by update_duty() does
    // not count here yet.
    m.duty[i] = i == k ? static_cast<float>(pwm.ccr_active[i]) / static_cast<float>(pwm.top_active)
                       : nan_f;
  }
}

void drive_model(zelk::motor_model_t* model) {
  timers_t& t = timers();
  if (t.tim_started) ZELK_THROW("timer should be stopped when switching the driven motor");
  if (model == t.driven_model) return;
  // bridge() follows driven_model, so this call floats the motor being left and the same call
  // after the assignment floats the new one. Neither inherits an enabled phase.
  float_bridge(bridge());
  t.pwm_enabled = false;
  t.driven_model = model;
  float_bridge(bridge());
  // The world's model needs no binding here because init() does it.
  if (model) bind_pwm_direction(*model);
}

// NaN means that the phase floats; this holds for V and W too.
float get_bridge_state_U() { return bridge().duty[0]; }
float get_bridge_state_V() { return bridge().duty[1]; }
float get_bridge_state_W() { return bridge().duty[2]; }

void init_quadrature_tim() {}
void deinit_quadrature_tim() {}

void print_state(commands::CommandsHandler& printer) {
  // Equals 1/275, so a top of 6875 prints as 25.00 us and, through 275000 / top, as 40.000 kHz.
  constexpr float us_per_count = 0.0036363637f;  // at 275 MHz
  const timers_t& t = timers();
  const mock::TIM_TypeDef& pwm = *t.TIM_PWM;
  const mock::TIM_TypeDef& samp = *t.TIM_SAMP;
  // Counters and directions of one instant.
  chSysLock();
  const std::uint32_t pwm_cnt = pwm.cnt;
  const std::uint32_t samp_cnt = samp.cnt;
  const unsigned pwm_down = is_counting_down(&pwm) ? 1u : 0u;
  const unsigned samp_down = is_counting_down(&samp) ? 1u : 0u;
  chSysUnlock();
  const std::uint32_t top = pwm.top;
  printer.printf("Top          :  %u - %.2f us - %.3f kHz", top,
                 static_cast<double>(static_cast<float>(top) * us_per_count),
                 static_cast<double>(275000.0f / static_cast<float>(top)));
  printer.printf("TIM_PWM   CNT:  %i", static_cast<int>(pwm_cnt));
  printer.printf("TIM_SAMP  CNT:  %u", samp_cnt);
  printer.printf("Duty cycle1:    %u - %.2f us", *pwm.ccr_ptr[0],
                 static_cast<double>(static_cast<float>(*pwm.ccr_ptr[0]) * us_per_count));
  printer.printf("Duty cycle2:    %u", *pwm.ccr_ptr[1]);
  printer.printf("Duty cycle3:    %u", *pwm.ccr_ptr[2]);
  printer.printf("bridge U:    %f", static_cast<double>(get_bridge_state_U()));
  printer.printf("bridge V:    %f", static_cast<double>(get_bridge_state_V()));
  printer.printf("bridge W:    %f", static_cast<double>(get_bridge_state_W()));
  printer.printf("DirPWM  :       %u", pwm_down);
  printer.printf("DirSAMP :       %u", samp_down);
  printer.printf("Voltage sample: %u - %.2f us", samp.ccr[0],
                 static_cast<double>(static_cast<float>(samp.ccr[0]) * us_per_count));
  printer.printf("adc2 sample   : %u", samp.ccr[1]);
  printer.printf("adc4 sample   : %u", samp.ccr[2]);
  printer.printf("Curr 1 sample:  %u - %.2f us", pwm.ccr4,
                 static_cast<double>(static_cast<float>(pwm.ccr4) * us_per_count));
  printer.printf("Curr 2 sample:  %u\n", samp.ccr4);
}

bool pwm_counting_down() noexcept {
  // Goes through the pointer rather than timers(), because a model may be stepped on a thread that
  // has no instance bound.
  const zelk::firmware_instance_t* inst = zelk::instance_ptr();
  return inst && is_counting_down(inst->timers.TIM_PWM);
}

void bind_pwm_direction(zelk::motor_model_t& model) noexcept {
  // The hook stores no instance, hence the null context; each call looks it up anew.
  model.set_pwm_direction_hook([](const void*) { return pwm_counting_down(); }, nullptr);
}

}  // namespace hw::timer
