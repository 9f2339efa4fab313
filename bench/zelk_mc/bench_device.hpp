// A simulated device reduced to what firmware benchmarks need: a firmware instance bound on
// each simulation thread and a motor model advanced at every step.
#pragma once

#include "alloc_counter.hpp"
#include "mock/simulation_controller.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/instance.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zelk::bench {

class WorldDevice : public zelk::SimulationController, public zelk::sim_world_t {
 public:
  WorldDevice(std::function<void()> main, const zelk::motor_hw_params_t& hw,
              const zelk::initial_state_t& initial = zelk::initial_state_t{})
      : zelk::SimulationController(std::move(main), "bench", whole_later) {
    model.init(hw, initial, zelk::env_state_t{});
    hw::timer::bind_pwm_direction(model);
    enlist();
  }
  ~WorldDevice() override { shutdown(); }

  zelk::motor_model_t& motor_model() override { return model; }
  void set_sample_ready() override { ++sample_points; }
  bool sync_sampling_with_isr_requested() const override { return false; }
  void set_sync_sampling_with_isr(bool) override {}

  void sim_thread_local_init_hook() override {
    instance = std::make_unique<zelk::firmware_instance_t>(&memory);
    instance->sim.world = this;
    instance->sim.external_environment = &model.env;
    prepare_instance(*instance);
    zelk::bind_instance(instance.get());
  }
  void sim_thread_local_deinit_hook() override {
    zelk::bind_instance(nullptr);
    instance.reset();
  }
  void update_world(std::chrono::microseconds, std::chrono::microseconds dt) override {
    model.run_motor_simulation(zelk::qty::microseconds(static_cast<float>(dt.count())));
  }

  zelk::motor_model_t model;
  zelk::device_memory_t memory;
  std::unique_ptr<zelk::firmware_instance_t> instance;
  std::uint64_t sample_points = 0;

 protected:
  // Fills in what a benchmark's firmware needs before the instance is bound.
  virtual void prepare_instance(zelk::firmware_instance_t&) {}
};

// Runs an initialised device in chunks of simulated time, one per iteration, after a warm-up
// chunk (threads created, containers grown), then stops it. Counters: simulated seconds per
// wall second, wall time per PWM period and allocations per interrupt (the host side of run()
// adds a few per call).
inline void run_and_measure(benchmark::State& state, WorldDevice& dev, std::chrono::milliseconds chunk) {
  dev.run(chunk);
  const auto interrupts0 = dev.sample_points;
  const auto allocs0 = allocation_count();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) dev.run(chunk);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto interrupts = static_cast<double>(dev.sample_points - interrupts0);
  const double simulated = static_cast<double>(state.iterations()) * std::chrono::duration<double>(chunk).count();
  state.counters["sim_s/wall_s"] = simulated / wall;
  state.counters["ns/PWM period"] = wall * 1e9 / interrupts;
  state.counters["allocs/interrupt"] = static_cast<double>(allocation_count() - allocs0) / interrupts;
  dev.stop();
}

}  // namespace zelk::bench
