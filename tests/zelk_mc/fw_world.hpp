// A simulated actuator double: a FirmwareDevice whose world is a motor model that every
// simulation step advances, with the sample-point mark and the sampling flags of a device.
#pragma once

#include "fw_device.hpp"

#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/sim_world.hpp"

#include <cmath>
#include <functional>
#include <limits>

namespace fwtest {

// The constructor initialises the model from the default hw, initial and env, so a test that
// changes these members afterwards must call model.init again before it runs the device.
class WorldDevice : public FirmwareDevice, public zelk::sim_world_t {
 public:
  explicit WorldDevice(std::function<void()> main, std::string_view name = "world")
      : FirmwareDevice(std::move(main), name) {
    model.init(hw, initial, env);
    hw::timer::bind_pwm_direction(model);
  }
  // Shuts down here because the base destructor runs only after model and on_sample_point are
  // already destroyed.
  ~WorldDevice() override { shutdown(); }

  zelk::motor_model_t& motor_model() override { return model; }
  void set_sample_ready() override {
    ++sample_points;
    if (on_sample_point) on_sample_point();
  }
  bool sync_sampling_with_isr_requested() const override { return sync_requested; }
  void set_sync_sampling_with_isr(bool on) override { sync_on = on; }

  void update_world(std::chrono::microseconds, std::chrono::microseconds dt) override {
    // With step_model false the currents and angle stay where a test puts them while simulated
    // time goes on.
    if (step_model) model.run_motor_simulation(zelk::qty::microseconds(static_cast<float>(dt.count())));
  }
  void sim_thread_local_deinit_hook() override {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN duty means a floating phase, so the bridge no longer drives the model after this hook.
    model.duty = {nan, nan, nan};
    FirmwareDevice::sim_thread_local_deinit_hook();
  }

  zelk::motor_hw_params_t hw{};
  zelk::initial_state_t initial{};
  zelk::env_state_t env{};
  zelk::motor_model_t model;
  bool step_model = true;
  bool sync_requested = false;
  bool sync_on = false;
  std::uint64_t sample_points = 0;
  std::function<void()> on_sample_point;

 protected:
  void bind_world(zelk::firmware_instance_t& inst) override {
    inst.sim.world = this;
    // Uses model.env rather than the env member, which only serves as input to model.init.
    inst.sim.external_environment = &model.env;
  }
};

}  // namespace fwtest
