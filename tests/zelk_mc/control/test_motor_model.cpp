// Motor model: the floating, averaged and switching bridges, mechanics (stiction, brake,
// friction, gear), thermal model, the position/phase setters, and analytic checks of the
// default motor. Two runs of one input sequence must give the same bytes.
#include "zelk_mc/control/motor_model.hpp"

#include "zelk_mc/control/math_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

using zelk::motor_model_t;
using zelk::motor_model_state_t;
namespace qty = zelk::qty;

constexpr float period_us = 1e6f / 30000.0f;  // one 30 kHz PWM period

bool read_flag(const void* ctx) { return *static_cast<const bool*>(ctx); }

// Duties whose demodulation is the modulation vector (alpha, beta).
void set_vector(motor_model_t& m, float alpha, float beta) {
  m.duty = {0.5f + 2.0f / 3.0f * alpha, 0.5f + 2.0f / 3.0f * (-0.5f * alpha + 0.8660254f * beta),
            0.5f + 2.0f / 3.0f * (-0.5f * alpha - 0.8660254f * beta)};
}

void run(motor_model_t& m, int steps, float dt_us = period_us) {
  for (int i = 0; i < steps; ++i) m.run_motor_simulation(qty::microseconds(dt_us));
}

// A rotor that cannot move: electrical behaviour at a fixed angle.
void hold_rotor(motor_model_t& m) { m.env.stiction_torque = qty::newton_meters(1e9f); }

TEST(MotorModel, NewModelDefaults) {
  const motor_model_t m;
  for (float d : m.duty) EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(m.phase_sincos, std::complex<float>(1.0f, 0.0f));
  EXPECT_EQ(m.sub_steps, 0);
  EXPECT_TRUE(m.averaged_pwm);
  EXPECT_EQ(m.hw, zelk::motor_hw_params_t{});
  EXPECT_EQ(m.env, zelk::env_state_t{});
  EXPECT_EQ(m.i_d.value(), 0.0f);
  EXPECT_EQ(m.motor_temp.value(), 0.0f);
  EXPECT_FALSE(m.pwm_direction());  // unbound: counting up
}

TEST(MotorModel, FloatingBridgeCoastsOnFriction) {
  motor_model_t m;
  m.set_motor_speed(qty::rpm(1000.0f));
  // tau = J / b = 5e-5 kg m^2 / (0.001 * 30 / pi N m s / rad) = 5.236 ms
  run(m, 100, 52.36f);
  EXPECT_NEAR(m.motor_speed.value(), 1000.0f * std::exp(-1.0f), 0.05f);
  EXPECT_EQ(m.i_d.value(), 0.0f);
  EXPECT_EQ(m.i_q.value(), 0.0f);
  for (auto i : m.i_phase) EXPECT_EQ(i.value(), 0.0f);
  EXPECT_EQ(m.v_q.value(), m.back_emf.value());
  EXPECT_EQ(m.v_d.value(), 0.0f);
  EXPECT_TRUE(std::isnan(m.i_bus.value()));
  EXPECT_TRUE(std::isnan(m.p_elec.value()));
  EXPECT_EQ(m.p_loss.value(), 0.0f);
  EXPECT_EQ(m.motor_torque.value(), 0.0f);
  EXPECT_EQ(m.sub_step.value(), 52.36f);
  // open terminals show the back-EMF
  for (int k = 0; k < 3; ++k) EXPECT_EQ(m.v_terminal[k].value(), m.v_phase[k].value());
  EXPECT_GT(m.motor_pos.value(), 0.0f);
  EXPECT_GE(m.phase.value(), -utils::pi_f);
  EXPECT_LT(m.phase.value(), utils::pi_f);
}

// The friction exponential is kept per step length: a step's result must not depend on which
// lengths came before. A model that ran other lengths first, then was put back to the same
// state, follows a fresh one bit for bit through a cycle of more lengths than are kept.
TEST(MotorModel, FrictionOfAStepDependsOnItsLengthAlone) {
  motor_model_t fresh;
  fresh.set_motor_speed(qty::rpm(3000.0f));
  motor_model_t used = fresh;
  for (int i = 0; i < 200; ++i) used.run_motor_simulation(qty::microseconds(1.0f + 0.37f * static_cast<float>(i)));
  static_cast<motor_model_state_t&>(used) = fresh.state();
  used.v_alpha_applied = fresh.v_alpha_applied;
  used.v_beta_applied = fresh.v_beta_applied;
  used.phase_sincos = fresh.phase_sincos;
  used.pos_compensation = fresh.pos_compensation;
  for (int i = 0; i < 400; ++i) {
    // 40 lengths, whole and cut microseconds, and a zero-length step
    const float dt = (i % 40 == 0) ? 0.0f : 33.0f + static_cast<float>(i % 3) - 0.25f * static_cast<float>(i % 40);
    fresh.run_motor_simulation(qty::microseconds(dt));
    used.run_motor_simulation(qty::microseconds(dt));
    ASSERT_EQ(std::memcmp(&fresh.state(), &used.state(), sizeof(motor_model_state_t)), 0) << "step " << i;
  }
  EXPECT_LT(fresh.motor_speed.value(), 3000.0f);  // friction did slow it
  EXPECT_GT(fresh.motor_speed.value(), 0.0f);
}

TEST(MotorModel, InitUsesTheLargerInertiaAndStartState) {
  struct Case {
    float env_inertia, hw_inertia, used;
  } cases[] = {{100.0f, 500.0f, 500.0f}, {800.0f, 500.0f, 800.0f}};
  for (const auto& c : cases) {
    zelk::motor_hw_params_t hw;
    hw.inertia = qty::grams_cm2(c.hw_inertia);
    zelk::env_state_t env;
    env.inertia = qty::grams_cm2(c.env_inertia);
    env.v_supply = qty::volts(24.0f);
    zelk::initial_state_t init;
    init.init_pos = qty::degrees(90.0f);
    init.init_speed = qty::rpm(60.0f);
    init.init_temp = qty::celsius(30.0f);
    motor_model_t m;
    m.init(hw, init, env);
    EXPECT_EQ(m.env.inertia.value(), c.used);
    EXPECT_EQ(m.v_bus.value(), 24.0f);
    EXPECT_FLOAT_EQ(m.get_motor_pos().value(), 90.0f);
    EXPECT_EQ(m.motor_speed.value(), 60.0f);
    EXPECT_FLOAT_EQ(m.e_speed.value(), 7.0f * 60.0f * utils::pi_f / 30.0f);
    EXPECT_EQ(m.motor_temp.value(), 30.0f);
    EXPECT_EQ(m.secondary_temp.value(), 30.0f);
  }
}

TEST(MotorModel, EncoderAngleTable) {
  struct Case {
    bool on_rotor, flipped;
    float gear, expect;  // rotor at 80 degrees
  } cases[] = {
      {true, false, 1.0f, 80.0f},    {true, true, 2.0f, -80.0f},   {false, false, 2.0f, 40.0f},
      {false, true, 2.0f, -40.0f},   {false, true, -8.0f, 10.0f},  // negative gear inverts once more
      {false, false, -8.0f, -10.0f},
  };
  for (const auto& c : cases) {
    motor_model_t m;
    m.hw.encoder_on_rotor = c.on_rotor;
    m.hw.encoder_flipped = c.flipped;
    m.hw.gear_ratio = c.gear;
    m.set_motor_position(qty::degrees(80.0f));
    EXPECT_NEAR(m.get_absolute_angle().value(), c.expect, 1e-4f) << c.on_rotor << c.flipped << c.gear;
    m.set_motor_speed(qty::rpm(16.0f));
    EXPECT_FLOAT_EQ(m.get_output_shaft_speed().value(), 16.0f / c.gear);
  }
}

TEST(MotorModel, StictionHoldsUpToItsTorque) {
  struct Case {
    float load;
    bool moves;
  } cases[] = {{0.1f, false}, {-0.1f, false}, {0.05f, false}, {0.1001f, true}, {-0.1001f, true}};
  for (const auto& c : cases) {
    motor_model_t m;
    m.env.stiction_torque = qty::newton_meters(0.1f);
    m.env.external_load = qty::newton_meters(c.load);
    run(m, 30);
    if (c.moves) {
      EXPECT_NE(m.motor_speed.value(), 0.0f) << c.load;
      EXPECT_EQ(std::signbit(m.motor_speed.value()), c.load < 0) << c.load;
    } else {
      EXPECT_EQ(m.motor_speed.value(), 0.0f) << c.load;
      EXPECT_EQ(m.e_speed.value(), 0.0f) << c.load;
      EXPECT_EQ(m.motor_pos.value(), 0.0f) << c.load;
    }
  }
}

TEST(MotorModel, BrakeNeverReversesTheRotor) {
  for (float load : {0.5f, -0.5f}) {
    motor_model_t braked, free_run;
    braked.env.external_load = qty::newton_meters(load);
    braked.env.brake_torque = qty::newton_meters(1.0f);
    braked.set_motor_speed(qty::rpm(-100.0f));  // turning against the load
    free_run.set_motor_speed(qty::rpm(-100.0f));
    run(braked, 300);
    run(free_run, 300);
    // the output torque is 0: friction alone slows it, it never turns the other way
    EXPECT_EQ(braked.motor_speed.value(), free_run.motor_speed.value()) << load;
    EXPECT_LT(braked.motor_speed.value(), 0.0f);
  }
  // a brake below the load only reduces the torque
  motor_model_t m;
  m.env.friction = qty::newton_meters_per_rpm(0.0f);
  m.env.external_load = qty::newton_meters(0.5f);
  m.env.brake_torque = qty::newton_meters(0.3f);
  run(m, 1, 1000.0f);
  // 0.2 N m / 5e-5 kg m^2 for 1 ms = 4 rad/s
  EXPECT_NEAR(m.motor_speed.value(), 4.0f * 30.0f / utils::pi_f, 1e-3f);
}

TEST(MotorModel, SubStepsFollowTheLargestWholeVoltChange) {
  motor_model_t m;
  hold_rotor(m);
  set_vector(m, 0.0f, 0.0f);
  run(m, 1);
  EXPECT_EQ(m.sub_step.value(), period_us);  // no change: one sub-step
  // v_alpha_applied = alpha / 1.5 * 48 V = 7.9 V
  set_vector(m, 7.9f * 1.5f / 48.0f, 0.0f);
  run(m, 1);
  EXPECT_NEAR(m.v_alpha_applied.value(), 7.9f, 1e-4f);
  EXPECT_EQ(m.sub_step.value(), period_us / 8.0f);
  run(m, 1);
  EXPECT_EQ(m.sub_step.value(), period_us);
  // a fixed setting overrides
  m.sub_steps = 3;
  run(m, 1);
  EXPECT_EQ(m.sub_step.value(), period_us / 3.0f);
}

TEST(MotorModel, AWildSupplyStillEndsTheStep) {
  for (float supply : {1e9f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    motor_model_t m;
    m.env.v_supply = qty::volts(supply);
    set_vector(m, 0.0f, 0.0f);
    run(m, 1);  // v_bus takes the supply at the end of a step
    set_vector(m, 0.3f, -0.2f);
    run(m, 2);
    EXPECT_GE(m.sub_step.value(), period_us / 1024.0f) << supply;
  }
}

// The model never takes a non-finite number into its state: duties beyond the bridge count
// as fully on or off, a step of no finite length as none, and parameters no motor has (a
// zero inductance or inertia) leave a state at rest rather than NaN.
TEST(MotorModel, StateStaysFiniteWhateverComesIn) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const auto finite_state = [](const motor_model_t& m) {
    for (float x : {m.i_d.value(), m.i_q.value(), m.phase.value(), m.e_speed.value(), m.motor_pos.value(),
                    m.motor_speed.value(), m.motor_temp.value(), m.secondary_temp.value(), m.i_phase[0].value(),
                    m.i_phase[1].value(), m.i_phase[2].value(), m.v_d.value(), m.v_q.value()})
      if (!std::isfinite(x)) return false;
    return true;
  };
  struct case_t {
    const char* what;
    std::function<void(motor_model_t&)> spoil;
    float dt_us;
  } cases[] = {
      {"infinite duty", [&](motor_model_t& m) { m.duty = {inf, 0.5f, 0.5f}; }, period_us},
      {"huge duties", [&](motor_model_t& m) { m.duty = {2.3e5f, -4.0f, 0.5f}; }, period_us},
      {"nan step", [&](motor_model_t& m) { set_vector(m, 0.2f, 0.0f); }, nan},
      {"infinite step", [&](motor_model_t& m) { set_vector(m, 0.2f, 0.0f); }, inf},
      {"negative step", [&](motor_model_t& m) { set_vector(m, 0.2f, 0.0f); }, -5.0f},
      {"zero inductance", [&](motor_model_t& m) {
         m.hw.ld = m.hw.lq = qty::microhenries(0.0f);
         set_vector(m, 0.2f, 0.0f);
       }, period_us},
      {"zero inertia", [&](motor_model_t& m) {
         m.hw.inertia = m.env.inertia = qty::grams_cm2(0.0f);
         set_vector(m, 0.2f, 0.1f);
       }, period_us},
      {"nan state", [&](motor_model_t& m) {
         m.i_q = qty::amperes(nan);
         m.motor_speed = qty::rpm(inf);
         m.phase = qty::radians(nan);
         m.motor_temp = qty::celsius(nan);
         set_vector(m, 0.1f, 0.0f);
       }, period_us},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    motor_model_t m;
    m.init(zelk::motor_hw_params_t{}, zelk::initial_state_t{}, zelk::env_state_t{});
    c.spoil(m);
    for (int i = 0; i < 50; ++i) {
      m.run_motor_simulation(qty::microseconds(c.dt_us));
      ASSERT_TRUE(finite_state(m)) << i;
    }
    for (float d : m.duty) EXPECT_TRUE(std::isnan(d) || (d >= 0.0f && d <= 1.0f));
  }
  // A model that held NaN (as one did across a firmware reset) is at rest again, and a
  // sound drive moves current and rotor as before.
  motor_model_t m;
  m.init(zelk::motor_hw_params_t{}, zelk::initial_state_t{}, zelk::env_state_t{});
  m.i_d = qty::amperes(nan);
  m.motor_pos = qty::radians(nan);
  EXPECT_TRUE(m.restore_finite_state());
  EXPECT_EQ(m.i_d.value(), 0.0f);
  EXPECT_EQ(m.motor_speed.value(), 0.0f);
  EXPECT_EQ(m.motor_pos.value(), 0.0f);
  EXPECT_FALSE(m.restore_finite_state());
  motor_model_t fresh;
  fresh.init(zelk::motor_hw_params_t{}, zelk::initial_state_t{}, zelk::env_state_t{});
  for (motor_model_t* x : {&m, &fresh}) {
    set_vector(*x, 0.0f, 0.1f);
    run(*x, 300);
  }
  EXPECT_GT(std::fabs(m.i_beta.value()), 0.1f);
  EXPECT_GT(std::fabs(m.motor_pos.value()), 0.01f);
  EXPECT_EQ(m.i_beta.value(), fresh.i_beta.value());
  EXPECT_EQ(m.motor_pos.value(), fresh.motor_pos.value());
}

TEST(MotorModel, ReversedWiringTurnsTheOtherWayWithCurrentsInFirmwareOrder) {
  // a q-axis vector at angle 0 gives positive torque on direct wiring
  motor_model_t direct, reversed;
  reversed.hw.direct_rotation = false;
  for (auto* m : {&direct, &reversed}) {
    set_vector(*m, 0.0f, 0.05f);
    run(*m, 20);
  }
  EXPECT_GT(direct.motor_speed.value(), 0.0f);
  EXPECT_LT(reversed.motor_speed.value(), 0.0f);
  EXPECT_FLOAT_EQ(reversed.motor_speed.value(), -direct.motor_speed.value());

  // rotor held at angle 0: the motor is mirror-symmetric, so the currents the firmware sees
  // on its terminals U, V, W are those of direct wiring
  motor_model_t held_direct, held_reversed;
  held_reversed.hw.direct_rotation = false;
  for (auto* m : {&held_direct, &held_reversed}) {
    hold_rotor(*m);
    m->duty = {0.52f, 0.55f, 0.45f};
    run(*m, 50);
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(held_reversed.i_phase[k].value(), held_direct.i_phase[k].value()) << k;
  EXPECT_NE(held_direct.i_phase[1].value(), held_direct.i_phase[2].value());
  // the stored duties keep the firmware's order
  EXPECT_EQ(held_reversed.duty[1], 0.55f);
}

TEST(MotorModel, ZeroLengthStepMovesNothing) {
  bool down = false;
  motor_model_t m;
  m.set_pwm_direction_hook(read_flag, &down);
  m.set_motor_speed(qty::rpm(300.0f));
  set_vector(m, 0.1f, 0.2f);
  run(m, 10);
  const motor_model_t before = m;
  down = true;
  m.run_motor_simulation(qty::microseconds(0.0f));
  EXPECT_EQ(m.sub_step.value(), 0.0f);
  EXPECT_EQ(m.i_d.value(), before.i_d.value());
  EXPECT_EQ(m.i_q.value(), before.i_q.value());
  EXPECT_EQ(m.motor_speed.value(), before.motor_speed.value());
  EXPECT_EQ(m.motor_pos.value(), before.motor_pos.value());
  EXPECT_EQ(m.motor_temp.value(), before.motor_temp.value());
  for (auto v : m.v_terminal) EXPECT_EQ(v.value(), 0.0f);  // derived values are recomputed

  // the switching-sequence bridge does nothing over a zero-length period
  m.averaged_pwm = false;
  const motor_model_t sw_before = m;
  m.run_motor_simulation(qty::microseconds(0.0f));
  EXPECT_EQ(m.i_phase, sw_before.i_phase);
  EXPECT_EQ(m.motor_pos.value(), sw_before.motor_pos.value());
  EXPECT_EQ(m.motor_speed.value(), sw_before.motor_speed.value());
  EXPECT_EQ(m.v_terminal, sw_before.v_terminal);
}

TEST(MotorModel, TerminalLevelsFollowThePwmDirection) {
  bool down = false;
  motor_model_t m;
  set_vector(m, 0.1f, 0.0f);
  run(m, 2);
  for (auto v : m.v_terminal) EXPECT_EQ(v.value(), 48.0f);  // unbound hook: counting up
  m.set_pwm_direction_hook(read_flag, &down);
  down = true;
  run(m, 1);
  for (auto v : m.v_terminal) EXPECT_EQ(v.value(), 0.0f);
  down = false;
  run(m, 1);
  for (auto v : m.v_terminal) EXPECT_EQ(v.value(), 48.0f);
}

// ---- analytic checks on the default motor ----

TEST(MotorModelAnalytic, DAxisStepRisesWithTheSaturatedInductance) {
  motor_model_t m;
  const float v = 1.0f;  // volts on the d axis at angle 0
  set_vector(m, v * 1.5f / 48.0f, 0.0f);
  // tau = 630 uH / 0.2 Ohm = 3.15 ms
  run(m, 100, 31.5f);
  const float final_current = m.v_d.value() / 0.2f;
  EXPECT_NEAR(final_current, 5.0f, 1e-3f);
  EXPECT_NEAR(m.i_d.value(), final_current * (1.0f - std::exp(-1.0f)), 0.01f * final_current);
  EXPECT_EQ(m.i_q.value(), 0.0f);
  EXPECT_EQ(m.motor_torque.value(), 0.0f);
  EXPECT_EQ(m.motor_speed.value(), 0.0f);
  run(m, 900, 31.5f);
  EXPECT_NEAR(m.i_d.value(), final_current, 1e-3f * final_current);
  EXPECT_FLOAT_EQ(m.calc_effective_ld().value(), 630.0f);
  EXPECT_NEAR(m.i_bus.value() * m.v_bus.value(), m.p_elec.value(), 1e-4f);
}

TEST(MotorModelAnalytic, TorquePerAmpere) {
  struct Case {
    float i_d, i_q, torque;
  } cases[] = {
      {0.0f, 1.0f, 2.1f},  // 1.5 * 7 pole pairs * 0.2 Wb
      {0.0f, -2.0f, -4.2f},
      {-1.0f, 1.0f, 10.5f * (0.2f + (770e-6f - 900e-6f) * -1.0f)},  // reluctance torque, ld * 1.1
  };
  for (const auto& c : cases) {
    motor_model_t m;
    m.i_d = qty::amperes(c.i_d);
    m.i_q = qty::amperes(c.i_q);
    m.run_mechanics(qty::microseconds(0.0f));
    EXPECT_NEAR(m.motor_torque.value(), c.torque, 1e-5f) << c.i_d << " " << c.i_q;
  }
}

TEST(MotorModelAnalytic, WindingSettlesAboveAmbient) {
  motor_model_t m;
  m.motor_temp = qty::celsius(25.0f);
  m.secondary_temp = qty::celsius(25.0f);
  m.i_phase = {qty::amperes(5.0f), qty::amperes(-2.5f), qty::amperes(-2.5f)};
  m.duty = {1.0f, 1.0f, 1.0f};
  // p_loss = 0.2 Ohm * 37.5 A^2 = 7.5 W; rise 7.5 / 0.3 = 25 degC with tau = 10 / 0.3 = 33.3 s
  const int steps_per_tau = 3333;
  for (int i = 0; i < steps_per_tau; ++i) m.run_thermal(qty::microseconds(10000.0f));
  EXPECT_FLOAT_EQ(m.p_loss.value(), 7.5f);
  EXPECT_NEAR(m.motor_temp.value(), 25.0f + 25.0f * (1.0f - std::exp(-0.9999f)), 0.02f);
  EXPECT_NEAR(m.secondary_temp.value() - 25.0f, 0.9f * (m.motor_temp.value() - 25.0f), 1e-3f);
  for (int i = 0; i < 9 * steps_per_tau; ++i) m.run_thermal(qty::microseconds(10000.0f));
  EXPECT_NEAR(m.motor_temp.value(), 50.0f, 0.01f);
}

TEST(MotorModelAnalytic, SwitchingBridgeAgreesWithTheAveragedOneOnAverage) {
  bool down = false;
  motor_model_t averaged, switching;
  switching.averaged_pwm = false;
  for (auto* m : {&averaged, &switching}) {
    hold_rotor(*m);
    m->set_pwm_direction_hook(read_flag, &down);
    m->v_bus = qty::volts(48.0f);
    set_vector(*m, 0.02f, -0.01f);
  }
  // 40 ms: several time constants of both inductances
  for (int i = 0; i < 1200; ++i) {
    down = !down;
    averaged.run_motor_simulation(qty::microseconds(period_us));
    switching.run_motor_simulation(qty::microseconds(period_us));
  }
  // steady state: i_alpha = v_alpha / R with v_alpha = alpha / 1.5 * 48 V
  EXPECT_NEAR(averaged.i_alpha.value(), 0.02f / 1.5f * 48.0f / 0.2f, 0.01f);
  EXPECT_NEAR(switching.i_alpha.value(), averaged.i_alpha.value(), 0.02f);
  EXPECT_NEAR(switching.i_beta.value(), averaged.i_beta.value(), 0.02f);
  // the switching path does not recompute the bus values
  EXPECT_EQ(switching.i_bus.value(), 0.0f);
  // a zero-length interval changes nothing
  const auto before = switching.i_phase;
  switching.run_3_phase_sequence(qty::microseconds(0.0f), motor_model_t::SwitchSequence::AHigh, 0, 1, 2);
  EXPECT_EQ(switching.i_phase, before);
}

// ---- setters ----

TEST(MotorModel, SetPhaseIsTheInverseOfSetMotorPosition) {
  for (float offset : {0.0f, 30.0f, 123.4f, 359.0f}) {
    for (float phi : {-3.0f, -1.0f, 0.0f, 0.7f, 2.5f, 9.0f}) {
      motor_model_t m;
      m.hw.encoder_e_offset = qty::degrees(offset);
      m.set_phase(qty::radians(phi));
      const float want = utils::normalized_angle(radian_t(phi)).value();
      EXPECT_NEAR(m.phase.value(), want, 1e-6f);
      // the encoder angle and the electrical angle agree: setting the position back
      // reproduces the phase
      motor_model_t again;
      again.hw.encoder_e_offset = qty::degrees(offset);
      again.set_motor_position(m.get_motor_pos());
      EXPECT_NEAR(utils::angle_difference(again.phase, m.phase).value(), 0.0f, 2e-5f) << offset << " " << phi;
      EXPECT_NEAR(m.phase_sincos.real(), again.phase_sincos.real(), 1e-4f);
    }
  }
}

TEST(MotorModel, HugeAnglesNeverHangAStep) {
  // a simulated actuator started at 10^30 degrees, a shell setting a wild phase
  zelk::initial_state_t init;
  init.init_pos = qty::degrees(1e30f);
  motor_model_t m;
  m.init(zelk::motor_hw_params_t{}, init, zelk::env_state_t{});
  EXPECT_GE(m.phase.value(), -utils::pi_f);
  EXPECT_LT(m.phase.value(), utils::pi_f);
  set_vector(m, 0.1f, 0.0f);
  run(m, 10);
  EXPECT_TRUE(std::isfinite(m.i_d.value()));
  m.set_phase(qty::radians(-3e38f));
  EXPECT_GE(m.phase.value(), -utils::pi_f);
  run(m, 10);
  m.set_phase(qty::radians(std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(std::isnan(m.phase.value()));
  run(m, 10);  // ends, with NaN currents
  m.averaged_pwm = false;
  m.set_phase(qty::radians(1e30f));
  run(m, 10);  // the switching path does not wrap its phase between steps
}

TEST(MotorModel, SpeedSettersAndGetters) {
  motor_model_t m;
  m.set_motor_speed(qty::rpm(100.0f));
  EXPECT_FLOAT_EQ(m.get_e_speed().value(), 700.0f);  // electrical rpm
  m.set_e_speed(qty::radians_per_second(70.0f * utils::pi_f / 30.0f));
  EXPECT_FLOAT_EQ(m.get_motor_speed().value(), 10.0f);
  m.hw.gear_ratio = -8.0f;
  m.set_motor_position(qty::degrees(80.0f));
  EXPECT_FLOAT_EQ(m.get_output_shaft_pos().value(), -10.0f);
  // electrical angle: 7 * 80 = 560 degrees, wrapped to -160
  EXPECT_NEAR(m.get_phase().value(), -160.0f * utils::pi_f / 180.0f, 1e-5f);
}

// ---- determinism ----

// One deterministic input sequence: duty ramps and jumps, floating periods, load changes.
void drive_sequence(motor_model_t& m, int step, bool& down) {
  down = !down;
  const int phase_of_run = step % 600;
  if (phase_of_run < 20) {
    m.duty = {qty::nan, qty::nan, qty::nan};
  } else {
    const float ang = 0.002f * static_cast<float>(step);
    const float amp = phase_of_run < 300 ? 0.1f : 0.45f;
    set_vector(m, amp * std::cos(ang), amp * std::sin(ang));
  }
  if (step == 1000) m.env.external_load = qty::newton_meters(-0.3f);
  if (step == 2000) m.env.v_supply = qty::volts(36.0f);
}

std::uint64_t fnv1a(const void* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

TEST(MotorModelDeterminism, TwoRunsGiveIdenticalBytesAtEveryStep) {
  bool down_a = false, down_b = false;
  motor_model_t a, b;
  a.set_pwm_direction_hook(read_flag, &down_a);
  b.set_pwm_direction_hook(read_flag, &down_b);
  zelk::initial_state_t init;
  init.init_speed = qty::rpm(50.0f);
  a.init(zelk::motor_hw_params_t{}, init, zelk::env_state_t{});
  b.init(zelk::motor_hw_params_t{}, init, zelk::env_state_t{});
  std::uint64_t hash = 1469598103934665603ull;
  for (int step = 0; step < 3000; ++step) {
    drive_sequence(a, step, down_a);
    drive_sequence(b, step, down_b);
    a.run_motor_simulation(qty::microseconds(period_us));
    b.run_motor_simulation(qty::microseconds(period_us));
    ASSERT_EQ(std::memcmp(&a.state(), &b.state(), sizeof(motor_model_state_t)), 0) << "step " << step;
    hash = fnv1a(&a.state(), sizeof(motor_model_state_t), hash);
  }
  EXPECT_GT(std::fabs(a.motor_speed.value()), 10.0f);  // the sequence did move the rotor
  // The same bits on every build of this code: no fused multiply-add, no fast-math, no
  // library function whose last bit depends on the machine. A legitimate change of the
  // model's arithmetic changes this value; anything else changing it is a fault.
  EXPECT_EQ(hash, 0x92ce94e4b1c13d39ull) << std::hex << hash;
}

}  // namespace
