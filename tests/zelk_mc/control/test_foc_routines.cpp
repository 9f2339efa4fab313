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

zelk_mc_conf_t* g_conf = nullptr;
bool store_init() { return true; }
bool store_read(zelk_mc_conf_t& c) {
  c = *g_conf;
  return true;
}
bool store_write(const zelk_mc_conf_t&) { return true; }

motor_hw_params_t model_hw() {
  motor_hw_params_t hw{};
  hw.encoder_on_rotor = true;
  hw.encoder_e_offset = qty::degrees(30.0f);
  return hw;
}

// The stored configuration of an actuator built for the model's motor.
zelk_mc_conf_t model_conf() {
  zelk_mc_conf_t c = get_default_configuration(ZelkModel::ZELK_A_450);
  set_defaults_from_hw(c, model_hw());
  c.adc_offsets_cal_on_boot = false;
  c.pwm_deadtime = qty::microseconds(0.0f);
  c.phase_current_max = qty::amperes(30.0f);
  c.phase_current_fault = qty::amperes(60.0f);
  c.position_sensor = sensor_port_mode::AS5047P_SPI;
  c.e_angle_sensor_mode = sensor_mode_t::ENCODER;
  return c;
}

class Actuator : public fwtest::WorldDevice {
 public:
  explicit Actuator(const zelk_mc_conf_t& conf) : fwtest::WorldDevice(&zelk_mc_main, "actuator"), stored(conf) {
    g_conf = &stored;
    set_track_real_time(false);
    hw = model_hw();
  }
  ~Actuator() override {
    shutdown();
    g_conf = nullptr;
  }

  void start() {
    model.init(hw, initial, env);
    run_while([this] { return !(inst && inst->init_sequence_done); });
  }
  // Runs `fn` on the simulation thread, where it may sleep, and returns once it is done.
  void task(const std::function<void()>& fn) { run_custom_task("routine", fn, true, true); }

  foc_controller_t& foc() { return inst->foc; }
  zelk_mc_t& mc() { return inst->mc; }

  // Text packets sent from packet `from` on, without their id byte.
  std::vector<std::string> texts(std::size_t from = 0) const {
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
  void bind_world(firmware_instance_t& i) override {
    fwtest::WorldDevice::bind_world(i);
    inst = &i;
    i.mc.storage = {&store_init, &store_read, &store_write};
    i.commands.set_sender(&rec);
  }
};

bool contains(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// What every routine leaves behind, whatever its outcome.
void expect_released(Actuator& dev, const zelk_mc_conf_t* conf_before) {
  foc_controller_t& foc = dev.foc();
  EXPECT_EQ(foc.get_control_mode(), ControlMode::None);
  EXPECT_EQ(foc.id_command, 0.0f);
  EXPECT_EQ(foc.iq_command, 0.0f);
  EXPECT_FALSE(foc.calibration_active);
  EXPECT_FALSE(dev.mc().is_input_locked());
  EXPECT_EQ(dev.mc().heartbeat.widenings(), 0);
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
    foc_controller_t& foc = dev.foc();
    // A watcher fiber: the set-point 10 ms and 50 ms into the ramp.
    dev.inject_custom_task([&] { ramp.push_back(foc.id_command); }, fwtest::sim_now() + std::chrono::microseconds(10500));
    dev.inject_custom_task([&] { ramp.push_back(foc.id_command); }, fwtest::sim_now() + std::chrono::microseconds(50500));
    dev.inject_custom_task([&] { ramp_seen = std::fabs(foc.id_command - 2.0f) <= 0.001f && foc.is_running(); },
                           fwtest::sim_now() + std::chrono::milliseconds(550));
    r = foc.measure_resistance(ampere_t(2.0f), 2000).value();
  });
  ASSERT_EQ(ramp.size(), 2u);
  EXPECT_NEAR(ramp[0], 0.2f, 0.021f);
  EXPECT_NEAR(ramp[1], 1.0f, 0.021f);
  EXPECT_TRUE(ramp_seen);  // held at the set-point through the 500 ms wait
  EXPECT_NEAR(r, 0.2f, 0.2f * 0.03f);
  const auto texts = dev.texts();
  EXPECT_TRUE(contains(texts, "Measured R: "));
  EXPECT_TRUE(contains(texts, "(I=2.000 A, 2000 samples)"));
  EXPECT_TRUE(contains(texts, "mod d:        "));
  EXPECT_TRUE(contains(texts, "current set 2.00 A"));
  expect_released(dev, &dev.mc().get_configuration());
}
