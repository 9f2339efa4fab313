// The field-oriented controller on the hot path of every simulation: one PWM period of the
// running controller (ADC conversion of the model, the control interrupt, one model step)
// in Current and in Speed with the encoder at 30 kHz, idle, with injection at standstill
// (sensor mode HFI: the interrupt alone timed too, the cycle's evaluation apart), and
// simulated seconds per wall second of a whole instance (interrupt, control threads,
// encoder thread, model steps).
#include "alloc_counter.hpp"
#include "bench_device.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/control/foc.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using zelk::bench::allocation_count;
using namespace std::chrono_literals;

namespace {

constexpr float pi = 3.14159265f;

struct Host : zelk::foc_host_t {
  zelk::current_limits_t limits{};
  zelk::firmware_instance_t* inst = nullptr;
  const zelk::motor_model_t* shaft = nullptr;  // read the shaft directly (no chrono outside a simulation)
  std::uint64_t steps = 0;
  const zelk::current_limits_t& current_limits() const override { return limits; }
  float get_output_speed() const override {
    if (shaft) return shaft->get_output_shaft_speed().value();
    return inst ? inst->encoder_adapter.get_speed() * 30.0f / pi : 0.0f;
  }
  float get_output_position(bool) const override { return 0.0f; }
  float e_to_m_sign() const override { return 1.0f; }
  float temp_motor_filtered() const override { return 25.0f; }
  void on_adc_interrupt(float) override { ++steps; }
  zelk::motor_model_t* virtual_motor() override { return nullptr; }
};

void limits_from(Host& h, const zelk::zelk_mc_conf_t& c) {
  h.limits.phase_max = c.phase_current_max.value();
  h.limits.phase_min = c.phase_current_min.value();
  h.limits.supply_max = c.supply_current_max.value();
  h.limits.supply_min = c.supply_current_min.value();
}

class World : public zelk::sim_world_t {
 public:
  zelk::motor_model_t model;
  zelk::motor_model_t& motor_model() override { return model; }
  void set_sample_ready() override {}
  bool sync_sampling_with_isr_requested() const override { return false; }
  void set_sync_sampling_with_isr(bool) override {}
};

// One PWM period by hand: the interrupt's conversion and handlers, then the model's step.
void BM_ControlPeriod(benchmark::State& state) {
  const bool speed_mode = state.range(0) == 1;
  const bool idle = state.range(0) == 2;
  const bool injection = state.range(0) == 3;
  World world;
  zelk::initial_state_t initial{};
  initial.init_speed = zelk::qty::rpm(injection ? 0.0f : 200.0f);
  world.model.init(zelk::get_defaults(zelk::ZelkModel::ZELK_A_450), initial, zelk::env_state_t{});
  zelk::firmware_instance_t inst;
  zelk::instance_binder_t bind(inst);
  inst.sim.world = &world;
  inst.sim.external_environment = &world.model.env;
  hw::timer::bind_pwm_direction(world.model);
  zelk::zelk_mc_conf_t conf = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450);
  if (injection) {
    // Held at standstill, injecting along rotating directions with the 32-sample cycle.
    zelk::env_state_t env{};
    env.stiction_torque = zelk::qty::newton_meters(100.0f);
    world.model.init(zelk::get_defaults(zelk::ZelkModel::ZELK_A_450), initial, env);
    conf.e_angle_sensor_mode = zelk::sensor_mode_t::HFI;
    conf.hfi_flavor = zelk::mc_hfi_style::HFI_ab;
    conf.hfi_freq_start = zelk::qty::kilohertz(30.0f);
  }
  Host host;
  host.inst = &inst;
  host.shaft = &world.model;
  limits_from(host, conf);
  hw::timer::init(hertz_t(30000.0f), true, false);
  hw::adc::init({});
  zelk::foc_controller_t& foc = inst.foc;
  foc.set_host(&host);
  foc.set_conf_ptr(&conf);
  foc.lq = foc.ld = conf.motor_phase_l.value() * 1000.0f;
  foc.observer_x1 = conf.motor_flux_linkage.value();
  foc.v_supply = 48.0f;
  foc.stop_pwm_isr();
  foc.update_hfi_samples(conf.hfi_samples);
  zelk::EncoderAdapter& enc = inst.encoder_adapter;
  enc.init_spi_hw(zelk::sensor_port_mode_wrapper_t::iCMU_SPI);
  enc.sensor = zelk::EncoderAdapter::sensor_icmu;
  enc.position_resolution = 360.0f / 65536.0f;
  enc.icmu.changeSdadMode(0, 19, 3);
  enc.update_pos();
  if (speed_mode) foc.set_speed_target(rpm_t(200.0f));
  else if (!idle) foc.set_current(ampere_t(1.0f));
  // The control::hfi thread's work, run here when the interrupt completes a cycle (there is
  // no thread outside a simulation) and timed apart.
  std::uint64_t cycles = 0;
  double evaluation_ns = 0.0;
  auto evaluate_cycle = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    foc.hfi_thread_run_inside_loop();
    evaluation_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    ++cycles;
  };
  std::uint64_t last_index = 0;
  double isr_ns = 0.0;  // the control interrupt alone (two clock reads included)
  foc.encoder_ratio = zelk::encoder_e_ratio(conf);
  mock::TIM_TypeDef& pwm = *inst.timers.TIM_PWM;
  const zelk::qty::microseconds period(hw::timer::get_pwm_period().value());
  // The threads' share, as in the instance: the encoder read every 8th period (267 us), the
  // speed loop every 30th (1 ms).
  std::uint64_t k = 0;
  auto one_period = [&] {
    pwm.status ^= 1u;
    foc.tim_sample_interrupt_handler();
    hw::adc::update_mock_values(inst.adc_adapter, world.model);
    const auto t_isr = std::chrono::steady_clock::now();
    foc.adc_interrupt_handler();
    isr_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t_isr).count();
    if (injection) {
      const std::uint64_t index = foc.hfi.hfi_sample_index;
      if (index < last_index) evaluate_cycle();
      last_index = index;
    }
    world.model.run_motor_simulation(period);
    ++k;
    if (k % 8 == 0) enc.update_pos();
    if (speed_mode && k % 30 == 0) foc.run_pid_control_speed(1000.0f);
  };
  for (int i = 0; i < 30000; ++i) one_period();  // past the gate charge, one simulated second
  if (foc.is_running() == idle) state.SkipWithError("controller not in the mode asked for");
  if (injection && (!foc.hfi_in_use || !foc.is_hfi_estimation_done()))
    state.SkipWithError("injection not in use after the start estimate");
  cycles = 0;
  evaluation_ns = 0.0;
  isr_ns = 0.0;
  const auto allocs0 = allocation_count();
  std::uint64_t n = 0;
  for (auto _ : state) {
    one_period();
    ++n;
  }
  state.counters["allocs/period"] = static_cast<double>(allocation_count() - allocs0) / static_cast<double>(n);
  state.counters["rpm"] = world.model.get_motor_speed().value();
  state.counters["ns/interrupt"] = isr_ns / static_cast<double>(n);
  if (injection) {
    state.counters["hfi cycles"] = static_cast<double>(cycles);
    state.counters["ns/cycle evaluation"] = cycles ? evaluation_ns / static_cast<double>(cycles) : 0.0;
    // The evaluation's share of the time per period (control::hfi's work, not the interrupt's).
    state.counters["ns/period of evaluation"] = evaluation_ns / static_cast<double>(n);
  }
  state.SetLabel(idle         ? "idle"
                 : speed_mode ? "Speed, encoder"
                 : injection  ? "Current, HFI at standstill"
                              : "Current");
}
BENCHMARK(BM_ControlPeriod)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// ---- the whole instance ---------------------------------------------------------------------

class Device : public zelk::bench::WorldDevice {
 public:
  explicit Device(std::function<void()> main)
      : WorldDevice(std::move(main), zelk::get_defaults(zelk::ZelkModel::ZELK_A_450)) {}
};

zelk::zelk_mc_conf_t g_conf;
Host g_host;
bool g_injection = false;

void firmware() {
  zelk::firmware_instance_t& inst = zelk::instance();
  chrono_timer::init();
  g_conf = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450);
  if (g_injection) {
    g_conf.e_angle_sensor_mode = zelk::sensor_mode_t::HFI;
    g_conf.hfi_freq_start = zelk::qty::kilohertz(30.0f);
  }
  limits_from(g_host, g_conf);
  g_host.inst = &inst;
  inst.encoder_adapter.init(g_conf.position_sensor, g_conf.icmu_config);
  inst.foc.set_host(&g_host);
  inst.foc.init(&g_conf);
  if (g_injection) {
    // Injection tracking at standstill: the interrupt signals control::hfi every cycle.
    inst.foc.reset_hfi_state();
    inst.foc.control_mode = zelk::ControlMode::TrackHFI;
  } else {
    inst.foc.set_speed_target(rpm_t(300.0f));
  }
  for (;;) chThdSleepMilliseconds(100);
}

constexpr auto chunk = 100ms;  // simulated time per iteration

void BM_WholeInstance(benchmark::State& state) {
  g_injection = state.range(0) == 1;
  Device dev(firmware);
  dev.init(false);
  state.SetLabel(g_injection ? "TrackHFI at standstill" : "Speed, encoder");
  zelk::bench::run_and_measure(state, dev, chunk);
}
BENCHMARK(BM_WholeInstance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
