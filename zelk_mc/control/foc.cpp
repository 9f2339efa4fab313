/*
 * Runs a motor by field-oriented control. The ADC interrupt turns the phase currents into the d/q
 * frame of the estimated rotor angle, derives current targets from control_mode, regulates them
 * and loads three PWM duties. Slower threads close the speed and position loops by writing
 * iq_command, steer the open-loop start and evaluate the injection samples. All of them share the
 * controller's loop state and the hfi block. Set-point calls store only a target and a mode, and
 * the interrupt later starts the outputs. init has to come first, because nearly every path reads
 * conf, the host and the running timers.
 */
#include "zelk_mc/control/foc.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/log.hpp"
#include "mock/sim_clock.hpp"
#include "mock/watchdog.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/sys_lock.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

using namespace std::chrono_literals;

namespace zelk {

namespace {

constexpr float pi = utils::pi_f;
// Used with two_by_sqrt3 to get beta from two phase currents, which holds because the three sum to
// zero: ia = 1 A and ib = -0.5 A give 0.577 - 0.577 = 0 A.
constexpr float one_by_sqrt3 = 0.57735026f;
constexpr float two_by_sqrt3 = 1.1547005f;
constexpr float sqrt3_by_2 = 0.8660254f;
constexpr float rpm_to_rads = pi / 30.0f;
constexpr float rads_to_rpm = 30.0f / pi;
constexpr float deg_to_rad = pi / 180.0f;
// Counts of one phase-current conversion: 3.3 V over 4095 counts, 0.1 V per ampere.
constexpr float amperes_per_count = 3.3f / 4095.0f / 0.1f;
// One count is about 0.0151 V, so 4095 counts read as 61.8 V. The supply and the phase voltages
// share this scale.
constexpr float volts_per_count = 3.3f / 4095.0f * 18.727272f;

// The duty integrator's value for a current: its share of the present phase current maximum.
// That maximum is 0 with a current scale of 0, or derated to 0 with cc_min_current 0, where
// the share would be an infinity or a NaN that the integrator keeps; no current is allowed
// then, so it has none.
inline float share_of_phase_max(float current, float phase_max) noexcept {
  return phase_max > 0.0f ? current / phase_max : 0.0f;
}
// The current of 2048 counts, the converter's full scale around its mid point.
constexpr float full_scale_current = 16.504028f;

// Approximate equality of the unit types: relative within one float epsilon, or both tiny.
bool approx_equal(float a, float b) noexcept {
  // The FLT_MIN test is what makes two zeros equal, since their relative tolerance is 0 as well.
  // At 20000 the tolerance is about 0.005. A NaN fails both tests and so equals nothing.
  const float d = std::fabs(a - b);
  return d < FLT_EPSILON * std::fabs(a + b) || d < FLT_MIN;
}

// Zero counts as positive. With no current all three phases therefore get the same sign, and the
// dead-time terms cancel.
float sign_of(float x) noexcept { return x < 0.0f ? -1.0f : 1.0f; }

// Checks the same quotient that update_freq casts to a 32-bit timer top. A quotient below 1 would
// give a top of 0, and one beyond 32 bits would make the cast undefined.
bool usable_pwm_frequency(float f) noexcept {
  if (!std::isfinite(f) || !(f > 0.0f)) return false;
  const float top = std::trunc(foc_controller_t::timer_clock_hz / f);
  // 2^32 itself is a float; the largest top below it fits 32 bits.
  return top >= 1.0f && top < 4294967296.0f;
}

// (int)(1e6 / f) when it is a whole number of microseconds of at least 1 that fits the
// thread's sleep, else 0.
std::int64_t pid_period_of(float f) noexcept {
  // 3000 Hz gives 333.3 and so 333 microseconds. Anything above 1 MHz falls below one microsecond
  // and returns 0, which callers read as unusable. The negated comparisons reject a NaN too.
  if (!std::isfinite(f) || !(f > 0.0f)) return 0;
  const float p = 1000000.0f / f;
  if (!(p >= 1.0f) || !(p < 2147483648.0f)) return 0;
  return static_cast<std::int64_t>(p);
}

// Built once, on the first call, and used by init as the source of fallback frequencies.
const zelk_mc_conf_t& record_defaults() {
  static const zelk_mc_conf_t defaults{};
  return defaults;
}

// The drivers take plain function pointers, so the handlers find the controller through
// instance(). Only that one controller is ever served by the interrupts.
void adc_handler() { instance().foc.adc_interrupt_handler(); }
void samp_handler() { instance().foc.tim_sample_interrupt_handler(); }

// The flag passed to stop is false when the caller is the thread being stopped, because a thread
// that waited for its own end would never reach it.
void stop_thread(LoopingThread& t) {
  const bool self = t.get_handle() != nullptr && t.get_handle() == chThdGetSelfX();
  t.stop(!self);
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------

float encoder_e_ratio(const zelk_mc_conf_t& conf) noexcept {
  // Electrical degrees per encoder degree. With 7 pole pairs, a gear ratio of 10 and the encoder
  // on the output side this is 70, and with the encoder on the rotor it is 7. A flipped encoder
  // negates it, which reverses angle and speed alike.
  float r = static_cast<float>(conf.pole_pairs);
  if (conf.encoder_on_rotor == 0.0f) r *= conf.gear_ratio;
  return conf.encoder_flipped ? -r : r;
}

// A negative gear ratio and an inverted direction each reverse the shaft, so both together cancel
// to +1 and exactly one of them gives -1. The speed and position loops multiply their output by
// this sign.
float e_to_m_sign(const zelk_mc_conf_t& conf) noexcept {
  return (conf.gear_ratio < 0.0f) == conf.invert_direction ? 1.0f : -1.0f;
}

// The offset is in electrical degrees and is subtracted after the ratio: 10 degrees at ratio 7
// with an offset of 30 gives 40 electrical degrees, or 0.698 rad.
radian_t encoder_pos_to_e_angle(degree_t angle, float ratio, degree_t offset) noexcept {
  return utils::normalized_angle(radian_t((angle.value() * ratio - offset.value()) * deg_to_rad));
}

// ---- threads --------------------------------------------------------------------------------

foc_thread_t::foc_thread_t() noexcept : PeriodicThread("control::foc", 1000us) {}
// Without a controller the loop does nothing. init sets foc before it starts the thread, so the
// first pass already has one.
void foc_thread_t::run_inside_loop() {
  if (foc) foc->timer_thread_run_inside_loop();
}

pid_thread_t::pid_thread_t() noexcept : PeriodicThread("control::pid", 1000us) {}
void pid_thread_t::run_inside_loop() {
  if (foc) foc->pid_thread_run_inside_loop();
}

hfi_thread_t::hfi_thread_t() noexcept : EventDrivenThread("control::hfi") {}
// Runs when signal_hfi_thread sends an event, which happens after the interrupt has filled a whole
// circle of injection samples.
void hfi_thread_t::run_inside_loop() {
  if (foc) foc->hfi_thread_run_inside_loop();
}

// ---- life cycle -----------------------------------------------------------------------------

foc_controller_t::foc_controller_t() noexcept = default;

// Both checks come before anything is changed, so a throw leaves the controller as it was. After
// that the order matters: state and conf first, then handlers and timers, because the interrupts
// use both from their first call. It returns only once an ADC interrupt has run.
void foc_controller_t::init(const zelk_mc_conf_t* c) {
  if (!m_host) ZELK_THROW("field-oriented controller started without its host");
  if (!c) ZELK_THROW("field-oriented controller started without a configuration");
  {
    // Held so that neither an interrupt nor another thread sees the loop state half reset or conf
    // not yet set.
    utils::sys_lock_scope_t lock;
    start_from_rest(*c);
    // Kept as a pointer, so the record must outlive the controller, and a changed field acts at
    // once wherever the loops read it directly.
    conf = c;
    // A frequency that gives no usable period falls back to the record's default.
    m_foc_freq = usable_pwm_frequency(c->foc_loop_freq.value()) ? c->foc_loop_freq.value()
                                                               : record_defaults().foc_loop_freq.value();
    pid_thread.set_period(1000us);
    // Fails when either frequency in the record is unusable. The fallback then replaces just the
    // bad one, since m_foc_freq above already holds a usable value, and still takes the slower of
    // the two.
    if (!apply_pid_control_freq(*c)) {
      const float pid = pid_period_of(c->pid_control_freq.value()) > 0
                            ? c->pid_control_freq.value()
                            : record_defaults().pid_control_freq.value();
      pid_thread.set_period(std::chrono::microseconds(pid_period_of(std::min(pid, m_foc_freq))));
    }
  }
  // Stands outside the locked block because update_hfi_samples takes the lock itself.
  take_encoder_and_hfi(*c);

  // The handler is installed before the converter and the timer are started, so the first
  // conversion already finds it.
  hw::adc::set_adc_interrupt_handlers(&adc_handler, nullptr);
  hw::adc::init(hw::adc::MCioToADCMapping{});
  hw::timer::init(hertz_t(m_foc_freq), true, false);
  // Needs the timer set up, since it derives the neutral duty from the PWM timer's top value. It
  // also leaves control_mode at None, so nothing moves until a set-point arrives.
  stop_pwm();
  hw::timer::update_samp(1);
  hw::timer::enable_samp_interrupt(&samp_handler);
  hw::timer::start();
  // The threads get their controller before they start, otherwise their first passes would be
  // idle.
  foc_thread.foc = this;
  pid_thread.foc = this;
  hfi_thread.foc = this;
  foc_thread.start(NORMALPRIO);
  pid_thread.start(NORMALPRIO);
  hfi_thread.start(NORMALPRIO);
  watchdog::init();
  while (last_adc_meas_duration == 0.0f) chThdSleepMicroseconds(100);
  // The wait above ends when the first ADC interrupt has stored its duration. Taking the supply
  // reading whole here spares v_supply a slow approach in steps of 10 % from its initial value, by
  // which many voltages are divided.
  v_supply = get_floored_v_supply();
}

// The threads go first because their loops still use the timers and the clock that are shut down
// after them.
void foc_controller_t::deinit() {
  stop_thread(foc_thread);
  stop_thread(pid_thread);
  stop_thread(hfi_thread);
  hw::timer::deinit();
  hw::adc::deinit();
  chrono_timer::deinit();
}

// Updates what the controller keeps as its own copy or has written to hardware. The other settings
// are read from conf while the loops run and need nothing here.
void foc_controller_t::apply_configuration(const zelk_mc_conf_t& n) {
  // encoder_offset can have been moved at run time by hfi_adjust_angle. A configured value that
  // differs from the running one replaces what was tracked.
  if (!approx_equal(n.encoder_e_offset.value(), encoder_offset)) encoder_offset = n.encoder_e_offset.value();
  encoder_ratio = encoder_e_ratio(n);
  apply_pid_control_freq(n);
  // Compared with the frequency in force, which can also be the one set for the injection start
  // estimate.
  if (!approx_equal(n.foc_loop_freq.value(), m_foc_freq)) update_freq(n.foc_loop_freq);
  // Against the setting it gives, not the stored byte: 3 and above both mean 32 samples.
  if (hfi_setting_of(n.hfi_samples) != hfi.hfi_samples_setting) {
    // The sample block is about to be emptied under the running injection, so the outputs are
    // stopped first. The motor stays without a mode until it is commanded again.
    stop_pwm();
    update_hfi_samples(n.hfi_samples);
  }
}

namespace {
// Every float the loops carry from one step to the next (the rest is recomputed each step
// from these and the measurements).
constexpr float foc_state_t::*loop_memory[] = {
    &foc_state_t::phase, &foc_state_t::prev_phase, &foc_state_t::e_speed, &foc_state_t::pll_phase,
    &foc_state_t::hfi_phase, &foc_state_t::encoder_phase, &foc_state_t::mod_d, &foc_state_t::mod_q,
    &foc_state_t::mod_q_filtered, &foc_state_t::id_command, &foc_state_t::iq_command, &foc_state_t::id_target,
    &foc_state_t::iq_target, &foc_state_t::id_filtered, &foc_state_t::iq_filtered, &foc_state_t::v_mag_filtered,
    &foc_state_t::mod_alpha_filtered, &foc_state_t::mod_beta_filtered, &foc_state_t::mod_alpha,
    &foc_state_t::mod_beta, &foc_state_t::mod_alpha_pending, &foc_state_t::mod_beta_pending,
    &foc_state_t::v_supply, &foc_state_t::vd, &foc_state_t::vq, &foc_state_t::vd_integral,
    &foc_state_t::vq_integral, &foc_state_t::vd_applied, &foc_state_t::vq_applied, &foc_state_t::duty_target,
    &foc_state_t::output_dutycycle, &foc_state_t::duty_filtered, &foc_state_t::duty_filtered_2,
    &foc_state_t::duty_integrator, &foc_state_t::openloop_hyst_timer, &foc_state_t::openloop_remaining,
    &foc_state_t::observer_phase, &foc_state_t::openloop_phase, &foc_state_t::observer_x1,
    &foc_state_t::observer_x2, &foc_state_t::observer_x1_prev, &foc_state_t::observer_x2_prev,
    &foc_state_t::observer_gain, &foc_state_t::run_current_sum, &foc_state_t::run_voltage_sum,
    &foc_state_t::openloop_angle, &foc_state_t::openloop_speed, &foc_state_t::openloop_drive_phase,
    &foc_state_t::last_speed_phase, &foc_state_t::e_speed_raw, &foc_state_t::e_speed_fast,
    &foc_state_t::e_speed_faster, &foc_state_t::speed_ramped, &foc_state_t::speed_target, &foc_state_t::speed_p,
    &foc_state_t::speed_i, &foc_state_t::speed_d, &foc_state_t::speed_prev_error, &foc_state_t::speed_d_filtered,
    &foc_state_t::position_target, &foc_state_t::position_p, &foc_state_t::position_i, &foc_state_t::position_d,
    &foc_state_t::position_prev_error, &foc_state_t::position_d_filtered, &foc_state_t::position_prev,
    &foc_state_t::position_d_time, &foc_state_t::position_dproc_time, &foc_state_t::position_dproc_filtered,
};
}  // namespace

// Each filter here has the form x -= k * (x - y), so a single NaN or infinity stays in it for
// good. State that is carried between steps must be listed in loop_memory to be noticed.
// hfi_prev_projection is left out on purpose, as a NaN there marks that no pulse has been measured
// yet.
bool foc_controller_t::loop_state_is_finite() const noexcept {
  const foc_state_t& s = *this;
  for (const auto m : loop_memory)
    if (!std::isfinite(s.*m)) return false;
  for (const float x : hfi.hfi_l_samples)
    if (!std::isfinite(x)) return false;
  for (const float x : hfi.hfi_di_samples)
    if (!std::isfinite(x)) return false;
  return std::isfinite(hfi.hfi_angle_estimate) && std::isfinite(hfi.hfi_speed_state) &&
         std::isfinite(hfi.hfi_axis_cos) && std::isfinite(hfi.hfi_axis_sin) && std::isfinite(hfi.hfi_observer_time);
}

// Returns true when it had to restart. The motor is then stopped with no mode set, so the caller
// has to command it again.
bool foc_controller_t::restart_if_not_finite() {
  if (loop_state_is_finite()) return false;
  stop_pwm();
  {
    utils::sys_lock_scope_t lock;
    // The three durations are measurements and not loop memory, so they outlive the reset below.
    // The supply is read afresh for the same reason as in init.
    const foc_state_t kept = *this;
    start_from_rest(*conf);
    last_adc_meas_duration = kept.last_adc_meas_duration;
    last_tim_update_duration = kept.last_tim_update_duration;
    last_adc_isr_duration = kept.last_adc_isr_duration;
    v_supply = get_floored_v_supply();
  }
  // Replaces the whole HFI block, which is how a non-finite value in there is removed, and returns
  // the encoder offset to the configured one. It runs after the lock is released because it takes
  // the lock again.
  take_encoder_and_hfi(*conf);
  return true;
}

// Assigning through the base type resets the loop state but leaves conf, the host and the threads
// alone. Callers hold the lock.
void foc_controller_t::start_from_rest(const zelk_mc_conf_t& c) {
  static_cast<foc_state_t&>(*this) = foc_state_t{};
  // The record is in millihenries and lq and ld are in microhenries. 0.1 mH with a difference of
  // 0.04 mH gives lq = 120 and ld = 80.
  const float l = c.motor_phase_l.value(), dl = c.motor_phase_lq_ld_diff.value();
  lq = (l + dl / 2.0f) * 1000.0f;
  ld = (l - dl / 2.0f) * 1000.0f;
  const float flux = c.motor_flux_linkage.value();
  // The observer starts as a vector of the magnet's flux at angle 0. A zero vector has no angle,
  // and the 10 % growth in observer_update could never lift it off zero. The reset copies serve
  // update_phase during an open-loop start.
  observer_x1 = observer_x1_reset = flux;
  observer_x2 = observer_x2_reset = 0.0f;
  // Restarted here so that the first interval of the outer loops does not include the time before
  // the reset.
  pid_stopwatch = chrono_timer::ticks_now();
}

void foc_controller_t::take_encoder_and_hfi(const zelk_mc_conf_t& c) {
  encoder_offset = c.encoder_e_offset.value();
  encoder_ratio = encoder_e_ratio(c);
  update_hfi_samples(c.hfi_samples);
}

// The outer loops never run faster than the current loop: 30000 Hz asked with a 20000 Hz current
// loop gives 50 microseconds, and 1000 Hz gives 1000. On false the old period stays in force.
bool foc_controller_t::apply_pid_control_freq(const zelk_mc_conf_t& c) {
  const float pid = c.pid_control_freq.value(), f = c.foc_loop_freq.value();
  if (pid_period_of(pid) == 0 || pid_period_of(f) == 0) return false;
  const std::int64_t p = pid_period_of(std::min(pid, f));
  if (p == 0) return false;
  pid_thread.set_period(std::chrono::microseconds(p));
  return true;
}

// A rejected frequency leaves both the timer and m_foc_freq unchanged, so stop_pwm_isr can pass
// the configured value without checking it.
bool foc_controller_t::update_freq(hertz_t f) {
  if (!usable_pwm_frequency(f.value())) return false;
  hw::timer::update_samp_top(1, static_cast<std::uint32_t>(timer_clock_hz / f.value()));
  m_foc_freq = f.value();
  return true;
}

// ---- PWM ------------------------------------------------------------------------------------

void foc_controller_t::start_pwm() {
  pwm_started = true;
  hw::timer::start_pwm();
}

// For callers that do not hold the lock. Code inside an interrupt or a locked section uses
// stop_pwm_isr directly.
void foc_controller_t::stop_pwm() {
  utils::sys_lock_scope_t lock;
  stop_pwm_isr();
}

// Drops the mode as well as the outputs, otherwise the next ADC interrupt would begin charging the
// gates and start again. It reads conf and the PWM timer, so init must have set both.
void foc_controller_t::stop_pwm_isr() {
  control_mode = ControlMode::None;
  hw::timer::stop_pwm();
  pwm_started = false;
  // Cleared so that a later mode that sets only one of the two currents does not inherit the other
  // from before the stop.
  id_command = 0.0f;
  iq_command = 0.0f;
  // Equal duties on all three phases put no voltage between the motor's terminals. A top of 4200
  // gives 2100 on each.
  const std::uint32_t half = instance().timers.TIM_PWM->top >> 1;
  hw::timer::update_duty(half, half, half);
  // Undoes the separate PWM frequency that the injection start estimate may have set.
  update_freq(conf->foc_loop_freq);
}

// Called once per control step while a start is pending. The counter runs 1, 2, 3 and so selects
// phases 1, 2, 0 in turn, until is_charging_gates reports that enough steps have passed.
void foc_controller_t::update_gates_charging() {
  ++gate_charge_counter;
  hw::timer::enable_single_bridge(static_cast<hw::timer::Phase>(gate_charge_counter % 3));
}

// ---- set-points -----------------------------------------------------------------------------

void foc_controller_t::set_dutycycle(dutycycle_t duty) noexcept {
  // The set-point calls store the target before the mode, so that an interrupt in between sees the
  // old mode with a new target and not the new mode with a stale one.
  duty_target = duty.value();
  control_mode = ControlMode::DutyCycle;
}

// With an acceleration limit, entering speed mode starts the ramp at the shaft's present speed, so
// a turning motor is not braked to zero first. A new target while already in speed mode continues
// from where the ramp is. Without a limit the full step is taken at once.
void foc_controller_t::set_speed_target(rpm_t rpm) {
  speed_target = rpm.value();
  if (conf->speed_pid_max_accel.value() > 0.0f) {
    if (control_mode != ControlMode::Speed) speed_ramped = m_host->get_output_speed();
  } else {
    speed_ramped = rpm.value();
  }
  control_mode = ControlMode::Speed;
}

void foc_controller_t::set_position_target(degree_t deg) noexcept {
  position_target = deg.value();
  control_mode = ControlMode::Position;
}

// The q current comes first in the argument list. Nothing is limited here, as calc_current_targets
// clamps both on each step.
void foc_controller_t::set_current(ampere_t iq, ampere_t id) noexcept {
  iq_command = iq.value();
  id_command = id.value();
  control_mode = ControlMode::Current;
}

// Only the size of the current counts. calc_current_targets takes its absolute value and picks the
// sign against the rotation.
void foc_controller_t::set_brake_current(ampere_t current) noexcept {
  iq_command = current.value();
  control_mode = ControlMode::ActiveBrake;
}

// The current goes on the d axis, and update_phase holds the angle at 0 in this mode. The field
// therefore stands still and pulls the rotor to one position.
void foc_controller_t::set_lockbrake(ampere_t current) noexcept {
  iq_command = 0.0f;
  id_command = current.value();
  control_mode = ControlMode::LockBrake;
}

// The speed is electrical, because openloop_speed advances the electrical angle directly: 300 rpm
// becomes 31.4 rad/s. The current is clamped to the scaled phase maximum and acts on q of the
// self-turning angle.
void foc_controller_t::set_openloop(ampere_t current, rpm_t rpm) noexcept {
  const float lim = conf->phase_current_max.value() * conf->current_scale_max;
  float i = current.value();
  utils::truncate_number_abs(i, lim);
  id_command = 0.0f;
  iq_command = i;
  openloop_speed = rpm.value() * rpm_to_rads;
  control_mode = ControlMode::Openloop;
}

// Holds a d current at a fixed electrical angle, so the rotor aligns with that angle instead of
// turning.
void foc_controller_t::set_openloop_phase(ampere_t current, degree_t angle) noexcept {
  const float lim = conf->phase_current_max.value() * conf->current_scale_max;
  float i = current.value();
  utils::truncate_number_abs(i, lim);
  iq_command = 0.0f;
  id_command = i;
  openloop_angle = utils::normalized_angle(radian_t(angle.value() * deg_to_rad)).value();
  control_mode = ControlMode::OpenloopAngle;
}

// Like set_openloop in turning the angle by itself, but duty_control supplies the current, up to
// what the target duty permits.
void foc_controller_t::set_openloop_duty(dutycycle_t duty, rpm_t rpm) noexcept {
  duty_target = duty.value();
  openloop_speed = rpm.value() * rpm_to_rads;
  control_mode = ControlMode::OpenloopDuty;
}

void foc_controller_t::set_openloop_duty_phase(dutycycle_t duty, degree_t angle) noexcept {
  duty_target = duty.value();
  openloop_angle = utils::normalized_angle(radian_t(angle.value() * deg_to_rad)).value();
  control_mode = ControlMode::OpenloopDutyAngle;
}

// ---- interrupts -----------------------------------------------------------------------------

void foc_controller_t::tim_sample_interrupt_handler() { hw::timer::apply_preloaded_settings(); }

// Swapping the b and c times here matches the swap of the measured currents and voltages, so all
// code in between works with one phase order. The top is read anew on each call because
// update_freq can change it.
void foc_controller_t::apply_modulation(float m_alpha, float m_beta) {
  hw::timer::timers_t& t = instance().timers;
  unsigned t_a = 0, t_b = 0, t_c = 0, sector = 0;
  space_vector_modulation(m_alpha, m_beta, t.TIM_PWM->top, t_a, t_b, t_c, sector);
  svm_sector = sector;
  if (conf->swap_motor_phases) std::swap(t_b, t_c);
  hw::timer::update_duty(t_a, t_b, t_c);
}

// One sample of the current loop. With outputs on, targets, angle and regulation follow each
// other. With outputs off, the same state is made to follow the turning motor so that a start is
// smooth. The steps feed one another, so their order is part of the function.
void foc_controller_t::adc_interrupt_handler() {
  firmware_instance_t& inst = instance();
  const std::uint32_t t0 = chrono_timer::ticks_now(inst.chrono);
  last_adc_meas_duration = hw::timer::get_sampling_time();
  const bool counting_up = !hw::timer::is_counting_down(inst.timers.TIM_PWM);
  // In microseconds, and covering two PWM periods when control runs only on the counting-down
  // samples.
  const float dt = get_sampling_period();

  // Done on both kinds of sample, because a pending injection pulse below needs the currents at
  // the moment it is applied.
  read_current_measurements(dt);

  // Second half of an injection step: the vector left by apply_hfi_modulation goes out at the
  // interrupt after the one that computed it. The currents are kept first, since they are the
  // reference the pulse response is measured against.
  if (hfi_apply_pending) {
    hfi_apply_pending = false;
    i_alpha_at_apply = phase_currents[0];
    i_beta_at_apply = one_by_sqrt3 * phase_currents[0] + two_by_sqrt3 * phase_currents[1];
    mod_alpha = mod_alpha_pending;
    mod_beta = mod_beta_pending;
    apply_modulation(mod_alpha, mod_beta);
  }

  // Without run_control_in_v7, control runs on every other interrupt, and the samples in between
  // only serve the pending pulse.
  if (counting_up && !conf->run_control_in_v7) return;

  // Placed after the early return, so only real control steps keep the watchdog from expiring.
  watchdog::reload_counter();
  // Moves 10 % of the way per step. The reading is at least 0.1 V, which keeps the many divisions
  // by v_supply finite.
  v_supply -= 0.1f * (v_supply - get_floored_v_supply());

  motor_model_t* vm = m_host->virtual_motor();
  // The simulated motor stands in for the encoder in encoder mode alone. In the other modes a
  // configured encoder is still read.
  if (vm != nullptr && conf->e_angle_sensor_mode == sensor_mode_t::ENCODER) {
    encoder_phase = vm->get_phase().value();
  } else if (inst.encoder_adapter.is_configured()) {
    encoder_phase = encoder_pos_to_e_angle(degree_t(inst.encoder_adapter.get_relative_angle(
                                               conf->use_encoder_speed_extrap)),
                                           encoder_ratio, degree_t(encoder_offset))
                        .value();
  }

  if (is_running()) {
    calc_current_targets(dt);
    control_current(dt);
  } else {
    if (control_mode != ControlMode::None) {
      update_gates_charging();
      if (!is_charging_gates()) {
        // The outputs may start only on a counting-down sample, so the new settings are then
        // transferred at once.
        if (!counting_up) {
          start_pwm();
          hw::timer::apply_preloaded_settings();
        } else {
          --gate_charge_counter;  // the outputs start on the next counting-down sample
        }
      }
    } else if (gate_charge_counter != 0) {
      // With no mode set, the charge count runs down one per step. A restart after a short stop
      // therefore needs fewer charging steps than one after a long rest.
      --gate_charge_counter;
    }
    // With the bridge off no current is taken to flow, so offset noise in the readings does not
    // get into the observer or the filters.
    i_alpha = i_beta = 0.0f;
    id = iq = 0.0f;
    id_filtered = iq_filtered = 0.0f;
    abs_motor_current = abs_motor_current_filtered = 0.0f;
    tot_current_in = 0.0f;
    // Must precede update_phase, whose observer integrates v_alpha and v_beta. With the outputs
    // off these come from the measured terminal voltages.
    update_valpha_vbeta(0.0f, 0.0f);
    update_phase(dt, false);
    reset_hfi_state();
    // Keeps the injection estimate on the observer's angle, so that an injection start begins near
    // the last known position.
    hfi.hfi_angle_estimate = phase;
    hfi_phase = phase;
    // Follow the back-EMF so that a start continues from the motor's present voltage.
    const float vd_m = phase_cos * v_alpha + phase_sin * v_beta;
    const float vq_m = phase_cos * v_beta - phase_sin * v_alpha;
    vd -= 0.2f * (vd - vd_m);
    vq -= 0.2f * (vq - vq_m);
    vd_integral = vd_applied = vd;
    vq_integral = vq_applied = vq;
    // control_current adds the back-EMF term on top of the integrator. It is taken out here, or it
    // would count twice at the first running step.
    const auto dq = conf->dq_decoupling;
    if (dq == dq_decoupling_mode_t::BEMF || dq == dq_decoupling_mode_t::CROSS_BEMF)
      vq_integral -= e_speed * conf->motor_flux_linkage.value();
    // Modulation 1 corresponds to two thirds of the supply: 12 V at a 36 V supply gives 0.5.
    mod_d = vd * 1.5f / v_supply;
    mod_q = vq * 1.5f / v_supply;
    mod_q_filtered -= 0.2f * (mod_q_filtered - mod_q);
  }

  // The largest circular modulation is sqrt(3)/2, which maps to a duty of 1, so mod_q = 0.433
  // alone gives 0.5. The sign follows vq and hence the driving direction.
  output_dutycycle = std::sqrt(mod_d * mod_d + mod_q * mod_q) / sqrt3_by_2;
  if (vq < 0.0f) output_dutycycle = -output_dutycycle;

  // Needs the angle that update_phase has produced in this step, and differentiates it against the
  // previous one.
  update_speed_estimate(dt);
  flush_decayed_states();

  // Taken before the host's callback, while the last duration includes it. The difference of the
  // two is the cost of the callback.
  last_tim_update_duration = chrono_timer::time_elapsed(t0, chrono_timer::ticks_now(inst.chrono)).value();
  m_host->on_adc_interrupt(dt);
  last_adc_isr_duration = chrono_timer::time_elapsed(t0, chrono_timer::ticks_now(inst.chrono)).value();
}

// A NaN fails the comparison and stays, so loop_state_is_finite can still find it.
void foc_controller_t::flush_decayed_states() noexcept {
  // With the PWM off or no current flowing these decay geometrically towards zero and would
  // sink into subnormal floats, whose arithmetic costs many times more; below 1e-30 they are 0.
  for (float* x : {&vd, &vq, &vd_integral, &vq_integral, &vd_applied, &vq_applied, &mod_q_filtered,
                   &v_mag_filtered, &mod_alpha_filtered, &mod_beta_filtered, &id_filtered, &iq_filtered,
                   &duty_filtered, &duty_filtered_2, &e_speed, &e_speed_fast, &e_speed_faster})
    if (std::fabs(*x) < 1e-30f) *x = 0.0f;
}

// ---- measurement ----------------------------------------------------------------------------

void foc_controller_t::read_current_measurements(float dt_us) {
  const ADCAdapter& adc = instance().adc_adapter;
  for (int k = 0; k < 3; ++k)
    phase_currents[k] =
        -(static_cast<float>(adc.phase_current_raw(k)) - static_cast<float>(adc.offsets[k])) * amperes_per_count;
  // Done before anything uses the currents, so that index 1 is phase b in the sense of
  // apply_modulation.
  if (conf->swap_motor_phases) std::swap(phase_currents[1], phase_currents[2]);
  // Ideally zero, as the three phases share one star point. What remains is reported as the
  // current unbalance.
  current_sum = phase_currents[0] + phase_currents[1] + phase_currents[2];

  float m = conf->model_current_extrap.value();
  if (approx_equal(m, 0.0f)) return;
  // A negative setting counts down from full scale: -1.5 A puts the threshold at 15.004 A. Zero
  // turns the correction off.
  if (m < 0.0f) m += full_scale_current;
  int saturated = 0, last = 0;
  std::array<bool, 3> sat{};
  for (int k = 0; k < 3; ++k) {
    sat[k] = std::fabs(phase_currents[k]) >= m;
    if (sat[k]) {
      ++saturated;
      last = k;
    }
  }
  if (saturated == 0) return;
  // One clipped phase follows from the other two, since the sum must be zero. Readings of 16, -9
  // and -11 A sum to -4 A, so the clipped one becomes 20 A.
  if (saturated == 1) {
    phase_currents[last] -= current_sum;
    current_sum = 0.0f;
    return;
  }
  // With two or three clipped phases the sum no longer determines them, so the motor model
  // predicts this sample from the last one.
  std::array<float, 3> expected{};
  calc_expected_currents(dt_us, expected);
  for (int k = 0; k < 3; ++k) {
    if (!sat[k]) continue;
    // A clipped reading is a lower bound of the true size, so the prediction counts only where it
    // lies further from zero.
    phase_currents[k] = phase_currents[k] > 0.0f ? std::max(phase_currents[k], expected[k])
                                                 : std::min(phase_currents[k], expected[k]);
  }
}

// Advances the last d/q currents by one interval with the motor's voltage equations, then turns
// them back into phase currents. It depends on vd_applied and vq_applied, the voltages really
// sent, and on the quickest speed filter. phase_sin and phase_cos are still those of the previous
// step.
void foc_controller_t::calc_expected_currents(float dt_us, std::array<float, 3>& out) const noexcept {
  const float w = e_speed_faster;
  const float r = conf->motor_phase_r.value();
  const float psi = conf->motor_flux_linkage.value();
  const float lq_h = lq * 1e-6f, ld_h = ld * 1e-6f;
  const float dt = dt_us * 1e-6f;
  const float id_n = id + (vd_applied + w * lq_h * iq - r * id) * dt / ld_h;
  const float iq_n = iq + (vq_applied - w * psi - w * ld_h * id - r * iq) * dt / lq_h;
  const float ia = phase_cos * id_n - phase_sin * iq_n;
  const float ib = phase_sin * id_n + phase_cos * iq_n;
  out[0] = ia;
  out[1] = -0.5f * ia + sqrt3_by_2 * ib;
  out[2] = -0.5f * ia - sqrt3_by_2 * ib;
}

// The 0.1 V floor lets callers divide by the supply even when it is disconnected.
float foc_controller_t::get_floored_v_supply() const {
  const float v = static_cast<float>(instance().adc_adapter.supply_raw()) * volts_per_count;
  return v > 0.1f ? v : 0.1f;
}

// Produces the voltage the observer works with. While running it comes from the commanded
// modulation, otherwise from the measured terminals. Both paths keep the filters going, so
// switching from one to the other does not jump.
void foc_controller_t::update_valpha_vbeta(float m_alpha, float m_beta) {
  // During dead time the current itself decides the terminal voltage, which costs modulation in
  // the current's direction. The signs come from filtered currents, because ripple near zero would
  // make them flicker.
  if (conf->pwm_deadtime.value() > 0.0f) {
    const float ia_f = phase_cos * id_filtered - phase_sin * iq_filtered;
    const float ib_f = phase_cos * iq_filtered + phase_sin * id_filtered;
    const float i_a = ia_f;
    const float i_b = -0.5f * ia_f + sqrt3_by_2 * ib_f;
    const float i_c = -0.5f * ia_f - sqrt3_by_2 * ib_f;
    const float s_a = sign_of(i_a), s_b = sign_of(i_b), s_c = sign_of(i_c);
    // Share of the period lost to dead time: 0.5 microseconds at 20 kHz is 0.01. With phase signs
    // +, -, - alpha loses 4/3 of that, 0.0133.
    const float f = conf->pwm_deadtime.value() * get_switching_frequency_now() / 1000000.0f;
    m_alpha -= (2.0f * s_a - s_b - s_c) / 3.0f * f;
    m_beta -= (s_b - s_c) * one_by_sqrt3 * f;
  }
  // Kept before filtering, because control_current computes the supply current from it.
  mod_alpha_raw = m_alpha;
  mod_beta_raw = m_beta;

  const ADCAdapter& adc = instance().adc_adapter;
  for (int k = 0; k < 3; ++k)
    phase_voltages[k] = (static_cast<float>(adc.phase_voltage_raw(k)) -
                         static_cast<float>(adc.phase_voltage_offsets[k])) *
                        volts_per_count;
  if (conf->swap_motor_phases) std::swap(phase_voltages[1], phase_voltages[2]);
  const float v_a = phase_voltages[0], v_b = phase_voltages[1], v_c = phase_voltages[2];
  // An offset common to all three phases cancels, since the weights 2, -1 and -1 sum to zero. That
  // is why terminal voltages against ground suffice.
  const float v_alpha_m = (2.0f * v_a - v_b - v_c) / 3.0f;
  const float v_beta_m = (v_b - v_c) * one_by_sqrt3;
  const bool running = is_running();
  if (!running) {
    m_alpha = v_alpha_m * 1.5f / v_supply;
    m_beta = v_beta_m * 1.5f / v_supply;
  }

  // The filter weight grows with electrical speed, from 0.01 at standstill over 0.505 at 5000 rpm
  // to 1 at 10000 rpm. Slow signals are smoothed heavily, and fast ones are not delayed.
  const float k = utils::linear_interp_flat_extrap(std::fabs(e_speed) * rads_to_rpm, 0.0f, 10000.0f, 0.01f, 1.0f);
  const float v_mag = std::sqrt(v_alpha_m * v_alpha_m + v_beta_m * v_beta_m);
  v_mag_filtered -= k * (v_mag_filtered - v_mag * (1.0f + 0.1f * k));
  mod_alpha_filtered -= k * (mod_alpha_filtered - m_alpha);
  mod_beta_filtered -= k * (mod_beta_filtered - m_beta);

  if (running) {
    v_alpha = mod_alpha_filtered / 1.5f * v_supply;
    v_beta = mod_beta_filtered / 1.5f * v_supply;
  } else {
    v_alpha = v_alpha_m;
    v_beta = v_beta_m;
  }
  valpha_updated_flag = false;
}

// ---- current targets ------------------------------------------------------------------------

float foc_controller_t::phase_current_max_now() const noexcept { return m_host->current_limits().phase_max; }

// Holds a duty in one of two ways. Normally it asks for full current and lowers max_duty, so the
// voltage limit in control_current stops at the target. When the duty is well above the target or
// regeneration exceeds its limit, a PI controller sets the current instead, which makes braking
// controlled.
void foc_controller_t::duty_control(float target, float d, bool reset_integrator, bool force_pi, float& iq_c,
                                    const current_limits_t& lim, float dt_us) noexcept {
  duty_mode_active = true;
  // Negative when current and voltage oppose each other, that is, when the motor feeds energy
  // back.
  const float regen = sign_of(vq) * iq;
  if (force_pi || d > std::fabs(target) + 0.05f || regen < lim.phase_min) {
    // An integrator that still pushes in the direction of the present duty would delay the
    // slow-down, so it is dropped.
    if (reset_integrator && (output_dutycycle > 0.0f) == (duty_integrator > 0.0f)) duty_integrator = 0.0f;
    const float e = target - output_dutycycle;
    const float p = e * conf->duty_dowmramp_kp / v_supply;
    duty_integrator += e * conf->duty_dowmramp_ki.value() * dt_us * 1e-6f / v_supply;
    utils::truncate_number_abs(duty_integrator, 1.0f);
    float u = p + duty_integrator;
    utils::truncate_number_abs(u, 1.0f);
    iq_c = u * lim.phase_max;
  } else {
    // Keeps the integrator at the present share of the maximum current, so that a change to the PI
    // branch starts from the current that already flows.
    duty_integrator = share_of_phase_max(iq, lim.phase_max);
    max_duty = target;
    iq_c = target < 0.0f ? -lim.phase_max : lim.phase_max;
  }
}

// Turns the active mode into id_target and iq_target. The limits are applied from the most
// specific to the most general: supply current, phase current by direction, then the circle of
// total current. update_phase is called midway, so the angle is fresh for control_current.
void foc_controller_t::calc_current_targets(float dt_us) {
  const current_limits_t& lim = m_host->current_limits();

  i_alpha = i_alpha_raw = phase_currents[0];
  i_beta = i_beta_raw = one_by_sqrt3 * phase_currents[0] + two_by_sqrt3 * phase_currents[1];
  // Set when a positive and a negative injection pulse shared the last cycle. The mean of the
  // samples around them largely removes the ripple from the controlled current, while the raw
  // values stay available to the injection.
  if (average_apply_sample) {
    i_alpha = (i_alpha + i_alpha_at_apply) / 2.0f;
    i_beta = (i_beta + i_beta_at_apply) / 2.0f;
    average_apply_sample = false;
  }

  const float d = std::fabs(output_dutycycle);
  float id_c = id_command, iq_c = iq_command;
  // Reset on each step, because duty_control may have lowered it on the previous one.
  max_duty = conf->dutycycle_max.value();
  duty_filtered -= 0.01f * (duty_filtered - output_dutycycle);
  utils::truncate_number_abs(duty_filtered, 1.0f);
  duty_filtered_2 -= 0.01f * (duty_filtered_2 - output_dutycycle);
  utils::truncate_number_abs(duty_filtered_2, 1.0f);

  const ControlMode mode = control_mode;
  bool current_path = false;
  if (mode == ControlMode::DutyCycle || mode == ControlMode::OpenloopDuty ||
      mode == ControlMode::OpenloopDutyAngle) {
    duty_control(duty_target, d, mode == ControlMode::DutyCycle, false, iq_c, lim, dt_us);
  } else if (mode == ControlMode::Speed && std::fabs(speed_ramped) < conf->speed_pid_min.value()) {
    duty_control(0.0f, d, false, d > 0.05f, iq_c, lim, dt_us);
  } else if (mode == ControlMode::ActiveBrake &&
             std::fabs(duty_filtered_2) < 1.5f * conf->dutycycle_min.value() &&
             abs_motor_current < std::min(std::fabs(iq_c), std::fabs(conf->phase_current_min.value()))) {
    duty_control(0.0f, d, false, false, iq_c, lim, dt_us);
  } else {
    current_path = true;
    // Leaving duty control, the integrator is set to the present voltage less the back-EMF that is
    // added later. Otherwise it would still hold the value clipped at the duty limit and cause a
    // current step.
    if (duty_mode_active) {
      vq_integral = vq;
      const auto dq = conf->dq_decoupling;
      if (dq == dq_decoupling_mode_t::BEMF || dq == dq_decoupling_mode_t::CROSS_BEMF)
        vq_integral -= e_speed * conf->motor_flux_linkage.value();
      duty_mode_active = false;
    }
    // Prepares a later change into duty control to start from the current that flows now.
    duty_integrator = share_of_phase_max(iq, lim.phase_max);
  }

  if (current_path && mode == ControlMode::ActiveBrake) {
    // The brake current always opposes the rotation.
    iq_c = std::fabs(iq_c);
    const float change = utils::angle_difference(radian_t(phase), radian_t(prev_phase)).value();
    // At standstill there is no motion to oppose, so the brake current is zero instead of driving
    // the motor one way.
    if (approx_equal(change, 0.0f)) iq_c = 0.0f;
    else if (change > 0.0f) iq_c = -iq_c;
  }

  update_phase(dt_us, true);

  const float dl_uh = conf->motor_phase_lq_ld_diff.value() * 1000.0f;
  // Without a difference between lq and ld the formula would be 0 divided by 0, and no negative d
  // current would help the torque.
  if (conf->mtpa_mode != MTPA_mode::OFF && dl_uh != 0.0f) {
    const float lambda_mwb = conf->motor_flux_linkage.value() * 1000.0f;
    const float i_ref = conf->mtpa_mode == MTPA_mode::IQ_TARGET ? iq_c : utils::min_abs(iq_c, iq_filtered);
    // With 5 mWb, a difference of 40 uH and 50 A this is (5000 - 7550) / 160 = -15.9 A. The q
    // current then drops to 47.4 A, so the total stays at 50 A.
    id_c = (1000.0f * lambda_mwb - std::sqrt(1e6f * lambda_mwb * lambda_mwb + 8.0f * dl_uh * dl_uh * i_ref * i_ref)) /
           (4.0f * dl_uh);
    const float q = std::sqrt(std::max(i_ref * i_ref - id_c * id_c, 0.0f));
    iq_c = iq_c < 0.0f ? -q : q;
  }

  // The supply current is about mod_q times iq, so a 20 A supply limit at a modulation of 0.5
  // allows 40 A of iq. A negative modulation swaps the bounds. Close to zero the division would
  // explode, and hardly any supply current flows there.
  if (mod_q_filtered > 0.001f) {
    utils::truncate_number(iq_c, lim.supply_min / mod_q_filtered, lim.supply_max / mod_q_filtered);
  } else if (mod_q_filtered < -0.001f) {
    utils::truncate_number(iq_c, lim.supply_max / mod_q_filtered, lim.supply_min / mod_q_filtered);
  }
  // phase_max applies to driving and phase_min to braking, so the pair is mirrored when the motor
  // is driven backwards.
  if (mod_q_filtered > 0.0f) utils::truncate_number(iq_c, lim.phase_min, lim.phase_max);
  else utils::truncate_number(iq_c, -lim.phase_max, -lim.phase_min);
  const float i_max = std::fabs(utils::max_abs(lim.phase_max, lim.phase_min));
  // The d current is served first and q gets what remains of the circle: with a 50 A limit and id
  // at -30 A, iq may reach 40 A.
  utils::truncate_number_abs(id_c, i_max);
  utils::truncate_number_abs(iq_c, std::sqrt(std::max(i_max * i_max - id_c * id_c, 0.0f)));

  id_target = id_c;
  iq_target = iq_c;
}

// ---- current loop ---------------------------------------------------------------------------

bool foc_controller_t::injection_wanted() noexcept {
  // Decides whether this step injects pulses, and has a side effect: it zeroes iq_target while the
  // angle is not yet known. It must therefore run after calc_current_targets and before the
  // current errors are formed.
  if (control_mode == ControlMode::TrackHFI) {
    iq_target = 0.0f;
    return true;
  }
  const sensor_mode_t sm = conf->e_angle_sensor_mode;
  // The start mode injects only when a real current is asked for, so a motor at rest stays quiet.
  const bool check = hfi_forced || sm == sensor_mode_t::HFI ||
                     (sm == sensor_mode_t::ENCODER && conf->hfi_flavor == mc_hfi_style::HFI_dqCoupling) ||
                     (sm == sensor_mode_t::HFI_START && control_mode != ControlMode::ActiveBrake &&
                      std::fabs(iq_target) > conf->cc_min_current.value());
  if (!check || calibration_active) return false;
  const float r = std::fabs(e_speed_fast) * rads_to_rpm;
  // The limit depends on whether injection is already on. A threshold of 2000 rpm starts it below
  // 3000 and keeps it up to 3600, which prevents switching back and forth. A NaN speed counts as
  // too fast.
  if (!(r < conf->hfi_speed_threshold.value() * (hfi_in_use ? 1.8f : 1.5f))) return false;
  if (!is_hfi_estimation_done()) {
    // No torque until the angle is known, unless the encoder gives it.
    if (sm != sensor_mode_t::ENCODER) iq_target = 0.0f;
    return true;
  }
  // The start mode only needs the first estimate.
  return sm != sensor_mode_t::HFI_START;
}

// One step of the two current controllers, from measured currents to loaded duties. It relies on
// the angle and targets that calc_current_targets has just set, and leaves the applied voltages
// behind for the observer and the current prediction of the next sample.
void foc_controller_t::control_current(float dt_us) {
  if (control_mode == ControlMode::TrackHFI) iq_target = 0.0f;
  hfi_in_use = injection_wanted();

  float m_max = std::fabs(max_duty);
  utils::truncate_number(m_max, 0.0f, conf->dutycycle_max.value());

  // Rotates the stationary currents into the rotor's frame, where a steady torque is a constant
  // the integrators can hold.
  id = phase_cos * i_alpha + phase_sin * i_beta;
  iq = phase_cos * i_beta - phase_sin * i_alpha;
  const float c = conf->current_filter_constant;
  id_filtered -= c * (id_filtered - id);
  iq_filtered -= c * (iq_filtered - iq);

  float g_d = 1.0f;
  // Weakens the d controller near full modulation, where both axes compete for voltage. With a
  // start of 0.9 and an end gain of 0.2, a ratio of 0.95 gives 0.6. A tiny duty limit counts as
  // ratio 1, which avoids a division by zero.
  const float dgs = conf->d_gain_scale_start;
  if (dgs < 0.99f) {
    const float ratio = m_max < 0.01f ? 1.0f : std::fabs(output_dutycycle / m_max);
    if (ratio > dgs)
      g_d = std::max(utils::linear_interp(ratio, dgs, 1.0f, 1.0f, conf->d_gain_scale_max_mod),
                     conf->d_gain_scale_max_mod);
  }

  const ControlMode mode = control_mode;
  if (mode != ControlMode::TrackHFI) {
    const float e_d = id_target - id, e_q = iq_target - iq;
    const float kp = conf->current_kp.value();
    // The outputs use the integrators as the last step left them, and only then are the
    // integrators advanced.
    vd = vd_integral + e_d * kp * g_d;
    vq = vq_integral + e_q * kp;
    float ki = conf->current_ki.value();
    if (conf->res_temp_comp) {
      const float t = m_host->temp_motor_filtered();
      // Raises ki by 0.386 % per degree above the base temperature, so 50 degrees more gives 19.3
      // %. At -5 degrees and below the gain stays as configured.
      if (t > -5.0f) ki += ki * 0.00386f * (t - conf->res_temp_comp_base_temp.value());
    }
    vd_integral += e_d * ki * g_d * dt_us * 1e-6f;
    vq_integral += e_q * ki * dt_us * 1e-6f;
  }

  // Relies on the numeric order of ControlMode: modes numbered after ActiveBrake get no
  // feed-forward. A new mode's place in that enum decides on which side it falls.
  if (static_cast<std::uint8_t>(mode) <= static_cast<std::uint8_t>(ControlMode::ActiveBrake)) {
    const float w = e_speed_fast;
    const float lq_h = lq * 1e-6f, ld_h = ld * 1e-6f;
    const auto dq = conf->dq_decoupling;
    // In the rotating frame each axis current induces a voltage in the other axis. Adding it ahead
    // leaves the integrators less to correct when the speed changes.
    if (dq == dq_decoupling_mode_t::CROSS || dq == dq_decoupling_mode_t::CROSS_BEMF) {
      vd -= w * lq_h * iq_filtered * 1.5f;
      vq += w * ld_h * id_filtered * 1.5f;
    }
    if (dq == dq_decoupling_mode_t::BEMF || dq == dq_decoupling_mode_t::CROSS_BEMF)
      vq += w * conf->motor_flux_linkage.value();
  }

  if (mode == ControlMode::TrackHFI) vd = vq = 0.0f;

  // Voltage limit; the clipped part goes back into the integrators (anti-windup).
  const float v_max = one_by_sqrt3 * m_max * v_supply;
  float vd_c = vd;
  utils::truncate_number_abs(vd_c, v_max);
  vd_integral += vd_c - vd;
  vd = vd_c;
  // The d axis takes its voltage first and q gets the rest of the circle, so the field stays under
  // control when voltage runs out.
  const float vq_max = std::sqrt(std::max(v_max * v_max - vd * vd, 0.0f));
  float vq_c = vq;
  utils::truncate_number_abs(vq_c, vq_max);
  vq_integral += vq_c - vq;
  vq = vq_c;
  utils::saturate_vector_2d(vd, vq, v_max);

  // Saved now because vd and vq are overwritten below with the filtered voltages, while
  // calc_expected_currents needs the ones actually sent.
  vd_applied = vd;
  vq_applied = vq;
  mod_d = vd * 1.5f / v_supply;
  mod_q = vq * 1.5f / v_supply;
  // Back into the stationary frame with the same sine and cosine as the currents above, so the
  // rotation cancels exactly.
  mod_alpha = phase_cos * mod_d - phase_sin * mod_q;
  mod_beta = phase_cos * mod_q + phase_sin * mod_d;
  update_valpha_vbeta(mod_alpha, mod_beta);
  vd = phase_cos * v_alpha + phase_sin * v_beta;
  vq = phase_cos * v_beta - phase_sin * v_alpha;

  // May change mod_alpha and mod_beta for this cycle and leave a second vector for the next
  // interrupt, so it has to come before the duties are loaded.
  if (hfi_in_use) {
    apply_hfi_modulation(dt_us, mod_alpha, mod_beta);
  } else if (conf->e_angle_sensor_mode == sensor_mode_t::HFI_START && is_hfi_estimation_done()) {
    // The start estimate holds while the motor runs on the observer; forgetting it here
    // would start the estimate again at the next step and take the torque away with it.
    // A stop at low speed (or a stall) clears it for the next start.
    reset_hfi_pulses();
  } else {
    reset_hfi_state();
  }

  apply_modulation(mod_alpha, mod_beta);
  // The duties are loaded first, so the outputs do not begin with those of an earlier run.
  if (!pwm_started) start_pwm();

  mod_q_filtered -= 0.2f * (mod_q_filtered - mod_q);
  // Uses the modulation before filtering and before injection pulses, so they do not appear in the
  // estimated supply current.
  tot_current_in = mod_alpha_raw * i_alpha + mod_beta_raw * i_beta;
  abs_motor_current = std::sqrt(id * id + iq * iq);
  abs_motor_current_filtered = std::sqrt(id_filtered * id_filtered + iq_filtered * iq_filtered);
}

// ---- angle and speed ------------------------------------------------------------------------

void foc_controller_t::observer_update(float dt_us, float& x1, float& x2, float* phase_out) const noexcept {
  float r = conf->motor_phase_r.value();
  float l = 0.9f * conf->motor_phase_l.value() * 1e-3f;
  float lambda = conf->motor_flux_linkage.value();
  // Inductance and flux shrink with load: a factor of 0.2 at half the maximum current takes 10 %
  // off both.
  const float s = conf->stator_sat_comp * abs_motor_current_filtered / conf->phase_current_max.value();
  l *= 1.0f - s;
  lambda *= 1.0f - s;
  if (conf->res_temp_comp) {
    const float t = m_host->temp_motor_filtered();
    if (t > -25.0f) r *= 1.0f + 0.00386f * (t - conf->res_temp_comp_base_temp.value());
  }
  // Without any current the last term would be 0 divided by 0.
  if (std::fabs(id) > 0.1f || std::fabs(iq) > 0.1f) {
    const float dl = conf->motor_phase_lq_ld_diff.value() * 1e-3f;
    l -= dl / 2.0f + dl * iq * iq / (id * id + iq * iq);
  }
  if (conf->e_angle_observer_type == e_angle_observer_t::OBSERVER_LR) {
    const float dt = dt_us * 1e-6f;
    const float a = x1 - l * i_alpha;
    const float b = x2 - l * i_beta;
    float err = lambda * lambda - (a * a + b * b);
    // The correction only pulls a flux that is too large back to the circle. One that is too small
    // is handled by the growth further down.
    if (err > 0.0f) err = 0.0f;
    const float g_half = observer_gain / 2.0f;
    x1 += ((v_alpha - r * i_alpha) + g_half * a * err) * dt;
    x2 += ((v_beta - r * i_beta) + g_half * b * err) * dt;
  }
  const float flux = conf->motor_flux_linkage.value();
  // Near the origin noise decides the angle, so a vector shorter than half the flux grows by 10 %
  // per call until it is long enough.
  if (std::sqrt(x1 * x1 + x2 * x2) < flux / 2.0f) {
    x1 *= 1.1f;
    x2 *= 1.1f;
  }
  if (phase_out != nullptr) *phase_out = utils::fast_atan2(x2 - l * i_beta, x1 - l * i_alpha);
}

// Hands over between a sensor angle at low speed and the observer at high speed. With a threshold
// of 2000 rpm the observer takes over above 2400 and gives back below 2000. The choice is kept in
// using_observer, which the injection also reads.
float foc_controller_t::select_phase_with_hyst(float sensor_angle, float speed, float threshold_rpm) noexcept {
  const float r = std::fabs(speed) * rads_to_rpm;
  if (using_observer) {
    if (r < threshold_rpm) {
      using_observer = false;
      return sensor_angle;
    }
    return observer_phase;
  }
  if (r > 1.2f * threshold_rpm) {
    using_observer = true;
    return observer_phase;
  }
  return sensor_angle;
}

// Chooses the rotor angle for this step. The observer runs first so its result is ready for
// whichever source needs it, then the sensor mode picks, then the open-loop modes and finally a
// calibration may override. The sine and cosine set at the end are used by all transforms until
// the next call.
void foc_controller_t::update_phase(float dt_us, bool running) {
  const float dt_s = dt_us * 1e-6f;
  if (!calibration_active) {
    if (running) {
      observer_update(dt_us, observer_x1, observer_x2, &observer_phase);
      // Moves the angle ahead by half an interval, towards the middle of the time in which the new
      // voltage acts.
      observer_phase = utils::normalized_angle(radian_t(observer_phase + e_speed * dt_s / 2.0f)).value();
    } else {
      observer_update(dt_us, observer_x1, observer_x2, nullptr);
      // With the outputs off the angle comes from the sum of two successive flux vectors, which
      // averages out noise between samples.
      observer_phase = utils::fast_atan2(observer_x2 + observer_x2_prev, observer_x1 + observer_x1_prev);
      observer_x1_prev = observer_x1;
      observer_x2_prev = observer_x2;
    }
  }
  prev_phase = phase;

  const float hfi_threshold = conf->hfi_speed_threshold.value();
  // Used with the outputs off: a motor that has become slow may stop anywhere, so the estimate is
  // forgotten and the next start makes a new one.
  const auto slow_reset = [&] {
    if (std::fabs(e_speed) * rads_to_rpm < 1.1f * hfi_threshold) {
      hfi.hfi_cycle_count = 0;
      hfi.hfi_flip_count = 0;
    }
  };
  switch (conf->e_angle_sensor_mode) {
    case sensor_mode_t::SENSORLESS:
      if (openloop_active) {
        // While the angle is forced, the observer is held at its start vector, so no error builds
        // up in it at a speed where it sees little back-EMF.
        phase = openloop_phase;
        observer_x1 = observer_x1_reset;
        observer_x2 = observer_x2_reset;
      } else {
        phase = observer_phase;
      }
      break;
    case sensor_mode_t::ENCODER:
      phase = select_phase_with_hyst(encoder_phase, e_speed_fast, conf->enc_speed_threshold.value());
      break;
    case sensor_mode_t::HFI:
      if (running) {
        // After slowing below the threshold the observer keeps the lead for hfi_obs_ovr_sec, and
        // the injection estimate is seeded from it meanwhile. At 0.001 s and 50 microseconds per
        // step that is 20 steps.
        if (std::fabs(e_speed_fast) * rads_to_rpm > hfi_threshold) hfi.hfi_observer_time = 0.0f;
        else hfi.hfi_observer_time += dt_us;
        if (hfi.hfi_observer_time < conf->hfi_obs_ovr_sec.value() * 1e6f) {
          hfi.hfi_angle_estimate = observer_phase;
          hfi_phase = observer_phase;
          // The sign is reversed because hfi_adjust_angle subtracts the speed state from the
          // angle.
          hfi.hfi_speed_state = -e_speed_fast;
        }
        phase = select_phase_with_hyst(hfi.hfi_angle_estimate, e_speed_fast, hfi_threshold);
      } else {
        phase = observer_phase;
        slow_reset();
      }
      break;
    case sensor_mode_t::HFI_START:
      phase = observer_phase;
      if (running) {
        // In this mode an injection estimate replaces the forced rotation, so the open-loop start
        // is cancelled and the estimate is asked for again.
        if (openloop_active) {
          hfi.hfi_cycle_count = 0;
          hfi.hfi_flip_count = 0;
          openloop_hyst_timer = 0.0f;
          openloop_remaining = 0.0f;
          openloop_active = false;
        }
      } else {
        slow_reset();
      }
      break;
    default:
      phase = observer_phase;
      break;
  }

  const ControlMode mode = control_mode;
  if (mode == ControlMode::Openloop || mode == ControlMode::OpenloopDuty) {
    // Advancing the sensed angle would only keep the field ahead of wherever the rotor is;
    // the angle has to turn by itself to make the rotor follow the commanded speed.
    if (!openloop_drive_active) {
      // Starts at the angle in use, so entering open loop causes no jump of the field.
      openloop_drive_phase = phase;
      openloop_drive_active = true;
    }
    openloop_drive_phase = utils::normalized_angle(radian_t(openloop_drive_phase + openloop_speed * dt_s)).value();
    phase = openloop_drive_phase;
  } else {
    openloop_drive_active = false;
    if (mode == ControlMode::LockBrake) phase = 0.0f;
    else if (mode == ControlMode::OpenloopAngle || mode == ControlMode::OpenloopDutyAngle) phase = openloop_angle;
  }
  // Comes last, so a calibration's angle wins over each mode above.
  if (calibration_active) phase = calibration_phase;
  utils::fast_sincos_better(radian_t(phase), phase_sin, phase_cos);
}

// Gives three speeds from one step: e_speed from a phase-locked loop, and two filters over the raw
// speed with weights of 1 % and 20 %. The slower one serves for decisions and limits, the quicker
// one for the current prediction.
void foc_controller_t::update_speed_estimate(float dt_us) {
  const float dt_s = dt_us * 1e-6f;
  // The loop works on typed copies passed by reference, so both results must be written back.
  radian_t pp(pll_phase);
  radians_per_second_t sp(e_speed);
  utils::pll_run(radian_t(phase), second_t(dt_s), pp, sp, conf->e_speed_obs_kp, conf->e_speed_obs_ki);
  pll_phase = pp.value();
  e_speed = sp.value();

  if (conf->e_angle_sensor_mode == sensor_mode_t::ENCODER) {
    motor_model_t* vm = m_host->virtual_motor();
    // The encoder is stopped while the virtual motor runs: its speed comes from the model.
    e_speed_raw = vm != nullptr ? vm->e_speed.value()
                                : instance().encoder_adapter.get_speed() * encoder_ratio;
  } else {
    float delta = utils::angle_difference(radian_t(phase), radian_t(last_speed_phase)).value();
    // Limits one step to 60 degrees, so that a change of angle source does not read as an enormous
    // speed.
    utils::truncate_number_abs(delta, 1.0471976f);
    e_speed_raw = delta / dt_s;
  }
  e_speed_fast -= 0.01f * (e_speed_fast - e_speed_raw);
  e_speed_faster -= 0.2f * (e_speed_faster - e_speed_raw);
  // Stops a loop that has lost its lock from running away. When the filtered speed is 0, e_speed
  // is forced to 0 too.
  utils::truncate_number_abs(e_speed, 3.0f * std::fabs(e_speed_fast));
  last_speed_phase = phase;
}

// ---- outer loops ----------------------------------------------------------------------------

void foc_controller_t::pid_thread_run_inside_loop() {
  // Measured before the running check, so the stopwatch also advances while idle and the first
  // step after a start does not see the whole pause as its interval.
  const float dt = chrono_timer::time_elapsed_update(pid_stopwatch).value();
  if (!is_running()) return;
  if (control_mode == ControlMode::Speed) run_pid_control_speed(dt);
  else if (control_mode == ControlMode::Position) run_pid_control_pos(dt);
}

// Works on the output shaft's speed and yields a share from -1 to 1 of the present phase maximum.
// iq_command is then picked up by the next current step, where the limits apply again.
void foc_controller_t::run_pid_control_speed(float dt_us) {
  if (control_mode != ControlMode::Speed) {
    speed_i = 0.0f;
    speed_prev_error = 0.0f;
    return;
  }
  const float dt_s = dt_us * 1e-6f;
  const float accel = conf->speed_pid_max_accel.value();
  // The ramp moves by the acceleration times the interval: 1000 rpm/s over 1 ms is 1 rpm per pass.
  if (accel > 0.0f) utils::step_towards(speed_ramped, speed_target, accel * dt_s);
  const float output_speed = m_host->get_output_speed();
  const float e = speed_ramped - output_speed;
  // Below the minimum speed calc_current_targets brakes by duty and ignores iq_command. The
  // integrator is cleared so that it does not wind up meanwhile.
  if (std::fabs(speed_ramped) < conf->speed_pid_min.value()) {
    speed_prev_error = e;
    speed_i = 0.0f;
    return;
  }
  speed_p = e * conf->speed_kp / 20.0f;
  // A zero interval would give an infinite derivative that the filter then keeps for good.
  if (dt_s > 0.0f) {
    const float d_raw = (e - speed_prev_error) * conf->speed_kd.value() / dt_s / 20.0f;
    speed_d_filtered -= conf->speed_kd_filter * (speed_d_filtered - d_raw);
  }
  speed_prev_error = e;
  speed_d = speed_d_filtered;
  utils::truncate_number_abs(speed_p, 1.0f);
  utils::truncate_number_abs(speed_d, 1.0f);

  const float u = speed_p + speed_i + speed_d;
  float u_lim = u;
  utils::truncate_number_abs(u_lim, 1.0f);
  // What exceeds the range goes back into the integrator: an output of 1.3 takes 0.3 off it, so it
  // recovers at once when the error turns.
  speed_i += e * conf->speed_ki.value() * dt_s / 20.0f + (u_lim - u);
  if (conf->speed_ki.value() < 1e-9f) speed_i = 0.0f;

  // Without braking the loop never opposes the rotation: the motor free-wheels instead.
  if (!conf->speed_pid_has_braking && output_speed * u_lim < 0.0f) u_lim = 0.0f;
  // The sign turns a direction at the output shaft into an electrical one. Without it, a reversed
  // gear would make the loop drive away from its target.
  iq_command = m_host->e_to_m_sign() * u_lim * phase_current_max_now();
}

// Position control in output degrees, with a second derivative on the position alone. A jump of
// the target acts on the error's derivative but not on that one.
void foc_controller_t::run_pid_control_pos(float dt_us) {
  const float dt_s = dt_us * 1e-6f;
  const bool multi_turn = conf->use_multi_turn_position;
  const float p = m_host->get_output_position(true);
  // Within one turn the shorter way is taken: from 10 to 350 degrees the error is -20. With
  // multi-turn positions the plain difference is used, here 340.
  const float e = multi_turn ? position_target - p
                             : utils::angle_difference(degree_t(position_target), degree_t(p)).value();

  float kp = conf->position_kp, ki = conf->position_ki.value(), kd = conf->position_kd.value(),
        kdp = conf->position_kd_proc.value();
  const float scaling = conf->position_gain_scaling.value();
  // Gains fade in proportion close to the target: with a band of 0.2 rad and an error of 0.1 rad
  // all four are halved, which calms the shaft there.
  if (scaling > 0.1f) {
    const float band = scaling / conf->position_gain_divider;
    const float e_rad = std::fabs(e) * deg_to_rad;
    if (e_rad < band) {
      const float f = e_rad / band;
      kp *= f;
      ki *= f;
      kd *= f;
      kdp *= f;
    }
  }

  position_p = kp * e;
  position_i += ki * dt_s * e;
  // As in the speed loop: without an integral gain there is no integral term. What an earlier
  // gain left would otherwise stay for good and hold the shaft off its target.
  if (conf->position_ki.value() < 1e-9f) position_i = 0.0f;

  // Derivatives over the whole time since the value last changed; a time that is not
  // positive gives no usable derivative and leaves the filter as it is.
  position_d_time += dt_us;
  // A position read in steps is often unchanged between passes. The derivative then decays, while
  // the elapsed time keeps adding up for the next change.
  if (approx_equal(e, position_prev_error)) {
    position_d_filtered -= conf->position_kd_filter * position_d_filtered;
  } else if (position_d_time > 0.0f) {
    const float raw = kd * (e - position_prev_error) / (position_d_time * 1e-6f);
    position_d_time = 0.0f;
    position_d_filtered -= conf->position_kd_filter * (position_d_filtered - raw);
  }
  position_d = position_d_filtered;

  position_dproc_time += dt_us;
  if (approx_equal(p, position_prev)) {
    position_dproc_filtered -= conf->position_kd_filter * position_dproc_filtered;
  } else if (position_dproc_time > 0.0f) {
    // Previous minus present, so the term opposes the motion and damps it.
    const float change = multi_turn ? position_prev - p
                                    : utils::angle_difference(degree_t(position_prev), degree_t(p)).value();
    const float raw = kdp * change / (position_dproc_time * 1e-6f);
    position_dproc_time = 0.0f;
    position_dproc_filtered -= conf->position_kd_filter * (position_dproc_filtered - raw);
  }

  float p_lim = position_p;
  utils::truncate_number_abs(p_lim, 1.0f);
  // The integral may use only the range the proportional part leaves: 0.3 beside 0.7, and nothing
  // once that reaches 1. This keeps it from winding up during long moves.
  utils::truncate_number_abs(position_i, 1.0f - std::fabs(p_lim));

  float u = position_p + position_i + position_d + position_dproc_filtered;
  utils::truncate_number_abs(u, 1.0f);
  position_prev_error = e;
  position_prev = p;
  iq_command = m_host->e_to_m_sign() * u * phase_current_max_now();
}

// Uses the nominal thread period as its interval and not a measured one.
void foc_controller_t::timer_thread_run_inside_loop() {
  const float dt = static_cast<float>(foc_thread.get_period().count());
  if (!calibration_active) {
    const ControlMode m = control_mode;
    // In these modes commands below cc_min_current on both axes release the motor, so a zero
    // current also ends the mode. Speed and Position are left out, because their loops pass
    // through zero current in normal operation.
    if (m == ControlMode::Current || m == ControlMode::ActiveBrake || m == ControlMode::LockBrake ||
        m == ControlMode::Openloop || m == ControlMode::OpenloopAngle) {
      const float lim = conf->cc_min_current.value();
      if (std::fabs(iq_command) < lim && std::fabs(id_command) < lim) stop_pwm();
    }
  }
  run_openloop_start(dt);
  if (is_running()) {
    // Running sums of current and voltage magnitudes, with the sample count beside them so that
    // averages can be formed.
    run_current_sum += std::sqrt(id * id + iq * iq);
    run_voltage_sum += std::sqrt(vd * vd + vq * vq);
    ++run_sample_count;
  }
  update_observer_gain();
}

// Helps a sensorless motor over the speeds where the back-EMF is too weak. Being slow for long
// enough arms a forced rotation of limited duration. update_phase follows openloop_phase while
// openloop_active is set, and otherwise the angle here shadows the observer.
void foc_controller_t::run_openloop_start(float dt_us) {
  const float ol_rpm = conf->openloop_speed.value();
  const float w_min = ol_rpm * conf->openloop_speed_min_frac;
  // The forced speed rises with the current asked for, from the minimum fraction at none to the
  // full speed at the phase maximum.
  float rpm_ol = utils::linear_interp(std::fabs(iq_target), 0.0f, conf->phase_current_max.value(), w_min, ol_rpm);
  utils::truncate_number_abs(rpm_ol, ol_rpm);
  const float w_ol = rpm_ol * rpm_to_rads;
  const float direction = output_dutycycle < 0.0f ? -1.0f : 1.0f;
  // Angle per pass: 1000 rpm is 104.7 rad/s, which over 1 ms gives 0.105 rad.
  const float step = direction * w_ol * dt_us * 1e-6f;

  // Fast passes undo slow ones, so a brief dip in speed does not set off a forced start.
  if (std::fabs(e_speed) < w_ol) openloop_hyst_timer += dt_us;
  else if (openloop_hyst_timer > 0.0f) openloop_hyst_timer -= dt_us;

  // A braking motor or one without voltage is meant to be slow, so the slow time is not counted.
  if (control_mode == ControlMode::ActiveBrake || std::fabs(output_dutycycle) < 0.001f) {
    openloop_hyst_timer = 0.0f;
    openloop_active = false;
  }

  if (openloop_hyst_timer > conf->openloop_speed_hyst.value() * 1e6f && openloop_remaining <= 100.0f) {
    openloop_remaining = conf->openloop_time.value() * 1e6f;
    // A quarter turn ahead of the last angle, in the direction of the duty.
    if (openloop_remaining > 0.0f) openloop_phase += step + direction * utils::half_pi_f;
  }

  if (openloop_remaining > 0.0f) {
    openloop_phase = utils::normalized_angle(radian_t(openloop_phase + step)).value();
    openloop_active = true;
    openloop_remaining -= dt_us;
    // Held at zero during the forced rotation, so another one needs the full slow time again.
    openloop_hyst_timer = 0.0f;
  } else {
    openloop_active = false;
    // Shadowing the observer means that a forced rotation begins from the last known angle.
    openloop_phase = observer_phase;
  }
}

// The correction gets stronger with the output voltage. At a 50 V supply the full gain is reached
// at a duty of 0.8. The slow fraction is a floor, so the observer is still corrected near
// standstill.
void foc_controller_t::update_observer_gain() noexcept {
  const float gain = conf->e_angle_obs_gain.value();
  const float d_full = 40.0f / v_supply;
  float g = utils::linear_interp(std::fabs(output_dutycycle), 0.0f, d_full, 0.0f, gain);
  g = std::max(g, conf->e_angle_obs_gain_slow * gain);
  observer_gain = 4.0f * g;
}

// ---- high-frequency injection --------------------------------------------------------------

namespace {

// The first half holds cosines and the second sines in steps of 1/32 turn. A shift by 24 entries
// is three quarters of a turn, which makes a cosine a sine: at k = 8 it reads entry 0, which is 1.
constexpr std::array<float, 64> make_direction_table() {
  std::array<float, 64> t{};
  for (std::size_t k = 0; k < 32; ++k) {
    t[k] = utils::dft32_cos[k];
    t[32 + k] = utils::dft32_cos[(k + 24) % 32];
  }
  return t;
}

using bin_fn = void (*)(const float*, float&, float&) noexcept;
// Indexed by sample setting (8, 16, 32) and bin.
constexpr bin_fn fourier_bins[3][3] = {{&utils::fft8_bin0, &utils::fft8_bin1, &utils::fft8_bin2},
                                       {&utils::fft16_bin0, &utils::fft16_bin1, &utils::fft16_bin2},
                                       {&utils::fft32_bin0, &utils::fft32_bin1, &utils::fft32_bin2}};

// The block's setting made safe to index the bin table with.
std::size_t bin_row(std::int64_t setting) noexcept {
  return setting >= 0 && setting <= 2 ? static_cast<std::size_t>(setting) : 2u;
}

// Equal to 0.95 times sqrt(3)/2, so base voltage and pulse together stay a little inside the
// largest circular modulation.
constexpr float max_hfi_modulation = 0.8227241f;
// 1/sqrt(2), with which the sums and differences of sine and cosine form a unit vector 45 degrees
// to either side.
constexpr float axis_scale = 0.70710677f;

}  // namespace

const std::array<float, 64> foc_controller_t::hfi_direction_table = make_direction_table();

foc_controller_t::hfi_bin_fn foc_controller_t::hfi_bin(std::int64_t setting, int bin) noexcept {
  return fourier_bins[bin_row(setting)][bin >= 0 && bin <= 2 ? bin : 0];
}

bool foc_controller_t::is_usable_pwm_frequency(float hz) noexcept { return usable_pwm_frequency(hz); }

std::int64_t foc_controller_t::hfi_setting_of(hfi_sample_t samples) noexcept {
  return zelk::hfi_setting_of(samples);
}

// Settings 0, 1 and 2 give 8, 16 and 32 samples with table steps of 4, 2 and 1, so the directions
// are spread evenly over a turn. The whole block is replaced under the lock, which also drops the
// estimate.
void foc_controller_t::update_hfi_samples(hfi_sample_t samples) {
  const std::int64_t s = hfi_setting_of(samples);
  utils::sys_lock_scope_t lock;
  hfi = foc_hfi_state_t{};
  hfi.hfi_samples_setting = s;
  hfi.hfi_samples_per_cycle = 8u << s;
  hfi.hfi_table_step = 32u / hfi.hfi_samples_per_cycle;
}

bool foc_controller_t::is_hfi_estimation_done() const noexcept {
  return hfi.hfi_cycle_count >= conf->hfi_start_samples;
}

// Restarts the pulse sequence but keeps the cycle count, so a finished estimate stays finished.
// The NaN tells the next pulse that there is no earlier sample to subtract.
void foc_controller_t::reset_hfi_pulses() noexcept {
  hfi_last_di = hfi_last_l = foc_detail::nan_f;
  hfi.hfi_toggle = true;
  hfi.hfi_sample_index = 0;
  hfi.hfi_prev_projection = foc_detail::nan_f;
}

// Also drops the votes and the cycle count, so the next injection has to find the angle from the
// beginning.
void foc_controller_t::reset_hfi_state() noexcept {
  reset_hfi_pulses();
  hfi.hfi_cycle_count = 0;
  hfi.hfi_flip_count = 0;
}

float foc_controller_t::calc_hfi_voltage(float iq_now) const noexcept {
  float v = is_hfi_estimation_done()
                ? utils::linear_interp(std::fabs(iq_now), -0.01f, conf->phase_current_max.value(),
                                       conf->hfi_voltage_run.value(), conf->hfi_voltage_max.value())
                : conf->hfi_voltage_start.value();
  // What the bridge has left beside the present output duty.
  float room = (1.0f - std::fabs(output_dutycycle)) * v_supply * sqrt3_by_2 * (2.0f / 3.0f) * 0.95f;
  // At 36 V and half duty the room is about 9.9 V. A duty beyond 1 would make it negative, and the
  // negated test turns a NaN into 0 as well.
  if (!(room > 0.0f)) room = 0.0f;
  if (!(v < room)) v = room;
  return v > 0.0f ? v : 0.0f;
}

void foc_controller_t::signal_hfi_thread() {
  // There is no handle before the thread has started, and the event call needs a valid one. It is
  // an I-class call, which ChibiOS allows only with the system locked.
  thread_t* const h = hfi_thread.get_handle();
  if (h == nullptr || !hfi_thread.is_running()) return;
  utils::sys_lock_scope_t lock;
  chEvtSignalI(h, 1);
}

// A tracking loop: the error moves the angle directly and also feeds a speed state that carries it
// on between corrections. Both are subtracted, so the speed state holds the negative of the
// rotor's speed.
void foc_controller_t::hfi_adjust_angle(float error, float t_us) noexcept {
  const float gain = conf->hfi_gain.value();
  hfi.hfi_speed_state += 10.0f * gain * error;
  // The state may not exceed the measured speed, which keeps noise from spinning the estimate at
  // standstill.
  utils::truncate_number_abs(hfi.hfi_speed_state, std::fabs(e_speed_fast));
  hfi.hfi_angle_estimate -= (4000.0f * gain * error + hfi.hfi_speed_state) * t_us * 1e-6f;
  hfi.hfi_angle_estimate = utils::normalized_angle(radian_t(hfi.hfi_angle_estimate)).value();
  hfi_phase = hfi.hfi_angle_estimate;
  // Moves the offset so that the encoder agrees with the estimate. At 100 degrees, offset 30 and
  // an estimate of 95 the new offset is 35.
  if (conf->e_angle_sensor_mode == sensor_mode_t::ENCODER) {
    constexpr float rad_to_deg = 180.0f / pi;
    encoder_offset =
        utils::normalized_angle(degree_t(encoder_phase * rad_to_deg + encoder_offset - hfi_phase * rad_to_deg))
            .value();
  }
}

// Adds test pulses to the voltage and reads the angle from the current they cause, since the
// inductance depends on the rotor's direction. Rotating pulses find the angle first. Then one of
// two tracking procedures pulses along the d axis or 45 degrees beside it. hfi_toggle alternates
// between sending a pulse and measuring it, so each measurement belongs to the projection saved
// one step before.
void foc_controller_t::apply_hfi_modulation(float dt_us, float& m_alpha, float& m_beta) {
  mod_alpha_pending = m_alpha;
  mod_beta_pending = m_beta;
  float out_alpha = m_alpha, out_beta = m_beta;

  const float v = calc_hfi_voltage(iq_filtered);
  const float k_v = 1.5f / v_supply;
  const float f_sw = get_switching_frequency_now();
  const mc_hfi_style style = conf->hfi_flavor;
  const bool done = is_hfi_estimation_done();
  const bool v7 = conf->run_control_in_v7;
  auto& h = hfi;

  // 1/lq - 1/ld in 1/H; a motor without saliency gives the tracking loop nothing to follow.
  const float delta_y = (1.0f / lq - 1.0f / ld) * 1e6f;
  // With lq = 120 and ld = 80 the difference is -4167 per henry. Both a zero difference and a zero
  // voltage would end up as a divisor below.
  const bool can_track = delta_y != 0.0f && std::isfinite(delta_y) && v > 0.0f;
  // While the observer supplies the angle, the tracking state only follows it and is ready when
  // the speed drops again.
  const auto seed_from_observer = [&] {
    h.hfi_speed_state = -e_speed_fast;
    h.hfi_angle_estimate = observer_phase;
    hfi_phase = observer_phase;
  };

  const bool dq = (style == mc_hfi_style::HFI_dqCoupling || style == mc_hfi_style::HFI_dqCoupling_V0V7) &&
                  (conf->e_angle_sensor_mode == sensor_mode_t::ENCODER || done);
  const bool deg45 = (style == mc_hfi_style::HFI_45deg || style == mc_hfi_style::HFI_45deg_V0V7) && done;

  const std::uint8_t procedure = dq ? 2 : deg45 ? 1 : 0;
  // Falling back to the rotating pulses is not counted as a switch, because that procedure handles
  // its own start through the NaN mark.
  const bool switched = procedure != h.hfi_procedure && procedure != 0;
  h.hfi_procedure = procedure;

  if (switched) {
    // The new procedure starts at its measuring half without measuring: it sends the pulse
    // that its first projection pair will see. The alpha/beta pulses still in flight (up to
    // two with the pair applied at the following sample) would read as a response of the
    // new axis and throw the tracking loop off, so two measuring halves pass quietly.
    if (procedure == 1) {
      const float c = phase_cos, s = phase_sin;
      h.hfi_axis_cos = h.hfi_polarity > 0 ? (c - s) * axis_scale : (c + s) * axis_scale;
      h.hfi_axis_sin = h.hfi_polarity > 0 ? (c + s) * axis_scale : (s - c) * axis_scale;
    }
    // The two procedures measure at opposite toggle values: the d-axis one when it is set, the
    // 45-degree one when it is clear.
    h.hfi_toggle = procedure == 2;
    h.hfi_quiet_halves = 2;
  }

  if (dq) {
    const float c = phase_cos, s = phase_sin;
    if (!h.hfi_toggle) {
      // The q current is saved although the pulse goes along d. With a correct angle a d pulse
      // leaves q alone, so a change in q shows the angle error directly.
      h.hfi_prev_projection = c * i_beta - s * i_alpha;
      mod_alpha_pending -= v * c * k_v;
      mod_beta_pending -= v * s * k_v;
    } else {
      if (h.hfi_quiet_halves > 0) {
        --h.hfi_quiet_halves;
      } else {
        // Uses the raw currents, as the averaged ones have the pulse response removed.
        const float diq = (c * i_beta_raw - s * i_alpha_raw) - h.hfi_prev_projection;
        hfi_last_di = diq;
        if (using_observer) {
          seed_from_observer();
        } else if (can_track) {
          // The time since the last correction: one step when both pulses fit in one cycle, two
          // when they take turns.
          const float t = style == mc_hfi_style::HFI_dqCoupling && !v7 ? dt_us : 2.0f * dt_us;
          const float error = f_sw * diq / (v * delta_y);
          if (std::isfinite(error)) hfi_adjust_angle(error, t);
        }
      }
      if (v7 || style == mc_hfi_style::HFI_dqCoupling_V0V7) {
        mod_alpha_pending += v * c * k_v;
        mod_beta_pending += v * s * k_v;
      } else {
        // Both pulses share a cycle here: the positive one goes out now and the negative one with
        // the pending vector. The reference is therefore the sample taken when the last pending
        // vector was applied.
        h.hfi_prev_projection = c * i_beta_at_apply - s * i_alpha_at_apply;
        out_alpha += v * c * k_v;
        out_beta += v * s * k_v;
        mod_alpha_pending -= v * c * k_v;
        mod_beta_pending -= v * s * k_v;
        h.hfi_toggle = !h.hfi_toggle;  // with the flip below it keeps its value
        average_apply_sample = true;
      }
    }
  } else if (deg45) {
    if (h.hfi_toggle) {
      h.hfi_prev_projection = h.hfi_axis_cos * i_alpha + h.hfi_axis_sin * i_beta;
      mod_alpha_pending -= v * h.hfi_axis_cos * k_v;
      mod_beta_pending -= v * h.hfi_axis_sin * k_v;
    } else {
      // The side changes only when the torque demand exceeds the hysteresis, so it does not
      // flicker around zero torque.
      if (std::fabs(iq_target) > conf->hfi_45deg_hyst.value()) h.hfi_polarity = iq_target < 0.0f ? -1 : 1;
      if (h.hfi_quiet_halves > 0) {
        --h.hfi_quiet_halves;
      } else {
        const float di = (h.hfi_axis_cos * i_alpha_raw + h.hfi_axis_sin * i_beta_raw) - h.hfi_prev_projection;
        hfi_last_di = di;
        if (using_observer) {
          seed_from_observer();
        } else if (can_track) {
          // On an axis 45 degrees off, the response lies midway between those of d and q when the
          // angle is right. For 80 and 120 uH that is 10417 per henry, so 4 V at 20 kHz should
          // give 2.08 A.
          const float mean_y = (0.5f / ld + 0.5f / lq) * 1e6f;
          const float error = static_cast<float>(h.hfi_polarity) * (f_sw * di / v - mean_y) / delta_y;
          const float t = style == mc_hfi_style::HFI_45deg && !v7 ? dt_us : 2.0f * dt_us;
          if (std::isfinite(error)) hfi_adjust_angle(error, t);
        }
      }
      // The axis is renewed only after the measurement, because both projections of a pair have to
      // use the same one.
      const float c = phase_cos, s = phase_sin;
      if (h.hfi_polarity > 0) {
        h.hfi_axis_cos = (c - s) * axis_scale;
        h.hfi_axis_sin = (c + s) * axis_scale;
      } else {
        h.hfi_axis_cos = (c + s) * axis_scale;
        h.hfi_axis_sin = (s - c) * axis_scale;
      }
      if (v7 || style == mc_hfi_style::HFI_45deg_V0V7) {
        mod_alpha_pending += v * h.hfi_axis_cos * k_v;
        mod_beta_pending += v * h.hfi_axis_sin * k_v;
      } else {
        h.hfi_prev_projection = h.hfi_axis_cos * i_alpha_at_apply + h.hfi_axis_sin * i_beta_at_apply;
        out_alpha += v * h.hfi_axis_cos * k_v;
        out_beta += v * h.hfi_axis_sin * k_v;
        mod_alpha_pending -= v * h.hfi_axis_cos * k_v;
        mod_beta_pending -= v * h.hfi_axis_sin * k_v;
        h.hfi_toggle = !h.hfi_toggle;
        average_apply_sample = true;
      }
    }
  } else {
    // Along rotating alpha/beta directions: a positive and a negative pulse per direction.
    const std::uint64_t n = h.hfi_samples_per_cycle;
    const std::uint64_t step = h.hfi_table_step;
    // Starts over if the index does not fit the block's sample count. With 8 samples and a step of
    // 4, sample 3 reads entry 12, which is 135 degrees.
    std::uint64_t k = h.hfi_sample_index < n ? h.hfi_sample_index : 0;
    float c = hfi_direction_table[k * step % 32], s = hfi_direction_table[32 + k * step % 32];
    if (!h.hfi_toggle) {
      h.hfi_prev_projection = c * i_alpha + s * i_beta;
      mod_alpha_pending -= v * c * k_v;
      mod_beta_pending -= v * s * k_v;
    } else {
      if (std::isnan(h.hfi_prev_projection)) {
        // First pulse after a reset: the start estimate runs at its own PWM frequency.
        const float f_start = conf->hfi_freq_start.value() * 1000.0f;
        if (!approx_equal(conf->foc_loop_freq.value(), f_start)) update_freq(hertz_t(f_start));
      } else {
        const float di = (c * i_alpha + s * i_beta) - h.hfi_prev_projection;
        hfi_last_di = di;
        hfi_direction_cos = c;
        hfi_direction_sin = s;
        h.hfi_di_samples[k] = di;
        // A response that is too small or negative would give an absurd inductance or a division
        // by zero, so the last good sample stays in place.
        if (di > 0.01f) {
          // 4 V at 20 kHz with a change of 2 A gives 100 uH.
          const float l_uh = v / (f_sw * di) * 1e6f;
          h.hfi_l_samples[k] = l_uh;
          hfi_last_l = l_uh;
        }
        // A full circle is complete, so the evaluation moves to the thread, away from the
        // interrupt's time budget.
        if (++k >= n) {
          k = 0;
          signal_hfi_thread();
        }
        // The index may have moved on, so the pulse added below already goes along the next
        // direction.
        c = hfi_direction_table[k * step % 32];
        s = hfi_direction_table[32 + k * step % 32];
      }
      mod_alpha_pending += v * c * k_v;
      mod_beta_pending += v * s * k_v;
    }
    h.hfi_sample_index = k;
  }

  utils::saturate_vector_2d(mod_alpha_pending, mod_beta_pending, max_hfi_modulation);
  h.hfi_toggle = !h.hfi_toggle;
  // With control on each interrupt the vector is used at once. Otherwise it waits for the next
  // interrupt, and only the two styles that pulse twice per cycle change the present output too.
  if (v7) {
    m_alpha = mod_alpha_pending;
    m_beta = mod_beta_pending;
  } else {
    hfi_apply_pending = true;
    if (style == mc_hfi_style::HFI_45deg || style == mc_hfi_style::HFI_dqCoupling) {
      utils::saturate_vector_2d(out_alpha, out_beta, max_hfi_modulation);
      m_alpha = out_alpha;
      m_beta = out_beta;
    }
  }
}

// Sets the observer to a vector of the magnet's flux at the given angle, so that its next step
// continues from there.
void foc_controller_t::seed_observer(float angle) noexcept {
  float sn = 0.0f, cs = 1.0f;
  utils::fast_sincos_better(radian_t(angle), sn, cs);
  const float flux = conf->motor_flux_linkage.value();
  observer_x1 = cs * flux;
  observer_x2 = sn * flux;
}

// Evaluates a full circle of inductance samples. The second harmonic gives the axis but not which
// end of it is north, and the first harmonic votes on that over several circles. With the start
// mode, the observer takes over from the result.
void foc_controller_t::hfi_thread_run_inside_loop() {
  auto& h = hfi;
  const bool done = is_hfi_estimation_done();
  // The tracking styles need the circle only for the first estimate. HFI_ab has no other source of
  // angle and is evaluated on each event.
  if (conf->hfi_flavor != mc_hfi_style::HFI_ab && done) return;

  const std::size_t row = bin_row(h.hfi_samples_setting);
  const std::uint64_t n = std::min<std::uint64_t>(h.hfi_samples_per_cycle, 32);
  const float* l = h.hfi_l_samples.data();

  float re = 0.0f, im = 0.0f;
  fourier_bins[row][2](l, re, im);
  // Halved because the inductance goes through two periods in one electrical turn. The result is
  // therefore ambiguous by half a turn.
  hfi_axis_angle = -utils::fast_atan2(im, re) / 2.0f;
  float a = hfi_axis_angle + utils::half_pi_f;
  const auto distance = [](float x, float y) {
    return std::fabs(utils::angle_difference(radian_t(x), radian_t(y)).value());
  };
  // Of the two possible ends the one nearer to the last estimate is taken, which keeps successive
  // votes referring to the same end.
  if (distance(a + pi, h.hfi_angle_estimate) < distance(a, h.hfi_angle_estimate)) a += pi;

  if (done) {
    if (conf->e_angle_sensor_mode == sensor_mode_t::HFI_START) seed_observer(a);
  } else {
    ++h.hfi_cycle_count;
    float re1 = 0.0f, im1 = 0.0f;
    fourier_bins[row][1](l, re1, im1);
    // The first harmonic points where the inductance is largest: at negative d current,
    // where the magnet's saturation is relieved. A candidate on that side is a vote to flip.
    hfi_polarity_angle = -utils::fast_atan2(im1, re1);
    if (distance(a, hfi_polarity_angle) < distance(a + pi, hfi_polarity_angle)) ++h.hfi_flip_count;
    // Tested for equality so that the decision is made once per estimate. With 5 circles 3 votes
    // turn the axis, while 2 of 4 do not.
    if (h.hfi_cycle_count == conf->hfi_start_samples) {
      // A strict majority of the votes turns the axis.
      const bool flip = 2 * h.hfi_flip_count > conf->hfi_start_samples;
      if (::mock::log::enabled()) {
        const std::chrono::microseconds at =
            ::mock::log::sim_clock ? ::mock::log::sim_clock->time_since_start(::mock::log::sim_clock->time_now())
                                 : std::chrono::microseconds{};
        const float shown = utils::normalized_angle(radian_t(a)).value() * 180.0f / pi;
        app_utils::BlockIndent(app_utils::make_string("Estimation done from", shown, "flip count:",
                                                      h.hfi_flip_count, "/", conf->hfi_start_samples, "@", at),
                               false);
      }
      const float f_start = conf->hfi_freq_start.value() * 1000.0f;
      // The estimate may have run at its own PWM frequency, and normal operation returns to the
      // configured one.
      if (!approx_equal(conf->foc_loop_freq.value(), f_start)) update_freq(conf->foc_loop_freq);
      if (flip) a += pi;
      // The start mode hands over to the observer now: it starts from the estimate.
      if (conf->e_angle_sensor_mode == sensor_mode_t::HFI_START) seed_observer(a);
    }
  }
  h.hfi_angle_estimate = utils::normalized_angle(radian_t(a)).value();
  hfi_phase = h.hfi_angle_estimate;

  // Inductance samples for the host's plot.
  const std::int32_t m = hfi_plot_mode;
  // A positive mode sends every m-th sample, beginning one further each time: with 4 and an index
  // of 1 these are 1, 5, 9 and so on, which spreads the load over several passes.
  if (m > 0) {
    for (std::uint64_t i = hfi_plot_index % static_cast<std::uint64_t>(m); i < n; i += static_cast<std::uint64_t>(m))
      m_host->send_hfi_L(static_cast<std::uint8_t>(i), h.hfi_l_samples[i]);
  } else if (m == -1) {
    if (hfi_plot_index >= n) hfi_plot_index = 0;
    m_host->send_hfi_L(hfi_plot_index, h.hfi_l_samples[hfi_plot_index]);
  } else if (m <= -2) {
    for (std::uint64_t i = 0; i < n; ++i) m_host->send_hfi_L(static_cast<std::uint8_t>(i), h.hfi_l_samples[i]);
    if (m == -2) {
      hfi_plot_mode = 0;
    } else {
      hfi_plot_mode = m + 1;
      // An idle motor is put into the tracking mode, which injects without torque, so that further
      // blocks get fresh samples.
      if (control_mode == ControlMode::None) {
        reset_hfi_state();
        control_mode = ControlMode::TrackHFI;
      }
    }
  }
  ++hfi_plot_index;
}

// ---- getters --------------------------------------------------------------------------------

float foc_controller_t::get_sampling_period() const {
  // A PWM period of 50 microseconds gives 50 with control on each interrupt and 100 otherwise. The
  // interrupt uses this as its time step.
  const float p = hw::timer::get_pwm_period().value();
  return conf->run_control_in_v7 ? p : 2.0f * p;
}

float foc_controller_t::get_switching_frequency_now() const {
  return 1000000.0f / hw::timer::get_pwm_period().value();
}

float foc_controller_t::get_sampling_frequency_now() const { return 1000000.0f / get_sampling_period(); }

// Zero after a single clipped phase has been rebuilt from the other two, since the sum is then
// zero by construction.
ampere_t foc_controller_t::get_abs_motor_current_unbalance() const noexcept {
  return ampere_t(std::fabs(current_sum));
}

// While running this is the filtered voltage and with the outputs off it follows the measured
// terminals, as vd and vq do.
float foc_controller_t::get_abs_motor_voltage() const noexcept { return std::sqrt(vd * vd + vq * vq); }

// Electrical speed. It is the shaft speed times the pole pairs, so it is not comparable with the
// speed target.
rpm_t foc_controller_t::get_e_speed() const noexcept { return rpm_t(e_speed * rads_to_rpm); }
rpm_t foc_controller_t::get_e_speed_fast() const noexcept { return rpm_t(e_speed_fast * rads_to_rpm); }
rpm_t foc_controller_t::get_e_speed_faster() const noexcept { return rpm_t(e_speed_faster * rads_to_rpm); }

}  // namespace zelk
