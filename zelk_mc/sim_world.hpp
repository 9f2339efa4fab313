// zelk_mc/sim_world.hpp
//   zelk::sim_world_t  the simulated device as the firmware's simulated peripherals see it
//   zelk::sim_link_t   the instance's link to it (bound by the device's thread-local init hook)
// The simulated actuator plugs in here; the firmware never names the device's class.
#pragma once

namespace zelk {

class motor_model_t;
struct env_state_t;

class sim_world_t {
 public:
  // The motor model of the simulated world, advanced by the device at every step.
  virtual motor_model_t& motor_model() = 0;
  // A PWM sample point was reached (the device samples on it when synchronised).
  virtual void set_sample_ready() = 0;
  // Whether the device is configured to synchronise its sampling with the PWM interrupt.
  virtual bool sync_sampling_with_isr_requested() const = 0;
  virtual void set_sync_sampling_with_isr(bool on) = 0;

 protected:
  ~sim_world_t() = default;
};

struct sim_link_t {
  sim_world_t* world = nullptr;
  // The world's environment inside its motor model (MCU temperature, supply).
  env_state_t* external_environment = nullptr;
};

// The world bound to the calling thread's instance; throws "instance ptr not initialized"
// when there is none.
sim_world_t& world();

}  // namespace zelk
