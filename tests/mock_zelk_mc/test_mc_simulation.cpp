// The simulated actuator: construction, the thread-start binding with the configuration
// written into fresh flash, setters as tasks, watchdog reboots, texts and errors.
#include "sim_helpers.hpp"

#include "mock/watchdog.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <app_utils/serial_buffer.hpp>
#include <zelk/packet_id.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using simdev_test::named_conf;
using simdev_test::start_untracked;
using simdev_test::thrown_text;
using testing::HasSubstr;
using zelk::FaultType;
using zelk::MCSimulation;
using namespace std::chrono_literals;

namespace {

std::string name_of(const zelk::zelk_mc_conf_t* c) {
  // The marker for a null pointer differs from the empty string, which a held configuration
  // without a name gives.
  if (!c) return "<none>";
  // The length is bounded by the array, so a name that fills it without a terminating zero is
  // still read correctly.
  return std::string(c->zelk_name.data(), strnlen(c->zelk_name.data(), c->zelk_name.size()));
}

// The firmware clears the watchdog's reset flag at start-up and keeps it as a history entry.
int watchdog_history_entries(MCSimulation& sim) {
  // The history belongs to the running firmware, so it is read in a task on the simulation thread.
  // The count is captured by reference and is complete when the call returns.
  int n = 0;
  sim.run_custom_task("t", [&] {
    const zelk::zelk_mc_t& mc = *sim.get_zelk_mc();
    for (std::uint64_t i = 0; i < mc.get_fault_history_count(); ++i)
      if (mc.get_fault_history()[i].fault == FaultType::Watchdog) ++n;
  }, true, true);
  return n;
}

}  // namespace

TEST(MCSimulation, ConstructorsNameTheSimulationAndHoldTheConfiguration) {
  const zelk::zelk_mc_conf_t conf = named_conf("Zelk#1");
  const zelk::motor_hw_params_t hw{};
  const zelk::initial_state_t physics{};
  const auto main = [] {};
  struct Case {
    std::unique_ptr<MCSimulation> sim;
    std::string name;
    std::string conf;  // name inside the held configuration
  };
  Case cases[] = {
      {std::make_unique<MCSimulation>("a1"), "a1", "<none>"},
      {std::make_unique<MCSimulation>("a2", hw, &conf), "a2", "Zelk#1"},
      {std::make_unique<MCSimulation>("a3", zelk::ZelkModel::ZELK_B_250), "a3", ""},
      {std::make_unique<MCSimulation>(main), "", "<none>"},
      {std::make_unique<MCSimulation>(conf, main), "Zelk#1", "Zelk#1"},
      {std::make_unique<MCSimulation>(hw), "zelk_mc", "<none>"},
      {std::make_unique<MCSimulation>(conf, physics, main), "Zelk#1", "Zelk#1"},
      {std::make_unique<MCSimulation>(conf, hw, main), "Zelk#1", "Zelk#1"},
      {std::make_unique<MCSimulation>(conf, hw, physics, main), "Zelk#1", "Zelk#1"},
      {std::make_unique<MCSimulation>(physics), "zelk_mc", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sim->name(), c.name);
    EXPECT_EQ(name_of(c.sim->get_mc_configuration()), c.conf) << c.name;
    EXPECT_EQ(c.sim->get_motor_model(), nullptr);
    // This holds for the rows with a configuration too: constructing only keeps it in the host
    // object, and the flash is written at the start.
    EXPECT_TRUE(c.sim->in_uninitialized_flash_state());
    EXPECT_FALSE(c.sim->initial_sim_state.had_watchdog_reset);
  }
  // The model constructor takes the model's hardware.
  zelk::motor_hw_params_t b250{};
  zelk::set_defaults(b250, zelk::ZelkModel::ZELK_B_250);
  // The index means the "a3" row, so a row added above it moves this check to another simulation.
  // The whole record is compared byte for byte.
  EXPECT_EQ(std::memcmp(&cases[2].sim->initial_sim_state.hardware, &b250, sizeof b250), 0);
}

TEST(MCSimulation, TextsAndErrorsBeforeTheStart) {
  MCSimulation sim("Zelk#1");
  EXPECT_EQ(sim.description(), "zelk_mc: Zelk#1");
  EXPECT_EQ(sim.usb_vid_pid(), "USB VID:PID=F055:F033");
  // Equal addresses show that the text is one object shared by the simulations and not a member of
  // each.
  EXPECT_EQ(&sim.usb_vid_pid(), &MCSimulation("other").usb_vid_pid());
  EXPECT_THAT(thrown_text([&] { sim.get_zelk_mc(); }),
              HasSubstr("zelk_mc is not set - was the simulation started?"));
  EXPECT_THAT(thrown_text([&] { sim.get_env_input(); }),
              HasSubstr("motor model is not set - was the simulation started?"));
  // The handle is kept per thread and is set on the simulation's own thread. The test's thread has
  // none, so asking for it here throws.
  EXPECT_THAT(thrown_text([&] { MCSimulation::get_tls_sim_handle(); }),
              HasSubstr("instance ptr not initialized"));
  EXPECT_FALSE(sim.has_usb());
  EXPECT_FALSE(sim.has_uart());
  EXPECT_FALSE(sim.has_can());
  // Not stored: nothing happens before the start.
  sim.set_configuration(named_conf("x"), false);
  EXPECT_EQ(sim.get_mc_configuration(), nullptr);
}

TEST(MCSimulation, HeldConfigurationIsWrittenToFreshFlashOnlyAtStartAndAfterReset) {
  MCSimulation sim("sim");
  sim.set_configuration(named_conf("first"), true);
  EXPECT_EQ(name_of(sim.get_mc_configuration()), "first");
  start_untracked(sim);
  EXPECT_EQ(name_of(sim.get_mc_configuration()), "first");  // the firmware read it from flash
  EXPECT_FALSE(sim.in_uninitialized_flash_state());
  bool bound = false;
  // The same call that throws on the test's thread gives this simulation when made from one of its
  // tasks.
  sim.run_custom_task("t", [&] { bound = MCSimulation::get_tls_sim_handle() == &sim; }, true, true);
  EXPECT_TRUE(bound);

  // The firmware stores another configuration; a reboot keeps what the flash holds.
  sim.run_custom_task("store", [&] {
    const zelk::zelk_mc_conf_t other = named_conf("stored");
    // A failing ASSERT_TRUE leaves only this lambda, not the test, so the test would go on to the
    // reboot.
    ASSERT_TRUE(sim.get_zelk_mc()->store_configuration(&other));
  }, true, true);
  // The fault is set while the simulation is paused and acts once it resumes. After the reboot is
  // counted, the simulation is paused and run on to the end of the start-up, so that the
  // configuration read next is the one the firmware loaded.
  sim.force_fault(FaultType::Watchdog);
  sim.resume(true);
  sim.wait_num_reboots(1);
  sim.pause();
  sim.run_until_init_done();
  // The held "first" is not written again here, because the flash is no longer empty. Writing it
  // at every start would undo what the firmware has stored.
  EXPECT_EQ(name_of(sim.get_mc_configuration()), "stored");

  // After a reset the flash is empty again and the held configuration goes in.
  sim.stop();
  sim.reset();
  EXPECT_TRUE(sim.in_uninitialized_flash_state());
  EXPECT_EQ(sim.get_motor_model(), nullptr);
  EXPECT_EQ(sim.get_motor_steps(), 0u);
  sim.init(false);
  sim.run_until_init_done();
  // The firmware's own store changed only the flash, not the configuration held by the host, so
  // "stored" is lost with the flash and "first" comes back.
  EXPECT_EQ(name_of(sim.get_mc_configuration()), "first");

  // Stored while running: applied, written to flash and held.
  sim.set_configuration(named_conf("live"), true);
  EXPECT_EQ(name_of(sim.get_mc_configuration()), "live");
  // The name read above could come from the running firmware alone. Only a start from empty flash
  // shows that the held configuration was replaced as well.
  sim.stop();
  sim.reset();
  sim.init(false);
  sim.run_until_init_done();
  EXPECT_EQ(name_of(sim.get_mc_configuration()), "live");
}

TEST(MCSimulation, WatchdogFaultRebootsWithTheResetMarkedOtherFaultsStop) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  start_untracked(sim);
  // A normal start leaves no watchdog entry, so the one found after the reboot comes from the
  // forced fault.
  EXPECT_EQ(watchdog_history_entries(sim), 0);

  sim.force_fault(FaultType::Watchdog);
  sim.resume(true);
  sim.wait_num_reboots(1);
  sim.pause();
  sim.run_until_init_done();
  EXPECT_EQ(watchdog_history_entries(sim), 1);
  EXPECT_NE(sim.get_motor_model(), nullptr) << "the motor model outlives a reboot";

  sim.force_fault(FaultType::BoardOverheat);
  sim.run(1ms);
  EXPECT_EQ(sim.get_zelk_mc()->get_fault(), FaultType::BoardOverheat);
  // The single reboot is the one from the watchdog fault above; the overheat fault is kept as the
  // current fault and adds none.
  EXPECT_EQ(sim.num_reboots(), 1u);
}

TEST(MCSimulation, InitialWatchdogResetMarksTheFirstStart) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  // The mark must be set before the start, because the firmware reads and clears it while starting
  // up.
  sim.initial_sim_state.had_watchdog_reset = true;
  start_untracked(sim);
  EXPECT_EQ(watchdog_history_entries(sim), 1);
}

TEST(MCSimulation, SettersRunAsTasksAtTheNextStepAlsoWhenCalledWhilePaused) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  start_untracked(sim);
  ASSERT_TRUE(sim.is_paused());
  sim.set_speed(rpm_t(300.0f));
  EXPECT_EQ(sim.num_pending_tasks(), 1u) << "the setter only queues its task";
  // The size_t argument picks the overload that runs a number of steps; a duration would pick the
  // one that runs for a time. One step is enough to take the queued task.
  sim.run(std::size_t{1});
  EXPECT_EQ(sim.num_pending_tasks(), 0u);
  sim.run(200ms);
  // The limit lies well under the 300 rpm asked for: the test shows that the command reached the
  // motor, not how well the speed is held.
  EXPECT_GT(sim.get_motor_model()->get_motor_speed().value(), 100.0f);
  sim.release_motor();
  sim.run(std::size_t{1});
  EXPECT_EQ(sim.num_pending_tasks(), 0u);

  // A change of the environment acts from the next motor step.
  sim.get_env_input().v_supply = zelk::qty::volts(30.0f);
  EXPECT_EQ(sim.get_motor_model()->env.v_supply.value(), 48.0f);
  sim.run(std::size_t{1});
  EXPECT_EQ(sim.get_motor_model()->env.v_supply.value(), 30.0f);
  const zelk::feed_state_t* s = sim.refresh_latest_state();
  EXPECT_EQ(s, sim.get_latest_state());
}

// Set-points and configurations that are not finite numbers are refused on the host side,
// naming what was wrong; nothing reaches the firmware.
TEST(MCSimulation, NonFiniteSetPointsAndConfigurationsAreRefused) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  start_untracked(sim);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The two currents are checked one by one, so the text tells which of them was wrong: here the
  // first is NaN, in the next call only the second is infinite.
  EXPECT_THAT(thrown_text([&] { sim.set_current(ampere_t(nan), ampere_t(0.0f)); }),
              HasSubstr("current must be a finite number"));
  EXPECT_THAT(thrown_text([&] { sim.set_current(ampere_t(1.0f), ampere_t(inf)); }),
              HasSubstr("second current must be a finite number"));
  EXPECT_THAT(thrown_text([&] { sim.set_speed(rpm_t(-inf)); }), HasSubstr("speed must be a finite number"));
  EXPECT_THAT(thrown_text([&] { sim.set_position(degree_t(nan)); }), HasSubstr("position must be a finite number"));
  EXPECT_THAT(thrown_text([&] { sim.set_dutycycle(dutycycle_t(nan)); }),
              HasSubstr("duty cycle must be a finite number"));
  // The setters throw before they queue anything, so after five refused calls no task is waiting.
  EXPECT_EQ(sim.num_pending_tasks(), 0u);
  // The copy starts from the valid configuration in use and has one member spoilt, so the error
  // can only be about speed_kp.
  zelk::zelk_mc_conf_t conf = sim.get_zelk_mc()->configuration;
  conf.speed_kp = nan;
  EXPECT_THAT(thrown_text([&] { sim.set_configuration(conf, true); }),
              HasSubstr("configuration member speed_kp is not a finite number"));
}

// A motor model spoilt with NaN (as one once kept across reboots) is at rest again after the
// next step: after a reset the actuator spins on command.
TEST(MCSimulation, AfterAResetTheMotorSpinsEvenFromASpoiltModel) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  start_untracked(sim);
  // The reference stays good through the reboot below because the motor model is kept across it; a
  // reset of the simulation would drop the model.
  zelk::motor_model_t& m = *sim.get_motor_model();
  // NaN passes through arithmetic, so a model that merely stepped on from these values would never
  // recover. It has to be put back to rest.
  m.i_q = zelk::qty::amperes(std::numeric_limits<float>::quiet_NaN());
  m.motor_speed = zelk::qty::rpm(std::numeric_limits<float>::quiet_NaN());
  sim.force_fault(FaultType::Watchdog);
  // Run from a pause to the restart's end: a free run could pass the heartbeat time-out
  // before the host thread stops it on a busy machine.
  sim.wait_num_reboots(1);
  EXPECT_TRUE(std::isfinite(m.i_q.value()));
  sim.set_speed(rpm_t(300.0f));
  sim.run(300ms);
  EXPECT_GT(m.get_motor_speed().value(), 100.0f);
  EXPECT_EQ(sim.get_zelk_mc()->get_fault(), FaultType::NoFault);
}

TEST(MCSimulation, WaitMessagesProcessedNeedsAPluggedLink) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  start_untracked(sim);
  // Without a link there are no messages whose processing could be awaited, so the call throws.
  EXPECT_THAT(thrown_text([&] { sim.wait_messages_processed(); }),
              HasSubstr("no serial connection found"));
  sim.plug_usb();
  EXPECT_TRUE(sim.has_usb());
  sim.send_to_zelk_USB(std::vector<std::byte>{std::byte{230}}, false);
  sim.wait_messages_processed();
  // The wait leaves the simulation paused, so a caller that wants it to run on must resume it.
  EXPECT_TRUE(sim.is_paused());
}

// A mock port plugs its link after the firmware's start-up: over UART the actuator answers
// from that first start (its version, an acknowledged command, its state feed), on the UART
// link only, and unplugging and plugging again keeps it answering.
TEST(MCSimulation, UartPluggedAfterTheStartUpAnswersFromTheFirstStart) {
  MCSimulation sim("u", zelk::ZelkModel::ZELK_A_450);
  const ConnectionType uart = ConnectionType::UART;
  sim.init_mock_sim(false, &uart);
  sim.pause();
  sim.wait_until_pause_or_end();
  ASSERT_TRUE(sim.is_uart_plugged());
  EXPECT_TRUE(sim.has_uart());
  // Takes out everything waiting in the UART queue; the callers also use it just to throw old
  // packets away.
  const auto drain = [&] {
    std::vector<std::vector<std::byte>> got;
    while (sim.num_sent_uart_payloads() > 0) got.push_back(sim.pop_sent_uart_payloads());
    return got;
  };
  // Old packets are dropped first, so that an answer left from an earlier request with the same id
  // cannot be taken for this one. The first byte is the packet id, and packets with other ids that
  // arrive within the 5 ms are discarded.
  const auto ask = [&](const std::vector<std::byte>& request) {
    drain();
    sim.send_to_zelk_UART(request, false);
    sim.run(5ms);
    for (auto& p : drain())
      if (!p.empty() && p[0] == request[0]) return p;
    // This records the failure and goes on, since a fatal assertion cannot be used in a lambda
    // that returns a value. The empty result then fails the caller's comparison too.
    ADD_FAILURE() << "no answer to " << std::to_integer<int>(request[0]);
    return std::vector<std::byte>{};
  };
  // The first round uses the link as plugged at the start, the second the one plugged again at the
  // end of the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "plugged again");
    const auto version = ask(app_utils::serial::make_buffer(zelk::ZelkPacketID::GetVersion));
    // One id byte and the eight characters of "zelk_mc-" make nine bytes, so the size must be
    // above 8 before they are read.
    ASSERT_GT(version.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data()) + 1, 8), "zelk_mc-");
    EXPECT_EQ(ask(app_utils::serial::make_buffer(zelk::ZelkPacketID::SetSpeed, 300.0f, std::uint8_t{1})),
              app_utils::serial::make_buffer(zelk::ZelkPacketID::SetSpeed, std::uint8_t{0}));
    EXPECT_EQ(ask(app_utils::serial::make_buffer(zelk::ZelkPacketID::Release, std::uint8_t{1})),
              app_utils::serial::make_buffer(zelk::ZelkPacketID::Release, std::uint8_t{0}));
    // At a rate of 50 per second, one simulated second should bring 50 states, and one more or
    // less is allowed for where the second begins. The packets of the first 5 ms are drained
    // before, so they do not count.
    sim.send_to_zelk_UART(app_utils::serial::make_buffer(zelk::ZelkPacketID::ConfigureStateUpload, 50.0f), false);
    sim.run(5ms);
    drain();
    sim.run(1s);
    int states = 0;
    for (const auto& p : drain()) states += !p.empty() && p[0] == std::byte{235};
    EXPECT_GE(states, 49);
    EXPECT_LE(states, 51);
    // A rate of 0 turns the feed off again, so the next round starts without states from this one.
    sim.send_to_zelk_UART(app_utils::serial::make_buffer(zelk::ZelkPacketID::ConfigureStateUpload, 0.0f), false);
    sim.run(5ms);
    sim.unplug_uart();
    sim.run(20ms);
    sim.plug_uart();
  }
  // Nothing may have gone out over USB, although every request above was answered on the UART.
  EXPECT_EQ(sim.num_sent_usb_payloads(), 0u);
  EXPECT_EQ(sim.num_reboots(), 0u);
  sim.validate_comm_stats();
}

TEST(MCSimulation, TextPacketsAreEchoed) {
  ::mock::ReplySender sender;
  // Output capture cannot be nested, so each capture is ended by reading it before the next one
  // starts.
  testing::internal::CaptureStdout();
  const std::byte only_id[] = {std::byte{21}};
  sender.send_packet(only_id, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // A packet of the id alone has an empty text, yet its line is still printed.
  EXPECT_EQ(out, "[zelk sends:] \n");
  EXPECT_EQ(sender.last_text, "");
  EXPECT_EQ(sender.reply_counts[zelk::ZelkPacketID::AsciiProtocol], 1u);
  const std::byte hi[] = {std::byte{21}, std::byte{'h'}, std::byte{'i'}};
  sender.echo_text = false;
  testing::internal::CaptureStdout();
  sender.send_packet(hi, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Turning the echo off silences only the printing. The reply is still kept, with its id byte: 1
  // + 2 characters = 3.
  EXPECT_EQ(sender.last_reply.size(), 3u);

  MCSimulation sim("sim");
  testing::internal::CaptureStdout();
  sim.process_impl(hi, 3);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("onboard log>> hi"));
}

TEST(MCSimulation, EnvironmentRecordOutlivesTheMotorModelAndRestartsFromTheInitialOne) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  // The start copies the initial environment into the record, so it has to be changed before that.
  sim.initial_sim_state.environment.ambient_temp = zelk::qty::celsius(30.0f);
  start_untracked(sim);
  zelk::env_state_t& env = sim.get_env_input();
  EXPECT_EQ(env.ambient_temp.value(), 30.0f);
  // The model keeps at least the rotor's inertia, whatever the host asks for.
  env.inertia = zelk::qty::grams_cm2(0.0f);
  sim.run(std::size_t{1});
  // The limit is applied to the model's copy only. The host's record keeps the 0 it was given, as
  // checked below.
  EXPECT_EQ(sim.get_motor_model()->env.inertia.value(),
            sim.initial_sim_state.hardware.inertia.value());
  EXPECT_EQ(env.inertia.value(), 0.0f);

  sim.stop();
  sim.reset();
  // After a reset the accessor throws although the record still exists, because it asks for a
  // motor model and there is none until the next start.
  EXPECT_THAT(thrown_text([&] { sim.get_env_input(); }),
              HasSubstr("motor model is not set - was the simulation started?"));
  env.v_supply = zelk::qty::volts(12.0f);  // the record is still there, unused
  start_untracked(sim);
  EXPECT_EQ(&sim.get_env_input(), &env);
  // The 12 V written between the runs are overwritten by the start. The record keeps its address,
  // so the old reference sees the 48 V, and later writes through it reach the new model.
  EXPECT_EQ(env.v_supply.value(), 48.0f) << "a start takes the initial environment";
  env.v_supply = zelk::qty::volts(36.0f);
  sim.run(std::size_t{1});
  EXPECT_EQ(sim.get_motor_model()->env.v_supply.value(), 36.0f);
}

TEST(MCSimulation, RunExclusiveReachesTheDeviceWhetherPausedRunningOrStopped) {
  MCSimulation sim("sim", zelk::ZelkModel::ZELK_A_450);
  int calls = 0;
  sim.run_exclusive([&] { ++calls; });  // no thread yet
  start_untracked(sim);
  zelk::feed_state_t state{};
  // The latest state is copied whole inside the call, so the host keeps a value of its own and no
  // pointer into the firmware.
  sim.run_exclusive([&] { state = *sim.get_latest_state(); });  // halted at a pause
  EXPECT_TRUE(sim.is_paused());
  // Sampling without limit makes sampled_currents grow during the free run, so there is something
  // to see from the calls below.
  sim.start_sampling(0);
  sim.resume(true);  // running free
  std::size_t seen = 0;
  for (int i = 0; i < 20; ++i) {
    // The vector grows on the simulation thread, and reading its size straight from the host would
    // race with that. Run there, fn sees it between changes.
    sim.run_exclusive([&] {
      EXPECT_TRUE(sim.on_sim_thread());
      seen = sim.sampled_currents.size();
    });
  }
  EXPECT_GT(seen, 0u);
  EXPECT_FALSE(sim.is_paused()) << "a copy never pauses the run";
  // The exception is thrown on the simulation thread but comes out of run_exclusive on the
  // caller's.
  EXPECT_THAT(thrown_text([&] { sim.run_exclusive([] { ZELK_THROW("from the copy"); }); }),
              HasSubstr("from the copy"));
  EXPECT_FALSE(sim.had_exception()) << "an error of fn is the caller's, not the simulation's";
  sim.stop();
  // With the thread gone, fn must still run. The two counted calls are this one and the one made
  // before the start, which gives 2.
  sim.run_exclusive([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}
