// zelk_mc/control/foc_state.hpp
//   zelk::foc_hfi_state_t  the injection block (replaced as a whole when its sample count changes)
//   zelk::foc_state_t      every state member of the field-oriented controller, in one plain value
// The controller derives from foc_state_t; the simulated actuator's sampling copies it whole at
// every step, so it holds no pointer to anything that lives elsewhere and no owning member.
// Floats carry the unit named in their comment (angles in electrical radians, speeds in rad/s,
// set-point speeds in rpm, times in microseconds).
#pragma once

#include <zelk/smart_enums.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zelk {

namespace foc_detail {
inline constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
}

// Injection: fresh values of a new block (update_hfi_samples).
struct foc_hfi_state_t {
  std::int64_t hfi_samples_setting = 0;        // hfi_sample_t value in use
  std::uint64_t hfi_samples_per_cycle = 8;     // N = 8 << setting
  std::uint64_t hfi_table_step = 4;            // 32 / N
  std::array<float, 32> hfi_l_samples{};       // uH per injection direction
  std::array<float, 32> hfi_di_samples{};      // A per injection direction
  std::uint64_t hfi_sample_index = 0;
  bool hfi_toggle = true;
  std::int32_t hfi_polarity = 1;
  float hfi_axis_cos = 0.0f, hfi_axis_sin = 0.0f;
  float hfi_prev_projection = foc_detail::nan_f;  // A
  float hfi_angle_estimate = 0.0f;                // rad
  float hfi_speed_state = 0.0f;                   // rad/s
  std::uint64_t hfi_cycle_count = 0;
  float hfi_observer_time = 0.0f;                 // us
  std::uint64_t hfi_flip_count = 0;
  // Procedure of the previous step: 0 alpha/beta, 1 45 degrees, 2 d/q coupling.
  std::uint8_t hfi_procedure = 0;
  // Measuring halves still to pass without a measurement after a change of procedure.
  std::uint8_t hfi_quiet_halves = 0;
};

struct foc_state_t {
  ControlMode control_mode = ControlMode::None;
  float lq = 0.0f, ld = 0.0f;  // uH

  float phase = 0.0f;
  float phase_cos = 1.0f, phase_sin = 0.0f;
  float prev_phase = 0.0f;
  bool calibration_active = false;
  float calibration_phase = 0.0f;
  float e_speed = 0.0f;    // rad/s, PLL
  float pll_phase = 0.0f;
  float hfi_polarity_angle = 0.0f, hfi_axis_angle = 0.0f;
  float hfi_phase = 0.0f, encoder_phase = 0.0f;

  float mod_d = 0.0f, mod_q = 0.0f;
  float mod_q_filtered = 0.0f;
  float i_alpha = 0.0f, i_beta = 0.0f;                    // A
  float i_alpha_at_apply = 0.0f, i_beta_at_apply = 0.0f;  // A
  float i_alpha_raw = 0.0f, i_beta_raw = 0.0f;            // A
  bool average_apply_sample = false;
  float abs_motor_current = 0.0f;           // A
  float abs_motor_current_filtered = 0.0f;  // A
  float tot_current_in = 0.0f;              // A
  float id_command = 0.0f, iq_command = 0.0f;  // A
  float id_target = 0.0f, iq_target = 0.0f;    // A
  float id = 0.0f, iq = 0.0f;                  // A
  float hfi_direction_cos = 0.0f, hfi_direction_sin = 0.0f;
  float hfi_last_l = foc_detail::nan_f;   // uH
  float hfi_last_di = foc_detail::nan_f;  // A
  float id_filtered = 0.0f, iq_filtered = 0.0f;  // A
  float current_sum = 0.0f;                      // A
  std::array<float, 3> phase_voltages{};         // V
  std::array<float, 3> phase_currents{};         // A
  float v_mag_filtered = 0.0f;                   // V
  float mod_alpha_filtered = 0.0f, mod_beta_filtered = 0.0f;
  float mod_alpha_raw = 0.0f, mod_beta_raw = 0.0f;
  float mod_alpha = 0.0f, mod_beta = 0.0f;
  float mod_alpha_pending = 0.0f, mod_beta_pending = 0.0f;
  float v_supply = 0.0f;                  // V
  float v_alpha = 0.0f, v_beta = 0.0f;    // V
  float vd = 0.0f, vq = 0.0f;             // V
  float vd_integral = 0.0f, vq_integral = 0.0f;
  float vd_applied = 0.0f, vq_applied = 0.0f;
  std::uint32_t svm_sector = 0;
  bool valpha_updated_flag = false;
  bool duty_mode_active = false;
  float max_duty = 0.0f;
  float duty_target = 0.0f;
  float output_dutycycle = 0.0f;
  float duty_filtered = 0.0f, duty_filtered_2 = 0.0f;
  float duty_integrator = 0.0f;

  // sensorless start, angle selector and flux observer
  float openloop_hyst_timer = 0.0f;  // us
  float openloop_remaining = 0.0f;   // us
  bool using_observer = false;
  float observer_phase = 0.0f;
  bool openloop_active = false;
  float openloop_phase = 0.0f;
  float observer_x1 = 0.0f, observer_x2 = 0.0f;              // Wb
  float observer_x1_reset = 0.0f, observer_x2_reset = 0.0f;  // Wb
  float observer_x1_prev = 0.0f, observer_x2_prev = 0.0f;    // Wb
  float observer_gain = 0.0f;                                // Hz/Wb^2

  std::uint64_t run_sample_count = 0;
  float run_current_sum = 0.0f;  // A
  float run_voltage_sum = 0.0f;  // V

  float openloop_angle = 0.0f;  // rad
  float openloop_speed = 0.0f;  // rad/s
  // Angle the open-loop modes drive at; it turns on its own at openloop_speed so the rotor is
  // dragged at the commanded speed. Seeded from the sensed angle when such a mode is entered.
  float openloop_drive_phase = 0.0f;  // rad
  bool openloop_drive_active = false;

  // speed estimate chain
  float last_speed_phase = 0.0f;
  float e_speed_raw = 0.0f;     // rad/s
  float e_speed_fast = 0.0f;    // rad/s
  float e_speed_faster = 0.0f;  // rad/s

  float speed_ramped = 0.0f, speed_target = 0.0f;  // rpm
  float encoder_offset = 0.0f;                     // degrees

  // speed and position loops (terms are fractions of the phase current maximum)
  float speed_p = 0.0f, speed_i = 0.0f, speed_d = 0.0f;
  float speed_prev_error = 0.0f;  // rpm
  float speed_d_filtered = 0.0f;
  float position_target = 0.0f;   // degrees
  float position_p = 0.0f, position_i = 0.0f, position_d = 0.0f;
  float position_prev_error = 0.0f;  // degrees
  float position_d_filtered = 0.0f;
  float position_prev = 0.0f;        // degrees
  float position_d_time = 0.0f, position_dproc_time = 0.0f;  // us
  float position_dproc_filtered = 0.0f;

  float encoder_ratio = 1.0f;

  foc_hfi_state_t hfi{};
  bool hfi_in_use = false, hfi_apply_pending = false;
  std::uint8_t hfi_plot_index = 0;
  bool hfi_forced = false;
  std::int32_t hfi_plot_mode = 0;

  bool pwm_started = false;
  float last_adc_meas_duration = 0.0f;  // us
  float last_tim_update_duration = 0.0f;
  float last_adc_isr_duration = 0.0f;
  std::uint32_t gate_charge_counter = 0;
  // Chrono ticks of the previous speed/position loop run.
  std::uint32_t pid_stopwatch = 0;
};

static_assert(std::is_trivially_copyable_v<foc_state_t>, "samplers copy the state whole at every step");

}  // namespace zelk
