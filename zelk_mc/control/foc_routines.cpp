// The controller's identification and calibration routines: phase resistance and inductance,
// encoder ratio and offset by an imposed current vector, encoder offset by injection tracking.
// They run in the calling firmware thread and sleep between steps; the control loops go on
// in the ADC interrupt and the control threads meanwhile.
#include "zelk_mc/control/foc.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/comm/printer.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/state_sampler.hpp"
#include "zelk_mc/sys_lock.hpp"
// Last: it declares zelk::comm, which would hide ::comm from the headers above.
#include "zelk_mc/comm/printf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk {

namespace {

constexpr float pi = utils::pi_f;
constexpr float two_pi = 2.0f * utils::pi_f;
constexpr float third_turn = two_pi / 3.0f;
constexpr float rad_to_deg = 180.0f / pi;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
// One electrical turn in 500 steps of 1 ms.
constexpr float sync_step = 0.012566371f;
// Tied to sync_step: 500 x 0.012566371 rad = 6.283 rad, one full turn. Change one and the other
// has to follow, or sync_rotation() no longer ends at the angle where it began.
constexpr int sync_steps = 500;

double deg(float rad) noexcept { return static_cast<double>(rad * rad_to_deg); }
// The text lines print counters with %d, so a 64-bit count is clamped to the largest int here; a
// plain cast could show a large count as negative.
int as_int(std::uint64_t n) noexcept {
  return n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                         : static_cast<int>(n);
}

// A wait between steps of a routine holding the input lock (the heartbeat restarts).
void routine_sleep(long ms) { instance().mc.routine_sleep(std::chrono::milliseconds(ms)); }

// Prints the fault and answers true when the controller object holds one.
bool fault_found(zelk_mc_t& mc) {
  // Read once into a local, so the value tested and the value printed are the same even if the
  // fault changes in between.
  const FaultType f = mc.get_fault();
  if (f == FaultType::NoFault) return false;
  mc.printer().print("fault found: ", FaultType_wrapper_t::to_string(f));
  return true;
}

// Steps of the offset detection for a ratio; a ratio that cannot be used gives 0.
unsigned long steps_of_ratio(float ratio) noexcept {
  // The sign only tells the direction of counting, so the magnitude decides. A ratio of -7 gives
  // 21 steps; 0.1 rounds to 0 and is raised to 1. NaN, infinity and 0 give 0, which the caller
  // takes as "no usable ratio".
  const float r = std::fabs(ratio);
  if (!std::isfinite(r) || !(r > 0.0f)) return 0;
  const float n = std::round(3.0f * r);
  // Keeps the conversion below defined where unsigned long has 32 bits: a float of 2^32 or more
  // does not fit.
  if (!(n < 4294967296.0f)) return 0;
  return std::max(1ul, static_cast<unsigned long>(n));
}

}  // namespace

// Cleanup of every exit path: set-points zero, calibration angle released, the entry record
// back in place (re-applied when the routine applied its copy), PWM off.
class foc_controller_t::routine_scope_t {
 public:
  // Saves the pointer and copies the record behind it. Scopes nest: when one routine calls
  // another, the inner scope saves the outer routine's copy, starts from its settings and hands it
  // back at the end.
  explicit routine_scope_t(foc_controller_t& foc) : m_foc(foc), m_saved(foc.conf), m_copy(*foc.conf) {}
  routine_scope_t(const routine_scope_t&) = delete;
  routine_scope_t& operator=(const routine_scope_t&) = delete;
  ~routine_scope_t() {
    m_foc.id_command = 0.0f;
    m_foc.iq_command = 0.0f;
    m_foc.calibration_active = false;
    // The controller must stop referring to m_copy before this object is gone, so the pointer goes
    // back first. The saved record is then re-applied only if the copy had been applied; a mere
    // pointer swap needs no more than the assignment.
    m_foc.conf = m_saved;
    if (m_applied) m_foc.apply_configuration(*m_saved);
    m_foc.stop_pwm();
  }

  // The routine's own record, a copy of the one in use on entry.
  zelk_mc_conf_t& copy() noexcept { return m_copy; }
  // Points the controller at the copy and, when asked, applies it to the controller. The
  // controller object's live record is never changed: the routine's settings are its own.
  void use_copy(bool apply) {
    m_foc.conf = &m_copy;
    if (apply) {
      m_applied = true;
      m_foc.apply_configuration(m_copy);
    }
  }

 private:
  foc_controller_t& m_foc;
  // Not owned: the record in use on entry has to outlive the routine.
  const zelk_mc_conf_t* m_saved;
  // While use_copy() is in force the controller points into this member, which is why the scope
  // can be neither copied nor assigned.
  zelk_mc_conf_t m_copy;
  bool m_applied = false;
};

bool track_hfi_offset_detection(zelk_mc_t& mc, unsigned steps) {
  return mc.get_controller().set_track_hfi(steps, true);
}

void foc_controller_t::sync_rotation() {
  // Starts at one step past zero and not at the present angle, so callers set calibration_phase to
  // 0 beforehand to avoid a jump. After about 500 ms the last step is a full turn, back at angle
  // zero. The field only turns if the caller has already set a d current, calibration_active and
  // Current mode.
  for (int k = 1; k <= sync_steps; ++k) {
    calibration_phase = utils::normalized_angle(radian_t(static_cast<float>(k) * sync_step)).value();
    routine_sleep(1);
  }
}

float foc_controller_t::encoder_degrees() const { return instance().encoder_adapter.get_relative_angle(false); }

// ---- resistance -----------------------------------------------------------------------------

ohm_t foc_controller_t::measure_resistance(ampere_t current, unsigned long samples) {
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  zelk_mc_t::InputLock lock(mc);
  // Declared after the lock and therefore destroyed before it: the cleanup on every return below
  // still runs with the input lock held. The other routines that use a scope keep this order too.
  routine_scope_t scope(*this);
  const float target = current.value();
  calibration_active = true;
  calibration_phase = 0.0f;
  id_command = 0.0f;
  iq_command = 0.0f;
  control_mode = ControlMode::Current;
  inst.sampler.start_sampling(SamplingMode::Immediate, 0, 10, SampleSendMode::NoSend, false);

  // A d current at angle 0 holds the rotor.
  const float step = std::fabs(target) / 100.0f;
  // The ramp takes about 100 steps of 1 ms whatever the target: 10 A rises by 0.1 A per step. The
  // absolute value keeps the step positive for a negative target, and a target of 0 skips the
  // loop.
  while (std::fabs(id_command - target) > 0.001f) {
    utils::step_towards(id_command, target, step);
    if (fault_found(mc)) return ohm_t(nan_f);
    routine_sleep(1);
  }
  routine_sleep(500);
  // After the 500 ms settling time, the set-point and the measured value may differ by at most 0.1
  // A. This limit is absolute, so it is relatively tighter at high currents.
  if (std::fabs(id_command - id) > 0.1f) {
    comm::printf("failed ramping current to %.2f A: %.2f A", static_cast<double>(id_command),
                 static_cast<double>(id));
    return ohm_t(nan_f);
  }

  {
    // The count and both sums must start from the same instant. Without the lock a control
    // interrupt could fall between the stores and leave a sample in one of them but not in the
    // others.
    utils::sys_lock_scope_t sys;
    run_sample_count = 0;
    run_current_sum = 0.0f;
    run_voltage_sum = 0.0f;
  }
  // The routine only clears and reads these run_ values; they grow in the control loop while this
  // thread sleeps. The poll limit ends the wait if they do not: for 20 samples after at most 21
  // sleeps of 1 ms.
  for (unsigned long polls = 0; run_sample_count < samples && polls <= samples; ++polls) {
    if (fault_found(mc)) return ohm_t(nan_f);
    routine_sleep(1);
  }
  const std::uint64_t count = run_sample_count;
  const float current_sum = run_current_sum, voltage_sum = run_voltage_sum;

  // Printed before the set-points are cleared, so that the state lines and the duty cycle show the
  // motor under load.
  print_state();
  comm::printf("duty cycle  %.2f", static_cast<double>(mc.get_output_dutycycle().value()));
  comm::printf("current set %.2f A", static_cast<double>(target));
  // The scope would do the same on return; doing it here ends the current before the evaluation
  // and its text output.
  id_command = iq_command = 0.0f;
  calibration_active = false;
  stop_pwm();

  if (count < samples) {
    comm::printf("failed to collect samples: %d < %d", as_int(count), as_int(samples));
    return ohm_t(nan_f);
  }
  const float i_avg = current_sum / static_cast<float>(count);
  const float v_avg = voltage_sum / static_cast<float>(count);
  comm::printf("current_avg %.3f A", static_cast<double>(i_avg));
  comm::printf("voltage_avg %.3f V", static_cast<double>(v_avg));
  // Quotient of the two means over the same samples, for example 0.5 V / 10 A = 0.05 Ohm.
  const float r = v_avg / i_avg;
  comm::printf("Measured R: %.3f Ohm (I=%.3f A, %d samples)\n", static_cast<double>(r), static_cast<double>(target),
               as_int(count));
  return ohm_t(r);
}

// ---- inductance -----------------------------------------------------------------------------

microhenry_t foc_controller_t::measure_inductance(dutycycle_t duty, unsigned long samples, ampere_t* current_out,
                                                  microhenry_t* lq_ld_diff_out) {
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  zelk_mc_t::InputLock lock(mc);
  routine_scope_t scope(*this);
  stop_pwm();
  // Freezes the angle where the rotor is taken to be now. The angle is stored before the flag, so
  // a control interrupt between the two stores cannot use an old calibration angle.
  calibration_phase = get_phase().value();
  calibration_active = true;
  id_command = 0.0f;
  iq_command = 0.0f;
  control_mode = ControlMode::Current;

  zelk_mc_conf_t& c = scope.copy();
  c.e_angle_sensor_mode = sensor_mode_t::HFI;
  c.hfi_flavor = mc_hfi_style::HFI_ab;
  // The factors amount to duty x input voltage / sqrt(3): a duty of 0.1 at 24 V gives 0.1 x 24 x
  // 0.6667 x 0.8660 = 1.39 V. Start, run and maximum voltage all get this value, so the pulse
  // height is the same whichever of them the injection uses.
  const float v = duty.value() * mc.get_input_voltage_filtered() * (2.0f / 3.0f) * 0.8660254f;
  c.hfi_voltage_start = c.hfi_voltage_run = c.hfi_voltage_max = qty::volts(v);
  c.hfi_speed_threshold = qty::rpm(20000.0f);
  c.hfi_samples = hfi_sample_t::_32;
  // Caps the loop at 30 kHz and leaves lower frequencies alone. The negated comparison also
  // catches NaN, which a plain "greater than" would let through. The start frequency below is the
  // same number in kHz, so the start phase runs at the loop frequency.
  if (!(c.foc_loop_freq.value() <= 30000.0f)) c.foc_loop_freq = qty::hertz(30000.0f);
  c.hfi_freq_start = qty::kilohertz(c.foc_loop_freq.value() / 1000.0f);
  // The first cycle must count: with no start cycles to run the estimate would count none.
  if (c.hfi_start_samples == 0) c.hfi_start_samples = 1;
  scope.use_copy(true);
  routine_sleep(1);

  // The reset comes before the mode change: the wait below takes any nonzero cycle count as proof
  // that a cycle has completed with the settings just applied.
  reset_hfi_state();
  control_mode = ControlMode::TrackHFI;

  // Gives the first injection cycle about 100 ms; without this limit a loop that never runs would
  // hold the routine and the input lock for good.
  for (int polls = 0; hfi.hfi_cycle_count == 0; ++polls) {
    if (polls >= 100) {
      comm::printf("failed HFI init");
      return microhenry_t(nan_f);
    }
    routine_sleep(1);
  }

  float l_sum = 0.0f, i_sum = 0.0f, diff_sum = 0.0f;
  for (unsigned long n = 0; n < samples; ++n) {
    if (fault_found(mc)) return microhenry_t(nan_f);
    routine_sleep(10);
    float l0 = 0.0f, im0 = 0.0f, re2 = 0.0f, im2 = 0.0f, i0 = 0.0f, imi = 0.0f;
    // Bin 0 is used directly as the mean over all directions, for inductance and current alike.
    // Only the real part counts there; im0 and imi are just places for the second output.
    hfi_bin(hfi.hfi_samples_setting, 0)(hfi.hfi_l_samples.data(), l0, im0);
    hfi_bin(hfi.hfi_samples_setting, 2)(hfi.hfi_l_samples.data(), re2, im2);
    hfi_bin(hfi.hfi_samples_setting, 0)(hfi.hfi_di_samples.data(), i0, imi);
    l_sum += l0;
    i_sum += i0;
    // Inductance repeats twice per electrical turn, so its swing shows in bin 2. For bins scaled
    // by the sample count, values between 40 and 60 uH have an amplitude of 10 uH and a bin 2
    // magnitude of 5 uH; 4 x 5 = 20 uH is the full difference between the axes.
    diff_sum += 4.0f * std::sqrt(re2 * re2 + im2 * im2);
  }
  stop_pwm();
  // Zero samples would make the means below 0 / 0; the outputs stay unwritten in this case.
  if (samples == 0) return microhenry_t(nan_f);
  const float n = static_cast<float>(samples);
  if (current_out) *current_out = ampere_t(i_sum / n);
  if (lq_ld_diff_out) *lq_ld_diff_out = microhenry_t(diff_sum / n);
  return microhenry_t(l_sum / n);
}

microhenry_t foc_controller_t::measure_inductance_current(ampere_t current, unsigned long samples,
                                                          microhenry_t* lq_ld_diff_out) {
  // Held over the whole search so that no other input gets in between two trials.
  // measure_inductance() takes the lock again inside, so this relies on the lock being nestable.
  zelk_mc_t::InputLock lock(instance().mc);
  float duty = 0.02f, tried = duty;
  // The duty grows by half each time: 0.02, 0.03, 0.045 and so on up to 0.342, eight trials at
  // most. The next value, 0.513, ends the loop untried, which is why tried keeps the last duty
  // that was really used.
  while (duty < 0.5f) {
    tried = duty;
    ampere_t response(nan_f);
    // A failed trial (a fault, no injection cycle) ends the search: higher duties would not
    // fare better.
    if (std::isnan(measure_inductance(dutycycle_t(duty), 1, &response, nullptr).value()))
      return microhenry_t(nan_f);
    if (response.value() >= current.value()) break;
    duty *= 1.5f;
  }
  // The trials took one sample each; this run averages the requested number at the duty found. If
  // no trial reached the current, that is the highest duty tried.
  return measure_inductance(dutycycle_t(tried), samples, nullptr, lq_ld_diff_out);
}

void foc_controller_t::measure_res_ind(ohm_t& r, microhenry_t& l, microhenry_t* lq_ld_diff_out,
                                       unsigned long samples) {
  zelk_mc_t::InputLock lock(instance().mc);
  routine_scope_t scope(*this);
  zelk_mc_conf_t& c = scope.copy();
  c.current_kp = qty::ohms(0.001f);
  c.current_ki = qty::ohms_per_second(1.0f);
  // The pointer swap is enough here. The scopes inside measure_resistance() and
  // measure_inductance() copy the record the controller points to, so they inherit these gains
  // and, later, the measured resistance.
  scope.use_copy(false);

  const float half_max = c.phase_current_max.value() / 2.0f;
  float i = 0.5f;
  bool reached = false;
  // Looks for a current that drops more than 1 V across the winding. With 0.1 Ohm the trials run
  // 0.5, 0.75, 1.13 A and so on; 8.5 A gives 0.85 V, 12.8 A gives 1.28 V and stops the search. If
  // half the phase current limit were 10 A, the loop would end before that trial and 10 A would be
  // used.
  while (i < half_max) {
    const float trial = measure_resistance(ampere_t(i), 20).value();
    if (std::isnan(trial)) {
      r = ohm_t(nan_f);
      l = microhenry_t(nan_f);
      return;
    }
    if (i * trial > 1.0f) {
      reached = true;
      break;
    }
    i *= 1.5f;
  }
  if (!reached || i < 0.01f) i = half_max;

  r = measure_resistance(ampere_t(i), samples);
  if (std::isnan(r.value())) {
    l = microhenry_t(nan_f);
    return;
  }
  // The inductance runs with the resistance just measured.
  c.motor_phase_r = r;
  comm::printf("measured resistance: %.3f Ohm", static_cast<double>(r.value()));
  // Each inductance sample waits 10 ms against the 1 ms polls of the resistance, so a tenth of the
  // count takes a similar time. At least one is asked for, because 0 samples yield NaN.
  l = measure_inductance_current(ampere_t(i), std::max(1ul, samples / 10), lq_ld_diff_out);
  comm::printf("measured inductance: %.3f uH", static_cast<double>(l.value()));
}

// ---- encoder --------------------------------------------------------------------------------

bool foc_controller_t::encoder_detect_ratio(ampere_t current, bool verbose, float& ratio) {
  firmware_instance_t& inst = instance();
  zelk_mc_t::InputLock lock(inst.mc);
  routine_scope_t scope(*this);
  id_command = current.value();
  calibration_active = true;
  zelk_mc_conf_t& c = scope.copy();
  c.encoder_e_offset = qty::degrees(0.0f);
  c.motor_phase_lq_ld_diff = qty::millihenries(0.0f);
  scope.use_copy(true);
  calibration_phase = 0.0f;
  iq_command = 0.0f;
  // Set last, when angle, set-points and configuration are in place.
  control_mode = ControlMode::Current;

  int attempts = 0;
  // An index seen earlier needs no turn at all. Otherwise the field makes up to 31 electrical
  // turns of about half a second each before the routine gives up.
  for (; !inst.encoder_adapter.index_found(); ++attempts) {
    if (attempts == 31) {
      if (verbose) comm::printf("Couldn't find index");
      return false;
    }
    sync_rotation();
  }
  if (verbose) {
    comm::printf("Index found in %d steps", attempts);
    comm::printf("position before sync rotation: encoder %.2f deg, phase %.2f deg",
                 static_cast<double>(encoder_degrees()), deg(calibration_phase));
  }
  sync_rotation();
  if (verbose)
    comm::printf("position after sync rotation: encoder %.2f deg, phase %.2f deg",
                 static_cast<double>(encoder_degrees()), deg(calibration_phase));
  routine_sleep(500);
  inst.sampler.start_sampling(SamplingMode::Immediate, 0, 50, SampleSendMode::NoSend, false);

  // Mean encoder step of a 120 degree electrical step, in encoder degrees.
  float sum_sin = 0.0f, sum_cos = 0.0f;
  // The same steps are taken forwards and then backwards. Multiplying each encoder step by b gives
  // both directions the same sign, so they add up to one mean instead of cancelling.
  for (const float b : {1.0f, -1.0f}) {
    comm::printf("------ rotating phase in iterations of %.2f deg", static_cast<double>(b * 120.0f));
    const float direction_start = encoder_degrees();
    for (int i = 0; i < 10; ++i) {
      const float start = calibration_phase;
      const float encoder_start = encoder_degrees();
      for (int k = 1;; ++k) {
        // 120 degrees are 166.7 sync steps, so the 167th is cut short to land exactly on the
        // target. Without the limit each step would overshoot, and the error would add up because
        // the next one starts from there.
        const float turned = std::min(static_cast<float>(k) * sync_step, third_turn);
        calibration_phase = utils::normalized_angle(radian_t(start + b * turned)).value();
        routine_sleep(1);
        if (turned >= third_turn) break;
      }
      routine_sleep(300);
      const float now = encoder_degrees();
      // The wrapped difference makes a move from 355 to 5 degrees count as +10 and not as -350.
      const float delta = utils::angle_difference(degree_t(now), degree_t(encoder_start)).value();
      // The first three steps of each direction stay out of the mean, so slack taken up after a
      // reversal does not distort it.
      if (i > 2) {
        sum_sin += std::sin(b * delta / rad_to_deg);
        sum_cos += std::cos(b * delta / rad_to_deg);
      }
      if (verbose)
        comm::printf("iteration %d encoder rotated %.2f deg (from %3.2f deg) - encoder %.2f deg", i,
                     static_cast<double>(delta), static_cast<double>(encoder_start), static_cast<double>(now));
      // Back where this direction began: one turn of the encoder is done.
      const float from_start = std::fabs(utils::angle_difference(degree_t(now), degree_t(direction_start)).value());
      // Within half a step of the start counts as back. At ratio 2 a step is 60 degrees and the
      // sixth one closes the turn; at ratio 7 ten steps of 17.1 degrees cover only 171, so the
      // loop runs to its end. The condition on i makes sure that some steps have entered the mean.
      if (i > 3 && std::fabs(delta) / 2.0f > from_start) break;
    }
  }

  // An encoder that did not follow the field gives a mean step of 0: no ratio at all.
  const float mean_step = std::atan2(sum_sin, sum_cos) * rad_to_deg;
  // A mean step of 17.1 degrees gives 7.02, rounded to 7 below. An encoder that counts against the
  // field gives a negative step and so a negative ratio.
  const float detected = 120.0f / mean_step;
  if (mean_step == 0.0f || !std::isfinite(detected)) {
    comm::printf("failed detecting ratio: encoder rotated %.2f deg per step", static_cast<double>(mean_step));
    return false;
  }
  ratio = std::round(detected);
  if (verbose) comm::printf("Detected ratio: %.2f", static_cast<double>(ratio));
  return true;
}

bool foc_controller_t::encoder_detect_offset(ampere_t current, bool verbose, degree_t& offset, float ratio,
                                             unsigned long settle_ms, unsigned long count) {
  if (count == 0) {
    // Three 120 degree steps per electrical turn over one encoder turn; a ratio that is not
    // finite or 0 (the shell passes NaN) falls back to the controller's own.
    count = steps_of_ratio(ratio);
    if (count == 0) count = steps_of_ratio(encoder_ratio);
    if (count == 0) {
      comm::printf("failed detecting offset: no usable encoder ratio (%.2f, %.2f)", static_cast<double>(ratio),
                   static_cast<double>(encoder_ratio));
      return false;
    }
  }
  // A value beyond the range of long would turn into a negative sleep time, so it is clamped.
  const long settle = settle_ms > static_cast<unsigned long>(std::numeric_limits<long>::max())
                          ? std::numeric_limits<long>::max()
                          : static_cast<long>(settle_ms);

  zelk_mc_t::InputLock lock(instance().mc);
  routine_scope_t scope(*this);
  calibration_active = true;
  calibration_phase = 0.0f;
  iq_command = 0.0f;
  control_mode = ControlMode::Current;
  id_command = current.value();
  zelk_mc_conf_t& c = scope.copy();
  // The encoder angle is angle x ratio - offset. With an offset of 0, the difference between
  // encoder_phase and the imposed angle is the offset itself and not a correction to the old one.
  c.encoder_e_offset = qty::degrees(0.0f);
  scope.use_copy(true);

  if (verbose)
    comm::printf("position before sync rotation: encoder %.2f deg, phase %.2f deg",
                 static_cast<double>(encoder_degrees()), deg(calibration_phase));
  sync_rotation();
  if (verbose)
    comm::printf("position after sync rotation: encoder %.2f deg, phase %.2f deg",
                 static_cast<double>(encoder_degrees()), deg(calibration_phase));
  routine_sleep(settle);

  const float total_deg = static_cast<float>(count) * 120.0f;
  float sum_sin = 0.0f, sum_cos = 0.0f;
  float position = 0.0f;  // calibration angle before normalising
  for (const float b : {1.0f, -1.0f}) {
    comm::printf("------ rotating phase in iterations of %.2f deg", static_cast<double>(b * 120.0f));
    for (unsigned long i = 0; i < count; ++i) {
      // For count 3 the forward pass stops at 0, 120 and 240 degrees and the backward pass at 360,
      // 240 and 120. Each pass thus covers every position of the turn once, and the first backward
      // target is still reached by moving forwards.
      const float target = static_cast<float>(b > 0.0f ? i : count - i) * third_turn;
      // Each step takes about 100 moves of 1.2 degrees every 4 ms, so the rotor can follow the
      // field without slipping.
      while (!utils::step_towards(position, target, third_turn / 100.0f)) {
        calibration_phase = utils::normalized_angle(radian_t(position)).value();
        routine_sleep(4);
      }
      // The move that reaches the target ends the loop before its body runs, so the final angle
      // has to be stored here.
      calibration_phase = utils::normalized_angle(radian_t(position)).value();
      routine_sleep(settle);
      const float delta = utils::angle_difference(radian_t(encoder_phase), radian_t(calibration_phase)).value();
      // Adding unit vectors averages across the wrap: 359 and 1 degree give 0, not 180. As
      // friction makes the rotor trail the field in opposite senses in the two passes, that part
      // largely cancels.
      sum_sin += std::sin(delta);
      sum_cos += std::cos(delta);
      if (verbose)
        comm::printf("Ovr: %.2f deg/%.2f deg Diff: %.2f deg ph.over: %.2f ph.enc: %.2f", deg(target),
                     static_cast<double>(total_deg), deg(delta), deg(calibration_phase), deg(encoder_phase));
    }
  }

  const float avg = std::atan2(sum_sin, sum_cos) * rad_to_deg;
  if (verbose) comm::printf("Avg: %.2f", static_cast<double>(avg));
  offset = utils::normalized_angle(degree_t(avg));
  if (verbose) comm::printf("Offset detected: %.2f deg", static_cast<double>(offset.value()));
  return true;
}

// ---- injection tracking ---------------------------------------------------------------------

bool foc_controller_t::set_track_hfi(unsigned long samples, bool set) {
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  // Each call flips the flag, so the same call starts tracking and ends it. Exits that finish or
  // abandon a measurement must clear it, or the next call would stop instead of start.
  hfi_forced = !hfi_forced;
  id_command = 0.0f;
  iq_command = 0.0f;
  mc.heartbeat.reset();
  const auto start_tracking = [this] {
    reset_hfi_state();
    control_mode = ControlMode::TrackHFI;
  };

  // Switch behaviour: tracking starts only from None and stops only from TrackHFI. In another mode
  // just the flag changes and the running mode is left alone.
  if (samples == 0) {
    if (control_mode == ControlMode::None) start_tracking();
    else if (control_mode == ControlMode::TrackHFI && !hfi_forced) stop_pwm();
    return true;
  }
  if (!hfi_forced) {
    // The call switched tracking off: it must not stay on.
    if (control_mode == ControlMode::TrackHFI) stop_pwm();
    return true;
  }
  start_tracking();
  inst.sampler.start_sampling(SamplingMode::Immediate, 0, 0, SampleSendMode::NoSend, false);

  // The start estimate: its cycles of two control steps per direction at the start
  // frequency, or at the frequency in use when the start frequency is not usable.
  float f_khz = conf->hfi_freq_start.value();
  if (!is_usable_pwm_frequency(f_khz * 1000.0f)) f_khz = m_foc_freq / 1000.0f;
  const float pwm_periods_per_step = conf->run_control_in_v7 ? 1.0f : 2.0f;
  // The frequency in kHz is PWM periods per ms, so the quotient is in ms. For 65 start cycles of
  // 32 directions, two control steps each, two periods per step and 30 kHz: 65 x 32 x 2 x 2 / 30 +
  // 2 = 279 ms.
  const float wait_ms = static_cast<float>(conf->hfi_start_samples) *
                            static_cast<float>(hfi.hfi_samples_per_cycle) * 2.0f * pwm_periods_per_step / f_khz +
                        2.0f;
  // NaN and infinity fail the comparison as well and get the limit of one hour; converting them to
  // long would be undefined.
  const long limit = wait_ms < 3.6e6f ? static_cast<long>(wait_ms) : 3600000L;
  for (long waited = 0; !is_hfi_estimation_done() && waited < limit; ++waited) chThdSleepMilliseconds(1);
  if (!is_hfi_estimation_done()) {
    comm::printf("HFI initial estimation timeout %d/%d cycles", as_int(hfi.hfi_cycle_count),
                 static_cast<int>(conf->hfi_start_samples));
    stop_pwm();
    hfi_forced = false;
    return false;
  }

  mc.heartbeat.reset();
  const float saved_offset = encoder_offset;
  // With the offset in use at 0, encoder_phase minus the injection angle is the whole offset. The
  // old value is kept for a run that only detects.
  encoder_offset = 0.0f;
  float hfi_sin = 0.0f, hfi_cos = 0.0f, enc_sin = 0.0f, enc_cos = 0.0f, diff_sin = 0.0f, diff_cos = 0.0f;
  for (unsigned long n = 0; n < samples; ++n) {
    chThdSleepMilliseconds(1);
    // These waits do not go through routine_sleep(), so the heartbeat is restarted by hand in
    // every pass.
    mc.heartbeat.reset();
    // Both angles are read once per pass, so all six sums use the same pair even if an interrupt
    // updates them meanwhile.
    const float h = hfi.hfi_angle_estimate, e = encoder_phase, d = e - h;
    hfi_sin += std::sin(h);
    hfi_cos += std::cos(h);
    enc_sin += std::sin(e);
    enc_cos += std::cos(e);
    diff_sin += std::sin(d);
    diff_cos += std::cos(d);
  }
  stop_pwm();
  hfi_forced = false;
  // Taken from the averaged differences, which stay meaningful if the rotor moves during sampling.
  // The separate encoder and injection averages only go into the text.
  const float offset = utils::normalized_angle(degree_t(utils::fast_atan2(diff_sin, diff_cos) * rad_to_deg)).value();
  comm::printf("%s encoder offset: %.2f (flips: %d/%d); enc avg: %.2f; hfi avg: %.2f from %d samples",
               set ? "Set" : "Detected", static_cast<double>(offset), as_int(hfi.hfi_flip_count),
               as_int(hfi.hfi_cycle_count), deg(utils::fast_atan2(enc_sin, enc_cos)),
               deg(utils::fast_atan2(hfi_sin, hfi_cos)), as_int(samples));
  // This changes the controller's offset in use; the configuration record is not written here.
  encoder_offset = set ? offset : saved_offset;
  return true;
}

}  // namespace zelk
