// zelk_mc/control/foc.hpp
//   zelk::foc_controller_t  the actuator's field-oriented motor controller: current loop in the
//                           ADC interrupt, measurement, current targets and control modes,
//                           rotor angle and speed estimation, speed and position loops
//   zelk::foc_thread_t, pid_thread_t, hfi_thread_t   its three firmware threads
//   zelk::encoder_pos_to_e_angle
// One controller per firmware instance (zelk::firmware_instance_t::foc). Its owner (the
// controller object) gives it a foc_host_t and a live configuration, then calls init().
// The interrupt path allocates nothing, takes no lock and prints nothing.
#pragma once

#include "zelk_mc/control/foc_host.hpp"
#include "zelk_mc/control/foc_state.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/threads.hpp"

#include <units/units.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <array>
#include <cstdint>

namespace zelk {

class foc_controller_t;
class firmware_instance_t;
class zelk_mc_t;

using ohm_t = qty::ohms;
using microhenry_t = qty::microhenries;

// "control::foc": 1 ms housekeeping.
class foc_thread_t final : public PeriodicThread {
 public:
  foc_thread_t() noexcept;
  void run_inside_loop() override;
  foc_controller_t* foc = nullptr;
};

// "control::pid": speed or position loop.
class pid_thread_t final : public PeriodicThread {
 public:
  pid_thread_t() noexcept;
  void run_inside_loop() override;
  foc_controller_t* foc = nullptr;
};

// "control::hfi": evaluates a completed injection cycle (event 1).
class hfi_thread_t final : public EventDrivenThread {
 public:
  hfi_thread_t() noexcept;
  void run_inside_loop() override;
  foc_controller_t* foc = nullptr;
};

// Normalised electrical angle (rad) of an encoder reading: radians(angle * ratio - offset).
radian_t encoder_pos_to_e_angle(degree_t angle, float ratio, degree_t offset) noexcept;

// The controller object's encoder offset detection (its offset_detection hook):
// set_track_hfi(steps, true) on its controller.
bool track_hfi_offset_detection(zelk_mc_t& mc, unsigned steps);

class foc_controller_t : public foc_state_t {
 public:
  // Highest usable frequencies: a PID period of at least 1 us, a PWM top of at least 1.
  static constexpr float timer_clock_hz = 275000000.0f;

  foc_controller_t() noexcept;
  foc_controller_t(const foc_controller_t&) = delete;
  foc_controller_t& operator=(const foc_controller_t&) = delete;

  // The owner's services; must be set before init.
  void set_host(foc_host_t* host) noexcept { m_host = host; }
  foc_host_t* host() const noexcept { return m_host; }

  // ---- life cycle ----
  void init(const zelk_mc_conf_t* conf);
  void deinit();
  void apply_configuration(const zelk_mc_conf_t& new_conf);
  // Numbers that went NaN or infinite (under a configuration that let them) never come back on
  // their own: the integrators, filters and estimates feed themselves. When any has, the PWM
  // stops and the loops start again from rest under the configuration in force; true then.
  bool restart_if_not_finite();
  bool loop_state_is_finite() const noexcept;
  // Both return false and keep what is in use when the frequency gives no usable period.
  bool apply_pid_control_freq(const zelk_mc_conf_t& conf);
  bool update_freq(hertz_t f);
  const zelk_mc_conf_t* configuration() const noexcept { return conf; }
  // Points the controller at another record without re-applying it (calibration routines).
  void set_conf_ptr(const zelk_mc_conf_t* c) noexcept { conf = c; }
  float foc_freq_in_use() const noexcept { return m_foc_freq; }
  std::chrono::microseconds pid_period_in_use() const noexcept { return pid_thread.get_period(); }

  // ---- interrupts ----
  void adc_interrupt_handler();
  void tim_sample_interrupt_handler();

  // ---- set-points (plain stores, no lock, no PWM start) ----
  void set_dutycycle(dutycycle_t duty) noexcept;
  void set_speed_target(rpm_t rpm);
  void set_position_target(degree_t deg) noexcept;
  void set_current(ampere_t iq, ampere_t id = ampere_t(0.0f)) noexcept;
  void set_brake_current(ampere_t current) noexcept;
  void set_lockbrake(ampere_t current) noexcept;
  void set_openloop(ampere_t current, rpm_t rpm) noexcept;
  void set_openloop_phase(ampere_t current, degree_t angle) noexcept;
  void set_openloop_duty(dutycycle_t duty, rpm_t rpm) noexcept;
  void set_openloop_duty_phase(dutycycle_t duty, degree_t angle) noexcept;

  // ---- PWM ----
  void start_pwm();
  void stop_pwm();
  void stop_pwm_isr();
  void update_gates_charging();
  bool is_charging_gates() const noexcept { return gate_charge_counter < gate_charge_steps; }
  bool is_running() const noexcept { return control_mode != ControlMode::None && !is_charging_gates(); }

  // ---- steps of the control interrupt ----
  void read_current_measurements(float dt_us);
  void calc_expected_currents(float dt_us, std::array<float, 3>& out) const noexcept;
  float get_floored_v_supply() const;
  void update_valpha_vbeta(float m_alpha, float m_beta);
  void calc_current_targets(float dt_us);
  void control_current(float dt_us);

  // ---- angle and speed ----
  void update_phase(float dt_us, bool running);
  void observer_update(float dt_us, float& x1, float& x2, float* phase_out) const noexcept;
  float select_phase_with_hyst(float sensor_angle, float speed, float threshold_rpm) noexcept;
  void update_speed_estimate(float dt_us);

  // ---- outer loops and housekeeping ----
  void pid_thread_run_inside_loop();
  void run_pid_control_speed(float dt_us);
  void run_pid_control_pos(float dt_us);
  void timer_thread_run_inside_loop();
  void run_openloop_start(float dt_us);
  void update_observer_gain() noexcept;

  // ---- high-frequency injection ----
  // Replaces the injection block; a setting beyond the 32-entry table uses 32 samples.
  void update_hfi_samples(hfi_sample_t samples);
  static std::int64_t hfi_setting_of(hfi_sample_t samples) noexcept;
  bool is_hfi_estimation_done() const noexcept;
  void reset_hfi_state() noexcept;
  // The pulse pair starts afresh; the start estimate and its votes stay.
  void reset_hfi_pulses() noexcept;
  // Volts of one injection pulse at q current iq (A).
  float calc_hfi_voltage(float iq) const noexcept;
  // Interrupt: may change this sample's modulation; leaves a pending one for the next.
  void apply_hfi_modulation(float dt_us, float& m_alpha, float& m_beta);
  // Interrupt: one step of the angle tracking loop (error in rad, t in us).
  void hfi_adjust_angle(float error, float t_us) noexcept;
  void signal_hfi_thread();
  // control::hfi: evaluates the cycle that just completed.
  void hfi_thread_run_inside_loop();
  // Observer flux states at `angle` (rad) with the configured flux linkage.
  void seed_observer(float angle) noexcept;
  // Directions of one cycle: cos(2 pi k / 32) for k < 32, then sin(2 pi k / 32).
  static const std::array<float, 64> hfi_direction_table;
  // Fourier bin 0, 1 or 2 of a cycle's samples for a sample setting (beyond 2: 32 samples).
  using hfi_bin_fn = void (*)(const float*, float&, float&) noexcept;
  static hfi_bin_fn hfi_bin(std::int64_t setting, int bin) noexcept;
  // A PWM frequency (Hz) that gives a timer top of at least 1 within 32 bits.
  static bool is_usable_pwm_frequency(float hz) noexcept;

  // Twenty text lines of the loop's state to the host, one packet each.
  void print_state() const;

  // ---- identification and calibration routines ----
  // Each runs in the calling firmware thread and sleeps between its steps (seconds in all),
  // holds the controller object's input lock, reports through text packets and, on success,
  // failure or fault alike, leaves the controller in None with zero current set-points, no
  // calibration angle and `conf` at the record it referred to on entry.
  // Electrical degrees per encoder degree, rounded; false when the index is never found or
  // the encoder did not follow the field (then `ratio` is left as it was).
  bool encoder_detect_ratio(ampere_t current, bool verbose, float& ratio);
  // Count 0 takes 3 x |ratio| steps (the controller's own ratio when `ratio` is 0 or not
  // finite); false, without moving the motor, when no usable ratio is left.
  bool encoder_detect_offset(ampere_t current, bool verbose, degree_t& offset, float ratio,
                             unsigned long settle_ms, unsigned long count);
  // Encoder offset by injection tracking at standstill over `samples` ms; with 0 samples a
  // switch that starts tracking and, called again, stops it.
  bool set_track_hfi(unsigned long samples, bool set);
  // NaN on failure (text sent).
  ohm_t measure_resistance(ampere_t current, unsigned long samples);
  // Outputs written only on success.
  microhenry_t measure_inductance(dutycycle_t duty, unsigned long samples, ampere_t* current_out,
                                  microhenry_t* lq_ld_diff_out);
  microhenry_t measure_inductance_current(ampere_t current, unsigned long samples,
                                          microhenry_t* lq_ld_diff_out);
  // Both NaN when a step fails.
  void measure_res_ind(ohm_t& r, microhenry_t& l, microhenry_t* lq_ld_diff_out, unsigned long samples);

  // ---- getters ----
  const foc_state_t& state() const noexcept { return *this; }
  ControlMode get_control_mode() const noexcept { return control_mode; }
  const std::array<float, 3>& get_phase_currents() const noexcept { return phase_currents; }
  dutycycle_t get_output_dutycycle() const noexcept { return dutycycle_t(output_dutycycle); }
  dutycycle_t get_dutycycle_target() const noexcept { return dutycycle_t(duty_target); }
  degree_t get_position_target() const noexcept { return degree_t(position_target); }
  rpm_t get_speed_target() const noexcept { return rpm_t(speed_target); }
  // us: the PWM period with run_control_in_v7, else two.
  float get_sampling_period() const;
  float get_switching_frequency_now() const;
  float get_sampling_frequency_now() const;
  ampere_t get_abs_motor_current() const noexcept { return ampere_t(abs_motor_current); }
  ampere_t get_abs_motor_current_filtered() const noexcept { return ampere_t(abs_motor_current_filtered); }
  ampere_t get_abs_motor_current_unbalance() const noexcept;
  float get_abs_motor_voltage() const noexcept;
  ampere_t get_id() const noexcept { return ampere_t(id); }
  ampere_t get_iq() const noexcept { return ampere_t(iq); }
  ampere_t get_tot_current_directional() const noexcept { return ampere_t(iq); }
  ampere_t get_tot_current_directional_filtered() const noexcept { return ampere_t(iq_filtered); }
  ampere_t get_tot_current() const noexcept { return ampere_t(vq < 0.0f ? -iq : iq); }
  ampere_t get_tot_current_filtered() const noexcept { return ampere_t(vq < 0.0f ? -iq_filtered : iq_filtered); }
  ampere_t get_tot_current_in() const noexcept { return ampere_t(tot_current_in); }
  ampere_t get_tot_current_in_filtered() const noexcept { return ampere_t(tot_current_in); }
  float get_vd() const noexcept { return vd; }
  float get_vq() const noexcept { return vq; }
  bool is_using_observer() const noexcept { return using_observer; }
  // Inline: the sampler reads all four in every interrupt.
  radian_t get_phase() const noexcept { return utils::normalized_angle(radian_t(phase)); }
  radian_t get_phase_observer() const noexcept { return utils::normalized_angle(radian_t(observer_phase)); }
  radian_t get_phase_encoder() const noexcept { return utils::normalized_angle(radian_t(encoder_phase)); }
  radian_t get_phase_hfi() const noexcept { return utils::normalized_angle(radian_t(hfi_phase)); }
  rpm_t get_e_speed() const noexcept;
  rpm_t get_e_speed_fast() const noexcept;
  rpm_t get_e_speed_faster() const noexcept;
  float get_last_adc_meas_duration() const noexcept { return last_adc_meas_duration; }
  float get_last_tim_update_duration() const noexcept { return last_tim_update_duration; }
  float get_last_adc_isr_duration() const noexcept { return last_adc_isr_duration; }

  static constexpr std::uint32_t gate_charge_steps = 19;

  foc_thread_t foc_thread;
  pid_thread_t pid_thread;
  hfi_thread_t hfi_thread;

 private:
  // The loops' state at rest under c (the system lock held), and what the encoder and the
  // injection take from c.
  void start_from_rest(const zelk_mc_conf_t& c);
  void take_encoder_and_hfi(const zelk_mc_conf_t& c);
  float phase_current_max_now() const noexcept;
  void duty_control(float target, float d, bool reset_integrator, bool force_pi, float& iq_c,
                    const current_limits_t& lim, float dt_us) noexcept;
  void apply_modulation(float m_alpha, float m_beta);
  bool injection_wanted() noexcept;
  void flush_decayed_states() noexcept;

  // What every routine restores on each of its exit paths.
  class routine_scope_t;
  void sync_rotation();
  float encoder_degrees() const;

  const zelk_mc_conf_t* conf = nullptr;
  foc_host_t* m_host = nullptr;
  firmware_instance_t* m_inst = nullptr;  // the instance this controller runs in (set by init)
  float m_foc_freq = 30000.0f;            // Hz, switching frequency in use
};

}  // namespace zelk
