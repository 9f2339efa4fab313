// The field-oriented controller in closed loop with the motor model of a ZELK_A_450 and its
// default configuration, on a simulated device: PWM interrupt, ADC, encoder and model steps.
#include "../fw_world.hpp"
#include "foc_stand_in.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace zelk;
using fwtest::WorldDevice;
using foctest::StandInHost;

namespace {

constexpr float pi = 3.14159265f;

struct TracePoint {
  float t_ms, phase, observer_phase, model_phase, iq, model_iq, e_speed_rpm, model_e_speed_rpm, output_speed;
};

// One device with its controller: `body` runs in the firmware after the controller started.
struct Loop {
  zelk_mc_conf_t conf = get_default_configuration(ZelkModel::ZELK_A_450);
  StandInHost host;
  env_state_t env{};
  initial_state_t initial{};
  std::vector<TracePoint> trace;
  std::function<void(foc_controller_t&, WorldDevice&)> body;

  void run() {
    WorldDevice* devp = nullptr;
    WorldDevice dev([this, &devp] {
      firmware_instance_t& inst = instance();
      chrono_timer::init();
      host.limits_from(conf);
      host.speed_fn = [&inst] { return inst.encoder_adapter.get_speed() * 30.0f / pi; };
      if (conf.e_angle_sensor_mode == sensor_mode_t::ENCODER)
        inst.encoder_adapter.init(conf.position_sensor, conf.icmu_config);
      inst.foc.set_host(&host);
      inst.foc.init(&conf);
      body(inst.foc, *devp);
      inst.foc.deinit();
      if (inst.encoder_adapter.is_configured()) inst.encoder_adapter.deinit();
    });
    devp = &dev;
    dev.model.init(get_defaults(ZelkModel::ZELK_A_450), initial, env);
    dev.run_to_end();
  }

  // Samples every millisecond for `ms` milliseconds.
  void record(foc_controller_t& foc, WorldDevice& dev, int ms) {
    for (int i = 0; i < ms; ++i) {
      chThdSleepMilliseconds(1);
      const auto& m = dev.model;
      trace.push_back({static_cast<float>(fwtest::sim_now().count()) / 1000.0f, foc.phase, foc.observer_phase,
                       m.phase.value(), foc.iq_filtered, m.i_q.value(), foc.get_e_speed_fast().value(),
                       m.get_e_speed().value(), host.get_output_speed()});
    }
  }
};

float angle_error_deg(float a, float b) {
  return std::fabs(utils::angle_difference(radian_t(a), radian_t(b)).value()) * 180.0f / pi;
}

TEST(FocLoop, LockedRotorFollowsTheCurrentSetPoint) {
  Loop l;
  l.env.brake_torque = qty::newton_meters(1000.0f);
  l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
    foc.set_current(ampere_t(2.0f));
    l.record(foc, dev, 10);
    EXPECT_TRUE(foc.is_running());
    EXPECT_NEAR(foc.iq_filtered, 2.0f, 0.04f);
    EXPECT_NEAR(dev.model.i_q.value(), 2.0f, 0.04f);
    EXPECT_NEAR(dev.model.i_d.value(), 0.0f, 0.04f);
    EXPECT_LT(std::fabs(dev.model.motor_speed.value()), 1e-3f);
    // Below the release current the PWM stops within a millisecond.
    foc.set_current(ampere_t(0.05f));
    chThdSleepMilliseconds(1);
    EXPECT_EQ(foc.get_control_mode(), ControlMode::None);
  };
  l.run();
}

TEST(FocLoop, SpeedRampWithTheEncoder) {
  Loop l;
  l.env.friction = qty::newton_meters_per_rpm(1e-5f);  // a lightly loaded shaft
  l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
    foc.set_speed_target(rpm_t(500.0f));
    l.record(foc, dev, 700);
  };
  l.run();
  ASSERT_EQ(l.trace.size(), 700u);
  // At 1 rpm per ms the ramp arrives after about 500 ms; the shaft follows it.
  const TracePoint& mid = l.trace[249];
  EXPECT_NEAR(mid.output_speed, 250.0f, 25.0f);
  const TracePoint& end = l.trace.back();
  EXPECT_NEAR(end.output_speed, 500.0f, 10.0f);
  EXPECT_NEAR(end.model_e_speed_rpm / 14.0f, 500.0f, 10.0f);  // fourteen pole pairs
  // The estimate is the encoder speed through a 3.3 ms low-pass: while ramping at 14000
  // electrical rpm/s it trails by about 47 rpm, within 2 % from 4000 electrical rpm on (encoder steps add a little noise).
  int checked = 0;
  for (const auto& p : l.trace) {
    if (std::fabs(p.model_e_speed_rpm) < 4000.0f) continue;
    EXPECT_NEAR(p.e_speed_rpm, p.model_e_speed_rpm, 0.02f * std::fabs(p.model_e_speed_rpm)) << p.t_ms;
    ++checked;
  }
  EXPECT_GT(checked, 350);
}

TEST(FocLoop, SensorlessStartHandsOverToTheObserver) {
  Loop l;
  l.conf.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
  bool open_loop_seen = false;
  // The rotor a quarter turn from the observer's first angle and held by stiction: the
  // current at rest gives no torque, so only the open-loop start gets it going. A load
  // inertia keeps the acceleration to what an actuator sees.
  l.initial.init_pos = qty::degrees(90.0f / 14.0f);
  l.env.stiction_torque = qty::newton_meters(0.1f);
  l.env.inertia = qty::grams_cm2(5000.0f);
  l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
    foc.set_current(ampere_t(3.0f));
    for (int i = 0; i < 1500; ++i) {
      l.record(foc, dev, 1);
      open_loop_seen = open_loop_seen || foc.openloop_active;
    }
    EXPECT_FALSE(foc.openloop_active);
    EXPECT_EQ(foc.phase, foc.observer_phase);
  };
  l.run();
  EXPECT_TRUE(open_loop_seen);
  int checked = 0;
  for (const auto& p : l.trace) {
    if (std::fabs(p.model_e_speed_rpm) < 2000.0f) continue;
    EXPECT_LT(angle_error_deg(p.observer_phase, p.model_phase), 10.0f) << p.t_ms;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST(FocLoop, OpenLoopDragsTheRotorAtTheCommandedSpeed) {
  struct case_t {
    ControlMode mode;
    float amount;  // amperes, or the duty cycle
    float erpm;
    sensor_mode_t sensor;
  };
  // Each case starts at standstill; the viscous load of the default environment takes
  // 0.07 N m at 1000 electrical rpm, which the field has to keep pulling against.
  const case_t cases[] = {
      {ControlMode::Openloop, 5.0f, 1000.0f, sensor_mode_t::ENCODER},
      {ControlMode::Openloop, 5.0f, 2000.0f, sensor_mode_t::SENSORLESS},
      {ControlMode::Openloop, 5.0f, -1500.0f, sensor_mode_t::ENCODER},
      {ControlMode::OpenloopDuty, 0.06f, 2000.0f, sensor_mode_t::SENSORLESS},
  };
  for (const case_t& c : cases) {
    Loop l;
    l.conf.e_angle_sensor_mode = c.sensor;
    l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
      if (c.mode == ControlMode::Openloop) foc.set_openloop(ampere_t(c.amount), rpm_t(c.erpm));
      else foc.set_openloop_duty(dutycycle_t(c.amount), rpm_t(c.erpm));
      chThdSleepMilliseconds(1500);
      l.record(foc, dev, 500);
      EXPECT_EQ(foc.get_control_mode(), c.mode);
    };
    l.run();
    ASSERT_EQ(l.trace.size(), 500u);
    float model = 0.0f;
    for (const auto& p : l.trace) model += p.model_e_speed_rpm;
    model /= 500.0f;
    EXPECT_NEAR(model, c.erpm, 0.01f * std::fabs(c.erpm)) << c.erpm;
    // The speed estimate follows the imposed angle, whatever the sensor said.
    EXPECT_NEAR(l.trace.back().e_speed_rpm, c.erpm, 0.01f * std::fabs(c.erpm)) << c.erpm;
  }
}

TEST(FocLoop, IdenticalRunsGiveIdenticalTraces) {
  auto run_once = [] {
    Loop l;
    l.body = [&](foc_controller_t& foc, WorldDevice& dev) {
      foc.set_speed_target(rpm_t(300.0f));
      l.record(foc, dev, 150);
      foc.set_current(ampere_t(1.0f));
      l.record(foc, dev, 50);
    };
    l.run();
    return l.trace;
  };
  const auto a = run_once();
  const auto b = run_once();
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), 200u);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(TracePoint)), 0);
  EXPECT_GT(std::fabs(a.back().model_e_speed_rpm), 100.0f);
}

TEST(FocLoop, UnusableConfiguredFrequenciesStartOnTheDefaults) {
  Loop l;
  l.conf.foc_loop_freq = qty::hertz(0.0f);
  l.conf.pid_control_freq = qty::hertz(std::nanf(""));
  l.body = [&](foc_controller_t& foc, WorldDevice&) {
    EXPECT_EQ(foc.foc_freq_in_use(), 30000.0f);
    EXPECT_EQ(instance().timers.TIM_PWM->top, 9166u);
    EXPECT_EQ(foc.pid_period_in_use().count(), 1000);
    foc.set_current(ampere_t(1.0f));
    chThdSleepMilliseconds(2);
    foc.stop_pwm();
    EXPECT_EQ(instance().timers.TIM_PWM->top, 9166u);
  };
  l.run();
}

}  // namespace
