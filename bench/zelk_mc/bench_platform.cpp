// The firmware platform in simulation: simulated seconds per wall second of one instance
// (30 kHz PWM interrupt with ADC conversion and an empty handler, "encoder::spi" every
// 250 us, the motor model stepped by the device), and the cost of one ADC conversion and
// of one encoder position read.
#include "alloc_counter.hpp"
#include "bench_device.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/instance.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using zelk::bench::allocation_count;
using namespace std::chrono_literals;

namespace {

// The device spins the rotor at 300 rpm so that the encoder has something to follow.
zelk::initial_state_t spinning() {
  zelk::initial_state_t initial{};
  initial.init_speed = zelk::qty::rpm(300.0f);
  return initial;
}

class Device : public zelk::bench::WorldDevice {
 public:
  explicit Device(std::function<void()> main)
      : WorldDevice(std::move(main), zelk::motor_hw_params_t{}, spinning()) {}
};

void empty_handler() {}

// Main fiber of the simulated device. The ADC handler is installed before the timer starts, so no
// conversion triggered by the timer can precede it.
void firmware() {
  chrono_timer::init();
  hw::timer::init(hertz_t(30000.0f), true, false);
  hw::adc::init({});
  hw::adc::set_adc_interrupt_handlers(&empty_handler, nullptr);
  hw::timer::start();
  hw::timer::start_pwm();
  hw::timer::update_duty(4000, 4583, 5166);
  hw::timer::apply_preloaded_settings();
  zelk::instance().encoder_adapter.init(zelk::sensor_port_mode_wrapper_t::iCMU_SPI, {});
  // The main fiber must not return while the device is being measured; sleeping hands simulated
  // time to the interrupts and the other fibers.
  for (;;) chThdSleepMilliseconds(100);
}

// At 30 kHz this covers 3000 PWM periods, and 400 encoder cycles of 250 us, so start-up effects
// weigh little in an iteration.
constexpr auto chunk = 100ms;  // simulated time per iteration

void BM_OneInstanceOnTheDouble(benchmark::State& state) {
  Device dev(firmware);
  dev.init(false);
  zelk::bench::run_and_measure(state, dev, chunk);
}
BENCHMARK(BM_OneInstanceOnTheDouble)->Unit(benchmark::kMillisecond)->UseRealTime();

// A model and a bound firmware instance without a running device, for timing single calls. Member
// order matters: bind takes inst, so inst has to be constructed first and destroyed last.
struct BoundInstance {
  zelk::motor_model_t model;
  zelk::firmware_instance_t inst;
  zelk::instance_binder_t bind{inst};
  BoundInstance() {
    model.init(zelk::motor_hw_params_t{}, zelk::initial_state_t{}, zelk::env_state_t{});
    // Set after model.init, so that init cannot overwrite them. The three currents add up to zero,
    // as in a motor with no neutral wire.
    model.i_phase = {zelk::qty::amperes(1.5f), zelk::qty::amperes(-0.5f), zelk::qty::amperes(-1.0f)};
    model.v_terminal = {zelk::qty::volts(48.0f), zelk::qty::volts(0.0f), zelk::qty::volts(48.0f)};
    // Points into this object's own model, so a BoundInstance has to stay where it was built.
    inst.sim.external_environment = &model.env;
  }
};

void BM_UpdateMockValues(benchmark::State& state) {
  BoundInstance b;
  const auto allocs0 = allocation_count();
  for (auto _ : state) {
    hw::adc::update_mock_values(b.inst.adc_adapter, b.model);
    benchmark::DoNotOptimize(b.inst.adc_adapter.group_data(1));
  }
  // A total for the whole run, not divided by the iterations: even a single allocation shows up as
  // 1.
  state.counters["allocs"] = static_cast<double>(allocation_count() - allocs0);
}
BENCHMARK(BM_UpdateMockValues);

// World whose model is handed out but not stepped, so repeated encoder reads see the same rotor
// position. It keeps a reference, so the model must outlive it.
class StillWorld : public zelk::sim_world_t {
 public:
  explicit StillWorld(zelk::motor_model_t& m) : m_model(m) {}
  zelk::motor_model_t& motor_model() override { return m_model; }
  void set_sample_ready() override {}
  bool sync_sampling_with_isr_requested() const override { return false; }
  void set_sync_sampling_with_isr(bool) override {}

 private:
  zelk::motor_model_t& m_model;
};

void BM_EncoderPositionRead(benchmark::State& state) {
  BoundInstance b;
  StillWorld world(b.model);
  b.inst.sim.world = &world;
  zelk::EncoderAdapter& e = b.inst.encoder_adapter;
  // Argument 1 picks the iC-MU; the other registered argument, 2, picks the AS5047P.
  const bool icmu = state.range(0) == 1;
  e.init_spi_hw(icmu ? zelk::sensor_port_mode_wrapper_t::iCMU_SPI
                     : zelk::sensor_port_mode_wrapper_t::AS5047P_SPI);
  e.sensor = icmu ? zelk::EncoderAdapter::sensor_icmu : zelk::EncoderAdapter::sensor_as5047p;
  // Degrees per count: 360 / 65536 is about 0.0055 for the 16-bit reading, 360 / 16384 about 0.022
  // for the 14-bit one.
  e.position_resolution = icmu ? 360.0f / 65536.0f : 360.0f / 16384.0f;
  if (icmu) e.icmu.changeSdadMode(0, 19, 3);
  const auto allocs0 = allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(e.update_pos());
  state.counters["allocs"] = static_cast<double>(allocation_count() - allocs0);
  state.SetLabel(icmu ? "iC-MU" : "AS5047P");
}
BENCHMARK(BM_EncoderPositionRead)->Arg(1)->Arg(2);

}  // namespace
