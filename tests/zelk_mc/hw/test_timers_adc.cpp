/*
 * Tests the simulated PWM timer and the ADC that samples from its interrupt. Most tests run a
 * short firmware body on a WorldDevice: they initialise the timer, set handlers, start it, sleep
 * in simulated time and stop it. Each interrupt marks a sample point on the world and runs the
 * handlers, so exact times and counts can be expected. Handlers are plain functions without
 * context and report through globals, which each test resets before its run. Invalid use is
 * expected to throw, and the checks compare the message text.
 */
#include "../comm/comm_doubles.hpp"
#include "../fw_world.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/comm/commands_handler.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using fwtest::sim_now;
using fwtest::thrown_text;
using fwtest::WorldDevice;
using std::chrono::microseconds;
using testing::HasSubstr;

namespace {

// One interrupt: its simulated time and the counting direction the handler saw.
struct Tick {
  microseconds at;
  bool down;
};
// Handlers are plain function pointers: they record into the running test's list.
std::vector<Tick>* ticks = nullptr;
// Needs ticks to point at a live list while the timer runs; tests set it before the run and clear
// it afterwards.
void record_tick() { ticks->push_back({sim_now(), hw::timer::pwm_counting_down()}); }
// Six ticks enclose the five gaps that are compared.
bool seen_enough() { return ticks->size() >= 6; }

int regular_calls = 0, injected_calls = 0;
void count_regular() { ++regular_calls; }
void count_injected() { ++injected_calls; }

// NaN is unequal to itself, so a floating phase cannot be checked with EXPECT_EQ.
bool is_nan(float f) { return std::isnan(f); }

}  // namespace

// ---- arithmetic -----------------------------------------------------------------------------

TEST(TimerArithmetic, TopsAndDeadTimeRegister) {
  // The timer clock is 275 MHz: 275e6 / 30000 = 9166.67, rounded to 9167, and 275e6 / 20000 is
  // exactly 13750.
  EXPECT_EQ(hw::timer::freq_to_top(hertz_t(30000.0f)), 9167);
  EXPECT_EQ(hw::timer::freq_to_top(hertz_t(20000.0f)), 13750);
  // The dead time becomes clocks first, with the fraction cut off. 500 ns is 137 clocks, 137 / 2 =
  // 68 and 68 - 64 = 4, so 0x84. 1000 ns is 275 clocks, 275 / 8 = 34 and 34 - 32 = 2, so 0xC2.
  struct Case {
    float ns;
    int low_byte;
  } cases[] = {
      {100.0f, 27},     // up to 127 clocks: clocks
      {500.0f, 0x84},   // up to 254: 0x80 | (d/2t - 64)
      {1000.0f, 0xC2},  // up to 504: 0xC0 | (d/8t - 32)
      {2000.0f, 0xE2},  // up to 1008: 0xE0 | (d/16t - 32)
  };
  for (const auto& c : cases)
    EXPECT_EQ(hw::timer::calculate_DTG_reg(hw::timer::nanosecond_f(c.ns), hertz_t(275e6f)) & 0xFF,
              c.low_byte)
        << c.ns;
  // 4000 ns is 1100 clocks, beyond the 1008 the register can express, so the result is -1 and not
  // a shortened dead time.
  EXPECT_EQ(hw::timer::calculate_DTG_reg(hw::timer::nanosecond_f(4000.0f), hertz_t(275e6f)), -1);
}

// ---- the PWM interrupt ----------------------------------------------------------------------

TEST(PwmTimer, TwentyKilohertzInterruptsEveryFiftyMicrosecondsAlternatingDirection) {
  std::vector<Tick> seen;
  ticks = &seen;
  WorldDevice dev([] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    EXPECT_EQ(zelk::instance().timers.TIM_PWM->top, 13750u);
    EXPECT_FLOAT_EQ(hw::timer::get_pwm_period().value(), 50.0f);
    hw::timer::enable_samp_interrupt(&record_tick);
    hw::timer::start();
    // The first interrupt comes at the start itself, so 120 us holds those at 0, 50 and 100 us.
    chThdSleepMicroseconds(120);
    hw::timer::stop();
  });
  dev.run_to_end();
  ticks = nullptr;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].at, 0us);
  EXPECT_EQ(seen[1].at, 50us);
  EXPECT_EQ(seen[2].at, 100us);
  // In centre-aligned mode the counter turns round at each interrupt, so neighbouring ticks must
  // differ in direction.
  EXPECT_NE(seen[0].down, seen[1].down);
  EXPECT_NE(seen[1].down, seen[2].down);
  EXPECT_EQ(dev.sample_points, 3u);
}

TEST(PwmTimer, ThirtyKilohertzCarriesTheFractionalMicroseconds) {
  std::vector<Tick> seen;
  ticks = &seen;
  WorldDevice dev([] {
    hw::timer::init(hertz_t(30000.0f), false, false);
    // Edge-aligned mode uses a top one lower than the 9167 of freq_to_top.
    EXPECT_EQ(zelk::instance().timers.TIM_PWM->top, 9166u);
    hw::timer::enable_samp_interrupt(&record_tick);
    hw::timer::start();
    // Eight gaps of at most 34 us, so at least nine ticks are certain to fit.
    chThdSleepMicroseconds(8 * 34);
    hw::timer::stop();
  });
  dev.run_to_end();
  ticks = nullptr;
  ASSERT_GE(seen.size(), 9u);
  std::vector<long> gaps;
  for (std::size_t i = 1; i < 9; ++i) gaps.push_back((seen[i].at - seen[i - 1].at).count());
  // A top of 9166 is 33.3309 us. The fractions add up as 0.3309, 0.6618 and 0.9927, then pass 1 on
  // the fourth gap, which becomes 34 and leaves 0.3236. From there two more short gaps follow
  // before the next 34.
  EXPECT_EQ(gaps, (std::vector<long>{33, 33, 33, 34, 33, 33, 34, 33}));
  for (const auto& t : seen) EXPECT_FALSE(t.down);  // edge-aligned: no toggling
}

// Over the whole range of tops, each gap is the whole microseconds of the period plus the
// carried fraction, as std::trunc cuts them.
TEST(PwmTimer, GapsAreTheTruncatedPeriodWithTheFractionCarriedForEveryTop) {
  for (std::uint32_t top : {1u, 9166u, 13751u, 2750001u, 4294967295u}) {
    SCOPED_TRACE(top);
    // Static, because the device body has no captures and can still use a static variable.
    static std::uint32_t the_top;
    the_top = top;
    std::vector<long> expected;
    float acc = 0.0f;
    for (int i = 0; i < 5; ++i) {
      // Uses float in the same order of operations, because at large tops the rounding of each
      // step decides the carried fraction. A top of 1 is 0.0036 us, so its expected gaps are all
      // 0.
      const float period = static_cast<float>(top) / 275000000.0f * 1000000.0f + acc;
      const float whole = std::trunc(period);
      acc = period - whole;
      expected.push_back(static_cast<long>(whole));
    }
    std::vector<Tick> seen;
    ticks = &seen;
    WorldDevice dev([] {
      hw::timer::init(hertz_t(30000.0f), false, false);
      // Replaces the top that init worked out from the frequency, so tops can be tested that no
      // round frequency gives.
      hw::timer::update_samp_top(1, the_top);
      hw::timer::enable_samp_interrupt(&record_tick);
      hw::timer::start();
      // Looks once per period (a top of 1 fires about 275 times per microsecond).
      while (!seen_enough()) chThdSleepMicroseconds(std::max<long>(1, the_top / 275));
      hw::timer::stop();
    });
    dev.run_to_end();
    ticks = nullptr;
    // The body polls only about once per period, so more than six ticks may have been recorded;
    // only the first five gaps are compared.
    ASSERT_GE(seen.size(), 6u);
    std::vector<long> gaps;
    for (std::size_t i = 1; i < 6; ++i) gaps.push_back((seen[i].at - seen[i - 1].at).count());
    EXPECT_EQ(gaps, expected);
  }
}

TEST(PwmTimer, StartStopMisuseAndInvalidTops) {
  WorldDevice dev([] {
    // A zero top would reschedule the interrupt every 0 us and stop simulated time.
    EXPECT_THAT(thrown_text([] { hw::timer::start(); }), HasSubstr("PWM top must be within"));
    EXPECT_FALSE(hw::timer::is_started());
    // None of these gives a usable top: zero, negative and NaN have no period, 3e8 Hz is faster
    // than the 275 MHz clock, and 0.01 Hz needs 2.75e10 clocks, more than 32 bits hold.
    for (float f : {0.0f, -5.0f, 3e8f, 0.01f, std::nanf("")})
      EXPECT_THAT(thrown_text([f] { hw::timer::init(hertz_t(f), true, false); }),
                  HasSubstr("PWM top must be within"))
          << f;
    EXPECT_THAT(thrown_text([] { hw::timer::stop(); }), HasSubstr("stop when not running"));
    hw::timer::init(hertz_t(20000.0f), true, false);
    EXPECT_THAT(thrown_text([] { hw::timer::update_samp_top(1, 0); }),
                HasSubstr("PWM top must be within"));
    // A refused update leaves the previous top in place.
    EXPECT_EQ(zelk::instance().timers.TIM_PWM->top, 13750u);
    hw::timer::start();
    EXPECT_THAT(thrown_text([] { hw::timer::start(); }), HasSubstr("timer already started"));
    // The refused second start does not disturb the timer that is already running.
    EXPECT_TRUE(hw::timer::is_started());
    hw::timer::stop();
    const auto after = zelk::instance().timers.interrupts;
    // Long enough for 20 more periods if the timer had not really stopped.
    chThdSleepMilliseconds(1);
    EXPECT_EQ(zelk::instance().timers.interrupts, after);  // no interrupt after stop
  });
  dev.run_to_end();
}

namespace {
int handler_runs = 0;
// Stops the timer from inside its own interrupt, where waiting for the interrupt's task to end
// would mean waiting for itself.
void stop_from_interrupt() {
  if (++handler_runs == 2) hw::timer::stop();
}
}  // namespace

TEST(PwmTimer, AHandlerMayStopItsOwnTimer) {
  handler_runs = 0;
  WorldDevice dev([] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::enable_samp_interrupt(&stop_from_interrupt);
    hw::timer::start();
    // Time for about ten interrupts, so the final count of 2 shows that the stop worked at once.
    chThdSleepMicroseconds(500);
    EXPECT_FALSE(hw::timer::is_started());
    // Started again, a stop from a fiber still waits for the task's end.
    hw::timer::enable_samp_interrupt(nullptr);
    hw::timer::start();
    chThdSleepMicroseconds(120);
    hw::timer::stop();
    EXPECT_FALSE(hw::timer::is_started());
    const auto n = zelk::instance().timers.interrupts;
    chThdSleepMicroseconds(200);
    // Stop has returned only after the timer's task ended, so no late interrupt may raise the
    // count.
    EXPECT_EQ(zelk::instance().timers.interrupts, n);
  });
  dev.run_to_end();
  EXPECT_EQ(handler_runs, 2);
}

TEST(PwmTimer, DutiesTakeEffectAtTheUpdateEvent) {
  // This device is never run. It only lends its model, which therefore changes through the bridge
  // commands alone.
  WorldDevice dev([] {});
  zelk::motor_model_t& m = dev.model;
  WorldDevice run([&] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    zelk::instance().sim.world = &dev;  // look at a model no step moves
    hw::timer::start_pwm();
    // Starting PWM enables all three bridges at zero duty, before any duty has been loaded.
    EXPECT_EQ(m.duty, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(m.bridge_enable, (std::array<float, 3>{1, 1, 1}));
    hw::timer::update_duty(1375, 6875, 13750);
    // A new duty must not reach the model in the middle of a period; it waits in the preload value
    // until apply_preloaded_settings.
    EXPECT_EQ(m.duty[1], 0.0f);  // preload only
    hw::timer::apply_preloaded_settings();
    // The duty is the compare value over the top: 1375 / 13750 = 0.1.
    EXPECT_FLOAT_EQ(m.duty[0], 0.1f);
    EXPECT_FLOAT_EQ(m.duty[1], 0.5f);
    EXPECT_FLOAT_EQ(m.duty[2], 1.0f);
    EXPECT_FLOAT_EQ(hw::timer::get_bridge_state_V(), 0.5f);

    hw::timer::stop_pwm();
    EXPECT_TRUE(is_nan(m.duty[0]) && is_nan(m.duty[1]) && is_nan(m.duty[2]));
    hw::timer::apply_preloaded_settings();
    // Applying preloaded values after stop_pwm must not switch a floating bridge back on.
    EXPECT_TRUE(is_nan(hw::timer::get_bridge_state_U()));

    hw::timer::full_brake();
    // Braking is zero duty on all phases, not NaN: the phases are held instead of left floating,
    // although PWM counts as disabled.
    EXPECT_EQ(m.duty, (std::array<float, 3>{0, 0, 0}));
    EXPECT_FALSE(zelk::instance().timers.pwm_enabled);

    // The active values are set apart from the preloaded ones to show which are used: 1000 / 4000
    // = 0.25, while the preloaded pair would give 6875 / 13750 = 0.5.
    zelk::instance().timers.TIM_PWM->ccr_active[1] = 1000;
    zelk::instance().timers.TIM_PWM->top_active = 4000;
    hw::timer::enable_single_bridge(hw::timer::Phase::V);
    EXPECT_TRUE(is_nan(m.duty[0]));
    EXPECT_FLOAT_EQ(m.duty[1], 0.25f);
    EXPECT_TRUE(is_nan(m.duty[2]));
    EXPECT_EQ(m.bridge_enable, (std::array<float, 3>{0, 1, 0}));

    hw::timer::update_samp_top(7, 9000);
    EXPECT_EQ(zelk::instance().timers.TIM_PWM->top, 9000u);
    // The sample point goes to the first and third compare channels; the second stays 0.
    EXPECT_EQ(zelk::instance().timers.TIM_SAMP->ccr, (std::array<std::uint32_t, 3>{7, 0, 7}));
  });
  run.run_to_end();
}

// The virtual motor in place of the power stage: the bridge commands drive it and the
// world's bridge floats; switching back floats the virtual motor.
TEST(PwmTimer, BridgeCommandsDriveTheModelTheyAreSwitchedTo) {
  WorldDevice dev([] {});
  zelk::motor_model_t& world = dev.model;
  zelk::motor_model_t virtual_motor;
  WorldDevice run([&] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    zelk::instance().sim.world = &dev;  // look at a model no step moves
    hw::timer::start_pwm();
    hw::timer::drive_model(&virtual_motor);
    // Switching floats the motor that is left behind, so two models are never driven at once.
    EXPECT_TRUE(is_nan(world.duty[0]) && is_nan(world.duty[1]) && is_nan(world.duty[2]));
    EXPECT_EQ(world.bridge_enable, (std::array<float, 3>{0, 0, 0}));
    EXPECT_FALSE(zelk::instance().timers.pwm_enabled);  // the controller starts it again
    hw::timer::start_pwm();
    hw::timer::update_duty(1375, 6875, 13750);
    hw::timer::apply_preloaded_settings();
    EXPECT_FLOAT_EQ(virtual_motor.duty[0], 0.1f);
    EXPECT_FLOAT_EQ(virtual_motor.duty[2], 1.0f);
    EXPECT_FLOAT_EQ(hw::timer::get_bridge_state_V(), 0.5f);
    EXPECT_TRUE(is_nan(world.duty[1]));
    // The virtual motor learns the counting direction from this timer.
    zelk::instance().timers.TIM_PWM->status |= 1u;
    // Bit 0 of the timer's status means counting down. The model asks through a function and a
    // context pointer, so it needs no knowledge of the timer.
    EXPECT_TRUE(virtual_motor.pwm_direction.counting_down(virtual_motor.pwm_direction.context));

    hw::timer::start();
    // Switching under a running interrupt could change the motor in the middle of a step, so it is
    // refused until the timer stops.
    EXPECT_THAT(thrown_text([] { hw::timer::drive_model(nullptr); }),
                HasSubstr("timer should be stopped when switching the driven motor"));
    hw::timer::stop();
    hw::timer::drive_model(nullptr);
    EXPECT_TRUE(is_nan(virtual_motor.duty[0]) && is_nan(virtual_motor.duty[1]));
    hw::timer::start_pwm();
    hw::timer::apply_preloaded_settings();
    // The preloaded duties outlive the switch: 6875 / 13750 = 0.5 now reaches the world's motor
    // without another update_duty.
    EXPECT_FLOAT_EQ(world.duty[1], 0.5f);
  });
  run.run_to_end();
}

TEST(PwmTimer, InitAndDeinitSwitchIsrSynchronisedSampling) {
  WorldDevice dev([] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::start();
    hw::timer::deinit();
    EXPECT_FALSE(hw::timer::is_started());
  });
  dev.sync_requested = true;
  std::vector<bool> seen;
  // Looks at the flag from inside the interrupt, because after the run only the state left by
  // deinit can be seen.
  dev.on_sample_point = [&] { seen.push_back(dev.sync_on); };
  dev.run_to_end();
  // One sample point, the interrupt at the start, and synchronised sampling was already on by
  // then.
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_FALSE(dev.sync_on);
}

TEST(PwmTimer, PrintStateSendsOneTextPerValue) {
  // The smallest handler that can send: it has an id and ignores incoming packets.
  struct Printer : commands::CommandsHandler {
    Printer() : commands::CommandsHandler(std::byte{21}) {}
    void process_packet_impl(std::span<const std::byte>, zelk::PacketSender*) override {}
  };
  comm_test::RecordingSender link;
  std::vector<std::string> lines;
  WorldDevice dev([&] {
    Printer printer;
    printer.set_sender(&link);
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::update_duty(2750, 0, 0);
    hw::timer::update_samp(5);
    hw::timer::print_state(printer);
  });
  dev.run_to_end();
  for (const auto& p : link.packets) {
    // Each packet starts with the handler's id, 21, and the text is the rest without a terminating
    // zero.
    ASSERT_EQ(p.at(0), std::byte{21});
    lines.emplace_back(reinterpret_cast<const char*>(p.data() + 1), p.size() - 1);
  }
  ASSERT_EQ(lines.size(), 16u);
  // Times are clocks at 275 MHz: 13750 is 50 us, 2750 is 10 us, and 5 is 0.018 us, printed as
  // 0.02.
  EXPECT_EQ(lines[0], "Top          :  13750 - 50.00 us - 20.000 kHz");
  EXPECT_EQ(lines[3], "Duty cycle1:    2750 - 10.00 us");
  // PWM has not been started, so the bridge floats and its state prints as nan.
  EXPECT_EQ(lines[6], "bridge U:    nan");
  EXPECT_EQ(lines[11], "Voltage sample: 5 - 0.02 us");
  EXPECT_EQ(lines[15], "Curr 2 sample:  0\n");
}

// ---- ADC adapter ----------------------------------------------------------------------------

TEST(AdcOffsets, RoundedMeanOfTheSamples) {
  zelk::phase_adc_offsets_t o;
  for (std::uint16_t v : {2040, 2041, 2041, 2042}) o.add_adc_sample(v, v, 2000);
  o.compute_offsets();
  // (2040 + 2041 + 2041 + 2042) / 4 = 2041. Each phase has its own sum, so the constant 2000 of
  // the third is not affected.
  EXPECT_EQ(o.offsets, (std::array<std::uint16_t, 3>{2041, 2041, 2000}));
  EXPECT_TRUE(o.calibrated);
  // 64-bit sums: more samples than a 32-bit sum of full-scale readings holds.
  zelk::phase_adc_offsets_t big;
  big.count = 2000000;
  // 4095 * 2000000 is about 8.2e9, above the 4.29e9 limit of 32 bits.
  big.sums = {4095ull * 2000000, 2048ull * 2000000, 0};
  big.compute_offsets();
  EXPECT_EQ(big.offsets, (std::array<std::uint16_t, 3>{4095, 2048, 0}));
}

// The reading by its definition (utils::round_half_away, then held within the range) for the
// halves and their neighbours around the range, the bounds of the integer path and a million
// bit patterns.
TEST(AdcConversion, ReadingFollowsItsDefinition) {
  const auto reference = [](float v) -> std::uint16_t {
    const float r = utils::round_half_away(v);
    // Written as a negated comparison so that NaN also gives 0; r <= 0 would let it through to the
    // cast.
    if (!(r > 0.0f)) return 0;
    if (r > 4095.0f) return 4095;
    return static_cast<std::uint16_t>(r);
  };
  const auto check = [&](float v) { ASSERT_EQ(hw::adc::to_reading(v), reference(v)) << v; };
  for (int k = -20000; k <= 20000; ++k) {
    const float half = static_cast<float>(k) / 2.0f;
    check(half);
    check(std::nextafter(half, -1e9f));
    check(std::nextafter(half, 1e9f));
  }
  // From 8388608, which is 2 to the power 23, floats have no fractional part, so the values on
  // both sides of it test the change between rounding paths.
  for (float v : {0.0f, -0.0f, 8388607.5f, 8388608.0f, -8388608.0f, 3e9f, -3e9f, INFINITY, -INFINITY, NAN})
    check(v);
  // A fixed seed with wrapping 32-bit arithmetic gives the same patterns in every run, so a
  // failure can be repeated.
  std::uint32_t s = 777u;
  for (int i = 0; i < 1000000; ++i) {
    s = s * 1664525u + 1013904223u;
    // Raw bit patterns cover NaN, infinities, denormals and huge values, but rarely the range of
    // real readings, which the next check fills.
    check(std::bit_cast<float>(s));
    check(static_cast<float>(s >> 12) / 64.0f - 8192.0f);  // (-8192, 57344), 1/64 steps
  }
}

TEST(AdcConversion, ModelQuantitiesBecomeTwelveBitReadings) {
  std::thread([] {
    zelk::firmware_instance_t inst;
    zelk::instance_binder_t bind(inst);
    zelk::motor_model_t m;
    // The MCU temperature is read through this pointer, so it must be set before the first
    // conversion.
    inst.sim.external_environment = &m.env;  // mcu_temp 40 degC
    zelk::ADCAdapter& a = inst.adc_adapter;
    a.offsets = {2048, 2048, 2048};
    // A positive current lowers the reading, by about 124.09 counts per ampere: 10 A gives 2048 -
    // 1240.9 = 807. At 100 A the result would be far below zero and is held at 0.
    m.i_phase = {zelk::qty::amperes(10.0f), zelk::qty::amperes(-10.0f), zelk::qty::amperes(100.0f)};
    m.v_terminal = {zelk::qty::volts(48.0f), zelk::qty::volts(0.0f), zelk::qty::volts(-3.0f)};
    m.v_bus = zelk::qty::volts(48.0f);
    m.motor_temp = zelk::qty::celsius(40.0f);
    hw::adc::update_mock_values(a, m);
    EXPECT_EQ(a.phase_current_raw(0), 807);   // 2048 - 1240.9
    EXPECT_EQ(a.phase_current_raw(1), 3289);  // 2048 + 1240.9
    EXPECT_EQ(a.phase_current_raw(2), 0);     // below the range
    // 48 V over the divider of 18.727272 is 2.563 V, and 2.563 / 3.3 * 4095 = 3181 after rounding.
    EXPECT_EQ(a.phase_voltage_raw(0), 3181);
    EXPECT_EQ(a.phase_voltage_raw(1), 0);
    EXPECT_EQ(a.phase_voltage_raw(2), 0);
    EXPECT_EQ(a.supply_raw(), 3181);
    EXPECT_EQ(a.second_thermistor_raw(), 1470);
    EXPECT_EQ(a.board_thermistor_raw(), 1470);
    // Full scale is 3.3 * 18.727272 = 61.8 V, so a little more must stop at 4095 and not wrap.
    m.v_bus = zelk::qty::volts(3.3f * 18.727272f + 0.1f);
    hw::adc::update_mock_values(a, m);
    EXPECT_EQ(a.supply_raw(), 4095);
    EXPECT_EQ(a.getInjADCCurrent_U(), 807);
    m.env.mcu_temp = zelk::qty::celsius(55.0f);
    EXPECT_FLOAT_EQ(a.read_MCU_temperature(), 55.0f);  // follows the environment at once
    // The thermistor readings follow each temperature change (their conversion is kept for
    // an unchanged temperature), and come back for a temperature seen before.
    for (float t : {55.0f, 120.0f, 40.0f}) {
      m.env.mcu_temp = zelk::qty::celsius(t);
      // The two temperatures differ by 15 degrees, so a reading taken from the wrong one would
      // show.
      m.motor_temp = zelk::qty::celsius(t - 15.0f);
      hw::adc::update_mock_values(a, m);
      EXPECT_EQ(a.second_thermistor_raw(), static_cast<std::uint16_t>(std::round(hw::adc::thermistor_value(t))));
      EXPECT_EQ(a.board_thermistor_raw(),
                static_cast<std::uint16_t>(std::round(hw::adc::thermistor_value(t - 15.0f))));
    }
    m.motor_temp = zelk::qty::celsius(40.0f);
    hw::adc::update_mock_values(a, m);
    EXPECT_EQ(a.board_thermistor_raw(), 1470);
    EXPECT_FLOAT_EQ(a.read_calibrated_vrefint(), 3.3f);
  }).join();
}

TEST(AdcHandlers, RunFromThePwmInterruptOnlyWhileTheAdcIsInitialised) {
  // The counters are shared by all tests here, so they are cleared before use.
  regular_calls = injected_calls = 0;
  WorldDevice dev([] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::adc::set_adc_interrupt_handlers(&count_regular, &count_injected);
    hw::timer::start();
    chThdSleepMicroseconds(120);  // not initialised: 3 interrupts, no handler
    EXPECT_THAT(thrown_text([] { hw::adc::set_adc_interrupt_handlers(nullptr, nullptr); }),
                HasSubstr("timer should be stopped when updating handlers"));
    hw::timer::stop();
    hw::adc::init({});
    hw::timer::start();
    // Another 3 interrupts, now with the ADC initialised. The expected totals are 3 and not 6,
    // because the first run called no handler.
    chThdSleepMicroseconds(120);
    hw::timer::stop();
    hw::adc::deinit();
    EXPECT_EQ(zelk::instance().adc.m_adc_regular_handler, nullptr);
  });
  dev.run_to_end();
  EXPECT_EQ(regular_calls, 3);
  EXPECT_EQ(injected_calls, 3);
}

TEST(AdcCalibration, FourThousandSamplesInFourThousandPeriods) {
  std::uint64_t interrupts = 0, count = 0;
  std::array<std::uint16_t, 3> offsets{};
  microseconds took{};
  WorldDevice dev([&] {
    zelk::ADCAdapter& a = zelk::instance().adc_adapter;
    // Samples arrive only from the PWM interrupt, so calibrating with a stopped timer would wait
    // forever; it is refused instead.
    EXPECT_THAT(thrown_text([&] { a.calibrate_phase_adc_offsets(4000); }),
                HasSubstr("pwm timer must be started before calibrating offsets"));
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::adc::init({});
    hw::adc::set_adc_interrupt_handlers(&count_regular, nullptr);
    hw::timer::start();
    const auto t0 = sim_now();
    const auto i0 = zelk::instance().timers.interrupts;
    a.calibrate_phase_adc_offsets(4000);
    took = sim_now() - t0;
    interrupts = zelk::instance().timers.interrupts - i0;
    count = a.count;
    offsets = a.offsets;
    EXPECT_TRUE(hw::timer::is_started());
    // Calibration puts its own handler in place while it collects, and must give back the one that
    // was set before.
    EXPECT_EQ(zelk::instance().adc.m_adc_regular_handler, &count_regular);
    // With no samples there is no mean to compute, so the earlier offsets have to survive.
    a.calibrate_phase_adc_offsets(0);  // keeps the offsets
    EXPECT_EQ(a.offsets, offsets);
    hw::timer::stop();
  });
  dev.step_model = false;  // currents stay where the test puts them
  // Half an ampere shifts the reading by 62.05 counts: 2047 - 62.05 rounds to 1985 and 2047 +
  // 62.05 to 2109.
  dev.model.i_phase = {zelk::qty::amperes(0.5f), zelk::qty::amperes(0.0f), zelk::qty::amperes(-0.5f)};
  dev.run_to_end();
  EXPECT_EQ(count, 4000u);
  // 2047 -/+ 62.05, rounded
  EXPECT_EQ(offsets, (std::array<std::uint16_t, 3>{1985, 2047, 2109}));
  // The waiting side polls every millisecond: at most 20 more periods than samples.
  EXPECT_GE(interrupts, 4000u);
  EXPECT_LE(interrupts, 4025u);
  // The first of 4000 samples needs no full period before it, so 3999 periods of 50 us are the
  // least possible time.
  EXPECT_GE(took, 3999 * 50us);
  EXPECT_LE(took, 4025 * 50us);
}

TEST(AdcCalibration, HandlersAreRestoredWhenTheWaitThrows) {
  WorldDevice dev([] {
    zelk::ADCAdapter& a = zelk::instance().adc_adapter;
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::adc::init({});
    hw::adc::set_adc_interrupt_handlers(&count_regular, &count_injected);
    hw::timer::start();
    // The wait's lock scope fails inside a bare system lock.
    chSysLock();
    // The failure comes after calibration has replaced the handlers, so the exception leaves
    // through the path that has to restore them.
    EXPECT_THAT(thrown_text([&] { a.calibrate_phase_adc_offsets(100); }), HasSubstr("already locked"));
    chSysUnlock();
    EXPECT_TRUE(hw::timer::is_started());
    EXPECT_EQ(zelk::instance().adc.m_adc_regular_handler, &count_regular);
    EXPECT_EQ(zelk::instance().adc.m_adc_injected_handler, &count_injected);
    // Neither the failed lock nor the unlock after it may leave the system lock held, or later
    // sleeps would fail.
    EXPECT_FALSE(zelk::instance().sys_lock.mutex.locked);
    hw::timer::stop();
  });
  dev.run_to_end();
}
