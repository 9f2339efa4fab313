// zelk_mc/control/motor_model.hpp  physics of the virtual motor and of the simulated world
//   zelk::motor_model_state_t   the observable state (plain floats, copied whole into samples)
//   zelk::motor_model_t         state + inputs + parameters; init, run_motor_simulation(dt),
//                               position/phase/speed setters and getters, building blocks
//   zelk::pwm_direction_hook_t  how a step learns the PWM timer's counting direction
// A permanent-magnet synchronous motor with its three-phase bridge (averaged or switching
// sequence), rotor mechanics with gear, load, brake, stiction and viscous friction, and a
// first-order thermal model. No time base of its own: every step is given its length. A step
// never allocates, blocks or fails, and the same inputs give the same bits on every machine.
#pragma once

#include <zelk/env_state.hpp>
#include <zelk/initial_state.hpp>
#include <zelk/motor_hw_params.hpp>
#include <zelk/record_types.hpp>

#include <array>
#include <complex>
#include <cstdint>

namespace zelk {

namespace qty {
using radians_per_second = units::unit<units::angular_velocity::radians_per_second_>;
}

// Observable state of the model. Only 32-bit float quantities, no padding: two states are
// equal exactly when their bytes are.
struct motor_model_state_t {
  qty::amperes i_d{0.0f}, i_q{0.0f};          // rotor frame
  qty::amperes i_alpha{0.0f}, i_beta{0.0f};   // stator frame
  qty::amperes i_bus{0.0f};                   // supply current, sum of phase current x duty
  qty::radians phase{0.0f};                   // electrical rotor angle
  qty::radians_per_second e_speed{0.0f};
  qty::radians motor_pos{0.0f};               // mechanical angle, accumulated without wrapping
  qty::rpm motor_speed{0.0f};
  qty::newton_meters motor_torque{0.0f};      // electromagnetic torque
  float svm_alpha = 0.0f, svm_beta = 0.0f;    // demodulated duties (averaged bridge)
  qty::volts v_alpha{0.0f}, v_beta{0.0f};
  qty::volts v_bus{0.0f};
  std::array<qty::volts, 3> v_phase{};        // U, V, W
  std::array<qty::volts, 3> v_terminal{};     // U, V, W terminal levels
  qty::volts back_emf{0.0f};                  // e_speed x flux linkage
  std::array<float, 3> duty{qty::nan, qty::nan, qty::nan};  // fractions of the period; NaN: floating
  std::array<float, 3> bridge_enable{};       // 1.0 enabled, 0.0 not (written by the PWM timer)
  qty::volts v_d{0.0f}, v_q{0.0f};
  qty::volts v_common{0.0f};
  qty::microseconds sub_step{0.0f};           // length of the last integration sub-step
  qty::watts p_elec{0.0f}, p_mech{0.0f}, p_loss{0.0f};
  float efficiency = 0.0f;                    // p_mech of the previous step / p_elec
  qty::celsius motor_temp{0.0f};
  qty::celsius secondary_temp{0.0f};          // follows the winding at 0.9 of its rate
  std::array<qty::amperes, 3> i_phase{};      // U, V, W
};

static_assert(sizeof(motor_model_state_t) == 41 * sizeof(float), "the state is plain floats");

// The PWM timer's counting direction as the model reads it during a step. Unbound, the
// timer counts up. The firmware platform binds its timer; tests bind their own flag.
struct pwm_direction_hook_t {
  bool (*counting_down)(const void* context) = nullptr;
  const void* context = nullptr;

  bool operator()() const noexcept { return counting_down != nullptr && counting_down(context); }
};

class motor_model_t : public motor_model_state_t {
 public:
  // Bridge pattern of one interval of a PWM cycle (terminal levels of phases a / b / c).
  enum class SwitchSequence : std::uint8_t {
    AllLow = 0,   // 0 / 0 / 0
    AHigh = 1,    // V / 0 / 0
    BCHigh = 2,   // 0 / V / V
    AllHigh = 3,  // V / V / V
  };

  qty::volts v_alpha_applied{0.0f}, v_beta_applied{0.0f};  // bridge voltage, input of the dq step
  std::complex<float> phase_sincos{1.0f, 0.0f};             // fast cos + i sin of phase
  qty::radians pos_compensation{0.0f};                      // Kahan term of the motor_pos sum
  motor_hw_params_t hw{};
  env_state_t env{};  // the simulated device publishes its address; read at every step
  std::int32_t sub_steps = 0;   // 0: adaptive sub-steps (1 + the largest whole-volt change)
  bool averaged_pwm = true;     // false: switching-sequence bridge
  pwm_direction_hook_t pwm_direction{};

  motor_model_t() = default;

  // Parameters, environment and start state; the model uses the larger of the two inertias.
  void init(const motor_hw_params_t& hw, const initial_state_t& initial, const env_state_t& env);

  // Advances the model by dt. A duty beyond the bridge's range counts as fully on or off, a
  // step that is not a finite length as none; a state that would not be finite (parameters
  // no motor has, such as a zero inductance) is replaced as restore_finite_state does.
  void run_motor_simulation(qty::microseconds dt) noexcept;
  // Every integrated quantity finite again: one that is not becomes the rest value (no
  // current, no speed, angle 0, the ambient temperature); the rest is kept. True when
  // something had to change.
  bool restore_finite_state() noexcept;

  void set_motor_position(qty::degrees p) noexcept;
  // Electrical angle phi; the mechanical position follows so that set_motor_position of the
  // result gives phi back.
  void set_phase(qty::radians phi) noexcept;
  void set_motor_speed(qty::rpm n) noexcept;
  void set_e_speed(qty::radians_per_second w) noexcept;

  // Binds the counting-direction source (fn null: counting up).
  void set_pwm_direction_hook(bool (*fn)(const void*), const void* context) noexcept {
    pwm_direction = pwm_direction_hook_t{fn, context};
  }

  qty::rpm get_motor_speed() const noexcept { return motor_speed; }
  qty::radians get_phase() const noexcept { return phase; }
  qty::rpm get_e_speed() const noexcept;  // electrical rpm
  qty::degrees get_motor_pos() const noexcept;
  qty::degrees get_output_shaft_pos() const noexcept;
  qty::rpm get_output_shaft_speed() const noexcept;
  // What a simulated encoder reads: rotor or output shaft, negated when flipped.
  qty::degrees get_absolute_angle() const noexcept;
  qty::microhenries calc_effective_ld() const noexcept;

  // Building blocks of a step.
  void run_electrical_dq(qty::microseconds dt) noexcept;
  void run_mechanics(qty::microseconds dt) noexcept;
  void run_3_phase_sequence(qty::microseconds dt, SwitchSequence seq, std::uint64_t a, std::uint64_t b,
                            std::uint64_t c) noexcept;
  void run_3_phase_pwm_cycle(qty::microseconds dt, bool counting_down, float d_U, float d_V,
                             float d_W) noexcept;
  void run_thermal(qty::microseconds dt) noexcept;
  void calc_phase_values_from_dq() noexcept;

  const motor_model_state_t& state() const noexcept { return *this; }

  // Parameters in SI units (ohm, henry, weber, kg m^2, N m s/rad, seconds), taken once per step.
  struct si_params_t {
    float r, ld, lq, ld_sat_pos, ld_sat_neg, psi, pole_pairs, gear, inertia;
    float friction, load, brake, stiction;
    bool has_friction;
  };

 private:
  si_params_t si_params() const noexcept;
  void electrical_dq(const si_params_t& p, float dt_s) noexcept;
  void mechanics(const si_params_t& p, float dt_s) noexcept;
  void refresh_sincos() noexcept;
  float friction_factor(float x) noexcept;

  // Arguments and values of the friction exponential by a hash of the argument's bits: step
  // lengths repeat in a short cycle (the PWM period's whole microseconds, its cuts by slower
  // threads, sub-steps). Slots start as exp(0) = 1.
  struct exp_memo_t {
    float arg = 0.0f, value = 1.0f;
  };
  static constexpr unsigned exp_memo_bits = 4;
  std::array<exp_memo_t, 1u << exp_memo_bits> exp_memo_{};
};

}  // namespace zelk
