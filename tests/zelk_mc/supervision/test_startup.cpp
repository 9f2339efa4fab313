// Start-up of a whole actuator firmware on a simulated device double, and what needs a
// running controller: set-points with the direction conventions, configuration changes and
// stores, the heartbeat's brake actions.
#include "../comm/comm_doubles.hpp"
#include "../fw_world.hpp"
#include "../storage/flash_sim_double.hpp"

#include "mock/watchdog.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <limits>
#include <functional>
#include <cmath>
#include <set>
#include <string>

using comm_test::RecordingSender;
using zelk::FaultType;
using namespace std::chrono_literals;

namespace {

// What the device double's storage gives the firmware (read on the simulation thread, set
// before it starts).
struct StoreDouble {
  zelk::zelk_mc_conf_t conf{};
  // When false, store_read reports failure although it has still copied conf.
  bool read_ok = true;
  bool store_ok = true;
  int stores = 0;
  // Called from inside store_write, so a test can look at the controller in the middle of a store.
  // Left empty, it is skipped.
  std::function<void()> during_store;
};
// The storage hooks are plain functions without a context argument, so they find the test's double
// here. Only one Actuator can therefore exist at a time, and the StoreDouble must outlive it; the
// tests declare the store first.
StoreDouble* g_store = nullptr;

bool store_init() { return true; }
bool store_read(zelk::zelk_mc_conf_t& c) {
  c = g_store->conf;
  return g_store->read_ok;
}
// The configuration handed over is not kept, so a later store_read still returns conf as the test
// set it. Only the call and its result can be observed.
bool store_write(const zelk::zelk_mc_conf_t&) {
  ++g_store->stores;
  if (g_store->during_store) g_store->during_store();
  return g_store->store_ok;
}

int g_detections = 0;
// Stands in for the encoder offset detection: it counts the call and reports success without
// measuring or writing an offset.
bool count_detection(zelk::zelk_mc_t&, unsigned) {
  ++g_detections;
  return true;
}

// Runs zelk_mc_main with its storage, offset detection and packet sender replaced by the doubles
// above. A test fills the StoreDouble, constructs the device, sets watchdog_reset if wanted, and
// calls run_until_started. From then on it alternates run(), which lets simulated time pass, with
// task(), which touches the firmware's objects on the simulation thread.
class Actuator : public fwtest::WorldDevice {
 public:
  // Setting both globals here keeps the tests independent of each other: the detection count
  // starts from zero for each device.
  explicit Actuator(StoreDouble& store) : fwtest::WorldDevice(&zelk::zelk_mc_main, "actuator") {
    g_store = &store;
    g_detections = 0;
    set_track_real_time(false);
  }
  // The shutdown has to come first. The storage hooks dereference g_store without a check, so it
  // may only be cleared once the firmware can no longer call them.
  ~Actuator() override {
    shutdown();
    g_store = nullptr;
  }

  // Read in bind_world, so it has to be set before the device first runs.
  bool watchdog_reset = false;
  RecordingSender rec;
  // Null until bind_world has been called; it points at the firmware's own instance and is not
  // owned here.
  zelk::firmware_instance_t* inst = nullptr;

  // Runs `fn` on the simulation thread and waits for it.
  void task(const std::function<void()>& fn) { run_custom_task("test", fn, true, true); }
  // The condition covers both early phases: no instance bound yet, and an instance whose start-up
  // sequence is still going on.
  void run_until_started() {
    run_while([this] { return !(inst && inst->init_sequence_done); });
  }

 protected:
  // The base class binds first, then the doubles go in. This has to happen before the firmware's
  // start-up reads the configuration, or the test's conf and read_ok would have no effect.
  void bind_world(zelk::firmware_instance_t& i) override {
    fwtest::WorldDevice::bind_world(i);
    inst = &i;
    i.mc.storage = {&store_init, &store_read, &store_write};
    i.mc.offset_detection = &count_detection;
    i.commands.set_sender(&rec);
    if (watchdog_reset) watchdog::mock::set_was_triggered();
  }
};

// Threads without a name are left out and equal names fall together, so the size of this set is
// not a thread count. The start-up test takes that number from the simulation context instead.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (thread_t* t = chRegFirstThread(); t; t = chRegNextThread(t))
    if (t->name) names.insert(t->name);
  return names;
}

const std::set<std::string> actuator_threads{
    "control::checks", "control::feed", "control::foc",  "control::pid",
    "control::hfi",    "comm::leds",    "comm::trace",   "encoder::spi",
    "uart::process",   "usb::process",  "usb::read",     "can::process"};

}  // namespace

TEST(StartUp, FreshInstanceStartsTheTwelveThreadsOnceWithoutFault) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  std::set<std::string> names;
  std::size_t count = 0, count_after = 0;
  dev.task([&] {
    names = thread_names();
    count = mock::threads::ThreadSimulationContext::instance().numRunningThreads();
    EXPECT_EQ(zelk::instance().mc.get_fault(), FaultType::NoFault);
    EXPECT_TRUE(zelk::init_sequence_done());
    // adc_offsets_cal_on_boot false: the stored offsets, no calibration.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zelk::instance().adc_adapter.offsets[i], 2048);
  });
  dev.task([&] {
    // A second init must find the threads already running and start none again. Both counts are
    // taken inside a task, so whatever a task itself adds is the same in each.
    zelk::instance().mc.init(false, true);
    count_after = mock::threads::ThreadSimulationContext::instance().numRunningThreads();
  });
  // Checks that the expected names are present; further threads do not make it fail.
  for (const std::string& n : actuator_threads) EXPECT_TRUE(names.count(n)) << n;
  EXPECT_EQ(count_after, count);
  EXPECT_TRUE(dev.rec.packets.empty());  // no fault notice
}

TEST(StartUp, NegativeEncoderOffsetRefusesInputForSixteenPeriodsThenDetects) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  // A negative stored offset is what asks for a detection at start-up.
  store.conf.encoder_e_offset = zelk::qty::degrees(-20.0f);
  Actuator dev(store);
  dev.run_until_started();
  dev.task([&] {
    // Start-up has only marked the detection as pending; it runs later, once the sixteen periods
    // of the hold are over.
    EXPECT_TRUE(zelk::instance().mc.encoder_detection_pending);
    EXPECT_EQ(g_detections, 0);
  });
  // Long enough for the hold to end. At 20 kHz, for example, sixteen periods are 16 / 20000 x 1000
  // = 0.8 ms.
  dev.run(5ms);
  EXPECT_EQ(g_detections, 1);
  // The same on a second start-up, looked at before any check has run.
  dev.task([&] {
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    mc.init(false, true);
    // The hold time is in milliseconds, hence the factor 1000 on sixteen sampling periods.
    EXPECT_NEAR(mc.fault_hold_time, 16.0f / mc.get_sampling_frequency_now() * 1000.0f, 1e-4f);
    EXPECT_FALSE(mc.is_input_allowed());
    EXPECT_TRUE(mc.encoder_detection_pending);
  });
  dev.run(5ms);
  dev.task([&] {
    EXPECT_TRUE(zelk::instance().mc.is_input_allowed());
    EXPECT_FALSE(zelk::instance().mc.encoder_detection_pending);
  });
  // One detection for each start-up: a count above 2 would mean that the pending flag had not been
  // cleared after a detection.
  EXPECT_EQ(g_detections, 2);
}

TEST(StartUp, UnreadableConfigurationKeepsThreadsRefusesMotionAndReportsOnce) {
  StoreDouble store;
  store.read_ok = false;
  Actuator dev(store);
  dev.run_until_started();
  dev.run(10ms);
  dev.task([&] {
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    EXPECT_EQ(mc.get_fault(), FaultType::EEPROMRead);
    EXPECT_FALSE(mc.is_controller_ready());
    const std::set<std::string> names = thread_names();
    for (const char* n : {"control::checks", "control::feed", "comm::leds", "comm::trace"})
      EXPECT_TRUE(names.count(n)) << n;
    // The supervision and communication threads still run, so the fault can be reported, but the
    // thread of the control loop is not started.
    EXPECT_FALSE(names.count("control::foc"));
  });
  ASSERT_EQ(dev.rec.packets.size(), 1u);
  EXPECT_EQ(dev.rec.packets[0], comm_test::hex({20, 5, 10}));
  // Long after the hold time: still no motion input, and the ungated set-points do nothing.
  dev.run(1s);
  dev.task([&] {
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    EXPECT_FALSE(mc.is_input_allowed());
    mc.set_brake_current(ampere_t(2.0f));
    mc.set_speed_target(rpm_t(50.0f));
    EXPECT_EQ(zelk::instance().foc.control_mode, zelk::ControlMode::None);
    // Nor is the virtual motor connected: it has no loop to drive it. The shell says so
    // (the switch once threw from the stopped timer and the command got no answer).
    EXPECT_FALSE(mc.motor_model_connect());
    EXPECT_FALSE(mc.is_motor_model_connected());
    // The command below carries a load of 0.5. Noting the old value shows that a refused command
    // does not leave its load behind in the virtual motor.
    const float load = zelk::instance().virtual_motor.env.external_load.value();
    // Drops the fault notice, so the one packet counted below is the answer to the command.
    dev.rec.packets.clear();
    zelk::instance().commands.process_ascii_commands("activate_motor_model 0.5");
    EXPECT_FALSE(mc.is_motor_model_connected());
    EXPECT_EQ(zelk::instance().virtual_motor.env.external_load.value(), load);
    ASSERT_EQ(dev.rec.packets.size(), 1u);
    const auto& text = dev.rec.packets[0];
    // The first byte is the packet id; the text follows without a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()) + 1, text.size() - 1),
              "cannot connect virtual motor - controller not initialized");
  });
}

TEST(StartUp, WatchdogResetLeavesAHistoryEntryOnly) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  // Has to come before run_until_started, because bind_world passes it on to the watchdog mock.
  dev.watchdog_reset = true;
  dev.run_until_started();
  dev.task([&] {
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    // The reset is recorded in the history without becoming the active fault, so it does not hold
    // up the motor.
    EXPECT_EQ(mc.get_fault(), FaultType::NoFault);
    EXPECT_EQ(mc.get_fault_history_count(), 1u);
    EXPECT_EQ(mc.get_fault_history()[0].fault, FaultType::Watchdog);
  });
}

TEST(SetPoints, DirectionConventionsAndNormalisation) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  struct Case {
    float gear;
    bool invert;
    bool multi_turn;
    float duty_in, duty_out;
    float pos_in, pos_out;
  };
  // A negative gear ratio flips the duty cycle, 0.2 to -0.2, and invert_direction flips it back to
  // 0.2. Positions are wrapped into one turn, 370 to 10 and -10 to 350, and keep their sign under
  // a negative gear. With multi-turn positions 370 stays 370.
  for (const Case& c : {Case{-8.0f, false, false, 0.2f, -0.2f, 370.0f, 10.0f},
                        Case{-8.0f, true, false, 0.2f, 0.2f, -10.0f, 350.0f},
                        Case{1.0f, false, true, 0.3f, 0.3f, 370.0f, 370.0f}}) {
    dev.task([&] {
      zelk::zelk_mc_t& mc = zelk::instance().mc;
      // Written straight into the live configuration, without set_configuration; the setters below
      // pick the values up at their next call.
      mc.configuration.gear_ratio = c.gear;
      mc.configuration.invert_direction = c.invert;
      mc.configuration.use_multi_turn_position = c.multi_turn;
      mc.set_dutycycle(dutycycle_t(c.duty_in));
      EXPECT_FLOAT_EQ(zelk::instance().foc.duty_target, c.duty_out) << c.gear << c.invert;
      mc.set_position_target(degree_t(c.pos_in));
      EXPECT_FLOAT_EQ(zelk::instance().foc.position_target, c.pos_out);
      mc.set_current_rel(0.0f);
      EXPECT_FLOAT_EQ(zelk::instance().foc.iq_command, 0.0f);
      // Each case ends released, so the next one does not start from this one's control mode.
      mc.release_motor();
    });
  }
}

// Whoever calls them (packets, shell, routines, the simulation's setters): a set-point that
// is not a finite number changes nothing, nor does a configuration holding one.
TEST(SetPoints, NonFiniteValuesChangeNothing) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  dev.task([&] {
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    zelk::foc_controller_t& foc = zelk::instance().foc;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A known state to compare with: any refused call that got through would show as another mode,
    // another target or a current command.
    mc.set_speed_target(rpm_t(50.0f));
    // The two-argument set_current has a finite first value on purpose: one bad argument has to
    // refuse the whole call.
    const std::vector<std::function<void()>> refused = {
        [&] { mc.set_speed_target(rpm_t(nan)); },       [&] { mc.set_e_speed_target(rpm_t(inf)); },
        [&] { mc.set_position_target(degree_t(nan)); }, [&] { mc.set_dutycycle(dutycycle_t(-inf)); },
        [&] { mc.set_current(ampere_t(nan)); },          [&] { mc.set_current(ampere_t(1.0f), ampere_t(nan)); },
        [&] { mc.set_current_rel(nan); },                [&] { mc.set_brake_current(ampere_t(inf)); },
        [&] { mc.set_brake_current_rel(nan); },          [&] { mc.set_lockbrake(ampere_t(nan)); },
        [&] { mc.set_lockbrake_rel(inf); },
    };
    // The index goes into the failure message because the lambdas have no names; it is the
    // position in the list above.
    for (std::size_t i = 0; i < refused.size(); ++i) {
      refused[i]();
      EXPECT_EQ(foc.control_mode, zelk::ControlMode::Speed) << i;
      EXPECT_EQ(foc.get_speed_target().value(), 50.0f) << i;
      EXPECT_EQ(foc.iq_command, 0.0f) << i;
    }
    const float zero = mc.configuration.position_zero.value();
    EXPECT_FALSE(mc.set_output_position_zero(degree_t(nan), false));
    EXPECT_EQ(mc.configuration.position_zero.value(), zero);
    zelk::zelk_mc_conf_t c = mc.configuration;
    // One bad field next to one good change. The configuration must be refused as a whole, so the
    // 7 Hz feed rate may not be taken over either.
    c.motor_flux_linkage = zelk::qty::webers(nan);
    c.state_feed_freq = zelk::qty::hertz(7.0f);
    EXPECT_FALSE(mc.set_configuration(c));
    EXPECT_EQ(mc.configuration.state_feed_freq, store.conf.state_feed_freq);
    // Tested with isfinite because a NaN compares unequal even to itself.
    EXPECT_TRUE(std::isfinite(mc.configuration.motor_flux_linkage.value()));
    mc.release_motor();
  });
}

TEST(Configuration, FeedRateChangeLeavesLinksAloneAndStoresLockInput) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  dev.task([&] {
    zelk::firmware_instance_t& inst = zelk::instance();
    zelk::zelk_mc_t& mc = inst.mc;
    // The handles and the node id are noted before the change, to be compared after it.
    thread_t* spi = inst.encoder_reader.get_handle();
    thread_t* uart = inst.links.uart.process_thread.get_handle();
    const auto node = inst.can_adapter.get_node_id();
    zelk::zelk_mc_conf_t n = mc.configuration;
    n.state_feed_freq = zelk::qty::hertz(30.0f);
    // Passes a view of the configuration, where the test for non-finite values passes the struct
    // itself.
    mc.set_configuration(reflexio::reflexio_view<const zelk::zelk_mc_conf_t>(n));
    // The period is in ticks of 0.1 ms: 10000 / 30 = 333.3, cut to 333.
    EXPECT_EQ(mc.feed_thread().get_period(), 333u);
    EXPECT_EQ(inst.encoder_reader.get_handle(), spi);
    EXPECT_EQ(inst.links.uart.process_thread.get_handle(), uart);
    EXPECT_EQ(inst.can_adapter.get_node_id(), node);
    // set_configuration changes only the live copy; the flag stays up until a store succeeds.
    EXPECT_TRUE(mc.is_configuration_not_stored());

    // Both start with values that the checks below reject, so a hook that was never called cannot
    // pass unnoticed.
    bool allowed_during = true;
    std::chrono::milliseconds timeout_during{};
    // Runs inside store_write and captures this task's locals by reference, so every store that
    // calls it has to happen before the task ends.
    store.during_store = [&] {
      allowed_during = mc.is_input_allowed();
      timeout_during = mc.heartbeat.get_timeout();
    };
    EXPECT_TRUE(mc.store_configuration(nullptr));
    EXPECT_FALSE(allowed_during);
    // The store holds a heartbeat widening while it writes, so a slow write does not expire the
    // configured 1000 ms.
    EXPECT_EQ(timeout_during, 60000ms);
    EXPECT_TRUE(mc.is_input_allowed());
    EXPECT_EQ(mc.heartbeat.get_timeout(), 1000ms);
    EXPECT_FALSE(mc.is_configuration_not_stored());
    // A failed write must raise its fault and still end the widening, or the heartbeat would stay
    // at 60 s.
    store.store_ok = false;
    EXPECT_FALSE(mc.store_configuration(nullptr));
    EXPECT_EQ(mc.get_fault(), FaultType::EEPROMWrite);
    EXPECT_EQ(mc.heartbeat.get_timeout(), 1000ms);
  });
}

TEST(HeartbeatSupervision, ExpiryWhileRunningBrakesAsConfigured) {
  // The sign of the brake current chooses the action at expiry: negative releases the motor, zero
  // keeps current control at 0 A, and a positive value brakes actively with that current.
  struct Case {
    float brake;
    zelk::ControlMode mode;
    float iq;
  };
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  for (const Case& c : {Case{-1.0f, zelk::ControlMode::None, 0.0f}, Case{0.0f, zelk::ControlMode::Current, 0.0f},
                        Case{2.5f, zelk::ControlMode::ActiveBrake, 2.5f}}) {
    dev.task([&] {
      zelk::zelk_mc_t& mc = zelk::instance().mc;
      // The case before ended in a Heartbeat fault. Left in place, it would satisfy the fault
      // check below without a new expiry.
      mc.clear_fault_state();
      // The case before also left a time-out of 20 ms, which the 50 ms run below would exceed
      // before the test is ready for it.
      mc.heartbeat.configure(1000ms);
      mc.heartbeat.reset();
      mc.configuration.heartbeat_brake_current = zelk::qty::amperes(c.brake);
      mc.set_current(ampere_t(1.0f));
    });
    dev.run(50ms);
    dev.task([&] {
      zelk::zelk_mc_t& mc = zelk::instance().mc;
      // Expiry raises a fault only for a running motor, so without this the checks that follow
      // would have no basis. The assertion leaves only this lambda, not the whole test.
      ASSERT_TRUE(mc.is_running()) << c.brake;
      mc.heartbeat.configure(20ms);  // the last reset is 50 ms old
      // Called directly in the same task as the shortened time-out, so the result does not depend
      // on when the supervising thread next runs.
      mc.check_heartbeat();
      EXPECT_EQ(mc.get_fault(), FaultType::Heartbeat) << c.brake;
      EXPECT_EQ(zelk::instance().foc.control_mode, c.mode) << c.brake;
      // A released motor has no current command to compare.
      if (c.mode != zelk::ControlMode::None) {
        EXPECT_FLOAT_EQ(zelk::instance().foc.iq_command, c.iq);
      }
      mc.release_motor();
    });
  }
}

TEST(HeartbeatSupervision, SilentHostTripsTheSupervisionOfARunningMotor) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  store.conf.heartbeat_timeout = zelk::qty::milliseconds(100.0f);
  store.conf.heartbeat_brake_current = zelk::qty::amperes(2.5f);
  Actuator dev(store);
  dev.run_until_started();
  dev.task([&] {
    zelk::instance().mc.heartbeat.reset();
    zelk::instance().mc.set_current(ampere_t(1.0f));
  });
  // 90 ms is just inside the 100 ms time-out; the 30 ms that follow bring the silence to 120 ms.
  // Nothing resets the heartbeat in between, and here the firmware's own threads have to notice
  // the expiry.
  dev.run(90ms);
  dev.task([&] { EXPECT_EQ(zelk::instance().mc.get_fault(), FaultType::NoFault); });
  dev.run(30ms);
  dev.task([&] {
    EXPECT_EQ(zelk::instance().mc.get_fault(), FaultType::Heartbeat);
    EXPECT_EQ(zelk::instance().foc.control_mode, zelk::ControlMode::ActiveBrake);
  });
}

TEST(HeartbeatSupervision, ReleasedMotorRaisesNothing) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  store.conf.heartbeat_timeout = zelk::qty::milliseconds(100.0f);
  Actuator dev(store);
  dev.run_until_started();
  // Five times the time-out without a reset, but with no motor running there is nothing to brake.
  dev.run(500ms);
  dev.task([&] { EXPECT_EQ(zelk::instance().mc.get_fault(), FaultType::NoFault); });
}

TEST(VirtualMotor, ConnectTwiceChangesNothingAndLeavingRestartsTheController) {
  StoreDouble store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  dev.task([&] {
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    mc.motor_model_connect();
    EXPECT_TRUE(mc.is_motor_model_connected());
    EXPECT_EQ(mc.virtual_motor(), &zelk::instance().virtual_motor);
    // Noted after the first connect, when the virtual motor is already in place, so the second
    // call can be seen to leave the handler alone.
    const auto handler = zelk::instance().adc.m_adc_regular_handler;
    mc.motor_model_connect();
    EXPECT_EQ(zelk::instance().adc.m_adc_regular_handler, handler);
  });
  dev.run(20ms);  // the virtual motor steps in front of the controller's own handlers
  dev.task([&] {
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    mc.motor_model_disconnect();
    EXPECT_FALSE(mc.is_motor_model_connected());
    EXPECT_EQ(mc.virtual_motor(), nullptr);
    EXPECT_TRUE(mc.is_init_done());
  });
  // Gives the restarted controller time to run, so a fault caused by the switch back would show
  // up.
  dev.run(20ms);
  dev.task([&] { EXPECT_EQ(zelk::instance().mc.get_fault(), FaultType::NoFault); });
}
