// The shell's motor measurements on a whole simulated actuator against its motor model.
#include "sim_actuator.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/hw/encoder_sim.hpp"
#include "zelk_mc/mc_calib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>

using simtest::payload_t;
using simtest::SimActuator;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using zelk::FaultType;
namespace mc_calib = zelk::mc_calib;

namespace {

// The controller after a routine: motor released, nothing locked, supervision as before.
void expect_handed_back(SimActuator& a) {
  EXPECT_FALSE(a.mc().is_running());
  EXPECT_FALSE(a.mc().is_input_locked());
  EXPECT_EQ(a.mc().heartbeat.widenings(), 0);
}

float number_after(const std::string& text, const char* format) {
  float v = std::nanf("");
  std::sscanf(text.c_str(), format, &v);
  return v;
}

zelk::zelk_mc_conf_t sensorless_conf(zelk::sensor_port_mode sensor) {
  zelk::zelk_mc_conf_t c = simtest::a450_conf();
  c.e_angle_sensor_mode = zelk::sensor_mode_t::SENSORLESS;
  c.position_sensor = sensor;
  return c;
}

}  // namespace

TEST(MotorMeasurement, FluxLinkageAtADutyCycleMatchesTheMotorAndLeavesTheConfiguration) {
  SimActuator a;
  a.shell("multi_turn 1");  // changed, not stored: must survive the measurement too
  const auto before = a.conf_bytes();
  const auto texts = a.shell("measure_flux_linkage 0.2");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], StartsWith("Flux linkage: "));
  const float measured = number_after(texts[0], "Flux linkage: %f mWb");
  const float motor = a.sim.get_motor_model()->hw.flux_linkage.value();  // mWb
  EXPECT_NEAR(measured, motor, 0.03f * motor);
  EXPECT_EQ(a.conf_bytes(), before);
  EXPECT_TRUE(a.mc().configuration.use_multi_turn_position);
  expect_handed_back(a);
}

TEST(MotorMeasurement, AMinuteWithoutHeartbeatBeforeTheCommandStopsNothing) {
  SimActuator a;
  a.sim.run(std::chrono::microseconds(61000000));
  const auto texts = a.shell("measure_flux_linkage 0.2");
  ASSERT_EQ(texts.size(), 1u);
  const float motor = a.sim.get_motor_model()->hw.flux_linkage.value();
  EXPECT_NEAR(number_after(texts[0], "Flux linkage: %f mWb"), motor, 0.03f * motor);
  EXPECT_EQ(a.mc().get_fault_history_count(), 0u);
}

TEST(MotorMeasurement, FluxLinkageArguments) {
  SimActuator a;
  EXPECT_THAT(a.shell("measure_flux_linkage"), ElementsAre("This command requires one argument.\n"));
  EXPECT_THAT(a.shell("measure_flux_linkage 0.1 2"), ElementsAre("This command requires one argument.\n"));
  for (const char* duty : {"0", "-0.2", "nan", "inf", "1e40"})
    EXPECT_THAT(a.shell(std::string("measure_flux_linkage ") + duty), ElementsAre("Invalid argument(s).\n")) << duty;
  EXPECT_FALSE(a.mc().is_running());
}

TEST(MotorMeasurement, OpenLoopRunPast12000ErpmMeasuresThere) {
  SimActuator a;
  // A motor on the bench without load: the field drags the rotor up to 12020 erpm with 1 A.
  a.sim.get_env_input().friction = zelk::qty::newton_meters_per_rpm(0.0f);
  const auto before = a.conf_bytes();
  // Duty 0.9 is out of reach: the ramp of 20 erpm per millisecond ends at 12020 erpm, step 600.
  const auto texts = a.shell("measure_flux_linkage_openloop 1 0.9 20000 63 183.35");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Measuring flux linkage...");
  EXPECT_THAT(texts[1], StartsWith("duty: 90.00%; duty_now "));
  EXPECT_THAT(texts[1], HasSubstr("; cnt 600; rpm_now: 12020 erpm"));
  EXPECT_THAT(texts[2], StartsWith("Flux linkage            : "));
  // The rotor ran at the speed the linkage is divided by. What is left is the method's own
  // error: it takes the whole current as in phase with the voltage, about 2 % at 1 A.
  const float motor = a.sim.get_motor_model()->hw.flux_linkage.value();  // mWb
  EXPECT_NEAR(number_after(texts[2], "Flux linkage            : %f mWb"), motor, 0.03f * motor);
  // Nothing slows the released rotor: every coasting sample is taken.
  EXPECT_THAT(texts[2], HasSubstr("Undriven samples        : 2000\n"));
  EXPECT_EQ(a.conf_bytes(), before);
  expect_handed_back(a);
}

TEST(MotorMeasurement, OpenLoopRotorFollowsTheRampAndAStoppedRotorGivesNoCoastingSample) {
  SimActuator a;
  const auto before = a.conf_bytes();
  // Under the default viscous load the duty of 0.05 ends the ramp near 2600 erpm, and the
  // released rotor stops before the first coasting sample.
  zelk::qty::milliwebers linkage{0.0f}, undriven{-1.0f};
  std::uint64_t samples = 99;
  bool ok = false;
  std::atomic<bool> done{false};
  a.sim.inject_custom_task([&] {
    ok = mc_calib::measure_flux_linkage_openloop(zelk::qty::amperes(5.0f), zelk::qty::dutycycles(0.05f),
                                                 zelk::qty::rpm_per_second(5000.0f), zelk::qty::ohms(0.063f),
                                                 zelk::qty::microhenries(183.35f), linkage, undriven, samples);
    done = true;
  }, zelk::SimulationController::run_now_value);
  const zelk::foc_controller_t& foc = a.mc().get_controller();
  int compared = 0;
  while (!done) {
    a.sim.run(std::chrono::microseconds(1000));
    const float commanded = foc.openloop_speed * 30.0f / 3.14159265f;  // erpm
    if (foc.get_control_mode() != zelk::ControlMode::Openloop || commanded < 1000.0f) continue;
    EXPECT_NEAR(a.sim.get_motor_model()->get_e_speed().value(), commanded, 0.02f * commanded);
    ++compared;
  }
  EXPECT_GT(compared, 2000);  // the upper ramp, the settling second and the measurement
  EXPECT_TRUE(ok);
  EXPECT_TRUE(std::isfinite(linkage.value()));
  EXPECT_GT(linkage.value(), 0.0f);
  EXPECT_EQ(samples, 0u);
  EXPECT_EQ(undriven.value(), -1.0f);
  EXPECT_EQ(a.conf_bytes(), before);
  expect_handed_back(a);
}

// A small high-speed motor (0.5 mWb): the gain the routine computes, 500 / psi^2, is above
// 1e9. The motor runs on what was measured until it is released, nothing is refused, and the
// configuration is put back afterwards.
TEST(MotorMeasurement, OpenLoopRunsASmallMotorOnWhatItMeasured) {
  zelk::motor_hw_params_t motor = zelk::get_defaults(zelk::ZelkModel::ZELK_A_450);
  motor.flux_linkage = zelk::qty::milliwebers(0.5f);
  motor.res = zelk::qty::milliohms(30.0f);
  motor.ld = zelk::qty::microhenries(18.0f);
  motor.lq = zelk::qty::microhenries(22.0f);
  motor.inertia = zelk::qty::grams_cm2(100.0f);
  zelk::zelk_mc_conf_t conf = simtest::a450_conf();
  zelk::set_defaults_from_hw(conf, motor);
  SimActuator a(conf, motor);
  a.sim.get_env_input().friction = zelk::qty::newton_meters_per_rpm(0.0f);
  a.request({std::byte{238}});  // the texts go to the host's link
  const auto before = a.conf_bytes();
  zelk::qty::milliwebers linkage{0.0f}, undriven{0.0f};
  std::uint64_t samples = 0;
  bool ok = false;
  std::atomic<bool> done{false};
  a.sim.inject_custom_task([&] {
    ok = mc_calib::measure_flux_linkage_openloop(zelk::qty::amperes(2.0f), zelk::qty::dutycycles(0.9f),
                                                 zelk::qty::rpm_per_second(20000.0f), zelk::qty::ohms(0.03f),
                                                 zelk::qty::microhenries(20.0f), linkage, undriven, samples);
    done = true;
  }, zelk::SimulationController::run_now_value);
  float applied_linkage = 0.0f, applied_gain = 0.0f;
  while (!done) {
    a.sim.run(std::chrono::microseconds(1000));
    const zelk::zelk_mc_conf_t& live = a.mc().configuration;
    if (live.motor_flux_linkage.value() != conf.motor_flux_linkage.value()) {
      applied_linkage = live.motor_flux_linkage.value();
      applied_gain = live.e_angle_obs_gain.value();
    }
  }
  EXPECT_TRUE(ok);
  // Well below 0.7 mWb (the method's own error is large at so small a voltage).
  EXPECT_GT(linkage.value(), 0.1f);
  EXPECT_LT(linkage.value(), 0.7f);
  const float psi = linkage.value() / 1000.0f;
  EXPECT_FLOAT_EQ(applied_linkage, psi);
  EXPECT_FLOAT_EQ(applied_gain, 500.0f / (psi * psi));
  EXPECT_GT(applied_gain, 1e9f);
  std::vector<std::string> texts;
  while (a.sim.num_sent_usb_payloads()) {
    const payload_t p = a.sim.pop_sent_usb_payloads();
    texts.emplace_back(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1);
  }
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], StartsWith("duty: 90.00%; duty_now "));
  EXPECT_EQ(a.conf_bytes(), before);
  expect_handed_back(a);
}

// What the routine makes that the rules still refuse is said, naming the member: settings
// for the run (a current loop gain from an absurd inductance) end it before the motor moves;
// measured constants (an inductance below half of the configured difference) are left out of
// the run's last half second.
TEST(MotorMeasurement, OpenLoopSaysWhatItCannotApply) {
  {
    SimActuator a;
    const auto before = a.conf_bytes();
    EXPECT_THAT(a.shell("measure_flux_linkage_openloop 1 0.9 20000 63 2e12"),
                ElementsAre("Measuring flux linkage...",
                            "measurement settings refused: current_kp is beyond 1e9 in magnitude",
                            "Detection failed\n"));
    EXPECT_EQ(a.conf_bytes(), before);
    expect_handed_back(a);
  }
  zelk::zelk_mc_conf_t conf = simtest::a450_conf();
  conf.motor_phase_lq_ld_diff = zelk::qty::millihenries(0.3f);
  SimActuator a(conf);
  a.sim.get_env_input().friction = zelk::qty::newton_meters_per_rpm(0.0f);
  const auto before = a.conf_bytes();
  const auto texts = a.shell("measure_flux_linkage_openloop 1 0.9 20000 63 100");
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_THAT(texts[1], StartsWith("duty: 90.00%; duty_now "));
  EXPECT_EQ(texts[2], "measured motor constants refused: motor_phase_l must keep |motor_phase_lq_ld_diff| <= "
                      "2 x motor_phase_l (no inductance below 0)");
  EXPECT_THAT(texts[3], StartsWith("Flux linkage            : "));
  EXPECT_EQ(a.conf_bytes(), before);
  expect_handed_back(a);
}

TEST(MotorMeasurement, OpenLoopFailuresHandTheControllerBack) {
  struct case_t {
    float friction;  // N m per rpm
    const char* why;
  };
  // 0.5 erpm per millisecond. Unloaded, the rotor follows and 15000 steps pass below the
  // duty and below 12000 erpm. Under the default viscous load 5 A cannot drag it past about
  // 5700 erpm: it falls out of step and the duty collapses.
  for (const case_t c : {case_t{0.0f, "linkage measure error - timeout"},
                         case_t{0.001f, "linkage measure error - duty not reached"}}) {
    SimActuator a;
    a.sim.get_env_input().friction = zelk::qty::newton_meters_per_rpm(c.friction);
    const auto before = a.conf_bytes();
    EXPECT_THAT(a.shell("measure_flux_linkage_openloop 5 0.9 500 63 183"),
                ElementsAre("Measuring flux linkage...", c.why, "failed spin-up", "Detection failed\n"));
    EXPECT_EQ(a.conf_bytes(), before);
    expect_handed_back(a);
  }

  SimActuator a;
  const auto before = a.conf_bytes();

  // A fault that stays: five seconds of waiting, then nothing but the failure.
  a.sim.force_fault(FaultType::EEPROMWrite);
  a.sim.run(std::chrono::microseconds(10000));
  ASSERT_EQ(a.mc().get_fault(), FaultType::EEPROMWrite);
  const auto start = a.now();
  EXPECT_THAT(a.shell("measure_flux_linkage_openloop 5 0.3 5000 63 183"),
              ElementsAre("Measuring flux linkage...", "Detection failed\n"));
  EXPECT_GE(a.now() - start, std::chrono::seconds(5));
  EXPECT_EQ(a.conf_bytes(), before);
  expect_handed_back(a);
}

TEST(MotorMeasurement, OpenLoopArguments) {
  SimActuator a;
  const std::string needs_five = "This command requires five arguments: curr, duty, erpm/s, R, L.\n";
  EXPECT_THAT(a.shell("measure_flux_linkage_openloop 5 0.3 5000 63"), ElementsAre(needs_five));
  const float max = a.mc().configuration.phase_current_max.value();
  char too_much[64];
  std::snprintf(too_much, sizeof too_much, "%g 0.3 5000 63 183", static_cast<double>(max * 1.01f));
  const std::vector<std::string> refused = {"0 0.3 5000 63 183", too_much,           "5 0.02 5000 63 183",
                                            "5 0.3 0 63 183",    "5 0.3 5000 -1 183", "5 0.3 5000 63 -1",
                                            "5 0.3 5000 nan 183", "inf 0.3 5000 63 183"};
  for (const std::string& args : refused)
    EXPECT_THAT(a.shell("measure_flux_linkage_openloop " + args), ElementsAre("Invalid argument(s).\n")) << args;
}

TEST(MotorMeasurement, WaitUntilNoFaultCountsItsWaits) {
  struct case_t {
    bool fault;
    int limit_ms;
    bool result;
    int elapsed_ms;
  };
  for (const case_t c : {case_t{false, 20, true, 0}, case_t{true, 20, false, 20}, case_t{true, 15, false, 1020}}) {
    SimActuator a;
    if (c.fault) {
      a.sim.force_fault(FaultType::EEPROMWrite);
      a.sim.run(std::chrono::microseconds(10000));
      ASSERT_EQ(a.mc().get_fault(), FaultType::EEPROMWrite);
    }
    bool result = !c.result;
    systime_t elapsed = 0;
    a.sim.run_custom_task("wait", [&] {
      const systime_t start = chVTGetSystemTimeX();
      result = mc_calib::wait_until_no_fault(std::chrono::milliseconds(c.limit_ms));
      elapsed = chVTGetSystemTimeX() - start;
    }, true, true);
    EXPECT_EQ(result, c.result) << c.limit_ms;
    EXPECT_EQ(elapsed, static_cast<systime_t>(c.elapsed_ms * 10)) << c.limit_ms;
  }
}

TEST(MotorMeasurement, ConfigurationScopePutsTheConfigurationBackWhenAnExceptionPasses) {
  SimActuator a;
  const auto before = a.conf_bytes();
  float inside = 0.0f;
  a.sim.run_custom_task("scope", [&] {
    try {
      mc_calib::conf_restore::context_t scope;
      mc_calib::mcconf().speed_kp = 9.0f;
      zelk::instance().mc.set_configuration(mc_calib::mcconf());
      inside = zelk::instance().mc.configuration.speed_kp;
      throw std::runtime_error("routine failed");
    } catch (const std::runtime_error&) {
    }
  }, true, true);
  EXPECT_EQ(inside, 9.0f);
  EXPECT_EQ(a.conf_bytes(), before);
}

TEST(EncoderCalibration, NoReadingsStillSpinsAndBrakes) {
  SimActuator a(sensorless_conf(zelk::sensor_port_mode::iCMU_SPI));
  const float start = a.sim.get_motor_model()->get_motor_pos().value();
  bool ok = false;
  a.sim.run_custom_task("calibrate", [&] { ok = mc_calib::calibrate_encoder(0); }, true, true);
  EXPECT_TRUE(ok);
  EXPECT_GT(std::fabs(a.sim.get_motor_model()->get_motor_pos().value() - start), 90.0f);
  EXPECT_EQ(a.sim.num_sent_usb_payloads(), 0u);
  EXPECT_EQ(a.mc().configuration.position_sensor, zelk::sensor_port_mode::iCMU_SPI);
  expect_handed_back(a);
}

// The readings are the chip's: the recorded raw tracks of the simulated iC-MU, from their
// first entry on, whichever angle source the controller runs on otherwise (the encoder's is
// replaced by the observer for the run and comes back afterwards).
TEST(EncoderCalibration, ShellSendsTheChipsRawReadings) {
  for (zelk::sensor_mode_t angle : {zelk::sensor_mode_t::SENSORLESS, zelk::sensor_mode_t::ENCODER}) {
    SCOPED_TRACE(static_cast<int>(angle));
    zelk::zelk_mc_conf_t conf = simtest::a450_conf();
    conf.position_sensor = zelk::sensor_port_mode::iCMU_SPI;
    conf.e_angle_sensor_mode = angle;
    SimActuator a(conf);
    const auto before = a.conf_bytes();
    // 0.001 x 64 x 130: 8 readings.
    payload_t request{std::byte{21}};
    for (char c : std::string_view("calibrate_icmu_encoder 0.001")) request.push_back(static_cast<std::byte>(c));
    const auto sent = a.request(request);
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].data()) + 1, sent[0].size() - 1),
              "Starting calibration in automatic mode");
    for (std::size_t i = 1; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].size(), 5u);
      EXPECT_EQ(sent[i][0], std::byte{248});
      const auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(std::to_integer<int>(sent[i][at]) | std::to_integer<int>(sent[i][at + 1]) << 8);
      };
      EXPECT_EQ(word(1), zelk::icmu_raw_track_b[i - 1]) << i;
      EXPECT_EQ(word(3), zelk::icmu_raw_track_a[i - 1]) << i;
    }
    EXPECT_EQ(a.conf_bytes(), before);
    EXPECT_TRUE(a.mc().encoder().is_configured());
    EXPECT_TRUE(a.mc().encoder().index_found());
    expect_handed_back(a);
  }
  SimActuator a(sensorless_conf(zelk::sensor_port_mode::iCMU_SPI));
  for (const char* x : {"-1", "nan", "1e30", "600000"})
    EXPECT_THAT(a.shell(std::string("calibrate_icmu_encoder ") + x), ElementsAre("Invalid argument(s).\n")) << x;
}

// A chip that does not enter its calibration mode is a failure: nothing is sent, the motor
// is released and the chip is set up again with the configured calibration.
TEST(EncoderCalibration, AFailedSwitchToCalibrationModeFails) {
  zelk::zelk_mc_conf_t conf = simtest::a450_conf();
  SimActuator a(conf);
  const auto before = a.conf_bytes();
  a.sim.run_custom_task("break", [] { zelk::instance().encoder_sim.sensor = 0; }, true, true);  // the chip stops answering
  EXPECT_THAT(a.shell("calibrate_icmu_encoder 0.001"),
              ElementsAre("Starting calibration in automatic mode", "failed switching encoder to calibration mode: 1"));
  EXPECT_EQ(a.conf_bytes(), before);
  EXPECT_TRUE(a.mc().encoder().is_configured());
  a.sim.run(std::chrono::milliseconds(600));
  expect_handed_back(a);
  EXPECT_EQ(a.mc().get_fault(), FaultType::NoFault);
  // The manual mode samples nothing either.
  a.sim.run_custom_task("break", [] { zelk::instance().encoder_sim.sensor = 0; }, true, true);
  EXPECT_THAT(a.shell("calibrate_icmu_encoder 0.001 manual"),
              ElementsAre("Entering in manual calibration mode", "Raw data record will start in 3 seconds...",
                          "2 seconds...", "1 seconds...", "failed switching encoder to calibration mode: 1"));
  EXPECT_TRUE(a.mc().encoder().is_configured());
}

// Without an iC-MU there is nothing to calibrate: refused before the motor moves, the
// configuration untouched.
TEST(EncoderCalibration, WithoutAnIcMuNothingRuns) {
  for (zelk::sensor_port_mode sensor : {zelk::sensor_port_mode::AS5047P_SPI, zelk::sensor_port_mode::Sensorless}) {
    SimActuator a(sensorless_conf(sensor));
    const auto before = a.conf_bytes();
    const float start = a.sim.get_motor_model()->get_motor_pos().value();
    EXPECT_THAT(a.shell("calibrate_icmu_encoder 0.001"),
                ElementsAre("Starting calibration in automatic mode", "no iC-MU encoder to calibrate"));
    EXPECT_EQ(a.sim.get_motor_model()->get_motor_pos().value(), start);
    EXPECT_EQ(a.conf_bytes(), before);
    expect_handed_back(a);
  }
}
