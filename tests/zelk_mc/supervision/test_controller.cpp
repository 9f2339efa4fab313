// The controller object without a start-up: faults, history, protections, current limits,
// input gate and lock, the feed thread, the LED blink code and the text entry.
#include "../comm/comm_doubles.hpp"
#include "../fw_world.hpp"

#include "zelk_mc/comm/printer.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/zelk_mc.hpp"
// Last: it declares zelk::comm, which would hide ::comm from the headers above.
#include "zelk_mc/comm/printf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using comm_test::bytes;
using comm_test::RecordingSender;
using fwtest::WorldDevice;
using zelk::FaultType;
using namespace std::chrono_literals;

namespace {

// ADC counts of a supply voltage.
std::uint16_t supply_counts(float volts) {
  // Rounds to the nearest count: 48 V / 0.0150916 V per count = 3180.6, so 3181, and 60 V gives
  // 3976. The 12-bit scale ends at 4095, about 61.8 V, so a test voltage has to stay below that.
  return static_cast<std::uint16_t>(std::lround(volts / (3.3f / 4095.0f * 18.727272f)));
}

// The accessors look the instance up on every call and keep no pointer, because a Unit is built
// before the device exists. Use them only from code running on the device, as setup and the test
// bodies do.
struct Unit {
  RecordingSender rec;
  zelk::zelk_mc_t& mc() { return zelk::instance().mc; }
  zelk::foc_controller_t& foc() { return zelk::instance().foc; }
  void set_supply(float v) { zelk::instance().adc_adapter.group_data(2)[2] = supply_counts(v); }
  // The 48 V supply keeps on_adc_interrupt from counting bad supply samples in tests about
  // something else. The 500 ms fault stop time is the number the hold-time tests count against.
  void setup() {
    zelk::instance().commands.set_sender(&rec);
    mc().configuration.fault_stop_time = zelk::qty::milliseconds(500.0f);
    set_supply(48.0f);
    mc().state.input_voltage = zelk::qty::volts(48.0f);
  }
  // The argument is the time step in microseconds, so each call stands for 1 ms: checks(500) uses
  // up a 500 ms hold time without the simulated clock having to move.
  void checks(int n) {
    for (int i = 0; i < n; ++i) mc().periodic_checks_update(1000.0f);
  }
};

// Runs the body on the device's own thread, so it may sleep and let other firmware threads work.
// The Unit is declared before the device and therefore destroyed after it, which keeps the
// recording sender alive for as long as the firmware can send to it.
void run_unit(const std::function<void(Unit&)>& body) {
  Unit u;
  WorldDevice dev([&] {
    u.setup();
    body(u);
  });
  dev.run_to_end();
}

}  // namespace

TEST(Protections, SupplyWindowCountsConsecutiveBadSamplesInBothDirections) {
  run_unit([](Unit& u) {
    u.set_supply(5.0f);
    // Seven bad samples in a row are still tolerated; the eighth raises the fault.
    for (int i = 0; i < 7; ++i) u.mc().on_adc_interrupt(33.3f);
    EXPECT_EQ(u.mc().get_fault(), FaultType::NoFault);
    u.mc().on_adc_interrupt(33.3f);
    EXPECT_EQ(u.mc().get_fault(), FaultType::UnderVoltage);
    u.mc().clear_fault_state();
    u.set_supply(48.0f);
    u.mc().on_adc_interrupt(33.3f);  // a good sample restarts the count
    u.set_supply(5.0f);
    for (int i = 0; i < 6; ++i) u.mc().on_adc_interrupt(33.3f);
    // Both directions share one count, and the last sample names the fault: six samples at 5 V
    // plus two at 60 V make eight and report OverVoltage, although most of them were too low.
    u.set_supply(60.0f);
    u.mc().on_adc_interrupt(33.3f);  // the seventh bad sample
    EXPECT_EQ(u.mc().get_fault(), FaultType::NoFault);
    u.mc().on_adc_interrupt(33.3f);
    EXPECT_EQ(u.mc().get_fault(), FaultType::OverVoltage);
  });
}

TEST(Protections, OverCurrentClearsAfterItsHoldTimeEncoderOnlyWhenItsCauseIsGone) {
  run_unit([](Unit& u) {
    u.foc().abs_motor_current_filtered = 20.0f;
    u.mc().on_adc_interrupt(33.3f);
    EXPECT_EQ(u.mc().get_fault(), FaultType::OverCurrent);
    EXPECT_FALSE(u.mc().is_input_allowed());
    u.foc().abs_motor_current_filtered = 0.0f;
    // 500 checks of 1 ms only bring the 500 ms hold time to its end; the fault is cleared by the
    // check after that. The current was set to zero first so that the cause is gone by then.
    u.checks(500);
    EXPECT_EQ(u.mc().get_fault(), FaultType::OverCurrent);
    u.checks(1);
    EXPECT_EQ(u.mc().get_fault(), FaultType::NoFault);

    // Encoder errors count only with ignore_faults off, so it is cleared before the error word is
    // set.
    zelk::instance().encoder_adapter.ignore_faults = false;
    zelk::instance().encoder_adapter.icmu_error_word = 0x0100;
    u.mc().on_adc_interrupt(33.3f);
    ASSERT_EQ(u.mc().get_fault(), FaultType::Encoder);
    // 2000 ms is four times the hold time: an Encoder fault does not expire with time. It goes
    // when on_adc_interrupt next sees a clear error word.
    u.checks(2000);
    EXPECT_EQ(u.mc().get_fault(), FaultType::Encoder);
    zelk::instance().encoder_adapter.icmu_error_word = 0;
    u.mc().on_adc_interrupt(33.3f);
    EXPECT_EQ(u.mc().get_fault(), FaultType::NoFault);
  });
}

TEST(Protections, ConstantMismatchTripsOnThe357thCheck) {
  run_unit([](Unit& u) {
    u.foc().current_sum = 1.0f;  // above phase_current_max / 10
    // The mismatch stays constant, so the trip depends on the number of 1 ms checks alone, about
    // 0.36 s. A change to the detector's threshold or pace moves this number.
    u.checks(356);
    EXPECT_EQ(u.mc().get_fault(), FaultType::NoFault);
    u.checks(1);
    EXPECT_EQ(u.mc().get_fault(), FaultType::MismatchedCurrents);
  });
}

TEST(FaultHistory, WrapsAfterTwentyFiveAndEntriesStartClean) {
  run_unit([](Unit& u) {
    zelk::zelk_mc_t& mc = u.mc();
    // Alternates two faults to fill the 25 slots exactly; the count reaches its ceiling here and
    // stays at 25 from then on.
    for (int i = 1; i <= 25; ++i) mc.record_fault(i % 2 ? FaultType::OverCurrent : FaultType::UnderVoltage);
    EXPECT_EQ(mc.get_fault_history_count(), 25u);
    // An old entry's gate-driver words never survive into a newer entry.
    const_cast<zelk::fault_context_t&>(mc.get_fault_history()[0]).drv8353_fault1 = 0xBEEF;
    // Fault number n lands in slot (n - 1) % 25, so the 26th overwrites slot 0. Index 0 of the
    // history is thus a fixed slot, neither the oldest nor the newest entry.
    mc.record_fault(FaultType::Heartbeat);  // the 26th
    EXPECT_EQ(mc.get_fault_history()[0].fault, FaultType::Heartbeat);
    EXPECT_EQ(mc.get_fault_history()[0].drv8353_fault1, 0);
    // Entries 27 to 50 fill slots 1 to 24, which brings the 51st back to slot 0. record_fault
    // stores repeats of the same fault, whereas set_fault_state adds no entry for one.
    for (int i = 27; i <= 50; ++i) mc.record_fault(FaultType::OverCurrent);
    EXPECT_EQ(mc.get_fault_history_count(), 25u);
    mc.record_fault(FaultType::Encoder);  // the 51st
    EXPECT_EQ(mc.get_fault_history()[0].fault, FaultType::Encoder);
  });
}

TEST(Faults, SameFaultOnlyRearmsTheHoldTimeAndNoticesFollowTheFeedFlag) {
  run_unit([](Unit& u) {
    zelk::zelk_mc_t& mc = u.mc();
    EXPECT_TRUE(mc.set_fault_state(FaultType::OverCurrent));
    EXPECT_TRUE(mc.fault_report_pending);
    // No feed thread runs in this test to take the report, so the flag is lowered by hand.
    mc.fault_report_pending = false;
    // A nearly expired hold time makes the rearming visible: the repeated fault returns false and
    // adds no history entry, but puts the hold back to the configured 500 ms.
    mc.fault_hold_time = 1.0f;
    EXPECT_FALSE(mc.set_fault_state(FaultType::OverCurrent));
    EXPECT_FLOAT_EQ(mc.fault_hold_time, 500.0f);
    EXPECT_EQ(mc.get_fault_history_count(), 1u);
    mc.fault_feed_enabled = false;
    mc.set_fault_state(FaultType::Heartbeat);
    EXPECT_FALSE(mc.fault_report_pending);
  });
}

TEST(CurrentLimits, HalfwayBetweenBoardLimitsHalvesBothPhaseLimits) {
  run_unit([](Unit& u) {
    zelk::zelk_mc_conf_t& c = u.mc().configuration;
    c.accel_temp_limit_dec_rate = zelk::qty::celsius(0.0f);
    c.phase_current_max = zelk::qty::amperes(5.0f);
    c.phase_current_min = zelk::qty::amperes(-3.0f);
    u.mc().state.board_temp = zelk::qty::celsius(85.0f);
    // A cool motor leaves the board temperature as the only reason for a reduced limit.
    u.mc().state.motor_temp = zelk::qty::celsius(25.0f);
    zelk::current_limits_t l;
    EXPECT_EQ(u.mc().update_current_limits(l), FaultType::NoFault);
    EXPECT_FLOAT_EQ(l.phase_max, 2.5f);
    // The reduced 2.5 A bounds the negative limit as well: -3 A becomes -2.5 A, not half of
    // itself, -1.5 A.
    EXPECT_FLOAT_EQ(l.phase_min, -2.5f);
    EXPECT_FLOAT_EQ(l.reference_max, 2.5f);
    u.mc().state.board_temp = zelk::qty::celsius(95.0f);
    // The limits are filled in even when a fault is returned, and they stop at a small positive
    // floor instead of reaching zero.
    EXPECT_EQ(u.mc().update_current_limits(l), FaultType::BoardOverheat);
    EXPECT_FLOAT_EQ(l.phase_max, 0.1f);  // the floor
  });
}

TEST(InputGate, LocksNestAndTheOverrideEndsWithTheLockItServed) {
  run_unit([](Unit& u) {
    zelk::zelk_mc_t& mc = u.mc();
    mc.heartbeat.configure(250ms);
    {
      // Held by pointer so that the first lock can be released before the second; plain locals
      // would always go in reverse order.
      auto a = std::make_unique<zelk::zelk_mc_t::InputLock>(mc);
      auto b = std::make_unique<zelk::zelk_mc_t::InputLock>(mc);
      mc.lock_override_once();
      EXPECT_TRUE(mc.is_input_locked());
      a.reset();
      EXPECT_TRUE(mc.is_input_locked());  // the other lock still holds
      // While any lock is held the heartbeat runs with a 60 s timeout in place of the configured
      // 250 ms. The configured value returns with the release of the last lock.
      EXPECT_EQ(mc.heartbeat.get_timeout(), 60000ms);
      mc.heartbeat.configure(400ms);  // under a lock: applies after it
    }
    EXPECT_FALSE(mc.is_input_locked());
    EXPECT_EQ(mc.heartbeat.get_timeout(), 400ms);
    zelk::zelk_mc_t::InputLock later(mc);
    // The override served the earlier lock only; besides, no start-up ran.
    EXPECT_FALSE(mc.is_input_allowed());
    EXPECT_TRUE(mc.input_received);
  });
}

TEST(InputGate, NothingReachesAControllerNoStartUpInitialised) {
  run_unit([](Unit& u) {
    zelk::zelk_mc_t& mc = u.mc();
    mc.set_speed_target(rpm_t(100.0f));
    mc.set_current(ampere_t(2.0f));
    mc.set_brake_current(ampere_t(2.0f));
    mc.set_dutycycle(dutycycle_t(0.5f));
    // The heartbeat check must not start any control mode either, so it is covered by the same
    // expectations as the setters.
    mc.check_heartbeat();
    EXPECT_EQ(u.foc().control_mode, zelk::ControlMode::None);
    EXPECT_FLOAT_EQ(u.foc().speed_target, 0.0f);
    EXPECT_FALSE(mc.is_input_allowed());
  });
}

TEST(StateFeed, RateRulesAndNoticesWithTheFeedOff) {
  run_unit([](Unit& u) {
    zelk::zelk_mc_t& mc = u.mc();
    // No start-up has run, so the thread gets its controller pointer and is started by hand.
    mc.feed_thread().mc = &mc;
    mc.feed_thread().start(NORMALPRIO);
    std::vector<std::chrono::microseconds> at;
    // Keeps every packet but notes the time of state packets (id 235) only, so fault notices do
    // not disturb the measured spacing.
    struct TimedSender : zelk::PacketSender {
      std::vector<std::chrono::microseconds>* at;
      std::vector<bytes> packets;
      bool send_packet(const std::byte* d, std::size_t n) override {
        packets.emplace_back(d, d + n);
        if (d[0] == std::byte{235}) at->push_back(fwtest::sim_now());
        return true;
      }
    } sender;
    sender.at = &at;
    zelk::instance().commands.set_sender(&sender);
    mc.set_state_feed_freq(hertz_t(30.0f));
    // 10000 ticks per second / 30 Hz = 333.3, cut to 333.
    EXPECT_EQ(mc.feed_thread().get_period(), 333u);
    chThdSleepMilliseconds(200);
    ASSERT_GE(at.size(), 5u);
    // Starts at the second gap, because the first packet follows the rate change and need not lie
    // on the period's grid.
    for (std::size_t i = 2; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 33ms);
    mc.set_state_feed_freq(hertz_t(2000.0f));
    EXPECT_EQ(mc.feed_thread().get_period(), 333u);
    mc.set_state_feed_freq(hertz_t(0.0f));
    // Lets a packet already on its way go out before the records are emptied; it would otherwise
    // count as one sent after the stop.
    chThdSleepMilliseconds(1);
    at.clear();
    sender.packets.clear();
    chThdSleepMilliseconds(200);
    EXPECT_TRUE(at.empty());
    // With the periodic feed off, the fault notice must still go out, and it must be the only
    // packet.
    mc.fault_stop(FaultType::OverCurrent);
    chThdSleepMilliseconds(1);
    ASSERT_EQ(sender.packets.size(), 1u);
    EXPECT_EQ(sender.packets[0], comm_test::hex({20, 5, 4}));
    // The state packet: the id and the members of the default mask (34 bytes).
    mc.upload_state_once();
    mc.set_state_feed_freq(hertz_t(10.0f));
    chThdSleepMilliseconds(1);
    ASSERT_GE(sender.packets.size(), 2u);
    EXPECT_EQ(sender.packets.back().size(), 1u + 8 * 4 + 1);
    // The thread sends through a local object of this body, so it has to stop before that object
    // goes out of scope.
    mc.feed_thread().stop(true);
  });
}

// The state's time stamp is the millisecond since boot of the tick count (ticks / 10000 x
// 1000, truncated): each of the ten ticks of a millisecond gives it, at any uptime up to the
// 32-bit counter's end, so tick counts 10 apart give time stamps 1 apart.
TEST(StateFeed, TimeStampIsTheMillisecondOfTheTickCount) {
  // Uptimes in ms: the start, the band around 250 and 260 s, an hour, a day, the counter's end.
  const std::uint64_t from[] = {0, 249'000, 259'000, 3'600'000, 86'400'000, 429'494'000};
  for (const std::uint64_t first : from) {
    for (std::uint64_t ms = first; ms < first + 3000; ++ms) {
      for (std::uint64_t tick = 0; tick < 10; ++tick) {
        const std::uint64_t ticks = ms * 10 + tick;
        // The last range runs past the 32-bit counter. Casting larger values would wrap them to
        // small tick counts and compare them with the wrong millisecond.
        if (ticks > 0xFFFFFFFFu) break;
        ASSERT_EQ(zelk::timestamp_ms(static_cast<systime_t>(ticks)), ms) << ticks << " ticks";
      }
    }
  }
  EXPECT_EQ(zelk::timestamp_ms(0xFFFFFFFFu), 429'496'729u);
}

// What the feed carries: at 1000 Hz each state's time stamp is the one before plus 1, from
// the start to well past 250 s of uptime. (The feed runs 50 us into each millisecond: the tick
// count itself is converted from the simulated time in single precision, and right at a
// millisecond's edge it can read a tick short.)
TEST(StateFeed, StatesAMillisecondApartAreOneApartInTheirTimeStamps) {
  run_unit([](Unit& u) {
    zelk::zelk_mc_t& mc = u.mc();
    struct StampSender : zelk::PacketSender {
      std::vector<std::uint32_t> stamps;
      bool send_packet(const std::byte* d, std::size_t n) override {
        if (d[0] != std::byte{235}) return true;
        std::uint32_t t;  // the last member of the default mask
        // Copied bytewise because the stamp follows a one-byte id and smaller members and need not
        // be aligned.
        std::memcpy(&t, d + n - sizeof t, sizeof t);
        stamps.push_back(t);
        return true;
      }
    } sender;
    zelk::instance().commands.set_sender(&sender);
    chThdSleepMicroseconds(50);
    mc.feed_thread().mc = &mc;
    mc.feed_thread().start(NORMALPRIO);
    mc.set_state_feed_freq(hertz_t(1000.0f));
    chThdSleepSeconds(270);
    mc.feed_thread().stop(true);
    ASSERT_GE(sender.stamps.size(), 269'000u);
    EXPECT_LT(sender.stamps.front(), 2u);
    EXPECT_GT(sender.stamps.back(), 269'000u);
    std::size_t not_one = 0;
    // The subtraction is unsigned, so a stamp that goes backwards becomes a huge difference and is
    // counted too. Counting gives one failure in place of up to 270000.
    for (std::size_t i = 1; i < sender.stamps.size(); ++i) not_one += sender.stamps[i] - sender.stamps[i - 1] != 1;
    EXPECT_EQ(not_one, 0u);
  });
}

TEST(Leds, FaultCodeBlinksItsNumberPerCycle) {
  for (auto [f, n] : {std::pair{FaultType::OverCurrent, 4}, std::pair{FaultType::Heartbeat, 13}}) {
    // Structured bindings are copied into captures of their own, since before C++20 a lambda
    // cannot capture them directly.
    run_unit([f = f, n = n](Unit& u) {
      ledpwm::init();
      u.mc().set_fault_state(f);
      zelk::instance().leds_thread.start(NORMALPRIO);
      int rises = 0;
      bool was_on = false;
      std::vector<std::chrono::microseconds> rise_at;
      // One cycle is n blinks of 500 ms and a 500 ms pause: 2500 ms for code 4, 7000 ms for code
      // 13. Watching longer would count the first blink of the next cycle.
      const int cycle_ms = n * 500 + 500;
      for (int t = 0; t < cycle_ms; ++t) {
        const bool on = zelk::instance().leds.intensity[1] > 0;
        // was_on starts false, so an LED already lit at the first sample counts as a rise.
        if (on && !was_on) {
          ++rises;
          rise_at.push_back(fwtest::sim_now());
        }
        was_on = on;
        chThdSleepMilliseconds(1);
      }
      EXPECT_EQ(rises, n) << f;
      // Sampled every millisecond: the first rise may be seen one sample late.
      for (std::size_t i = 1; i < rise_at.size(); ++i)
        EXPECT_NEAR(static_cast<double>((rise_at[i] - rise_at[i - 1]).count()), 500000.0, 1000.0);
      zelk::instance().leds_thread.stop(true);
    });
  }
}

TEST(TextChannel, PrintfGoesThroughTheInstancePrinter) {
  run_unit([](Unit& u) {
    // Returns 0 on success, not the number of characters as the C function does.
    EXPECT_EQ(zelk::comm::printf("%d", 42), 0);
    ASSERT_EQ(u.rec.packets.size(), 1u);
    EXPECT_EQ(u.rec.packets[0], comm_test::hex({21, '4', '2'}));
  });
}

TEST(InjectionPlot, AnInductanceSampleGoesOutAsPlotData) {
  run_unit([](Unit& u) {
    u.mc().send_hfi_L(9, 1.5f);  // 1.5f = 0x3FC00000, little-endian
    ASSERT_EQ(u.rec.packets.size(), 1u);
    EXPECT_EQ(u.rec.packets[0], comm_test::hex({76, 9, 0x00, 0x00, 0xC0, 0x3F}));
  });
}

TEST(TextChannel, ControllerStateIsTwentyLines) {
  run_unit([](Unit& u) {
    // 0.125 is an exact tie and prints as 0.12, while 3.456 prints as 3.46: the text is rounded,
    // not cut off.
    u.foc().mod_d = 0.125f;
    u.foc().phase = -1.5f;
    u.foc().observer_x2 = 0.2f;
    u.foc().vq_integral = 3.456f;
    u.foc().print_state();
    const char* want[] = {"mod d:        0.12", "mod q:        0.00", "duty:         0.00", "vd:           0.00",
                          "vq:           0.00", "e-angle:      -1.50", "v_alpha:      0.00", "v_beta:       0.00",
                          "id:           0.00", "iq:           0.00", "id_filter:    0.00", "iq_filter:    0.00",
                          "id_target:    0.00", "iq_target:    0.00", "i_abs:        0.00", "i_abs_filter: 0.00",
                          "obs_x1:       0.00", "obs_x2:       0.20", "vd_int:       0.00", "vq_int:       3.46\n"};
    ASSERT_EQ(u.rec.packets.size(), 20u);
    // Each line is a packet of its own, with the text id 21 in front and no terminating zero. Only
    // the last line carries a newline.
    for (std::size_t k = 0; k < 20; ++k) {
      comm_test::bytes expected{std::byte{21}};
      for (const char* c = want[k]; *c; ++c) expected.push_back(static_cast<std::byte>(*c));
      EXPECT_EQ(u.rec.packets[k], expected) << want[k];
    }
  });
}

TEST(Naming, EmptyNameGivesTheIdentifierText) {
  run_unit([](Unit&) {
    zelk::zelk_mc_conf_t c;
    const std::string_view n = zelk::zelk_mc_t::get_name(c);
    EXPECT_EQ(n.size(), 32u);
    EXPECT_EQ(n.substr(0, 8), "zelk_mc-");
    // Copies three characters without a terminator; the name ends where the untouched rest of the
    // default array begins.
    std::memcpy(c.zelk_name.data(), "arm", 3);
    EXPECT_EQ(zelk::zelk_mc_t::get_name(c), "arm");
  });
}
