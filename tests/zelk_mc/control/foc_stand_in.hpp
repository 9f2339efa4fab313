// Stand-ins for what the field-oriented controller reads from its owner and its world.
#pragma once

#include "zelk_mc/control/foc.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/sim_world.hpp"

#include <zelk/zelk_mc_conf.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

namespace foctest {

// The controller object's services: limits from the configuration, output speed and position
// from a function or a fixed value, a counter of control steps.
struct StandInHost : zelk::foc_host_t {
  zelk::current_limits_t limits{};
  float output_speed = 0.0f;
  float output_position = 0.0f;
  float sign = 1.0f;
  float temp_motor = 25.0f;
  int adc_calls = 0;
  float last_dt = 0.0f;
  zelk::motor_model_t* vm = nullptr;
  std::function<float()> speed_fn;
  std::function<float(bool)> position_fn;
  std::function<void()> on_step;

  void limits_from(const zelk::zelk_mc_conf_t& c) {
    limits.phase_max = c.phase_current_max.value();
    limits.phase_min = c.phase_current_min.value();
    limits.supply_max = c.supply_current_max.value();
    limits.supply_min = c.supply_current_min.value();
    limits.reference_max = limits.phase_max;
    limits.reference_min = limits.phase_min;
  }

  const zelk::current_limits_t& current_limits() const override { return limits; }
  float get_output_speed() const override { return speed_fn ? speed_fn() : output_speed; }
  float get_output_position(bool with_offset) const override {
    return position_fn ? position_fn(with_offset) : output_position;
  }
  float e_to_m_sign() const override { return sign; }
  float temp_motor_filtered() const override { return temp_motor; }
  void on_adc_interrupt(float dt_us) override {
    ++adc_calls;
    last_dt = dt_us;
    if (on_step) on_step();
  }
  zelk::motor_model_t* virtual_motor() override { return vm; }
  // Inductance plot packets as the controller object would send them.
  std::vector<std::array<std::byte, 6>> hfi_packets;
  void send_hfi_L(std::uint8_t index, float microhenries) override {
    hfi_packets.push_back(zelk::hfi_l_packet(index, microhenries));
  }
};

// A world of one motor model that nobody steps (for controller steps driven by hand).
struct StandInWorld : zelk::sim_world_t {
  zelk::motor_model_t model;
  zelk::motor_model_t& motor_model() override { return model; }
  void set_sample_ready() override {}
  bool sync_sampling_with_isr_requested() const override { return false; }
  void set_sync_sampling_with_isr(bool) override {}
};

// A firmware instance whose controller is driven by hand at 30 kHz against the stand-ins.
class StandInFixture : public ::testing::Test {
 protected:
  zelk::firmware_instance_t inst;
  zelk::instance_binder_t bind{inst};
  StandInWorld world;
  StandInHost host;
  zelk::zelk_mc_conf_t conf = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450);
  zelk::foc_controller_t& foc = inst.foc;

  // Call after adjusting conf: the host's limits are taken from it.
  void attach_stand_ins() {
    inst.sim.world = &world;
    inst.sim.external_environment = &world.model.env;
    inst.timers.TIM_PWM->top = 9166;  // 30 kHz
    host.limits_from(conf);
    foc.set_host(&host);
    foc.set_conf_ptr(&conf);
  }
};

}  // namespace foctest
