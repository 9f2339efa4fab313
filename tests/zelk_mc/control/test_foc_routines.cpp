// The controller's identification and calibration routines on a whole running firmware
// against the motor model (7 pole pairs, 200 mOhm, ld 700 uH, lq 900 uH, encoder on the rotor
// 30 electrical degrees off), each routine started on the simulation thread as the shell
// starts it.
#include "../comm/comm_doubles.hpp"
#include "../fw_world.hpp"

#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using comm_test::RecordingSender;
using namespace zelk;

namespace {

constexpr float pi = 3.14159265f;

// The storage hooks are plain functions without a context argument, so the live Actuator publishes
// its stored record here. There is one pointer, so only one Actuator may exist at a time, and
// store_read dereferences it unchecked.
zelk_mc_conf_t* g_conf = nullptr;
bool store_init() { return true; }
bool store_read(zelk_mc_conf_t& c) {
  c = *g_conf;
  return true;
}
// Reports success but drops the record, so `stored` stays as the test made it, whatever the
// firmware saves.
bool store_write(const zelk_mc_conf_t&) { return true; }

// Used twice, for the defaults in model_conf and for the motor model in the Actuator, so the
// configured encoder offset and the model's true one start out equal at 30 degrees. A test that
// wants them to differ overrides one side.
motor_hw_params_t model_hw() {
  motor_hw_params_t hw{};
  hw.encoder_on_rotor = true;
  hw.encoder_e_offset = qty::degrees(30.0f);
  return hw;
}

// The stored configuration of an actuator built for the model's motor.
zelk_mc_conf_t model_conf() {
  // The profile defaults come first, then the values derived from the motor, then the test's own
  // settings. The overrides must stay last, or either defaults call could replace them.
  zelk_mc_conf_t c = get_default_configuration(ZelkModel::ZELK_A_450);
  set_defaults_from_hw(c, model_hw());
  c.adc_offsets_cal_on_boot = false;
  c.pwm_deadtime = qty::microseconds(0.0f);
  // The routines' limits follow from this value: measure_res_ind stops at half of it, 15 A here.
  // The fault level is twice the limit, so a current held at the limit stays well below a trip.
  c.phase_current_max = qty::amperes(30.0f);
  c.phase_current_fault = qty::amperes(60.0f);
  c.position_sensor = sensor_port_mode::AS5047P_SPI;
  c.e_angle_sensor_mode = sensor_mode_t::ENCODER;
  return c;
}

// One firmware instance wired to a motor model. The order of use is to construct it, adjust `hw`,
// `initial` and `env`, call start(), and then run routines through task(). Text the firmware sends
// is collected in `rec`, which texts() filters.
class Actuator : public fwtest::WorldDevice {
 public:
  // Keeps its own copy of the configuration, so the caller's may change or go away. g_conf has to
  // point at that copy before the firmware first reads its storage.
  explicit Actuator(const zelk_mc_conf_t& conf) : fwtest::WorldDevice(&zelk_mc_main, "actuator"), stored(conf) {
    g_conf = &stored;
    set_track_real_time(false);
    hw = model_hw();
  }
  // shutdown() comes first, because the firmware may still call store_read, which needs g_conf,
  // and because `rec` and `stored` are destroyed right after this body.
  ~Actuator() override {
    shutdown();
    g_conf = nullptr;
  }

  // Hands the model the settings as they stand now, so a test changes them before this call. The
  // simulation then runs until the firmware has finished its start-up; `inst` is null until
  // bind_world has been called, hence the check before the flag is read.
  void start() {
    model.init(hw, initial, env);
    run_while([this] { return !(inst && inst->init_sequence_done); });
  }
  // Runs `fn` on the simulation thread, where it may sleep, and returns once it is done.
  void task(const std::function<void()>& fn) { run_custom_task("routine", fn, true, true); }

  // Valid only after start(), since `inst` is null before that.
  foc_controller_t& foc() { return inst->foc; }
  zelk_mc_t& mc() { return inst->mc; }

  // Text packets sent from packet `from` on, without their id byte.
  std::vector<std::string> texts(std::size_t from = 0) const {
    // `from` counts packets of every kind, not texts, so a value taken from packets() marks a
    // point in time. Empty packets and other ids are skipped, and one trailing NUL is cut so that
    // texts compare as plain strings. A `from` past the end gives an empty list.
    std::vector<std::string> out;
    for (std::size_t i = from; i < rec.packets.size(); ++i) {
      const auto& p = rec.packets[i];
      if (!p.empty() && p[0] == std::byte{21}) {
        std::string t(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1);
        if (!t.empty() && t.back() == '\0') t.pop_back();
        out.push_back(t);
      }
    }
    return out;
  }
  std::size_t packets() const { return rec.packets.size(); }

  zelk_mc_conf_t stored;
  RecordingSender rec;
  firmware_instance_t* inst = nullptr;

 protected:
  // The base class binds first, then the storage hooks and the packet sender are put in, so that
  // the firmware loads `stored` and its replies land in `rec`. Setting `inst` here is also what
  // lets start() see the instance.
  void bind_world(firmware_instance_t& i) override {
    fwtest::WorldDevice::bind_world(i);
    inst = &i;
    i.mc.storage = {&store_init, &store_read, &store_write};
    i.commands.set_sender(&rec);
  }
};

// Matches anywhere in a text, so values may stand before or after the searched part; count_prefix
// is the stricter form for line starts.
bool contains(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// What every routine leaves behind, whatever its outcome.
void expect_released(Actuator& dev, const zelk_mc_conf_t* conf_before) {
  // The caller fetches the live record's address after the routine has ended, and the last check
  // below compares against that address.
  foc_controller_t& foc = dev.foc();
  EXPECT_EQ(foc.get_control_mode(), ControlMode::None);
  EXPECT_EQ(foc.id_command, 0.0f);
  EXPECT_EQ(foc.iq_command, 0.0f);
  EXPECT_FALSE(foc.calibration_active);
  EXPECT_FALSE(dev.mc().is_input_locked());
  // A count rather than a flag: 0 means that each widening taken for a long wait was also given
  // back, on the failure paths too.
  EXPECT_EQ(dev.mc().heartbeat.widenings(), 0);
  // Compares pointers, not contents: a routine that worked on settings of its own must have
  // pointed the controller back at the live record.
  EXPECT_EQ(foc.configuration(), conf_before);
}

}  // namespace

// ---- resistance -----------------------------------------------------------------------------

TEST(MeasureResistance, RampsHoldsAndMeasuresTheModelsResistance) {
  Actuator dev(model_conf());
  dev.start();
  float r = 0.0f;
  std::vector<float> ramp;
  bool ramp_seen = false;
  dev.task([&] {
    // The watchers are queued before the call because measure_resistance keeps this thread until
    // it is done; they run while it sleeps.
    foc_controller_t& foc = dev.foc();
    // A watcher fiber: the set-point 10 ms and 50 ms into the ramp.
    dev.inject_custom_task([&] { ramp.push_back(foc.id_command); }, fwtest::sim_now() + std::chrono::microseconds(10500));
    dev.inject_custom_task([&] { ramp.push_back(foc.id_command); }, fwtest::sim_now() + std::chrono::microseconds(50500));
    // The ramp of 2 A at 0.02 A per ms ends after 100 ms and the hold lasts another 500 ms, so 550
    // ms falls inside the hold.
    dev.inject_custom_task([&] { ramp_seen = std::fabs(foc.id_command - 2.0f) <= 0.001f && foc.is_running(); },
                           fwtest::sim_now() + std::chrono::milliseconds(550));
    r = foc.measure_resistance(ampere_t(2.0f), 2000).value();
  });
  ASSERT_EQ(ramp.size(), 2u);
  // The slope is 0.02 A per ms: 0.2 A after 10 ms and 1.0 A after 50 ms. The tolerance is just
  // over one millisecond of ramp, so the watcher may run on either side of a step.
  EXPECT_NEAR(ramp[0], 0.2f, 0.021f);
  EXPECT_NEAR(ramp[1], 1.0f, 0.021f);
  EXPECT_TRUE(ramp_seen);  // held at the set-point through the 500 ms wait
  // Three percent of 0.2 ohm, so 0.194 to 0.206 ohm passes.
  EXPECT_NEAR(r, 0.2f, 0.2f * 0.03f);
  const auto texts = dev.texts();
  EXPECT_TRUE(contains(texts, "Measured R: "));
  EXPECT_TRUE(contains(texts, "(I=2.000 A, 2000 samples)"));
  EXPECT_TRUE(contains(texts, "mod d:        "));
  EXPECT_TRUE(contains(texts, "current set 2.00 A"));
  expect_released(dev, &dev.mc().get_configuration());
}

namespace {

// Runs `routine` on the simulation thread with `side` injected `after` its start.
template <class R>
void run_with(Actuator& dev, std::chrono::microseconds after, const std::function<void()>& side, R&& routine) {
  // The side task is timed from just before the routine's first step, so `after` is a known phase
  // of the routine. Both run within one task, which returns only when done, so lambdas may capture
  // the caller's locals by reference.
  dev.task([&] {
    dev.inject_custom_task(side, fwtest::sim_now() + after);
    routine();
  });
}

}  // namespace

// A fault at either abort point ends the routine with the fault's name; a current that is
// not reached and samples that do not come are reported, never measured.
TEST(MeasureResistance, FaultsAndFailuresEndWithTheirTextAndNoResult) {
  struct Case {
    const char* name;
    // Time from the start of the routine at which `side` strikes; it selects the phase that is
    // interrupted.
    std::chrono::microseconds at;
    std::function<void(Actuator&)> side;
    float phase_current_max;
    const char* text;
  };
  // With a 100 ms ramp, 50 ms strikes at about half the set-point. At 650 ms the ramp and the 500
  // ms hold are over, so the routine is collecting samples. The limited case needs no side action:
  // its 1 A maximum alone keeps the 2 A from being reached.
  const std::vector<Case> cases{
      {"fault while ramping", std::chrono::milliseconds(50), [](Actuator& d) { d.mc().fault_stop(FaultType::OverCurrent); },
       30.0f, "fault found: OverCurrent"},
      {"fault while collecting", std::chrono::milliseconds(650),
       [](Actuator& d) { d.mc().fault_stop(FaultType::MotorOverheat); }, 30.0f, "fault found: MotorOverheat"},
      {"current limited", std::chrono::milliseconds(1), [](Actuator&) {}, 1.0f, "failed ramping current to 2.00 A: 1.0"},
      {"stopped while collecting", std::chrono::milliseconds(650), [](Actuator& d) { d.foc().stop_pwm(); }, 30.0f,
       "failed to collect samples: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelk_mc_conf_t conf = model_conf();
    // Both signs of the limit are narrowed together. With 1.0 the 2 A request is cut to 1 A, which
    // is the reached current the expected text quotes.
    conf.phase_current_max = qty::amperes(c.phase_current_max);
    conf.phase_current_min = qty::amperes(-c.phase_current_max);
    // A new device for each case, so that a fault or a stopped output cannot carry over into the
    // next.
    Actuator dev(conf);
    dev.start();
    float r = 0.0f;
    run_with(dev, c.at, [&] { c.side(dev); }, [&] { r = dev.foc().measure_resistance(ampere_t(2.0f), 200).value(); });
    // `r` started at 0, so NaN can only be the routine's own answer for no result.
    EXPECT_TRUE(std::isnan(r));
    const auto texts = dev.texts();
    // The last text is printed to help with a failure; the check for an empty list is needed
    // because back() on an empty vector is undefined.
    EXPECT_TRUE(contains(texts, c.text)) << (texts.empty() ? "" : texts.back());
    EXPECT_FALSE(contains(texts, "Measured R"));
    expect_released(dev, &dev.mc().get_configuration());
  }
}

// ---- inductance -----------------------------------------------------------------------------

TEST(MeasureInductance, MeasuresTheMeanInductanceAndTheSaliencyOfTheModel) {
  zelk_mc_conf_t conf = model_conf();
  conf.foc_loop_freq = qty::hertz(40000.0f);  // limited to 30 kHz for the measurement
  conf.hfi_samples = hfi_sample_t::_16;
  Actuator dev(conf);
  // Keeps the rotor from turning under the pulses, so that the whole cycle is measured at one
  // rotor angle.
  dev.env.stiction_torque = qty::newton_meters(5.0f);
  dev.start();
  float l = 0.0f;
  // An impossible value, so that an output the routine did not write is noticed below.
  ampere_t current(-1.0f);
  microhenry_t diff(-1.0f);
  std::uint32_t top_during = 0;
  dev.task([&] {
    // The timer has to be read while the measurement runs, since the routine puts the configured
    // frequency back before it returns.
    dev.inject_custom_task([&] { top_during = instance().timers.TIM_PWM->top; },
                           fwtest::sim_now() + std::chrono::milliseconds(100));
    l = dev.foc().measure_inductance(dutycycle_t(0.1f), 40, &current, &diff).value();
  });
  // The exact period would be 9166.67 counts, cut to a whole number. Had the configured 40 kHz
  // stayed in force, the value would be about 6875.
  EXPECT_EQ(top_during, 9166u);  // 30 kHz
  // The mean of ld and lq, (700 + 900) / 2 = 800 uH, within 10 percent; the difference checked
  // next is 900 - 700 = 200 uH.
  EXPECT_NEAR(l, 800.0f, 80.0f);
  EXPECT_NEAR(diff.value(), 200.0f, 60.0f);
  EXPECT_GT(current.value(), 0.05f);
  EXPECT_EQ(dev.foc().foc_freq_in_use(), 40000.0f);  // back at the configured frequency
  // The sample count and the sensor mode are the configured ones again, so settings changed for
  // the measurement would show here.
  EXPECT_EQ(dev.foc().hfi.hfi_samples_per_cycle, 16u);
  EXPECT_EQ(dev.foc().configuration()->e_angle_sensor_mode, sensor_mode_t::ENCODER);
  expect_released(dev, &dev.mc().get_configuration());
}

TEST(MeasureInductance, NoCycleOrAFaultGivesNanAndLeavesTheOutputs) {
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault" : "no cycle");
    Actuator dev(model_conf());
    dev.env.stiction_torque = qty::newton_meters(5.0f);
    dev.start();
    float l = 0.0f;
    ampere_t current(-1.0f);
    microhenry_t diff(-1.0f);
    std::chrono::microseconds took{};
    dev.task([&] {
      // Two ways to fail: a fault 60 ms into the measurement, or a stopped evaluation thread,
      // which leaves the routine waiting for a first cycle until it gives up.
      if (fault)
        dev.inject_custom_task([&] { dev.mc().fault_stop(FaultType::OverCurrent); },
                               fwtest::sim_now() + std::chrono::milliseconds(60));
      else
        dev.foc().hfi_thread.stop(true);  // no cycle is ever evaluated
      const auto t0 = fwtest::sim_now();
      l = dev.foc().measure_inductance(dutycycle_t(0.1f), 40, &current, &diff).value();
      took = fwtest::sim_now() - t0;
    });
    EXPECT_TRUE(std::isnan(l));
    // The outputs keep their -1 preset: a failed measurement returns NaN and must not write
    // partial results through the pointers.
    EXPECT_EQ(current.value(), -1.0f);
    EXPECT_EQ(diff.value(), -1.0f);
    const auto texts = dev.texts();
    EXPECT_TRUE(contains(texts, fault ? "fault found: OverCurrent" : "failed HFI init"));
    if (!fault) {
      // The wait for the first cycle is bounded: a little over 100 ms passes before the routine
      // reports the failure.
      EXPECT_GE(took, std::chrono::milliseconds(101));
      EXPECT_LT(took, std::chrono::milliseconds(110));
    }
    expect_released(dev, &dev.mc().get_configuration());
  }
}

// ---- resistance and inductance --------------------------------------------------------------

TEST(MeasureResInd, RaisesTheCurrentByHalfUntilOneVoltOrHalfTheMaximum) {
  struct Case {
    float phase_current_max;
    std::vector<std::string> trials;
    const char* final_current;
  };
  // Each trial is 1.5 times the one before, from 0.5 A. At 0.1 ohm, 8.543 A gives 0.85 V and
  // 12.814 A gives 1.28 V, past one volt, so 12.814 A is used. With a 10 A maximum, 3.797 A would
  // be followed by 5.695 A, above half the maximum, so the measurement runs at 5 A.
  const std::vector<Case> cases{
      {30.0f, {"0.500", "0.750", "1.125", "1.688", "2.531", "3.797", "5.695", "8.543", "12.814"}, "12.814"},
      {10.0f, {"0.500", "0.750", "1.125", "1.688", "2.531", "3.797"}, "5.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase_current_max);
    zelk_mc_conf_t conf = model_conf();
    conf.phase_current_max = qty::amperes(c.phase_current_max);
    // Configuration and model are both set to 0.1 ohm. At the model's usual 0.2 ohm one volt would
    // already be passed at 5.695 A, and the series would be shorter.
    conf.motor_phase_r = qty::ohms(0.1f);
    Actuator dev(conf);
    dev.hw.res = qty::milliohms(100.0f);
    // Aligned with the current vector at angle 0 and held: the slow current loop of the
    // routine would swing with a rotor jumping into line.
    dev.initial.init_pos = qty::degrees(30.0f / 7.0f);
    dev.env.stiction_torque = qty::newton_meters(5.0f);
    dev.start();
    ohm_t r(0.0f);
    microhenry_t l(0.0f), diff(0.0f);
    dev.task([&] { dev.foc().measure_res_ind(r, l, &diff, 200); });
    std::vector<std::string> currents;
    for (const std::string& t : dev.texts()) {
      const auto at = t.find("(I=");
      // Cuts the current out of "(I=2.000 A, ...", from behind the equals sign to the next space.
      // A trial takes 20 samples; anything else gets a star. The spaces around the number matter,
      // as " 20 samples" must not match "200 samples".
      if (t.rfind("Measured R: ", 0) == 0 && at != std::string::npos)
        currents.push_back(t.substr(at + 3, t.find(' ', at) - at - 3) + (t.find(" 20 samples") != std::string::npos ? "" : "*"));
    }
    std::vector<std::string> expected = c.trials;
    expected.push_back(std::string(c.final_current) + "*");  // the measurement proper, 200 samples
    EXPECT_EQ(currents, expected);
    // A retry or an abort would leave its message behind even if the final values came out right.
    for (const std::string& t : dev.texts())
      EXPECT_TRUE(t.find("fail") == std::string::npos && t.find("fault") == std::string::npos) << t;
    EXPECT_NEAR(r.value(), 0.1f, 0.005f);
    EXPECT_NEAR(l.value(), 800.0f, 100.0f);
    EXPECT_TRUE(contains(dev.texts(), "measured resistance: "));
    EXPECT_TRUE(contains(dev.texts(), "measured inductance: "));
    expect_released(dev, &dev.mc().get_configuration());
    // The routine only reports its results; the live controller gains stay as configured.
    EXPECT_EQ(dev.mc().get_configuration().current_kp, conf.current_kp);
  }
}

// ---- encoder --------------------------------------------------------------------------------

namespace {

// rfind with position 0 can match only at the very start, so this is a starts-with test that does
// not search the rest of the text.
std::size_t count_prefix(const std::vector<std::string>& texts, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

// Uses the wrapped difference, since offsets are angles: 359 and 1 degree are 2 degrees apart, not
// 358.
float offset_error(float a, float b) {
  return std::fabs(utils::angle_difference(degree_t(a), degree_t(b)).value());
}

}  // namespace

// As the shell's encoder_detect runs them: the ratio, then the offset with the ratio found.
TEST(EncoderDetect, FindsTheRatioAndTheOffsetOfTheModel) {
  Actuator dev(model_conf());
  dev.start();
  // A copy by value, taken before the routines run, to compare with the live record afterwards.
  const zelk_mc_conf_t live = dev.mc().get_configuration();
  float ratio = 0.0f;
  degree_t offset(-1.0f);
  bool ratio_ok = false, offset_ok = false;
  dev.task([&] {
    // The order matters: the second call takes the ratio that the first one writes. Its last
    // argument, 0, leaves the step count to be derived from that ratio.
    ratio_ok = dev.foc().encoder_detect_ratio(ampere_t(5.0f), true, ratio);
    offset_ok = dev.foc().encoder_detect_offset(ampere_t(5.0f), true, offset, ratio, 50, 0);
  });
  EXPECT_TRUE(ratio_ok);
  EXPECT_TRUE(offset_ok);
  EXPECT_EQ(ratio, 7.0f);
  EXPECT_LT(offset_error(offset.value(), 30.0f), 2.0f) << offset.value();
  const auto texts = dev.texts();
  EXPECT_TRUE(contains(texts, "Index found in 0 steps"));
  EXPECT_TRUE(contains(texts, "Detected ratio: 7.00"));
  EXPECT_EQ(count_prefix(texts, "------ rotating phase in iterations of 120.00 deg"), 2u);
  EXPECT_EQ(count_prefix(texts, "------ rotating phase in iterations of -120.00 deg"), 2u);
  EXPECT_EQ(count_prefix(texts, "Ovr: "), 42u);  // 3 x 7 steps each way
  EXPECT_TRUE(contains(texts, "Offset detected: "));
  expect_released(dev, &dev.mc().get_configuration());
  // The routines' settings stay their own: the live record is the one they found.
  EXPECT_EQ(dev.mc().get_configuration().encoder_e_offset, live.encoder_e_offset);
  EXPECT_EQ(dev.mc().get_configuration().motor_phase_lq_ld_diff, live.motor_phase_lq_ld_diff);
  EXPECT_FALSE(dev.mc().is_configuration_not_stored());
}

// An encoder turning against the field gives a negative ratio; one that does not follow it
// at all gives no ratio, where 120 / 0 would have been reported as found.
TEST(EncoderDetect, RatioOfAReversedEncoderAndNoneOfAStillOne) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "reversed");
    Actuator dev(model_conf());
    // The held case keeps the encoder's normal direction and instead uses a stiction far beyond
    // what 5 A can overcome.
    dev.hw.encoder_flipped = !held;
    if (held) dev.env.stiction_torque = qty::newton_meters(1000.0f);
    dev.start();
    // A value neither case can produce, so the failed run proves that the output was left alone.
    float ratio = 3.0f;
    bool ok = !held;
    dev.task([&] { ok = dev.foc().encoder_detect_ratio(ampere_t(5.0f), false, ratio); });
    EXPECT_EQ(ok, !held);
    // A field step of 120 electrical degrees turns the flipped encoder by -120 / 7, about -17.14
    // degrees, and 120 / -17.14 is -7.
    EXPECT_EQ(ratio, held ? 3.0f : -7.0f);
    EXPECT_EQ(contains(dev.texts(), "failed detecting ratio"), held);
    expect_released(dev, &dev.mc().get_configuration());
  }
}

TEST(EncoderDetect, RatioWithoutIndexGivesUpAfterThirtyOneTurns) {
  zelk_mc_conf_t conf = model_conf();
  // No encoder is configured, so no index pulse can ever arrive and the search has to end by
  // itself.
  conf.position_sensor = sensor_port_mode::Sensorless;
  Actuator dev(conf);
  dev.start();
  float ratio = 3.0f;
  bool ok = true;
  std::chrono::microseconds took{};
  dev.task([&] {
    const auto t0 = fwtest::sim_now();
    ok = dev.foc().encoder_detect_ratio(ampere_t(5.0f), true, ratio);
    took = fwtest::sim_now() - t0;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(ratio, 3.0f);
  EXPECT_TRUE(contains(dev.texts(), "Couldn't find index"));
  // 31 turns of 500 ms are 15.5 s; the upper bound leaves 100 ms for everything else, so one more
  // turn would fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(31 * 500));
  EXPECT_LT(took, std::chrono::milliseconds(31 * 500 + 100));
  expect_released(dev, &dev.mc().get_configuration());
}

// Count 0 takes three steps per unit of |ratio|; a ratio that is not finite or 0 (the shell
// passes NaN) takes the controller's own, and without any usable ratio nothing moves.
TEST(EncoderDetect, OffsetStepCountFollowsTheRatioAndFallsBackToTheControllers) {
  struct Case {
    float ratio;
    float controller_ratio;  // 0: the configured one
    unsigned long count;
    std::size_t steps;  // each way
  };
  const float nan = std::nanf("");
  // 7 and -7 both give 3 x 7 = 21 steps. An explicit count of 4 wins over the ratio. In the last
  // case both ratios are NaN, so no step count can be derived.
  const std::vector<Case> cases{{7.0f, 0.0f, 0, 21}, {-7.0f, 0.0f, 0, 21}, {nan, 0.0f, 0, 21},
                                {0.0f, 0.0f, 0, 21}, {7.0f, 0.0f, 4, 4},   {nan, nan, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ratio << " " << c.controller_ratio << " " << c.count);
    Actuator dev(model_conf());
    dev.start();
    degree_t offset(-1.0f);
    bool ok = false;
    float position_before = 0.0f;
    dev.task([&] {
      // NaN compares unequal to 0, so the last case does write its NaN into the controller and
      // takes the fallback away.
      if (c.controller_ratio != 0.0f) dev.foc().encoder_ratio = c.controller_ratio;
      position_before = dev.model.get_motor_pos().value();
      ok = dev.foc().encoder_detect_offset(ampere_t(5.0f), true, offset, c.ratio, 20, c.count);
    });
    const auto texts = dev.texts();
    EXPECT_EQ(count_prefix(texts, "Ovr: "), 2 * c.steps);
    EXPECT_EQ(ok, c.steps > 0);
    if (c.steps > 0) {
      EXPECT_LT(offset_error(offset.value(), 30.0f), 2.0f) << offset.value();
    } else {
      EXPECT_EQ(offset.value(), -1.0f);
      EXPECT_TRUE(contains(texts, "failed detecting offset"));
      // An exact comparison, which holds only if the rotor was not moved at all. The reference was
      // read on the simulation thread right before the call.
      EXPECT_EQ(dev.model.get_motor_pos().value(), position_before);
    }
    expect_released(dev, &dev.mc().get_configuration());
  }
}

// ---- injection tracking ---------------------------------------------------------------------

namespace {

// Held by stiction at 100 electrical degrees: the injection's torque does not turn it.
Actuator& held_rotor(Actuator& dev) {
  // The encoder offset is added before dividing by the pole pairs: (100 + 30) / 7 is about 18.57
  // mechanical degrees. This must run before start(), which passes `initial` to the model; the
  // device is returned so that the call can be chained.
  dev.initial.init_pos = qty::degrees((100.0f + 30.0f) / 7.0f);
  dev.env.stiction_torque = qty::newton_meters(5.0f);
  return dev;
}

}  // namespace

TEST(TrackHfi, WithoutSamplesASecondCallStopsWhatTheFirstStarted) {
  Actuator dev(model_conf());
  held_rotor(dev).start();
  ControlMode first{}, second{};
  bool forced_first = false, forced_second = true;
  dev.task([&] {
    foc_controller_t& foc = dev.foc();
    EXPECT_TRUE(foc.set_track_hfi(0, false));
    // Whether injection is in use is decided in the control step, so some steps must run before
    // hfi_in_use can be checked.
    chThdSleepMilliseconds(20);
    first = foc.get_control_mode();
    forced_first = foc.hfi_forced;
    EXPECT_TRUE(foc.is_running());
    EXPECT_TRUE(foc.hfi_in_use);
    EXPECT_TRUE(foc.set_track_hfi(0, false));
    // Read without a sleep: the mode must already be released when the second call returns.
    second = foc.get_control_mode();
    forced_second = foc.hfi_forced;
  });
  EXPECT_EQ(first, ControlMode::TrackHFI);
  EXPECT_TRUE(forced_first);
  EXPECT_EQ(second, ControlMode::None);
  EXPECT_FALSE(forced_second);
}

// The offset between encoder and injection angle, set or only reported, at the configured
// start frequency or, when that is unusable, at the frequency in use; with one control step
// per PWM period or per two.
TEST(TrackHfi, DetectsTheEncoderOffsetAndSetsItWhenAsked) {
  struct Case {
    bool set;
    bool v7;
    float start_khz;
  };
  const std::vector<Case> cases{{true, true, 20.0f}, {false, true, 20.0f}, {true, false, 20.0f},
                                {true, true, 0.0f},  {true, true, std::nanf("")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.set << " v7 " << c.v7 << " " << c.start_khz << " kHz");
    zelk_mc_conf_t conf = model_conf();
    // 170 degrees away from the model's true 30, so a detection that does not write and one that
    // does cannot be confused: the offset either stays at exactly 200 or lands near 30.
    conf.encoder_e_offset = qty::degrees(200.0f);
    conf.run_control_in_v7 = c.v7;
    conf.hfi_freq_start = qty::kilohertz(c.start_khz);
    Actuator dev(conf);
    held_rotor(dev).start();
    bool ok = false;
    dev.task([&] { ok = dev.foc().set_track_hfi(100, c.set); });
    EXPECT_TRUE(ok);
    const auto texts = dev.texts();
    EXPECT_TRUE(contains(texts, c.set ? "Set encoder offset: " : "Detected encoder offset: "));
    EXPECT_TRUE(contains(texts, "from 100 samples"));
    if (c.set)
      EXPECT_LT(offset_error(dev.foc().encoder_offset, 30.0f), 10.0f) << dev.foc().encoder_offset;
    else
      EXPECT_EQ(dev.foc().encoder_offset, 200.0f);
    EXPECT_FALSE(dev.foc().hfi_forced);
    expect_released(dev, &dev.mc().get_configuration());
  }
}

TEST(TrackHfi, StartEstimateThatNeverEndsTimesOut) {
  Actuator dev(model_conf());
  held_rotor(dev).start();
  bool ok = true;
  dev.task([&] {
    // With the evaluation thread stopped no cycle is ever counted, hence the 0 of 65 in the
    // message. The offset must stay at 30 although setting it was requested.
    dev.foc().hfi_thread.stop(true);
    ok = dev.foc().set_track_hfi(100, true);
  });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(dev.texts(), "HFI initial estimation timeout 0/65 cycles"));
  EXPECT_FALSE(dev.foc().hfi_forced);
  EXPECT_EQ(dev.foc().encoder_offset, 30.0f);
  expect_released(dev, &dev.mc().get_configuration());
}

// A configuration whose encoder offset is still to be found (negative) has the controller
// object find it by injection tracking once started.
TEST(TrackHfi, StartUpDetectsAnOffsetStillToBeFound) {
  zelk_mc_conf_t conf = model_conf();
  conf.encoder_e_offset = qty::degrees(-100.0f);
  Actuator dev(conf);
  held_rotor(dev).start();
  // start() returns once the init sequence is done, while the detection is still outstanding. The
  // simulated second after this gives it time to finish.
  EXPECT_TRUE(dev.mc().encoder_detection_pending);
  dev.run(std::chrono::milliseconds(1000));
  EXPECT_FALSE(dev.mc().encoder_detection_pending);
  EXPECT_TRUE(contains(dev.texts(), "Set encoder offset: "));
  EXPECT_TRUE(contains(dev.texts(), "from 100 samples"));
  EXPECT_LT(offset_error(dev.foc().encoder_offset, 30.0f), 10.0f) << dev.foc().encoder_offset;
  EXPECT_EQ(dev.foc().get_control_mode(), ControlMode::None);
}
