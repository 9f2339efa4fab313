// High-frequency injection driven by hand: the pulse sequence, the inductance samples, the
// evaluation of a cycle, the tracking loop's guards, the amplitude limit and the plot stream.
#include "foc_stand_in.hpp"

#include "mock/log.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace zelk;

namespace {

constexpr float pi = 3.14159265f;
// Volts per ADC count at the supply input: 3.3 V over 4095 counts, scaled up by the divider, about
// 0.0151 V. Full scale is about 61.8 V.
constexpr float volts_per_count = 3.3f / 4095.0f * 18.727272f;

class Hfi : public foctest::StandInFixture {
 protected:
  void SetUp() override {
    conf.foc_loop_freq = qty::hertz(30000.0f);
    conf.hfi_freq_start = qty::kilohertz(30.0f);
    attach_stand_ins();
    foc.ld = 700.0f;
    foc.lq = 900.0f;
    // The supply is fed in as a raw ADC count, 48 V being 3181 counts, so that v_supply comes
    // through the controller's own conversion.
    inst.adc_adapter.group_data(2)[2] = static_cast<std::uint16_t>(std::lround(48.0f / volts_per_count));
    foc.v_supply = foc.get_floored_v_supply();
    // The sample count is set before the reset, so that the cycle starts afresh with that count.
    foc.update_hfi_samples(hfi_sample_t::_32);
    foc.reset_hfi_state();
  }

  // One control step of injection with the given alpha/beta current and no base modulation.
  void step(float i_alpha, float i_beta) {
    // The filtered and the raw currents get the same value, so the response does not depend on
    // which of them is read.
    foc.i_alpha = foc.i_alpha_raw = i_alpha;
    foc.i_beta = foc.i_beta_raw = i_beta;
    float ma = 0.0f, mb = 0.0f;
    foc.apply_hfi_modulation(33.0f, ma, mb);
  }
  // The direction of the pulse waiting to go out. It means something only for a non-zero pulse, as
  // atan2 of two zeros is 0.
  float pending_angle() const { return std::atan2(foc.mod_beta_pending, foc.mod_alpha_pending); }
};

float wrapped(float a) { return utils::normalized_angle(radian_t(a)).value(); }

TEST_F(Hfi, SixteenSamplesStepThroughEverySecondDirectionAndACycleTakesThirtyTwoSteps) {
  // Replaces the 32 samples from SetUp; the direction table keeps 32 entries, so 16 samples
  // advance by two entries each.
  foc.update_hfi_samples(hfi_sample_t::_16);
  foc.reset_hfi_state();
  ASSERT_EQ(foc.hfi.hfi_table_step, 2u);
  step(0.0f, 0.0f);  // first pulse of direction 0 after the reset
  std::vector<float> directions{pending_angle()};
  int steps = 0;
  // Unit vector of the last positive pulse, beginning with direction 0. The simulated response has
  // to lie along it.
  float c = 1.0f, s = 0.0f;
  do {
    step(0.0f, 0.0f);  // negative pulse, projection taken
    step(0.5f * c, 0.5f * s);  // positive pulse of the next direction, response 0.5 A
    steps += 2;
    // The pulse now pending is the next direction; it is scaled to length 1 so that the following
    // response is 0.5 A whatever the pulse voltage.
    c = foc.mod_alpha_pending, s = foc.mod_beta_pending;
    const float norm = std::sqrt(c * c + s * s);
    c /= norm, s /= norm;
    directions.push_back(pending_angle());
  } while (foc.hfi.hfi_sample_index != 0 && steps < 100);
  // Two steps for each of 16 directions. The limit of 100 in the loop only ends a sequence that
  // never returns to index 0.
  EXPECT_EQ(steps, 32);
  // 16 directions and the first one again, since the last step already sends the pulse that opens
  // the next cycle.
  ASSERT_EQ(directions.size(), 17u);
  for (std::size_t j = 0; j < directions.size(); ++j)
    EXPECT_NEAR(std::fabs(utils::angle_difference(radian_t(directions[j]),
                                                  radian_t(wrapped(2.0f * pi * static_cast<float>(2 * j % 32) / 32.0f)))
                              .value()),
                0.0f, 1e-3f)
        << j;
  // 16 samples of 0.5 A; the rest of the buffer untouched.
  const float v = conf.hfi_voltage_start.value();
  // The inductance is voltage over frequency times current change, in uH: at 30 kHz and 0.5 A each
  // volt of pulse stands for about 67 uH.
  for (int k = 0; k < 32; ++k) {
    if (k < 16) {
      EXPECT_FLOAT_EQ(foc.hfi.hfi_di_samples[k], 0.5f) << k;
      EXPECT_NEAR(foc.hfi.hfi_l_samples[k], v / (30000.0f * 9166.0f / 9166.6667f * 0.5f) * 1e6f, 5.0f) << k;
    } else {
      EXPECT_EQ(foc.hfi.hfi_l_samples[k], 0.0f) << k;
    }
  }
}

TEST_F(Hfi, ResponseOfAHundredthAmpereOrLessRecordsNoInductance) {
  // A marker, to show that the slot is left as it was rather than overwritten with 0.
  foc.hfi.hfi_l_samples[0] = 123.0f;
  step(0.0f, 0.0f);
  step(0.0f, 0.0f);
  step(0.01f, 0.0f);
  EXPECT_FLOAT_EQ(foc.hfi.hfi_di_samples[0], 0.01f);
  EXPECT_FLOAT_EQ(foc.hfi_last_di, 0.01f);
  EXPECT_EQ(foc.hfi.hfi_l_samples[0], 123.0f);
  EXPECT_TRUE(std::isnan(foc.hfi_last_l));
  EXPECT_EQ(foc.hfi.hfi_sample_index, 1u);  // the direction still counts
  step(0.0f, 0.0f);
  // With 32 samples direction 1 lies at 11.25 degrees. The current is laid along it, so its
  // projection is the full 0.02 A, above the limit.
  const float c1 = std::cos(2.0f * pi / 32.0f), s1 = std::sin(2.0f * pi / 32.0f);
  step(0.02f * c1, 0.02f * s1);
  EXPECT_GT(foc.hfi.hfi_l_samples[1], 0.0f);
  EXPECT_EQ(foc.hfi_last_l, foc.hfi.hfi_l_samples[1]);
}

// L(theta) = 800 - 100 cos(2 theta) + first * cos(theta): the axis at 0, the largest
// inductance at 0 for first > 0 (a vote to turn a candidate at 0), at pi for first < 0.
void fill_samples(foc_controller_t& foc, float first) {
  // With `first` at 30 the curve is 730 at 0, 670 at pi and 900 at a quarter turn: the
  // double-angle term makes both ends of the axis low, and only the small first harmonic tells
  // them apart.
  for (int k = 0; k < 32; ++k) {
    const float th = 2.0f * pi * static_cast<float>(k) / 32.0f;
    foc.hfi.hfi_l_samples[k] = 800.0f - 100.0f * std::cos(2.0f * th) + first * std::cos(th);
  }
}

TEST_F(Hfi, AStrictMajorityOfPolarityVotesTurnsTheEstimate) {
  conf.hfi_start_samples = 5;
  struct Case {
    std::uint64_t earlier_votes;
    float first;
    std::uint64_t votes;
    bool turned;
  } cases[] = {{2, 30.0f, 3, true}, {2, -30.0f, 2, false}, {3, -30.0f, 3, true}, {1, 30.0f, 2, false}};
  // The fifth of five cycles decides, and more than 2.5 votes are needed. 2 earlier votes and one
  // more make 3, which turns; 1 and one more make 2, which does not. In the third case the 3
  // earlier votes suffice although the last cycle votes against.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.votes);
    foc.hfi.hfi_cycle_count = 4;
    foc.hfi.hfi_flip_count = c.earlier_votes;
    // Near 0, so that the candidate is the end of the axis at 0 and a turned result shows up at
    // pi.
    foc.hfi.hfi_angle_estimate = 0.1f;
    fill_samples(foc, c.first);
    foc.hfi_thread_run_inside_loop();
    EXPECT_EQ(foc.hfi.hfi_cycle_count, 5u);
    EXPECT_EQ(foc.hfi.hfi_flip_count, c.votes);
    EXPECT_TRUE(foc.is_hfi_estimation_done());
    // pi and -pi are the same angle, so only the magnitude is compared.
    EXPECT_NEAR(std::fabs(foc.hfi.hfi_angle_estimate), c.turned ? pi : 0.0f, 0.05f);
    EXPECT_EQ(foc.hfi_phase, foc.hfi.hfi_angle_estimate);
  }
}

TEST_F(Hfi, CandidateAxisSideFollowsThePreviousEstimate) {
  // Far more cycles than the one run here, so no vote is settled and the side can come only from
  // the previous estimate.
  conf.hfi_start_samples = 65;
  fill_samples(foc, 0.0f);
  // Without a first harmonic 0 and pi fit equally well. 3.0 is 0.14 rad from pi, so that end is
  // taken.
  foc.hfi.hfi_angle_estimate = 3.0f;
  foc.hfi_thread_run_inside_loop();
  EXPECT_NEAR(std::fabs(foc.hfi.hfi_angle_estimate), pi, 0.05f);
  EXPECT_NEAR(foc.hfi_axis_angle, -pi / 2.0f, 0.05f);
  EXPECT_EQ(foc.hfi.hfi_cycle_count, 1u);
}

TEST_F(Hfi, EstimationDoneLineOnlyAtVerbosityAboveZero) {
  conf.hfi_start_samples = 1;
  int level = 0;
  // The log reads its level through this global pointer, which is aimed at a local variable here.
  // It must be put back before the test ends, or it would dangle.
  int* const saved = ::mock::log::verbosity_level_ptr;
  ::mock::log::verbosity_level_ptr = &level;
  for (int l : {0, 1}) {
    level = l;
    // Starts the estimate over for each level; a cycle evaluated after it is done would not finish
    // it a second time.
    foc.reset_hfi_state();
    fill_samples(foc, -30.0f);
    testing::internal::CaptureStdout();
    foc.hfi_thread_run_inside_loop();
    const std::string out = testing::internal::GetCapturedStdout();
    if (l == 0) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("Estimation done from"), std::string::npos) << out;
      // The single cycle has its largest inductance at pi, so it casts no vote to turn: 0 of 1.
      EXPECT_NE(out.find("flip count: 0 / 1 @"), std::string::npos) << out;
    }
  }
  ::mock::log::verbosity_level_ptr = saved;
}

// The value follows the id and index bytes, lowest byte first. The bits are assembled by shifts
// and copied into the float with memcpy, so neither byte order nor aliasing of the host matters.
float packet_value(const std::array<std::byte, 6>& p) {
  std::uint32_t bits = 0;
  for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(p[2 + k]) << (8 * k);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST_F(Hfi, PlotModesSendTheirSamplesAsPlotDataPackets) {
  for (int k = 0; k < 32; ++k) foc.hfi.hfi_l_samples[k] = 500.0f + static_cast<float>(k);
  conf.hfi_start_samples = 0;  // done: the evaluation only streams
  foc.hfi_plot_mode = 2;
  foc.hfi_plot_index = 5;
  foc.hfi_thread_run_inside_loop();
  ASSERT_EQ(host.hfi_packets.size(), 16u);
  // Mode 2 sends every second sample. The plot index 5 is odd, so this cycle sends 1, 3, up to 31,
  // and the index moves on to 6 so that the next one would send the even samples. Each value is
  // 500 plus its index.
  for (std::size_t j = 0; j < 16; ++j) {
    const auto& p = host.hfi_packets[j];
    EXPECT_EQ(p[0], std::byte{76});
    EXPECT_EQ(static_cast<int>(p[1]), static_cast<int>(1 + 2 * j));
    EXPECT_EQ(packet_value(p), 501.0f + 2.0f * static_cast<float>(j));
  }
  EXPECT_EQ(foc.hfi_plot_index, 6);

  // -1: one sample per cycle, the index wrapping at the cycle's length.
  host.hfi_packets.clear();
  foc.hfi_plot_mode = -1;
  // One past the last sample, so the wrap happens on this very call: sample 0 is sent and the
  // index goes on to 1.
  foc.hfi_plot_index = 32;
  foc.hfi_thread_run_inside_loop();
  ASSERT_EQ(host.hfi_packets.size(), 1u);
  EXPECT_EQ(static_cast<int>(host.hfi_packets[0][1]), 0);
  EXPECT_EQ(foc.hfi_plot_index, 1);

  // -3: all samples, then -2 keeps an idle controller injecting, then -2 ends the stream.
  host.hfi_packets.clear();
  foc.hfi_plot_mode = -3;
  foc.stop_pwm_isr();
  foc.hfi_thread_run_inside_loop();
  EXPECT_EQ(host.hfi_packets.size(), 32u);
  EXPECT_EQ(foc.hfi_plot_mode, -2);
  EXPECT_EQ(foc.get_control_mode(), ControlMode::TrackHFI);
  // Starting injection from idle begins a fresh cycle: first direction, and no earlier projection
  // to measure against.
  EXPECT_EQ(foc.hfi.hfi_sample_index, 0u);
  EXPECT_TRUE(std::isnan(foc.hfi.hfi_prev_projection));
  foc.hfi_thread_run_inside_loop();
  EXPECT_EQ(host.hfi_packets.size(), 64u);
  EXPECT_EQ(foc.hfi_plot_mode, 0);
  foc.hfi_thread_run_inside_loop();
  EXPECT_EQ(host.hfi_packets.size(), 64u);
}

TEST(HfiPacket, PlotDataBytes) {
  const auto p = hfi_l_packet(7, 1.5f);  // 1.5f = 0x3FC00000
  // The id, the sample index, then the four float bytes with the lowest first, the same layout
  // packet_value reads.
  const std::array<std::byte, 6> want{std::byte{76}, std::byte{7}, std::byte{0}, std::byte{0}, std::byte{0xC0},
                                      std::byte{0x3F}};
  EXPECT_EQ(p, want);
}

TEST_F(Hfi, WithoutSaliencyTheTrackingLoopIsNeverCalled) {
  conf.hfi_start_samples = 0;  // estimate done: the 45 degree and d/q procedures run
  conf.hfi_gain = qty::hertz(0.3f);
  foc.e_speed_fast = 100.0f;
  for (mc_hfi_style style : {mc_hfi_style::HFI_45deg, mc_hfi_style::HFI_dqCoupling}) {
    for (bool salient : {false, true}) {
      SCOPED_TRACE(::testing::Message() << style << (salient ? " salient" : " round"));
      conf.hfi_flavor = style;
      foc.lq = salient ? 900.0f : 700.0f;
      foc.reset_hfi_state();
      // Pretends the alpha/beta cycle ran last, so that the next step has to switch to the
      // procedure of the configured style.
      foc.hfi.hfi_procedure = 0;
      // The first measuring halves of a new procedure send pulses only: the pulses of the
      // alpha/beta cycle are still in flight.
      foc.hfi.hfi_angle_estimate = 0.25f;
      step(0.0f, 0.0f);
      EXPECT_EQ(foc.hfi.hfi_procedure, style == mc_hfi_style::HFI_45deg ? 1 : 2);
      step(0.0f, 0.0f);  // projection
      step(0.3f, 0.2f);  // response, not measured
      // The pulses of the new procedure have no valid response yet, so the first pair must neither
      // record a current change nor move the angle.
      EXPECT_TRUE(std::isnan(foc.hfi_last_di));
      EXPECT_EQ(foc.hfi.hfi_angle_estimate, 0.25f);
      // Fresh known values, so that a change seen below can come only from the pair that is
      // measured.
      foc.hfi.hfi_angle_estimate = 0.5f;
      foc.hfi.hfi_speed_state = 0.0f;
      step(0.0f, 0.0f);  // projection
      step(0.3f, 0.2f);  // response
      EXPECT_TRUE(std::isfinite(foc.hfi_last_di));
      if (salient) {
        EXPECT_NE(foc.hfi.hfi_angle_estimate, 0.5f);
      } else {
        // With lq equal to ld there is nothing to steer by, and the angle and speed state must
        // stay exactly as set, not just close.
        EXPECT_EQ(foc.hfi.hfi_angle_estimate, 0.5f);
        EXPECT_EQ(foc.hfi.hfi_speed_state, 0.0f);
      }
    }
  }
}

TEST_F(Hfi, AmplitudeShrinksToZeroAsTheDutyApproachesOne) {
  const float start = conf.hfi_voltage_start.value();
  // The voltage range at 48 V, about 26.3 V, of which the unused share of the duty is left for
  // pulses: 2.63 V at duty 0.9 and 0.26 V at 0.99.
  const float room = 48.0f * 0.8660254f * 2.0f / 3.0f * 0.95f;
  float previous = start;
  // Rising values, so that each amplitude can be compared with the one before. 1.2 counts as 1
  // instead of giving a negative room, and -1 counts by its magnitude.
  for (float duty : {0.0f, 0.3f, 0.6f, 0.9f, 0.99f, 0.999f, 1.0f, 1.2f, -1.0f}) {
    SCOPED_TRACE(duty);
    foc.output_dutycycle = duty;
    const float v = foc.calc_hfi_voltage(0.0f);
    EXPECT_NEAR(v, std::fmin(start, (1.0f - std::fmin(std::fabs(duty), 1.0f)) * room), 0.05f);
    EXPECT_GE(v, 0.0f);
    if (duty >= 0.0f) {
      EXPECT_LE(v, previous);
    }
    previous = v;
  }
  // At full duty the pulses are zero and nothing divides by them.
  foc.output_dutycycle = 1.0f;
  // Places the controller in a running 45 degree procedure with a finite earlier projection. The
  // exact comparisons below would also fail on a NaN from a division by the zero amplitude.
  conf.hfi_start_samples = 0;
  conf.hfi_flavor = mc_hfi_style::HFI_45deg;
  foc.reset_hfi_state();
  foc.hfi.hfi_procedure = 1;
  foc.hfi.hfi_toggle = false;
  foc.hfi.hfi_prev_projection = 0.0f;
  foc.hfi.hfi_angle_estimate = 0.5f;
  step(0.1f, 0.0f);
  EXPECT_EQ(foc.hfi.hfi_angle_estimate, 0.5f);
  EXPECT_EQ(foc.mod_alpha_pending, 0.0f);
  EXPECT_EQ(foc.mod_beta_pending, 0.0f);
  // After the start estimate the amplitude runs from the run to the max voltage with |iq|.
  foc.output_dutycycle = 0.0f;
  // The duty is back at 0 here, otherwise the room limit would hide the choice of voltage.
  EXPECT_NEAR(foc.calc_hfi_voltage(0.0f), conf.hfi_voltage_run.value(), 0.02f);
  EXPECT_NEAR(foc.calc_hfi_voltage(-conf.phase_current_max.value()), conf.hfi_voltage_max.value(), 0.02f);
}

// When the current loop uses injection (the decision of every control step).
TEST_F(Hfi, InjectionUseBySensorModeSpeedAndEstimate) {
  struct Case {
    const char* what;
    sensor_mode_t sensor;
    mc_hfi_style style;
    ControlMode mode;
    float rpm;
    bool calibration;
    bool done;
    bool used;
    bool torque_held;
  } cases[] = {
      {"track", sensor_mode_t::SENSORLESS, mc_hfi_style::HFI_ab, ControlMode::TrackHFI, 0.0f, true, false, true, true},
      {"hfi slow", sensor_mode_t::HFI, mc_hfi_style::HFI_ab, ControlMode::Current, 100.0f, false, false, true, true},
      {"hfi done", sensor_mode_t::HFI, mc_hfi_style::HFI_ab, ControlMode::Current, 100.0f, false, true, true, false},
      {"hfi fast", sensor_mode_t::HFI, mc_hfi_style::HFI_ab, ControlMode::Current, 2000.0f, false, false, false, false},
      {"calibrating", sensor_mode_t::HFI, mc_hfi_style::HFI_ab, ControlMode::Current, 0.0f, true, false, false, false},
      {"start", sensor_mode_t::HFI_START, mc_hfi_style::HFI_ab, ControlMode::Current, 0.0f, false, false, true, true},
      {"start done", sensor_mode_t::HFI_START, mc_hfi_style::HFI_ab, ControlMode::Current, 0.0f, false, true, false,
       false},
      {"start braking", sensor_mode_t::HFI_START, mc_hfi_style::HFI_ab, ControlMode::ActiveBrake, 0.0f, false, false,
       false, false},
      {"encoder dq", sensor_mode_t::ENCODER, mc_hfi_style::HFI_dqCoupling, ControlMode::Current, 0.0f, false, false,
       true, false},
      {"encoder ab", sensor_mode_t::ENCODER, mc_hfi_style::HFI_ab, ControlMode::Current, 0.0f, false, false, false,
       false},
      {"sensorless", sensor_mode_t::SENSORLESS, mc_hfi_style::HFI_ab, ControlMode::Current, 0.0f, false, false, false,
       false},
  };
  conf.hfi_speed_threshold = qty::rpm(1000.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conf.e_angle_sensor_mode = c.sensor;
    conf.hfi_flavor = c.style;
    // With 0 cycles required the estimate counts as done right after the reset; with 65 it is
    // still open during the single step below.
    conf.hfi_start_samples = c.done ? 0 : 65;
    foc.control_mode = c.mode;
    foc.gate_charge_counter = foc_controller_t::gate_charge_steps;
    foc.pwm_started = true;
    foc.calibration_active = c.calibration;
    // From rpm to rad/s: 100 rpm is about 10.5 rad/s.
    foc.e_speed_fast = c.rpm * pi / 30.0f;
    // Starts from not in use, so that the speed cases meet the entry limit of 1500 rpm and not the
    // higher one for staying.
    foc.hfi_in_use = false;
    foc.max_duty = 0.95f;
    foc.id_target = 0.0f;
    foc.iq_target = 2.0f;
    foc.reset_hfi_state();
    foc.control_current(66.0f);
    EXPECT_EQ(foc.hfi_in_use, c.used);
    // The torque current is withheld while an estimate is being made, so the motor does not drive
    // on an unknown angle. The encoder with d/q coupling injects without giving up torque.
    EXPECT_EQ(foc.iq_target, c.torque_held ? 0.0f : 2.0f);
    EXPECT_EQ(foc.hfi.hfi_toggle, !c.used);  // a first pulse went out
  }
  // Hysteresis: in use up to 1.8 times the threshold, entered only below 1.5 times.
  conf.e_angle_sensor_mode = sensor_mode_t::HFI;
  foc.control_mode = ControlMode::Current;
  foc.calibration_active = false;
  // 1600 rpm lies between the entry limit of 1500 and the exit limit of 1800, so the same speed
  // gives either answer, depending only on the state before.
  foc.e_speed_fast = 1600.0f * pi / 30.0f;
  foc.hfi_in_use = true;
  foc.control_current(66.0f);
  EXPECT_TRUE(foc.hfi_in_use);
  foc.hfi_in_use = false;
  foc.control_current(66.0f);
  EXPECT_FALSE(foc.hfi_in_use);

  // The start mode keeps its finished estimate from step to step while it drives; each step
  // that forgot it started a new estimate and took the torque away again.
  conf.e_angle_sensor_mode = sensor_mode_t::HFI_START;
  conf.hfi_start_samples = 5;
  foc.e_speed_fast = 0.0f;
  // Five of five cycles make a finished estimate; the two votes are a marker that a reset would
  // clear.
  foc.hfi.hfi_cycle_count = 5;
  foc.hfi.hfi_flip_count = 2;
  for (int step = 0; step < 3; ++step) {
    // Set again for each step, because a step that withholds the torque writes 0 into it and the
    // next check would then see the old zero.
    foc.iq_target = 2.0f;
    foc.control_current(66.0f);
    EXPECT_FALSE(foc.hfi_in_use);
    EXPECT_EQ(foc.iq_target, 2.0f);
    EXPECT_TRUE(foc.is_hfi_estimation_done());
  }
  EXPECT_EQ(foc.hfi.hfi_flip_count, 2u);
  EXPECT_TRUE(std::isnan(foc.hfi_last_l));
  // Other modes forget it as before.
  conf.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
  foc.control_current(66.0f);
  EXPECT_FALSE(foc.is_hfi_estimation_done());
}

}  // namespace
