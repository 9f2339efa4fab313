// High-frequency injection in closed loop with the salient motor model (ld 700 uH, lq 900 uH,
// 10 % saturation) on a simulated device: the start estimate finds the rotor at standstill.
#include "../fw_world.hpp"
#include "foc_stand_in.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace zelk;
using fwtest::WorldDevice;
using foctest::StandInHost;

namespace {

constexpr float pi = 3.14159265f;

float angle_error_deg(float a, float b) {
  return std::fabs(utils::angle_difference(radian_t(a), radian_t(b)).value()) * 180.0f / pi;
}

// A controller configured for the model's motor with injection as its angle source; the rotor
// held by stiction at `e_angle_deg` electrical degrees.
struct HfiLoop {
  zelk_mc_conf_t conf = get_default_configuration(ZelkModel::ZELK_A_450);
  StandInHost host;
  motor_hw_params_t hw{};
  env_state_t env{};
  initial_state_t initial{};
  std::function<void(foc_controller_t&, WorldDevice&)> body;

  explicit HfiLoop(float e_angle_deg) {
    conf.motor_phase_l = qty::millihenries(0.8f);
    conf.motor_phase_lq_ld_diff = qty::millihenries(0.2f);
    conf.motor_phase_r = qty::ohms(0.2f);
    conf.motor_flux_linkage = qty::webers(0.2f);
    conf.pole_pairs = 7;
    conf.e_angle_sensor_mode = sensor_mode_t::HFI;
    conf.hfi_flavor = mc_hfi_style::HFI_ab;
    conf.hfi_samples = hfi_sample_t::_32;
    conf.hfi_start_samples = 15;
    env.stiction_torque = qty::newton_meters(5.0f);  // above the torque of the pulses
    initial.init_pos = qty::degrees(e_angle_deg / 7.0f);
  }

  void run() {
    WorldDevice* devp = nullptr;
    WorldDevice dev([this, &devp] {
      firmware_instance_t& inst = instance();
      chrono_timer::init();
      host.limits_from(conf);
      inst.foc.set_host(&host);
      inst.foc.init(&conf);
      body(inst.foc, *devp);
      inst.foc.deinit();
    });
    devp = &dev;
    dev.model.init(hw, initial, env);
    dev.run_to_end();
  }
};

void start_tracking(foc_controller_t& foc) {
  foc.reset_hfi_state();
  foc.control_mode = ControlMode::TrackHFI;
}

// Waits up to `ms` for the start estimate; true when done.
bool wait_estimate(foc_controller_t& foc, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (foc.is_hfi_estimation_done()) return true;
    chThdSleepMilliseconds(1);
  }
  return foc.is_hfi_estimation_done();
}

TEST(HfiLoop, StartEstimateFindsTheRotorWithItsPolarity) {
  for (bool v7 : {true, false}) {
    for (float angle : {0.0f, 100.0f, 250.0f}) {
      SCOPED_TRACE(::testing::Message() << angle << (v7 ? " control every sample" : " every second sample"));
      HfiLoop l(angle);
      l.conf.run_control_in_v7 = v7;
      l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
        start_tracking(foc);
        ASSERT_TRUE(wait_estimate(foc, 1000));
        const float model = dev.model.phase.value();
        EXPECT_LT(angle_error_deg(foc.hfi.hfi_angle_estimate, model), 10.0f);
        EXPECT_EQ(foc.hfi_phase, foc.hfi.hfi_angle_estimate);
        EXPECT_LT(angle_error_deg(model, angle * pi / 180.0f), 0.5f);  // the pulses did not turn it
      };
      l.run();
    }
  }
}

TEST(HfiLoop, StartEstimateRunsAtItsOwnPwmFrequencyThenTrackingGoesOnWithoutTorque) {
  HfiLoop l(40.0f);
  l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
    const std::uint32_t top_run = instance().timers.TIM_PWM->top;
    EXPECT_EQ(top_run, 9166u);  // 30 kHz
    start_tracking(foc);
    chThdSleepMilliseconds(5);
    EXPECT_FALSE(foc.is_hfi_estimation_done());
    EXPECT_EQ(instance().timers.TIM_PWM->top, 13750u);  // 20 kHz
    ASSERT_TRUE(wait_estimate(foc, 1000));
    chThdSleepMilliseconds(1);
    EXPECT_EQ(instance().timers.TIM_PWM->top, top_run);
    // Injection goes on: the axis is re-estimated every cycle; no torque, no motion. The two
    // cycles that still hold pulses of the start amplitude and frequency are let pass.
    chThdSleepMilliseconds(10);
    float worst = 0.0f, torque = 0.0f;
    for (int i = 0; i < 200; ++i) {
      chThdSleepMilliseconds(1);
      worst = std::max(worst, angle_error_deg(foc.hfi.hfi_angle_estimate, dev.model.phase.value()));
      torque = std::max(torque, std::fabs(foc.iq_target));
    }
    EXPECT_EQ(foc.get_control_mode(), ControlMode::TrackHFI);
    EXPECT_TRUE(foc.hfi_in_use);
    EXPECT_LT(worst, 10.0f);
    EXPECT_EQ(torque, 0.0f);
    EXPECT_EQ(dev.model.motor_speed.value(), 0.0f);
    EXPECT_GT(foc.hfi_last_l, 500.0f);
    EXPECT_LT(foc.hfi_last_l, 1100.0f);
    foc.stop_pwm();
    chThdSleepMilliseconds(1);
    EXPECT_TRUE(std::isnan(foc.hfi_last_l));
  };
  l.run();
}

// After the start estimate the 45 degree and d/q styles follow the rotor with their tracking
// loop, without turning the found polarity, and an estimate pushed off comes back. Their rest
// point is off the rotor by the model's saturation (the loop assumes the configured ld and lq,
// the model presents 630 or 770 uH for d by the sign of id), some 20 degrees at most here.
TEST(HfiLoop, TrackingStylesKeepTheEstimateOnTheRotor) {
  for (mc_hfi_style style : {mc_hfi_style::HFI_45deg, mc_hfi_style::HFI_dqCoupling}) {
    for (bool v7 : {true, false}) {
      SCOPED_TRACE(::testing::Message() << style << (v7 ? " control every sample" : " every second sample"));
      HfiLoop l(100.0f);
      l.conf.hfi_flavor = style;
      l.conf.run_control_in_v7 = v7;
      l.conf.hfi_gain = qty::hertz(1.0f);
      l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
        start_tracking(foc);
        ASSERT_TRUE(wait_estimate(foc, 1000));
        const float model = dev.model.phase.value();
        chThdSleepMilliseconds(50);
        const float rest = foc.hfi.hfi_angle_estimate;
        EXPECT_LT(angle_error_deg(rest, model), 25.0f) << style << " v7 " << v7;
        foc.hfi.hfi_angle_estimate = utils::normalized_angle(radian_t(rest + 0.3f)).value();
        chThdSleepMilliseconds(100);
        EXPECT_LT(angle_error_deg(foc.hfi.hfi_angle_estimate, rest), 5.0f);
        EXPECT_LT(angle_error_deg(foc.hfi.hfi_angle_estimate, model), 25.0f);
        EXPECT_EQ(foc.get_control_mode(), ControlMode::TrackHFI);
        EXPECT_LT(angle_error_deg(dev.model.phase.value(), model), 0.5f);
      };
      l.run();
    }
  }
}

// A start frequency that gives no PWM period is not applied: the estimate runs at the
// switching frequency in use.
TEST(HfiLoop, UnusableStartFrequencyKeepsTheLoopFrequency) {
  for (float khz : {0.0f, -20.0f, std::nanf("")}) {
    SCOPED_TRACE(khz);
    HfiLoop l(100.0f);
    l.conf.hfi_freq_start = qty::kilohertz(khz);
    l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
      start_tracking(foc);
      chThdSleepMilliseconds(3);
      EXPECT_EQ(instance().timers.TIM_PWM->top, 9166u);
      ASSERT_TRUE(wait_estimate(foc, 1000));
      EXPECT_EQ(instance().timers.TIM_PWM->top, 9166u);
      EXPECT_LT(angle_error_deg(foc.hfi.hfi_angle_estimate, dev.model.phase.value()), 10.0f);
    };
    l.run();
  }
}

// A sample setting beyond the table (a stored byte of 3 or more) runs the 32-sample cycle.
TEST(HfiLoop, SampleSettingBeyondTheTableRunsThirtyTwoSamples) {
  HfiLoop l(250.0f);
  l.conf.hfi_samples = static_cast<hfi_sample_t>(7);
  l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
    EXPECT_EQ(foc.hfi.hfi_samples_setting, 2);
    EXPECT_EQ(foc.hfi.hfi_samples_per_cycle, 32u);
    EXPECT_EQ(foc.hfi.hfi_table_step, 1u);
    start_tracking(foc);
    ASSERT_TRUE(wait_estimate(foc, 1000));
    EXPECT_LT(angle_error_deg(foc.hfi.hfi_angle_estimate, dev.model.phase.value()), 10.0f);
  };
  l.run();
}

}  // namespace

namespace {

// Injection only for the start: once the estimate is done the motor runs on the observer,
// seeded with the estimated angle, with the commanded torque. From three rotor angles a
// speed set-point turns the rotor the right way and the loop reaches it. The current loop
// is tuned for this motor (1000 rad/s) and a load inertia keeps the acceleration to what
// an actuator sees.
TEST(HfiLoop, StartModeTurnsTheRotorTheRightWayFromStandstill) {
  for (float angle : {0.0f, 100.0f, 250.0f}) {
    SCOPED_TRACE(angle);
    HfiLoop l(angle);
    l.conf.e_angle_sensor_mode = sensor_mode_t::HFI_START;
    l.conf.current_kp = qty::ohms(0.8f);
    l.conf.current_ki = qty::ohms_per_second(200.0f);
    l.conf.e_angle_obs_gain = qty::hertz_per_weber_square(25000.0f);
    l.env.stiction_torque = qty::newton_meters(0.0f);
    l.env.inertia = qty::grams_cm2(20000.0f);
    const float start_pos = l.initial.init_pos.value() * pi / 180.0f;
    float backwards = 0.0f, speed_at_end = 0.0f;
    int reached = -1;  // ms
    l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
      l.host.speed_fn = [&foc] { return foc.get_e_speed().value() / 7.0f; };
      foc.set_speed_target(rpm_t(100.0f));
      for (int i = 0; i < 1000; ++i) {
        chThdSleepMilliseconds(1);
        if (reached < 0 && dev.model.motor_speed.value() > 95.0f) reached = i;
        backwards = std::max(backwards, start_pos - dev.model.motor_pos.value());
      }
      EXPECT_EQ(foc.get_control_mode(), ControlMode::Speed);
      EXPECT_TRUE(foc.is_hfi_estimation_done());
      EXPECT_FALSE(foc.hfi_in_use);
      EXPECT_LT(angle_error_deg(foc.phase, dev.model.phase.value()), 20.0f);
      speed_at_end = dev.model.motor_speed.value();
    };
    l.run();
    // The estimate takes some 50 ms without torque, the set-point ramps at 1000 rpm/s.
    EXPECT_GE(reached, 0);
    EXPECT_LT(reached, 250);
    EXPECT_LT(backwards * 180.0f / pi, 1.0f);  // mechanical degrees
    EXPECT_NEAR(speed_at_end, 100.0f, 5.0f);
  }
}

}  // namespace
