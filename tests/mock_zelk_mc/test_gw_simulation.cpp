// The simulated gateway: actuators behind it on one bus, lockstep when untracked, its
// configuration written at every start, texts and errors.
#include "sim_helpers.hpp"

#include "mock/zelk/can_bus.hpp"
#include "mock/zelk_gateway/gw_simulation.hpp"
#include "zelk_mc/storage/eeprom.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <app_utils/serial_buffer.hpp>
#include <zelk/packet_id.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using simdev_test::thrown_text;
using testing::HasSubstr;
using zelk::MCSimulation;
using zelk::ZelkGatewaySim;
using namespace std::chrono_literals;

namespace {

// Value initialisation zeroes every field first, so a short name ends up zero-padded and the
// fields not set here stay zero. strncpy stops at the array's size, so a name that fills the array
// is stored without a terminating zero.
gw_configuration gw_conf(const char* name, std::uint8_t node) {
  gw_configuration c{};
  std::strncpy(c.name.data(), name, c.name.size());
  c.can_bus_id = node;
  c.can_baudrate = CAN_Baudrate::_1M;
  return c;
}

}  // namespace

// Nothing is plugged or initialised here, so the link queries must answer false, and the calls
// that need a started gateway or a host link must throw a text that says what is absent.
TEST(ZelkGatewaySim, TextsAndErrorsBeforeTheStart) {
  ZelkGatewaySim gw("gw", 0, nullptr);
  EXPECT_EQ(gw.description(), "zelk_gw: gw");
  EXPECT_EQ(gw.usb_vid_pid(), "USB VID:PID=F055:F044");
  EXPECT_FALSE(gw.has_uart());
  EXPECT_FALSE(gw.has_can());
  EXPECT_FALSE(gw.has_usb());
  EXPECT_THAT(thrown_text([&] { gw.get_app_gateway(); }), HasSubstr("init is not done"));
  EXPECT_THAT(thrown_text([&] { gw.rx_multi_frame_drop_count(); }), HasSubstr("init is not done"));
  EXPECT_THAT(thrown_text([&] { gw.remove_zelk_mc("x"); }), HasSubstr("no zelk_mc with name x"));
  EXPECT_THAT(thrown_text([&] { gw.wait_messages_processed(); }),
              HasSubstr("no serial connection found"));
}

TEST(ZelkGatewaySim, UntrackedGatewayKeepsItsActuatorsInLockstepOnItsBus) {
  const gw_configuration conf = gw_conf("gw", 1);
  ZelkGatewaySim gw(&conf, {}, "gw");
  // Set before the actuators are added: they are expected to come out untracked as well, without
  // being told so themselves.
  gw.set_track_real_time(false);
  gw.init(false);
  gw.run_until_init_done();
  // With true as second argument both ends are plugged into the bus, the gateway too; the tracked
  // test below passes false and finds neither plugged.
  auto a1 = gw.add_zelk_mc_sim(std::make_shared<MCSimulation>("a1", zelk::ZelkModel::ZELK_A_450), true);
  auto a2 = gw.add_zelk_mc_sim(std::make_shared<MCSimulation>("a2", zelk::ZelkModel::ZELK_B_250), true);
  EXPECT_EQ(gw.description(), "zelk_gw: gw + zelk_mc: a1 + zelk_mc: a2");
  for (const auto& a : {a1, a2}) {
    EXPECT_FALSE(a->is_tracking_real_time());
    EXPECT_TRUE(a->is_synced_with(&gw));
    EXPECT_TRUE(a->is_can_plugged());
    EXPECT_EQ(a->get_can_bus(), gw.get_can_bus());
  }
  EXPECT_TRUE(gw.is_can_plugged());
  EXPECT_TRUE(gw.has_can());
  EXPECT_EQ(gw.rx_multi_frame_drop_count(), 0u);
  gw.set_verbose(2);
  EXPECT_EQ(gw.verbosity(), 2);
  EXPECT_EQ(a1->verbosity(), 2);
  EXPECT_EQ(a2->verbosity(), 2);
  gw.set_verbose(0);

  // Lockstep: the actuators follow the gateway's clock, also while it runs free.
  gw.run(20ms);
  gw.resume(true);
  // This is wall time, so how far the free run gets depends on the machine. The checks below
  // therefore use bounds relative to the clock read after the pause.
  std::this_thread::sleep_for(20ms);
  gw.pause();
  gw.wait_until_pause_or_end();
  // Never beyond the paused gateway's next step (its 1 ms tick, where it may send again) plus
  // a frame's time on the bus; they may still be catching up.
  const auto t = gw.simulated_time();
  EXPECT_GT(t, 20ms);
  EXPECT_LE(a1->simulated_time(), t + 1ms + comm::can::CANBus::min_frame_time);
  EXPECT_LE(a2->simulated_time(), t + 1ms + comm::can::CANBus::min_frame_time);
}

TEST(ZelkGatewaySim, TrackedGatewayAddsTrackedUnsyncedActuatorsAndPlugsNothingWhenAsked) {
  ZelkGatewaySim gw(nullptr, {}, "gw");
  gw.set_track_real_time(true);
  auto a = gw.add_zelk_mc_sim(std::make_shared<MCSimulation>("a", zelk::ZelkModel::ZELK_A_450), false);
  EXPECT_TRUE(a->is_tracking_real_time());
  EXPECT_FALSE(a->is_synced_with(&gw));
  EXPECT_FALSE(a->is_can_plugged());
  EXPECT_FALSE(gw.is_can_plugged());
  // Sharing a bus object and being plugged into it are separate states: the actuator already has
  // the gateway's bus although neither is plugged.
  EXPECT_NE(gw.get_can_bus(), nullptr);
  EXPECT_EQ(a->get_can_bus(), gw.get_can_bus());
}

TEST(ZelkGatewaySim, CountConstructorNumbersItsActuatorsAndRemoveTakesTheFirst) {
  ZelkGatewaySim gw("gw", 2, nullptr);
  ASSERT_EQ(gw.get_mc_sims().size(), 2u);
  EXPECT_EQ(gw.get_mc_sims()[0]->name(), "[gw]zelk_mc_1");
  EXPECT_EQ(gw.get_mc_sims()[1]->name(), "[gw]zelk_mc_2");
  // A deliberate duplicate name. The list is now 1, 2, twin; removing by name takes only the first
  // match and leaves 2, twin, so the twin moves from index 2 to index 1.
  auto twin = gw.add_zelk_mc_sim(std::make_shared<MCSimulation>("[gw]zelk_mc_1"), false);
  // A copy of the shared pointer, which keeps the removed simulation alive so that its state can
  // still be queried.
  auto first = gw.get_mc_sims()[0];
  gw.remove_zelk_mc("[gw]zelk_mc_1");
  EXPECT_TRUE(first->is_ended() || !first->is_running());
  ASSERT_EQ(gw.get_mc_sims().size(), 2u);
  EXPECT_EQ(gw.get_mc_sims()[1], twin);
}

// The flash is made to differ from conf in the node id alone, so the id read after the reboot
// tells which one won: 9 would be the stored value, 1 is the one from conf.
TEST(ZelkGatewaySim, ConfigurationIsWrittenAgainAfterEveryReboot) {
  const gw_configuration conf = gw_conf("gwname", 1);
  ZelkGatewaySim gw(&conf, {}, "gw");
  gw.set_track_real_time(false);
  gw.init(false);
  gw.run_until_init_done();
  std::string name;
  std::uint8_t node = 0;
  // The lambda fills a local by reference and the next line reads it, so the task must have run by
  // the time this call returns.
  gw.run_custom_task("t", [&] { name = std::string(gw.get_app_gateway()->get_name()); }, true, true);
  EXPECT_EQ(name, "gwname");
  // The firmware stores another node id, then the gateway reboots.
  gw.run_custom_task("t", [&] {
    gw_configuration other = conf;
    other.can_bus_id = 9;
    using emulator = eeprom::EEPromFlashEmulator<gw_configuration>;
    eeprom::write_bytes(std::as_bytes(std::span(&other, 1)), emulator::base_key,
                        emulator::VirtAddVarTab, 0ms);
  }, true, true);
  // The exception leaves the task as a reboot. The simulation is resumed afterwards to reach it,
  // and wait_num_reboots then blocks until it has been counted.
  gw.run_custom_task("t", [] { throw zelk::reboot_exception_t(); }, false, false);
  gw.resume(true);
  gw.wait_num_reboots(1);
  gw.pause();
  // The pause may land in the middle of the new start-up, so initialisation is completed before
  // the configuration is read.
  gw.run_until_init_done();
  gw.run_custom_task("t", [&] { node = gw.get_app_gateway()->configuration().can_bus_id; }, true, true);
  EXPECT_EQ(node, 1);
}

// A gateway taken down while its actuators stream over the bus: they go quietly, without
// warnings about a CAN link that is no longer there.
TEST(ZelkGatewaySim, TakingDownAStreamingBenchPrintsNothing) {
  std::string out;
  // Where the teardown meets the traffic varies with thread timing, so it is tried five times and
  // the output of all rounds is collected.
  for (int round = 0; round < 5; ++round) {
    const gw_configuration conf = gw_conf("gw", 1);
    auto gw = std::make_shared<ZelkGatewaySim>(&conf, std::function<void()>(), "gw");
    gw->set_track_real_time(false);
    gw->init(false);
    gw->run_until_init_done();
    gw->plug_usb();
    gw->plug_can();
    for (int i = 0; i < 4; ++i) {
      zelk::zelk_mc_conf_t c = simdev_test::named_conf(("a" + std::to_string(i)).c_str());
      // The gateway is node 1, so the four actuators take nodes 2 to 5; the wrapped request below
      // must address the same number.
      c.can_bus_id = static_cast<std::uint8_t>(i + 2);
      zelk::motor_hw_params_t hw{};
      zelk::set_defaults(hw, zelk::ZelkModel::ZELK_A_450);
      gw->add_zelk_mc_sim(std::make_shared<MCSimulation>(c, hw, std::function<void()>()), true);
      // The feed goes where the request came from: over the bus.
      gw->send_to_zelk_USB(app_utils::serial::make_buffer(zelk::ZelkPacketID::GatewayWrap, static_cast<std::uint8_t>(i + 2),
                                                          zelk::ZelkPacketID::ConfigureStateUpload, 1000.0f),
                           false);
    }
    gw->resume(true);
    std::this_thread::sleep_for(20ms);
    // Capturing starts only now, so that output from start-up and streaming does not count. Each
    // capture is closed within its round, as googletest allows one at a time.
    testing::internal::CaptureStdout();
    // The local pointer is given up inside the capture, while the actuators are still streaming,
    // rather than at the end of the scope.
    gw.reset();
    out += testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(out, "");
}
