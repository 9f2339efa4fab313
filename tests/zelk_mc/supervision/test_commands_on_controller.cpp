// The actuator's packet commands on a whole running firmware: the controller object behind
// the handler's port, with its storage double.
#include "../comm/comm_doubles.hpp"
#include "../fw_world.hpp"

#include "zelk_mc/commands.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

using comm_test::bytes;
using comm_test::hex;
using comm_test::RecordingSender;

namespace {

struct Store {
  zelk::zelk_mc_conf_t conf{};
  int stores = 0;
  std::function<void()> on_read;  // on the firmware's main fiber, at the start-up's read
};
Store* g_store = nullptr;

bool store_init() { return true; }
bool store_read(zelk::zelk_mc_conf_t& c) {
  c = g_store->conf;
  if (g_store->on_read) g_store->on_read();
  return true;
}
bool store_write(const zelk::zelk_mc_conf_t& c) {
  ++g_store->stores;
  g_store->conf = c;
  return true;
}

class Actuator : public fwtest::WorldDevice {
 public:
  explicit Actuator(Store& store) : fwtest::WorldDevice(&zelk::zelk_mc_main, "actuator") {
    g_store = &store;
    set_track_real_time(false);
  }
  ~Actuator() override {
    shutdown();
    g_store = nullptr;
  }
  RecordingSender rec;
  zelk::firmware_instance_t* inst = nullptr;

  void run_until_started() {
    run_while([this] { return !(inst && inst->init_sequence_done); });
  }
  // Hands each payload to the command handler on the simulation thread; returns the packets
  // sent back for it.
  std::vector<bytes> request(const bytes& payload) {
    const std::size_t before = rec.packets.size();
    run_custom_task("request", [&] { zelk::instance().commands.process_packet(payload, &rec); }, true, true);
    return {rec.packets.begin() + static_cast<std::ptrdiff_t>(before), rec.packets.end()};
  }

 protected:
  void bind_world(zelk::firmware_instance_t& i) override {
    fwtest::WorldDevice::bind_world(i);
    inst = &i;
    i.mc.storage = {&store_init, &store_read, &store_write};
    i.commands.set_sender(&rec);
  }
};

bytes with_float(std::initializer_list<int> head, float v, std::initializer_list<int> tail = {}) {
  bytes out = hex(head);
  const std::size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &v, 4);
  const bytes t = hex(tail);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

}  // namespace

TEST(CommandsOnController, ConfigurationNodeAndSessionThroughTheController) {
  Store store;
  store.conf.adc_offsets_cal_on_boot = false;
  store.conf.can_bus_id = 3;
  Actuator dev(store);
  dev.run_until_started();
  EXPECT_EQ(dev.request(hex({0})), std::vector<bytes>{hex({0, 3})});
  EXPECT_EQ(dev.request(hex({0, 3, 0})), std::vector<bytes>{hex({0, 3})});  // unreachable id refused
  EXPECT_EQ(store.stores, 0);
  EXPECT_EQ(dev.request(hex({253, 1, 116, 5})), std::vector<bytes>{hex({253, 0})});
  EXPECT_EQ(store.conf.can_bus_id, 5);
  EXPECT_EQ(dev.request(hex({244})), std::vector<bytes>{hex({244, 0x33, 0x00, 5, 0})});
  EXPECT_EQ(dev.request(hex({14})).at(0).size(), 485u);
  EXPECT_EQ(dev.request(with_float({246}, 7.0f, {1})), std::vector<bytes>{hex({246, 0})});
  EXPECT_EQ(dev.request(hex({244})), std::vector<bytes>{hex({244, 0x33, 0x00, 5, 1})});  // unsaved
  EXPECT_EQ(dev.request(hex({20, 4})), std::vector<bytes>{hex({20, 4, 0})});
  EXPECT_EQ(dev.request(hex({20, 3})), std::vector<bytes>{hex({20, 3, 0})});
}

TEST(CommandsOnController, MotionAndStateThroughTheController) {
  Store store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  EXPECT_EQ(dev.request(with_float({232}, 300.0f, {1})), std::vector<bytes>{hex({232, 0})});
  EXPECT_EQ(dev.request(hex({233, 1})), std::vector<bytes>{hex({233, 0})});
  const auto state = dev.request(hex({235}));
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0][0], std::byte{235});
  EXPECT_EQ(dev.request(with_float({243}, 0.0f, {0xFF, 0xFF, 0x1F})), std::vector<bytes>{hex({243, 0})});
  const auto timestamp_only = dev.request(hex({235}));
  ASSERT_EQ(timestamp_only.size(), 1u);
  EXPECT_EQ(timestamp_only[0].size(), 5u);  // only the time stamp is left in
  const auto feed = dev.request(hex({243}));
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0], (bytes{std::byte{243}, {}, {}, {}, {}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0x1F}}));
  const auto fault_text = dev.request(comm_test::text_bytes("\x15" "fault"));
  ASSERT_EQ(fault_text.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fault_text[0].data()) + 1, fault_text[0].size() - 1), "NoFault\n");
}

namespace {

// Runs the start-up up to the point where `inside` first holds, with the start-up not yet done
// (its links answer from the USB adapter's start on).
void run_into_start_up(Actuator& dev, const std::function<bool(zelk::firmware_instance_t&)>& inside) {
  dev.run_while([&] { return !(dev.inst && inside(*dev.inst)); });
  ASSERT_FALSE(dev.inst->init_sequence_done);
  ASSERT_FALSE(dev.inst->mc.is_init_done());
}

// The reply to a request: its first packet (a feed upload may follow it at once).
bytes reply_to(Actuator& dev, const bytes& payload) {
  const std::vector<bytes> sent = dev.request(payload);
  return sent.empty() ? bytes{} : sent.front();
}

std::size_t feed_packets(const RecordingSender& rec) {
  std::size_t n = 0;
  for (const bytes& p : rec.packets) n += !p.empty() && p[0] == std::byte{235};
  return n;
}

}  // namespace

// A rate asked for while the firmware starts (here while it calibrates its ADC offsets, after
// its links came up) is acknowledged and stands: the start-up's own setting from the
// configuration comes last and must not undo it. Without one the configured rate applies.
TEST(CommandsOnController, AFeedRateAskedForDuringTheStartUpStands) {
  constexpr std::uint32_t off = HybridThread::no_period;
  struct Case {
    float stored;
    std::optional<float> asked;
    std::uint32_t ticks;
    float reported;
  };
  const Case cases[] = {
      {0.0f, 1000.0f, 10, 1000.0f},      // the configuration feeds nothing; the host asks 1000 Hz
      {50.0f, 0.0f, off, 0.0f},          // the host stops a configured feed
      {50.0f, std::nullopt, 200, 50.0f}, // nothing asked: the configured rate
      {50.0f, 2000.0f, 200, 50.0f},      // above 1000 Hz changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " Hz stored, " << (c.asked ? *c.asked : -1.0f) << " Hz asked");
    Store store;
    store.conf.adc_offsets_cal_on_boot = true;
    store.conf.state_feed_freq = zelk::qty::hertz(c.stored);
    Actuator dev(store);
    run_into_start_up(dev, [](zelk::firmware_instance_t& i) { return i.mc.is_controller_ready(); });
    if (c.asked) {
      EXPECT_EQ(reply_to(dev, with_float({243}, *c.asked)), hex({243, 0}));
    }
    dev.run_until_started();
    EXPECT_EQ(dev.inst->mc.feed_thread().get_period(), c.ticks);
    // The query answers the rate in force and the default mask.
    EXPECT_EQ(reply_to(dev, hex({243})), with_float({243}, c.reported, {0x02, 0xBF, 0x1F}));
    dev.rec.packets.clear();
    dev.run(std::chrono::milliseconds(100));
    EXPECT_EQ(feed_packets(dev.rec) > 0, c.ticks != off);
  }
}

// Leaving the virtual motor restarts the controller through the start-up: the rate the host
// asked for before stays in force, as the query says.
TEST(CommandsOnController, AFeedRateAskedForBeforeTheVirtualMotorIsLeftStands) {
  Store store;
  store.conf.adc_offsets_cal_on_boot = false;
  Actuator dev(store);
  dev.run_until_started();
  EXPECT_EQ(reply_to(dev, with_float({243}, 1000.0f)), hex({243, 0}));
  dev.request(comm_test::text_bytes("\x15" "activate_motor_model"));
  EXPECT_TRUE(dev.inst->mc.is_motor_model_connected());
  dev.request(comm_test::text_bytes("\x15" "deactivate_motor_model"));
  EXPECT_FALSE(dev.inst->mc.is_motor_model_connected());
  EXPECT_TRUE(dev.inst->mc.is_init_done());
  EXPECT_EQ(dev.inst->mc.feed_thread().get_period(), 10u);
  EXPECT_EQ(reply_to(dev, hex({243})), with_float({243}, 1000.0f, {0x02, 0xBF, 0x1F}));
}

namespace {

// [253, 0, index, value]: one member of `conf` in its byte form, not stored.
bytes single_push(const std::string& name, const zelk::zelk_mc_conf_t& conf) {
  const auto members = zelk::zelk_mc_conf_t::members();
  std::size_t index = members.size();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i]->name() == name) index = i;
  EXPECT_LT(index, members.size()) << name;
  reflexio::mask_t<zelk::zelk_mc_conf_t> mask;
  mask.set();
  mask.reset(index);
  bytes out = hex({253, 0, static_cast<int>(index)});
  std::byte value[64];
  const std::size_t n = reflexio::to_bytes(std::span<std::byte>(value), conf, mask);
  out.insert(out.end(), value, value + n);
  return out;
}

// A packet handled by a firmware thread that the start-up's configuration read creates: it runs
// at the start-up's first wait, as the USB reader (created a step later) does with the bytes a
// host wrote while the device rebooted.
struct EarlyPacket {
  bytes payload;
  RecordingSender* to = nullptr;
  bool controller_ready_then = true;
  bool handled = false;

  static void run(void* self) {
    auto& e = *static_cast<EarlyPacket*>(self);
    e.controller_ready_then = zelk::instance().mc.is_controller_ready();
    zelk::instance().commands.process_packet(e.payload, e.to);
    e.handled = true;
    chThdRelease(chThdGetSelfX());
  }
  void start() { chThdCreateStatic(nullptr, 0, NORMALPRIO, &EarlyPacket::run, this); }
};

}  // namespace

// The encoder adapter, its reader and the simulated chip all on one kind of chip.
bool runs_encoder(zelk::firmware_instance_t& i, zelk::sensor_port_mode mode) {
  const zelk::EncoderAdapter& e = i.encoder_adapter;
  const bool icmu = mode == zelk::sensor_port_mode::iCMU_SPI;
  return e.sensor == (icmu ? zelk::EncoderAdapter::sensor_icmu : zelk::EncoderAdapter::sensor_as5047p) &&
         e.get_encoder_pos_resolution() == 360.0f / (icmu ? 65536.0f : 16384.0f) &&
         i.encoder_sim.sensor == static_cast<std::int32_t>(mode) && i.encoder_reader.is_running();
}

// The start-up's first waits after its links came up are the encoder chip's configuration (an
// iCMU chip) and the controller's start (its PWM timer's first interrupts): bytes a host wrote
// during a reboot are handled at the first of them, before the start-up has finished with what
// it took from the configuration. A configuration change taken there is acknowledged and must
// be in force once the start-up ends, not only in the live record.
TEST(CommandsOnController, AConfigurationChangeTakenWhileTheDeviceStartsIsInForce) {
  using namespace std::chrono_literals;
  using zelk::sensor_port_mode;
  struct Case {
    const char* member;
    sensor_port_mode sensor;  // stored; the first wait is the encoder's for an iCMU chip
    std::function<void(zelk::zelk_mc_conf_t&)> change;
    // Whether the firmware runs with the live configuration's value.
    std::function<bool(zelk::firmware_instance_t&)> in_force;
  };
  const auto pid_500 = [](zelk::zelk_mc_conf_t& c) { c.pid_control_freq = zelk::qty::hertz(500.0f); };
  const auto pid_in_force = [](zelk::firmware_instance_t& i) { return i.foc.pid_period_in_use() == 2000us; };
  const auto offset_42 = [](zelk::zelk_mc_conf_t& c) { c.encoder_e_offset = zelk::qty::degrees(42.0f); };
  const auto offset_in_force = [](zelk::firmware_instance_t& i) { return i.foc.encoder_offset == 42.0f; };
  const auto ratio_4 = [](zelk::zelk_mc_conf_t& c) { c.gear_ratio = 4.0f; };
  const auto ratio_in_force = [](zelk::firmware_instance_t& i) {
    return i.mc.configuration.gear_ratio == 4.0f && i.foc.encoder_ratio == zelk::encoder_e_ratio(i.mc.configuration);
  };
  const Case cases[] = {
      {"pid_control_freq", sensor_port_mode::Sensorless, pid_500, pid_in_force},
      {"encoder_e_offset", sensor_port_mode::Sensorless, offset_42, offset_in_force},
      {"gear_ratio", sensor_port_mode::Sensorless, ratio_4, ratio_in_force},
      {"pid_control_freq", sensor_port_mode::iCMU_SPI, pid_500, pid_in_force},
      {"position_sensor", sensor_port_mode::iCMU_SPI,
       [](zelk::zelk_mc_conf_t& c) { c.position_sensor = sensor_port_mode::AS5047P_SPI; },
       [](zelk::firmware_instance_t& i) { return runs_encoder(i, sensor_port_mode::AS5047P_SPI); }},
      {"position_sensor", sensor_port_mode::AS5047P_SPI,
       [](zelk::zelk_mc_conf_t& c) { c.position_sensor = sensor_port_mode::iCMU_SPI; },
       [](zelk::firmware_instance_t& i) { return runs_encoder(i, sensor_port_mode::iCMU_SPI); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.member << " with " << zelk::sensor_port_mode_wrapper_t::to_string(c.sensor) << " stored");
    Store store;
    store.conf.adc_offsets_cal_on_boot = false;
    store.conf.position_sensor = c.sensor;
    zelk::zelk_mc_conf_t changed = store.conf;
    c.change(changed);
    Actuator dev(store);
    EarlyPacket early{single_push(c.member, changed), &dev.rec};
    store.on_read = [&] { early.start(); };
    // (A change to an iCMU chip waits for the chip in the packet's thread.)
    dev.run_while([&] { return !(dev.inst && dev.inst->init_sequence_done && early.handled); });
    EXPECT_FALSE(early.controller_ready_then);
    ASSERT_FALSE(dev.rec.packets.empty());
    EXPECT_EQ(dev.rec.packets.front(), hex({253, 0}));
    EXPECT_TRUE(c.in_force(*dev.inst));
  }
}

namespace {

// A configuration whose encoder calibration changes every millisecond from the start-up's
// read on, as often as `changes` says: under every round in which the start-up sets an iCMU
// chip up (each waits 20 ms for the chip). Notes how many changes it had made when the
// start-up had got past the encoder.
struct ChangingCalibration {
  int changes = 0;
  int made = 0;
  int made_when_past = -1;

  static void run(void* self) {
    auto& c = *static_cast<ChangingCalibration*>(self);
    zelk::zelk_mc_t& mc = zelk::instance().mc;
    for (; c.made < c.changes; ++c.made) {
      if (c.made_when_past < 0 && mc.is_controller_ready()) c.made_when_past = c.made;
      ++mc.configuration.icmu_config.enc_spo_base;
      chThdSleepMilliseconds(1);
    }
    chThdRelease(chThdGetSelfX());
  }
  void start() { chThdCreateStatic(nullptr, 0, NORMALPRIO, &ChangingCalibration::run, this); }
};

}  // namespace

// The start-up sets the encoder up again until it runs the live configuration's chip, but not
// for ever: past its rounds it carries on with the chip its last round set up, raises Encoder,
// and the next configuration change (of any member) sets the encoder up for the live one.
TEST(CommandsOnController, AStartUpFollowsAnEncoderThatKeepsChangingForAFewRoundsOnly) {
  Store store;
  store.conf.adc_offsets_cal_on_boot = false;
  store.conf.position_sensor = zelk::sensor_port_mode::iCMU_SPI;
  Actuator dev(store);
  ChangingCalibration changing{400};
  store.on_read = [&] { changing.start(); };
  dev.run_while([&] { return !(dev.inst && dev.inst->init_sequence_done); });
  dev.run_while([&] { return changing.made < changing.changes; });
  // Past the encoder within its rounds of 20 ms or so each, while the calibration still changed.
  EXPECT_GE(changing.made_when_past, 0);
  EXPECT_LT(changing.made_when_past, 30 * zelk::zelk_mc_t::encoder_init_rounds);
  zelk::zelk_mc_t& mc = dev.inst->mc;
  EXPECT_TRUE(mc.is_encoder_behind_configuration());
  EXPECT_EQ(reply_to(dev, hex({20, 4})), hex({20, 4, static_cast<int>(zelk::FaultType::Encoder)}));
  zelk::zelk_mc_conf_t changed = mc.configuration;
  changed.speed_kp = 0.07f;
  EXPECT_EQ(reply_to(dev, single_push("speed_kp", changed)), hex({253, 0}));
  EXPECT_FALSE(mc.is_encoder_behind_configuration());
  EXPECT_TRUE(runs_encoder(*dev.inst, zelk::sensor_port_mode::iCMU_SPI));
}

// The ADC offset calibration of the start-up has the ADC interrupt to itself and puts the
// controller's own handlers back when it ends: the virtual motor, which takes the interrupt
// in front of them, cannot be connected meanwhile. The host is told so, and nothing changes;
// once the start-up is done it connects.
TEST(CommandsOnController, TheVirtualMotorConnectsOnlyOnceTheStartUpIsDone) {
  Store store;
  store.conf.adc_offsets_cal_on_boot = true;
  Actuator dev(store);
  run_into_start_up(dev, [](zelk::firmware_instance_t& i) { return i.mc.is_controller_ready(); });
  const auto texts = [&](const char* command) {
    std::vector<std::string> out;
    for (const bytes& p : dev.request(comm_test::text_bytes(std::string("\x15") + command)))
      out.emplace_back(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1);
    return out;
  };
  EXPECT_EQ(texts("activate_motor_model"),
            std::vector<std::string>{"cannot connect virtual motor - controller not initialized"});
  EXPECT_FALSE(dev.inst->mc.is_motor_model_connected());
  dev.run_until_started();
  const auto controller_handler = dev.inst->adc.m_adc_regular_handler;
  EXPECT_FALSE(dev.inst->mc.is_motor_model_connected());
  EXPECT_EQ(texts("activate_motor_model"), std::vector<std::string>{"virtual motor connected"});
  EXPECT_TRUE(dev.inst->mc.is_motor_model_connected());
  EXPECT_NE(dev.inst->adc.m_adc_regular_handler, controller_handler);
  texts("deactivate_motor_model");
  EXPECT_EQ(dev.inst->adc.m_adc_regular_handler, controller_handler);
}
