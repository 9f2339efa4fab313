// The field-oriented controller's steps driven by hand: measurement, current targets, the
// current loop, angle and speed estimation, the outer loops and their guards.
#include "foc_stand_in.hpp"

#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using namespace zelk;

namespace {

constexpr float pi = 3.14159265f;
// About 0.00806 A per count, so 1 A is 124 counts.
constexpr float amps_per_count = 3.3f / 4095.0f / 0.1f;
// About 0.01509 V per count, so the 48 V used by the fixture are 3181 counts.
constexpr float volts_per_count = 3.3f / 4095.0f * 18.727272f;
constexpr float rpm_to_rads = pi / 30.0f;

class Foc : public foctest::StandInFixture {
 protected:
  void SetUp() override {
    attach_stand_ins();
    foc.lq = foc.ld = conf.motor_phase_l.value() * 1000.0f;
    // The supply conversion must be in place before get_floored_v_supply reads it. Otherwise
    // v_supply would be the 0.1 V floor, and every voltage limit computed from it would be far too
    // small.
    set_supply(48.0f);
    foc.v_supply = foc.get_floored_v_supply();
    // Zero counts above the offset means zero current. A raw conversion of 0 would instead read as
    // a large current, because the offset is subtracted.
    for (int k = 0; k < 3; ++k) set_phase_current_counts(k, 0);
  }

  void set_supply(float volts) {
    // Group 2 is shared: its slots 0 and 1 hold the voltage and current of phase index 1, and slot
    // 2 holds the supply voltage.
    inst.adc_adapter.group_data(2)[2] = static_cast<std::uint16_t>(std::lround(volts / volts_per_count));
  }
  // A phase-current conversion `counts` above the channel offset.
  void set_phase_current_counts(int k, int counts) {
    // The current has the opposite sign of the counts: -100 counts are read as about +0.81 A.
    // Tests that want a positive phase current therefore pass negative counts.
    inst.adc_adapter.group_data(k + 1)[1] = static_cast<std::uint16_t>(inst.adc_adapter.offsets[k] + counts);
  }
  void set_phase_voltage_counts(int k, int counts) {
    inst.adc_adapter.group_data(k + 1)[0] = static_cast<std::uint16_t>(counts);
  }
  void interrupt(bool counting_down) {
    // Bit 0 of the timer status tells the handler the counting direction. It has to be set before
    // the call, as it decides whether this sample may run a control step or start the outputs.
    if (counting_down) inst.timers.TIM_PWM->status |= 1u;
    else inst.timers.TIM_PWM->status &= ~1u;
    foc.adc_interrupt_handler();
  }
  // Running without waiting for the gates.
  void make_running(ControlMode m) {
    // The fields are written directly, so no setter touches the set-points. A full gate charge
    // counter together with pwm_started skips the charging sequence that the first test below
    // walks through.
    foc.control_mode = m;
    foc.gate_charge_counter = foc_controller_t::gate_charge_steps;
    foc.pwm_started = true;
  }
};

// ---- current loop and PWM ------------------------------------------------------------------

TEST_F(Foc, GatesChargeOneLegPerStepForNineteenStepsThenOutputsStartCountingDown) {
  for (bool first_down : {true, false}) {
    // The second round must start from stopped outputs and an uncharged gate counter, or it would
    // find the PWM already running from the first.
    foc.stop_pwm_isr();
    foc.gate_charge_counter = 0;
    foc.set_current(ampere_t(2.0f));
    std::vector<int> legs;
    int start_step = -1;
    bool start_down = false;
    for (int step = 1; step <= 24 && start_step < 0; ++step) {
      // With first_down the odd steps count down, otherwise the even ones do. Step 19 is odd, so
      // it can start the outputs in the first round, while the second has to wait for step 20.
      const bool down = (step % 2 == 1) == first_down;
      interrupt(down);
      if (inst.timers.pwm_enabled) {
        start_step = step;
        start_down = down;
        break;
      }
      int enabled = 0, leg = -1;
      // Exactly one leg may be enabled per charging step. The legs take turns as step modulo 3, so
      // steps 1, 2 and 3 charge legs 1, 2 and 0.
      for (int k = 0; k < 3; ++k)
        if (world.model.bridge_enable[k] != 0.0f) ++enabled, leg = k;
      EXPECT_EQ(enabled, 1) << step;
      legs.push_back(leg);
    }
    SCOPED_TRACE(first_down ? "first sample counting down" : "first sample counting up");
    // The 19th step completes the charge; a counting-up 19th step waits for the next one.
    EXPECT_TRUE(start_down);
    EXPECT_EQ(start_step, first_down ? 19 : 20);
    // The second round collects a 19th entry while it waits for the downward count, so only the 18
    // entries common to both rounds are compared in order.
    ASSERT_GE(legs.size(), 18u);
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(legs[i], static_cast<int>((i + 1) % 3)) << i;
    EXPECT_TRUE(foc.pwm_started);
    EXPECT_TRUE(foc.is_running());
  }
}

TEST_F(Foc, StopPwmLeavesHalfPeriodComparesAndZeroSetPoints) {
  foc.set_current(ampere_t(3.0f), ampere_t(1.0f));
  inst.timers.TIM_PWM->ccr = {100, 200, 300};
  foc.stop_pwm();
  // Half of the timer's top value: 9166 / 2 = 4583. Equal compares on all three phases put no
  // voltage between them.
  EXPECT_EQ(inst.timers.TIM_PWM->ccr, (std::array<std::uint32_t, 3>{4583, 4583, 4583}));
  EXPECT_EQ(foc.iq_command, 0.0f);
  EXPECT_EQ(foc.id_command, 0.0f);
  EXPECT_EQ(foc.get_control_mode(), ControlMode::None);
  EXPECT_FALSE(foc.pwm_started);
}

TEST_F(Foc, WithoutControlInV7ACountingUpSampleOnlyMeasures) {
  conf.run_control_in_v7 = false;
  make_running(ControlMode::Current);
  // A pending modulation belongs to the sample after the one that computed it, so it has to be
  // applied even when this sample runs no control step.
  foc.hfi_apply_pending = true;
  foc.mod_alpha_pending = 0.1f;
  set_phase_current_counts(0, -100);
  const float speed_before = foc.e_speed_fast;
  interrupt(false);
  EXPECT_EQ(host.adc_calls, 0);
  EXPECT_FALSE(foc.hfi_apply_pending);     // a pending modulation is still applied
  EXPECT_FLOAT_EQ(foc.mod_alpha, 0.1f);
  EXPECT_FLOAT_EQ(foc.phase_currents[0], 100 * amps_per_count);
  EXPECT_EQ(foc.e_speed_fast, speed_before);
  EXPECT_EQ(foc.iq, 0.0f);  // no control step
  interrupt(true);
  EXPECT_EQ(host.adc_calls, 1);
  // The timer runs at 275 counts per microsecond and goes up and down once per PWM period. With
  // control on only one of the two samples, the step covers the whole period: 18332 / 275 = 66.7
  // microseconds.
  EXPECT_FLOAT_EQ(host.last_dt, 2.0f * 9166.0f / 275.0f);
}

TEST_F(Foc, DecouplingOnlyUpToActiveBrake) {
  const float w = 500.0f;
  auto vq_with = [&](ControlMode m, dq_decoupling_mode_t dq) {
    conf.dq_decoupling = dq;
    make_running(m);
    foc.e_speed_fast = w;
    foc.max_duty = 0.95f;
    // Each call starts from the same zeroed state, because control_current changes the
    // integrators. With targets and currents at zero as well, the two calls for a mode differ only
    // by the decoupling term, which should be speed times flux linkage.
    foc.vd_integral = foc.vq_integral = 0.0f;
    foc.id_target = foc.iq_target = 0.0f;
    foc.i_alpha = foc.i_beta = 0.0f;
    foc.control_current(33.0f);
    return foc.vq_applied;
  };
  const float bemf = w * conf.motor_flux_linkage.value();
  struct Case {
    ControlMode mode;
    bool decoupled;
  } cases[] = {{ControlMode::DutyCycle, true},     {ControlMode::Speed, true},
               {ControlMode::Current, true},       {ControlMode::Torque, true},
               {ControlMode::ActiveBrake, true},   {ControlMode::LockBrake, false},
               {ControlMode::Openloop, false},     {ControlMode::OpenloopAngle, false},
               {ControlMode::OpenloopDuty, false}, {ControlMode::OpenloopDutyAngle, false},
               {ControlMode::TrackHFI, false}};
  for (const auto& c : cases) {
    const float off = vq_with(c.mode, dq_decoupling_mode_t::DISABLED);
    const float on = vq_with(c.mode, dq_decoupling_mode_t::BEMF);
    EXPECT_NEAR(on - off, c.decoupled ? bemf : 0.0f, 1e-4f) << c.mode;
  }
}

TEST_F(Foc, AntiWindupAddsTheClippedDifferenceToTheIntegrator) {
  make_running(ControlMode::Current);
  conf.current_kp = qty::ohms(10.0f);
  foc.max_duty = 0.5f;
  foc.iq_target = 20.0f;
  foc.vd_integral = 0.0f;
  foc.vq_integral = 1.0f;
  const float dt = 33.0f;
  const float e_q = 20.0f;
  // About 0.577 * 0.5 * 48 V = 13.9 V, whereas the controller asks for 1 + 20 * 10 = 201 V, so the
  // output is certain to be clipped.
  const float v_max = 0.57735026f * 0.5f * foc.v_supply;
  // The unclamped voltage uses the integrator from before this step. The increment from the
  // integral gain goes only into the integrator, which then takes the clipped difference of about
  // -187 V as well.
  const float vq_unclamped = 1.0f + e_q * conf.current_kp.value();
  const float integral = 1.0f + e_q * conf.current_ki.value() * dt * 1e-6f;
  foc.control_current(dt);
  EXPECT_NEAR(foc.vq_applied, v_max, 1e-4f);
  EXPECT_NEAR(foc.vq_integral, integral + (v_max - vq_unclamped), 1e-3f);
  EXPECT_LT(foc.vq_integral, v_max);
}

TEST_F(Foc, VirtualMotorGivesTheEncoderAngleAndSpeed) {
  motor_model_t vm;
  vm.init(get_defaults(ZelkModel::ZELK_A_450), initial_state_t{}, env_state_t{});
  vm.set_phase(qty::radians(1.0f));
  vm.set_e_speed(qty::radians_per_second(100.0f));
  host.vm = &vm;
  // A marker well away from the model's angle of 1 rad. It tells an angle that was taken over from
  // one that was left alone.
  foc.encoder_phase = -2.0f;
  interrupt(true);
  EXPECT_FLOAT_EQ(foc.encoder_phase, vm.get_phase().value());
  EXPECT_FLOAT_EQ(foc.e_speed_raw, vm.e_speed.value());
  // Other angle sources read nothing from it.
  conf.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
  foc.encoder_phase = -2.0f;
  interrupt(false);
  EXPECT_EQ(foc.encoder_phase, -2.0f);
}

TEST_F(Foc, IdleStatesDecayToZeroNotToSubnormals) {
  foc.stop_pwm_isr();
  foc.vd = foc.vq = 3.0f;
  foc.mod_q_filtered = 0.5f;
  foc.e_speed = foc.e_speed_fast = foc.e_speed_faster = 100.0f;
  foc.mod_alpha_filtered = foc.mod_beta_filtered = foc.v_mag_filtered = 0.2f;
  // A filter that scales its state by a constant factor approaches zero without reaching it. With
  // a weight of 0.01, a value of 0.2 falls below the smallest normal float, about 1.2e-38, after
  // some 8500 steps, so 20000 steps reach the range where slow subnormal arithmetic would begin.
  // The states have to be set to exactly zero before that.
  for (int i = 0; i < 20000; ++i) interrupt(i % 2 == 0);
  for (float x : {foc.vd, foc.vq, foc.vd_integral, foc.vq_integral, foc.mod_d, foc.mod_q, foc.mod_q_filtered,
                  foc.v_mag_filtered, foc.mod_alpha_filtered, foc.mod_beta_filtered, foc.e_speed, foc.e_speed_fast,
                  foc.e_speed_faster, foc.output_dutycycle}) {
    EXPECT_NE(std::fpclassify(x), FP_SUBNORMAL) << x;
    EXPECT_EQ(x, 0.0f);
  }
}

// ---- measurement ---------------------------------------------------------------------------

TEST_F(Foc, SaturationHandlingOffAtZeroAndNegativeMeansBelowFullScale) {
  // 15.6 A on phase a, the others at 1 A each: the sum is off by 17.6 A.
  const int big = -static_cast<int>(std::lround(15.6f / amps_per_count));
  const int one = -static_cast<int>(std::lround(1.0f / amps_per_count));
  set_phase_current_counts(0, big);
  set_phase_current_counts(1, one);
  set_phase_current_counts(2, one);
  conf.model_current_extrap = qty::amperes(0.0f);
  // With the setting at zero the readings are used as they are, and the sum keeps its error of
  // 15.6 + 1 + 1 = 17.6 A.
  foc.read_current_measurements(33.0f);
  EXPECT_GT(foc.current_sum, 17.0f);

  // The limit matches 2048 counts, 16.504 A, less the 1 A given as a negative setting. Phase a is
  // above it, so its reading is replaced by what makes the sum zero: about -2 A, the negated sum
  // of the two phases at 1 A.
  conf.model_current_extrap = qty::amperes(-1.0f);  // 15.504028 A
  foc.read_current_measurements(33.0f);
  EXPECT_EQ(foc.current_sum, 0.0f);
  EXPECT_NEAR(foc.phase_currents[0] + foc.phase_currents[1] + foc.phase_currents[2], 0.0f, 1e-5f);
  EXPECT_NEAR(foc.phase_currents[0], -foc.phase_currents[1] - foc.phase_currents[2], 1e-6f);

  const int below = -static_cast<int>(std::lround(15.45f / amps_per_count));
  set_phase_current_counts(0, below);
  foc.read_current_measurements(33.0f);
  EXPECT_GT(foc.current_sum, 17.0f);  // 15.45 A is below 15.504028 A: not saturated
}

TEST_F(Foc, TwoSaturatedPhasesTakeTheModelPredictionWhenItIsLarger) {
  conf.model_current_extrap = qty::amperes(5.0f);
  // Phases a and b read about +6 A and -6 A, both beyond the 5 A limit. With only one phase left,
  // the zero sum cannot give both currents, so the model has to help.
  set_phase_current_counts(0, -static_cast<int>(std::lround(6.0f / amps_per_count)));
  set_phase_current_counts(1, static_cast<int>(std::lround(6.0f / amps_per_count)));
  foc.phase = 0.0f;
  foc.phase_cos = 1.0f;
  foc.phase_sin = 0.0f;
  // At angle 0, 8 A on the d axis project to 8 A on phase a and 8 * cos(120 degrees) = -4 A on
  // phase b. Of reading and prediction the larger magnitude wins, so a takes the model and b keeps
  // its reading.
  foc.id = 8.0f;  // the model predicts about 8 A on phase a, -4 A on b
  foc.read_current_measurements(33.0f);
  EXPECT_GT(foc.phase_currents[0], 7.5f);
  EXPECT_NEAR(foc.phase_currents[1], -6.0f, 0.01f);  // -6 A is beyond the predicted -4 A
}

TEST_F(Foc, DeadTimeCompensationAndVoltageEstimate) {
  make_running(ControlMode::Current);
  conf.pwm_deadtime = qty::microseconds(0.0f);
  foc.update_valpha_vbeta(0.3f, -0.2f);
  EXPECT_EQ(foc.mod_alpha_raw, 0.3f);
  EXPECT_EQ(foc.mod_beta_raw, -0.2f);
  conf.pwm_deadtime = qty::microseconds(0.5f);
  // The voltage lost to dead time depends on the direction of the phase currents, so the
  // compensation needs a current to act on.
  foc.iq_filtered = 2.0f;
  foc.update_valpha_vbeta(0.3f, -0.2f);
  EXPECT_NE(foc.mod_alpha_raw, 0.3f);

  // PWM off: the estimate is the measured phase voltages.
  foc.stop_pwm_isr();
  // A part common to all three phases drops out: alpha is 2/3 * (400 - (100 + 100) / 2) = 200
  // counts, and beta is zero because the other two are equal. The stored phase voltage remains the
  // plain 400 counts.
  set_phase_voltage_counts(0, 400);
  set_phase_voltage_counts(1, 100);
  set_phase_voltage_counts(2, 100);
  foc.update_valpha_vbeta(0.0f, 0.0f);
  EXPECT_NEAR(foc.v_alpha, 200.0f * volts_per_count, 1e-4f);
  EXPECT_NEAR(foc.v_beta, 0.0f, 1e-6f);
  EXPECT_NEAR(foc.phase_voltages[0], 400.0f * volts_per_count, 1e-4f);
}

TEST_F(Foc, SupplyFloorAndSpeedDependentFilter) {
  set_supply(0.0f);
  // The floor keeps divisions by the supply voltage, such as those in the duty controller, finite
  // when the conversion reads zero.
  EXPECT_FLOAT_EQ(foc.get_floored_v_supply(), 0.1f);
  set_supply(48.0f);
  make_running(ControlMode::Current);
  conf.pwm_deadtime = qty::microseconds(0.0f);
  struct Case {
    float rpm, k;
  } cases[] = {{0.0f, 0.01f}, {5000.0f, 0.505f}, {10000.0f, 1.0f}, {20000.0f, 1.0f}, {-5000.0f, 0.505f}};
  // Starting at zero with an input of 1, a single update leaves the filter weight itself in the
  // state. The weight rises linearly with the absolute speed from 0.01 at rest to 1 at 10000 rpm,
  // where it stays: 5000 rpm give 0.01 + 0.99 / 2 = 0.505.
  for (const auto& c : cases) {
    foc.e_speed = c.rpm * rpm_to_rads;
    foc.mod_alpha_filtered = 0.0f;
    foc.update_valpha_vbeta(1.0f, 0.0f);
    EXPECT_NEAR(foc.mod_alpha_filtered, c.k, 1e-4f) << c.rpm;
  }
}

// ---- current targets -----------------------------------------------------------------------

TEST_F(Foc, DutyTargetHoldsModulationBelowAndRunsThePiAbove) {
  make_running(ControlMode::DutyCycle);
  foc.duty_target = 0.3f;
  // Below the target the full phase current is requested and max_duty becomes the target, so the
  // voltage limit in the current loop, not a controller, holds the duty at 0.3.
  foc.output_dutycycle = 0.2f;
  foc.calc_current_targets(33.0f);
  EXPECT_FLOAT_EQ(foc.iq_target, host.limits.phase_max);
  EXPECT_FLOAT_EQ(foc.max_duty, 0.3f);
  EXPECT_TRUE(foc.duty_mode_active);

  foc.output_dutycycle = 0.36f;
  // At zero modulation the supply current limit does not apply, so the sign of the target comes
  // from the duty PI alone. Its error is 0.3 - 0.36 = -0.06, and the full duty range is open
  // again.
  foc.mod_q_filtered = 0.0f;
  foc.calc_current_targets(33.0f);
  EXPECT_LT(foc.iq_target, 0.0f);  // the PI pulls the duty down
  EXPECT_FLOAT_EQ(foc.max_duty, conf.dutycycle_max.value());
}

TEST_F(Foc, DutyModeResetsAPositiveIntegratorBeforeEachPiStep) {
  make_running(ControlMode::DutyCycle);
  foc.duty_target = 0.1f;
  foc.output_dutycycle = 0.5f;
  foc.duty_integrator = 0.5f;
  foc.calc_current_targets(33.0f);
  // Only one step of the integral term is expected, with no trace of the earlier 0.5. A positive
  // remainder would go on pushing current while the PI is meant to bring the duty down.
  const float e = 0.1f - 0.5f;
  EXPECT_NEAR(foc.duty_integrator, e * conf.duty_dowmramp_ki.value() * 33e-6f / foc.v_supply, 1e-7f);

  // In the speed mode's brake the integrator is kept.
  make_running(ControlMode::Speed);
  // A ramped speed of 0 is below the minimum speed, which selects the brake. That path goes on
  // from the stored integrator, so just a small part of the 0.5 is gone after one step.
  foc.speed_ramped = 0.0f;
  foc.duty_integrator = 0.5f;
  foc.calc_current_targets(33.0f);
  EXPECT_GT(foc.duty_integrator, 0.4f);
}

TEST_F(Foc, ActiveBrakeOpposesRotation) {
  make_running(ControlMode::ActiveBrake);
  foc.iq_command = 3.0f;
  foc.abs_motor_current = 10.0f;  // on the current path
  // The direction comes from the change of angle since the previous step, wrapped to half a turn.
  // From 3.1 to -3.1 rad is therefore a forward move of 0.083 rad, not a backward one of 6.2, and
  // the current has to be negative. An unchanged angle gives no current.
  struct Case {
    float phase, prev, expected_sign;
  } cases[] = {{0.5f, 0.5f, 0.0f}, {0.6f, 0.5f, -1.0f}, {0.4f, 0.5f, 1.0f}, {-3.1f, 3.1f, -1.0f}};
  for (const auto& c : cases) {
    foc.phase = c.phase;
    foc.prev_phase = c.prev;
    foc.mod_q_filtered = c.expected_sign < 0 ? -0.1f : 0.1f;
    foc.calc_current_targets(33.0f);
    EXPECT_FLOAT_EQ(foc.iq_target, 3.0f * c.expected_sign) << c.phase << " from " << c.prev;
  }
}

TEST_F(Foc, SpeedBelowMinimumBrakesByTheDutyPi) {
  make_running(ControlMode::Speed);
  foc.speed_ramped = 0.5f;  // below speed_pid_min (1 rpm)
  foc.output_dutycycle = 0.06f;
  foc.duty_integrator = 0.0f;
  foc.calc_current_targets(33.0f);
  // The brake aims at a duty of zero, so the error is 0 - 0.06. The integral already contains this
  // step's increment when the output is scaled by the phase current maximum.
  const float e = -0.06f;
  const float expected = (e * conf.duty_dowmramp_kp / foc.v_supply +
                          e * conf.duty_dowmramp_ki.value() * 33e-6f / foc.v_supply) *
                         host.limits.phase_max;
  EXPECT_NEAR(foc.iq_target, expected, 1e-5f);
  EXPECT_TRUE(foc.duty_mode_active);
}

// The present phase current maximum is 0 with a current_scale_max of 0, or derated to 0 (heat,
// speed) with a cc_min_current of 0: accepted configurations. The duty integrator, the share of
// that maximum that iq is, stays a number then, and the duty PI that follows once the maximum is
// back gives a finite current target.
TEST_F(Foc, AZeroPhaseCurrentMaximumLeavesTheDutyIntegratorANumber) {
  const auto at_the_set_point = [this] {  // the duty at or below its target: iq's share
    make_running(ControlMode::DutyCycle);
    foc.duty_target = 0.3f;
    foc.output_dutycycle = 0.2f;
  };
  const auto current_control = [this] { make_running(ControlMode::Current); };
  // The two lambdas have different types, so they are wrapped in std::function to share one list.
  for (const auto& zero_max : {std::function<void()>(at_the_set_point), std::function<void()>(current_control)}) {
    // Taking iq as a share of a zero maximum would give 0 / 0, not a number, for the first value
    // and 2 / 0, infinity, for the second. The guard has to cover both.
    for (const float iq : {0.0f, 2.0f}) {
      SCOPED_TRACE(iq);
      const float max = host.limits.phase_max;
      zero_max();
      host.limits.phase_max = 0.0f;
      foc.iq = iq;
      foc.calc_current_targets(33.0f);
      EXPECT_TRUE(std::isfinite(foc.duty_integrator)) << foc.duty_integrator;
      EXPECT_EQ(foc.iq_target, 0.0f);
      // The speed mode's brake keeps the integrator and runs the PI on it.
      host.limits.phase_max = max;
      make_running(ControlMode::Speed);
      foc.speed_ramped = 0.0f;
      foc.output_dutycycle = 0.06f;
      foc.calc_current_targets(33.0f);
      EXPECT_TRUE(std::isfinite(foc.iq_target)) << foc.iq_target;
      EXPECT_LE(std::fabs(foc.iq_target), max);
    }
  }
}

TEST_F(Foc, SupplyLimitOnlyBeyondASmallModulation) {
  make_running(ControlMode::Current);
  host.limits.supply_max = 1.0f;
  host.limits.supply_min = -1.0f;
  foc.iq_command = 3.0f;
  // The supply current is the modulation times iq. At 0.5 the command of 3 A would draw 1.5 A, so
  // iq is cut to 1 / 0.5 = 2 A. Near zero modulation the quotient has no useful size and its sign
  // flips with noise, so the command passes unchanged.
  struct Case {
    float mod_q, iq;
  } cases[] = {{0.001f, 3.0f}, {-0.001f, 3.0f}, {0.5f, 2.0f}};
  for (const auto& c : cases) {
    foc.mod_q_filtered = c.mod_q;
    foc.calc_current_targets(33.0f);
    EXPECT_FLOAT_EQ(foc.iq_target, c.iq) << c.mod_q;
  }
}

TEST_F(Foc, MaximumTorquePerAmpereFromTheTarget) {
  make_running(ControlMode::Current);
  conf.mtpa_mode = MTPA_mode::IQ_TARGET;
  conf.motor_phase_lq_ld_diff = qty::millihenries(0.02f);
  conf.motor_flux_linkage = qty::webers(0.005f);
  host.limits.phase_max = 20.0f;
  host.limits.phase_min = -20.0f;
  host.limits.supply_max = 100.0f;
  foc.iq_command = 10.0f;
  // The modulation is small enough to keep the supply limit out of the result. With 0.02 mH, 0.005
  // Wb and 10 A, id is (0.005 - sqrt(0.005^2 + 8 * 0.0002^2)) / (4 * 0.00002) = -0.40 A, and iq
  // shrinks to sqrt(100 - 0.16) = 9.99 A so that the total stays at 10 A.
  foc.mod_q_filtered = 0.0005f;
  foc.calc_current_targets(33.0f);
  EXPECT_NEAR(foc.id_target, -0.40f, 0.005f);
  EXPECT_NEAR(foc.iq_target, 9.99f, 0.005f);
}

// ---- angle and speed -----------------------------------------------------------------------

TEST_F(Foc, SelectorHysteresis) {
  foc.observer_phase = 1.0f;
  // The order of the steps matters, since the selector remembers its choice. It goes over to the
  // observer between 1199 and 1201 rpm and back between 1001 and 999, so 1100 rpm appears twice
  // with different answers. Only the magnitude of the speed counts.
  struct Case {
    float rpm;
    bool observer;
  } steps[] = {{1100.0f, false}, {1199.0f, false}, {1201.0f, true}, {1100.0f, true}, {1001.0f, true},
               {999.0f, false},  {-1250.0f, true}, {-990.0f, false}};
  for (const auto& s : steps) {
    const float a = foc.select_phase_with_hyst(0.25f, s.rpm * rpm_to_rads, 1000.0f);
    EXPECT_EQ(foc.using_observer, s.observer) << s.rpm;
    EXPECT_EQ(a, s.observer ? 1.0f : 0.25f) << s.rpm;
  }
}

TEST_F(Foc, InductanceOnlyObserverChangesOnlyByRecovery) {
  conf.e_angle_observer_type = e_angle_observer_t::OBSERVER_L;
  const float flux = conf.motor_flux_linkage.value();
  // The huge gain and the applied voltage would move the state visibly if any flux correction or
  // integration were active for this observer type.
  foc.observer_gain = 1e9f;
  foc.v_alpha = 20.0f;
  foc.i_alpha = 3.0f;
  float x1 = 0.8f * flux, x2 = 0.1f * flux;
  foc.observer_update(33.0f, x1, x2, nullptr);
  EXPECT_EQ(x1, 0.8f * flux);
  EXPECT_EQ(x2, 0.1f * flux);
  // A flux state this far below the motor's flux linkage is enlarged by a tenth per update, here
  // from 0.3 to 0.33 of it. The earlier magnitude of about 0.81 was left alone.
  x1 = 0.3f * flux;
  x2 = 0.0f;
  foc.observer_update(33.0f, x1, x2, nullptr);
  EXPECT_FLOAT_EQ(x1, 0.3f * flux * 1.1f);
  EXPECT_EQ(x2, 0.0f);
}

TEST_F(Foc, AnAngleJumpCountsAsAtMostASixthTurnPerSample) {
  conf.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
  foc.last_speed_phase = 0.0f;
  foc.phase = 2.0f;
  foc.update_speed_estimate(33.0f);
  // The 2 rad jump is cut to pi / 3 before the division by 33 microseconds, which gives about
  // 31700 rad/s. The limit keeps one wrong angle from throwing the speed estimate further off, and
  // it holds in both directions.
  EXPECT_FLOAT_EQ(foc.e_speed_raw, 1.0471976f / 33e-6f);
  foc.last_speed_phase = 0.0f;
  foc.phase = -2.5f;
  foc.update_speed_estimate(33.0f);
  EXPECT_FLOAT_EQ(foc.e_speed_raw, -1.0471976f / 33e-6f);
}

TEST_F(Foc, LockBrakeHoldsZeroAndCalibrationOverridesEveryMode) {
  foc.encoder_phase = 1.2f;
  foc.control_mode = ControlMode::LockBrake;
  foc.update_phase(33.0f, true);
  EXPECT_EQ(foc.phase, 0.0f);
  EXPECT_FLOAT_EQ(foc.phase_cos, 1.0f);
  // The loop needs the modes to be numbered without gaps from 0 to TrackHFI. A mode numbered above
  // that would go unchecked.
  for (int m = 0; m <= static_cast<int>(ControlMode::TrackHFI); ++m) {
    for (auto sensor : {sensor_mode_t::SENSORLESS, sensor_mode_t::ENCODER, sensor_mode_t::HFI,
                        sensor_mode_t::HFI_START}) {
      conf.e_angle_sensor_mode = sensor;
      foc.control_mode = static_cast<ControlMode>(m);
      foc.calibration_active = true;
      foc.calibration_phase = -0.7f;
      foc.update_phase(33.0f, true);
      EXPECT_EQ(foc.phase, -0.7f) << m << " " << sensor;
    }
  }
}

TEST_F(Foc, SensorlessStartJumpsAQuarterTurnThenAdvances) {
  conf.openloop_speed = qty::rpm(400.0f);
  conf.openloop_speed_hyst = qty::seconds(0.1f);
  conf.openloop_time = qty::seconds(0.1f);
  conf.openloop_speed_min_frac = 1.0f;
  // The angle covered in one tick of 1000 microseconds: 400 rpm are 41.9 rad/s, hence 0.0419 rad.
  const float step = 400.0f * rpm_to_rads * 1e-3f;
  for (float duty : {0.2f, -0.2f}) {
    // Both timers are cleared for the second direction, so the wait and the open-loop time are
    // counted from zero again.
    foc.openloop_hyst_timer = foc.openloop_remaining = 0.0f;
    foc.output_dutycycle = duty;
    foc.observer_phase = 0.5f;
    int ticks = 0;
    while (!foc.openloop_active && ticks < 200) {
      foc.run_openloop_start(1000.0f);
      ++ticks;
    }
    ASSERT_TRUE(foc.openloop_active) << duty;
    EXPECT_EQ(ticks, 101);  // beyond 100 ms below the open-loop speed
    const float dir = duty > 0 ? 1.0f : -1.0f;
    // The tick that starts the open loop already sets the angle a quarter turn ahead of the
    // observer, in the direction of the duty, plus two steps. For a positive duty that is 0.5 +
    // 1.571 + 0.084 = 2.155 rad.
    EXPECT_NEAR(foc.openloop_phase, 0.5f + dir * (pi / 2 + 2 * step), 1e-5f);
    // The count begins at 1 because the starting tick already belongs to the open-loop time of 100
    // ms. When that time is over, the angle returns to the observer's.
    int open_ticks = 1;
    while (foc.openloop_active) {
      foc.run_openloop_start(1000.0f);
      if (foc.openloop_active) ++open_ticks;
    }
    EXPECT_EQ(open_ticks, 100);
    EXPECT_NEAR(utils::angle_difference(radian_t(foc.openloop_phase), radian_t(0.5f)).value(), 0.0f, 1e-6f);
  }
  // No duty, no start.
  foc.output_dutycycle = 0.0f;
  for (int i = 0; i < 300; ++i) foc.run_openloop_start(1000.0f);
  EXPECT_FALSE(foc.openloop_active);
  EXPECT_EQ(foc.openloop_hyst_timer, 0.0f);
}

TEST_F(Foc, EncoderAngleOfAReading) {
  EXPECT_NEAR(encoder_pos_to_e_angle(degree_t(10.0f), 7.0f, degree_t(20.0f)).value(), 50.0f * pi / 180.0f, 1e-5f);
  EXPECT_NEAR(encoder_pos_to_e_angle(degree_t(300.0f), 7.0f, degree_t(0.0f)).value(), -60.0f * pi / 180.0f, 1e-4f);
  conf.pole_pairs = 10;
  conf.encoder_on_rotor = 0.0f;
  conf.gear_ratio = -8.0f;
  conf.encoder_flipped = true;
  // Off the rotor the gear ratio counts too, and the flip turns the sign: 10 * -8 * -1 = 80. On
  // the rotor the gear drops out, leaving 10 * -1 = -10.
  EXPECT_EQ(encoder_e_ratio(conf), 80.0f);
  conf.encoder_on_rotor = 1.0f;
  EXPECT_EQ(encoder_e_ratio(conf), -10.0f);
  conf.invert_direction = false;
  // The negative gear ratio alone reverses the output, and invert_direction reverses it once more.
  EXPECT_EQ(e_to_m_sign(conf), -1.0f);
  conf.invert_direction = true;
  EXPECT_EQ(e_to_m_sign(conf), 1.0f);
}

// ---- outer loops ---------------------------------------------------------------------------

TEST_F(Foc, SpeedBelowMinimumKeepsTheCurrentAndClearsTheIntegrator) {
  make_running(ControlMode::Speed);
  // An acceleration of zero turns the ramp off, so the target counts at once. At 0.5 rpm it is
  // below the minimum, where calc_current_targets brakes by duty. The speed loop then leaves the
  // command alone and drops its integral, so nothing old is waiting when the speed rises again.
  conf.speed_pid_max_accel = qty::rpm_per_second(0.0f);
  foc.set_speed_target(rpm_t(0.5f));
  foc.iq_command = 1.25f;
  foc.speed_i = 0.3f;
  foc.run_pid_control_speed(1000.0f);
  EXPECT_EQ(foc.iq_command, 1.25f);
  EXPECT_EQ(foc.speed_i, 0.0f);
}

TEST_F(Foc, RampMovesOneRpmPerMillisecondAtAThousandRpmPerSecond) {
  conf.speed_pid_max_accel = qty::rpm_per_second(1000.0f);
  host.output_speed = 100.0f;
  // The ramp takes over the present speed only when the mode changes to Speed, so the target has
  // to be set before make_running. Starting from there avoids a step in the speed the loop
  // follows.
  foc.control_mode = ControlMode::None;
  foc.set_speed_target(rpm_t(500.0f));
  EXPECT_EQ(foc.speed_ramped, 100.0f);  // the ramp starts at the present speed
  make_running(ControlMode::Speed);
  for (int i = 1; i <= 5; ++i) {
    foc.run_pid_control_speed(1000.0f);
    EXPECT_NEAR(foc.speed_ramped, 100.0f + i, 1e-4f);
  }
  foc.set_speed_target(rpm_t(600.0f));  // already in Speed: the ramp goes on from where it is
  EXPECT_NEAR(foc.speed_ramped, 105.0f, 1e-4f);
}

TEST_F(Foc, WithoutBrakingNoCurrentAgainstTheRotationButAtStandstill) {
  conf.speed_pid_has_braking = false;
  conf.speed_pid_max_accel = qty::rpm_per_second(0.0f);
  struct Case {
    float output_speed;
    float target;
    bool current;
  } cases[] = {
      {-50.0f, 100.0f, false},  // positive error while turning backwards
      {0.0f, 100.0f, true},     // at rest a forward command starts the motor
      {0.0f, -100.0f, true},
      {50.0f, -100.0f, false},
      {50.0f, 100.0f, true},
  };
  for (const auto& c : cases) {
    make_running(ControlMode::Speed);
    host.output_speed = c.output_speed;
    foc.set_speed_target(rpm_t(c.target));
    foc.speed_i = foc.speed_d_filtered = 0.0f;
    // The previous error equals the present one, so the derivative term is zero and the sign of
    // the current comes from the error alone.
    foc.speed_prev_error = c.target - c.output_speed;
    foc.run_pid_control_speed(1000.0f);
    if (c.current) EXPECT_NE(foc.iq_command, 0.0f) << c.output_speed << " " << c.target;
    else EXPECT_EQ(foc.iq_command, 0.0f) << c.output_speed << " " << c.target;
  }
}

TEST_F(Foc, ZeroIntervalsLeaveTheDerivativesFinite) {
  make_running(ControlMode::Speed);
  conf.speed_pid_max_accel = qty::rpm_per_second(0.0f);
  foc.set_speed_target(rpm_t(100.0f));
  host.output_speed = 0.0f;
  foc.run_pid_control_speed(1000.0f);
  host.output_speed = 10.0f;
  // The error changed from 100 to 90 rpm in no time at all, so an unguarded derivative would
  // divide -10 by zero.
  foc.run_pid_control_speed(0.0f);
  EXPECT_TRUE(std::isfinite(foc.speed_d_filtered));
  EXPECT_TRUE(std::isfinite(foc.iq_command));

  make_running(ControlMode::Position);
  host.output_position = 0.0f;
  foc.position_target = 90.0f;
  // The position loop gathers time until the error or the position changes. Clearing both sums
  // makes the divisors exactly zero, while the differing previous values make the numerators
  // nonzero.
  foc.position_d_time = foc.position_dproc_time = 0.0f;
  foc.position_prev_error = 0.0f;
  foc.position_prev = 5.0f;
  foc.run_pid_control_pos(0.0f);
  EXPECT_TRUE(std::isfinite(foc.position_d_filtered));
  EXPECT_TRUE(std::isfinite(foc.position_dproc_filtered));
  EXPECT_TRUE(std::isfinite(foc.iq_command));
  // The interval that was not used counts for the next derivative.
  host.output_position = 1.0f;
  foc.run_pid_control_pos(1000.0f);
  EXPECT_TRUE(std::isfinite(foc.iq_command));
  EXPECT_NE(foc.position_d_filtered, 0.0f);
}

TEST_F(Foc, PositionDerivativeUsesTheWholeTimeSinceTheErrorChanged) {
  make_running(ControlMode::Position);
  conf.position_kd_filter = 1.0f;  // unfiltered
  conf.position_kd = qty::seconds(0.001f);
  host.output_position = 10.0f;
  foc.position_target = 20.0f;
  foc.position_prev_error = 10.0f;
  foc.position_prev = 10.0f;
  // The error stays at 10 degrees, so there is no derivative, but each call adds its millisecond
  // to the time since the last change. The fifth call then divides the change of 2 degrees by 5
  // ms; using just its own millisecond would make the kick five times too large.
  for (int i = 0; i < 4; ++i) {
    foc.run_pid_control_pos(1000.0f);
    EXPECT_EQ(foc.position_d, 0.0f) << i;
  }
  foc.position_target = 22.0f;
  foc.run_pid_control_pos(1000.0f);
  // 2 degrees over the 5 ms since the last change.
  EXPECT_NEAR(foc.position_d, 0.001f * 2.0f / 0.005f, 1e-5f);
}

// A configuration without an integral gain leaves no integral term, whatever an earlier gain
// gathered: the loop turns towards the target again (a kept term held the shaft off it for good).
TEST_F(Foc, PositionIntegralEndsWithItsGain) {
  make_running(ControlMode::Position);
  conf.position_kp = 0.005f;
  conf.position_kd = qty::seconds(0.0f);
  conf.position_kd_proc = qty::seconds(0.0f);
  foc.position_target = 20.0f;
  conf.position_ki = qty::hertz(1.0f);
  host.output_position = 190.0f;  // 170 degrees past the target
  for (int i = 0; i < 2000; ++i) foc.run_pid_control_pos(1000.0f);
  // The bound is chosen for the step below: with an error of 10 degrees the proportional part is
  // 0.005 * 10 = 0.05, so an integral under -0.05 that was kept would outweigh it and drive the
  // shaft away from the target.
  EXPECT_LT(foc.position_i, -0.05f);
  host.output_position = 10.0f;
  conf.position_ki = qty::hertz(0.0f);
  foc.run_pid_control_pos(1000.0f);
  EXPECT_EQ(foc.position_i, 0.0f);
  EXPECT_GT(foc.iq_command * host.sign, 0.0f);  // towards the target
}

TEST_F(Foc, SingleTurnErrorIsTheShortestWay) {
  make_running(ControlMode::Position);
  host.output_position = 10.0f;
  foc.position_target = 350.0f;
  foc.run_pid_control_pos(1000.0f);
  // 350 - 10 is 340 degrees forwards, but only 20 backwards. In multi-turn mode the turns count,
  // so the same numbers must give the full 340.
  EXPECT_FLOAT_EQ(foc.position_prev_error, -20.0f);
  EXPECT_LT(foc.iq_command, 0.0f);
  conf.use_multi_turn_position = true;
  foc.run_pid_control_pos(1000.0f);
  EXPECT_FLOAT_EQ(foc.position_prev_error, 340.0f);
}

TEST_F(Foc, LowCurrentStopsThePwmAtTheNextHousekeeping) {
  for (ControlMode m : {ControlMode::Current, ControlMode::ActiveBrake, ControlMode::LockBrake,
                        ControlMode::Openloop, ControlMode::OpenloopAngle}) {
    make_running(m);
    foc.iq_command = 0.05f;
    foc.id_command = -0.05f;
    foc.timer_thread_run_inside_loop();
    EXPECT_EQ(foc.get_control_mode(), ControlMode::None) << m;
  }
  // In these modes a zero current is an ordinary result of the loop or of the command, so it must
  // not end the control.
  for (ControlMode m : {ControlMode::Speed, ControlMode::Position, ControlMode::Torque, ControlMode::DutyCycle}) {
    make_running(m);
    foc.iq_command = foc.id_command = 0.0f;
    foc.timer_thread_run_inside_loop();
    EXPECT_EQ(foc.get_control_mode(), m);
  }
  make_running(ControlMode::Current);
  // Calibration also keeps the PWM alive, although the currents are still zero from the loop
  // above.
  foc.calibration_active = true;
  foc.timer_thread_run_inside_loop();
  EXPECT_EQ(foc.get_control_mode(), ControlMode::Current);
}

TEST_F(Foc, UnusableFrequenciesAreNotApplied) {
  foc.update_freq(hertz_t(30000.0f));
  ASSERT_EQ(inst.timers.TIM_PWM->top, 9166u);
  // The top value is 275 MHz divided by the frequency. At 3e8 Hz it would be less than one count,
  // and at 0.01 Hz 2.75e10, more than 32 bits hold. A refused value must leave both the timer and
  // the reported frequency as they were.
  for (float f : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  3e8f, 0.01f}) {
    EXPECT_FALSE(foc.update_freq(hertz_t(f))) << f;
    EXPECT_EQ(inst.timers.TIM_PWM->top, 9166u) << f;
    EXPECT_EQ(foc.foc_freq_in_use(), 30000.0f);
  }
  EXPECT_TRUE(foc.update_freq(hertz_t(20000.0f)));
  EXPECT_EQ(inst.timers.TIM_PWM->top, 13750u);

  zelk_mc_conf_t c = conf;
  c.pid_control_freq = qty::hertz(2000.0f);
  EXPECT_TRUE(foc.apply_pid_control_freq(c));
  EXPECT_EQ(foc.pid_period_in_use().count(), 500);
  // The period is kept in whole microseconds: 2000 Hz are 500, but 2 MHz would be half a
  // microsecond and round down to zero, and 1e-6 Hz would be 1e12.
  for (float f : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), 2e6f, 1e-6f}) {
    c.pid_control_freq = qty::hertz(f);
    c.foc_loop_freq = qty::hertz(f);
    EXPECT_FALSE(foc.apply_pid_control_freq(c)) << f;
    EXPECT_EQ(foc.pid_period_in_use().count(), 500) << f;
  }
  // A configuration with an unusable loop frequency keeps the one in use.
  // (the live record is what the controller points at)
  foc.update_hfi_samples(conf.hfi_samples);
  conf.foc_loop_freq = qty::hertz(0.0f);
  foc.apply_configuration(conf);
  EXPECT_EQ(inst.timers.TIM_PWM->top, 13750u);
  // The live record now holds the unusable 0 Hz, so this also shows that stopping the PWM does not
  // take the frequency from there.
  foc.stop_pwm_isr();
  EXPECT_EQ(inst.timers.TIM_PWM->top, 13750u);
  EXPECT_EQ(foc.foc_freq_in_use(), 20000.0f);
}

// A configuration push stops the motor only when it changes the injection sample setting in
// use; a stored byte of 3 or more means 32 samples like 2, so pushing it again changes nothing.
TEST_F(Foc, PushWithTheSameInjectionSettingKeepsTheMotorRunning) {
  struct case_t {
    std::uint8_t in_use, pushed;
    bool stops;
  } cases[] = {{2, 2, false}, {7, 7, false}, {3, 2, false}, {2, 255, false}, {0, 1, true}, {7, 1, true}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.in_use) << " then " << int(c.pushed));
    // The setting in use is established before make_running, so whatever it does to the control
    // mode cannot be mistaken for the effect of the push.
    foc.update_hfi_samples(static_cast<hfi_sample_t>(c.in_use));
    make_running(ControlMode::Current);
    zelk_mc_conf_t pushed = conf;
    pushed.hfi_samples = static_cast<hfi_sample_t>(c.pushed);
    foc.apply_configuration(pushed);
    EXPECT_EQ(foc.get_control_mode(), c.stops ? ControlMode::None : ControlMode::Current);
  }
}

}  // namespace
