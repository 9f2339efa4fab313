// Simulated seconds per wall-clock second: one untracked actuator holding 1000 rpm, next to
// its floor (the control interrupt and the motor model of every PWM period, with the encoder
// read and the speed loop at their rates, in a tight loop without simulation kernel), and a
// gateway with N actuators in lockstep (counter "sim_s_per_s"; compare the N-actuator figure
// with 1/N of the single one for the lockstep overhead).
// Tracking real time: N actuators behind one gateway for 10 s of wall time, with the lag
// warnings they raised (0: real time kept) and the resident memory each actuator adds.
#include "cpu_turns.hpp"
#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"
#include "zelk_mc/control/foc.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

float shaft_rpm(zelk::MCSimulation& sim) {
  return sim.get_motor_model()->get_output_shaft_speed().value();
}

// Appended, not "a" + text: GCC 12 misreads that as overlapping copies.
std::string actuator_name(std::size_t i) { return std::string(1, 'a').append(std::to_string(i)); }


// An untracked actuator at 1000 rpm. Nobody sends it heartbeats: its supervision is off, or
// it would let the motor go after a second. Its speed ramp takes more than a second.
std::unique_ptr<zelk::MCSimulation> actuator_at_1000_rpm() {
  zelk::zelk_mc_conf_t conf = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450, "bench");
  conf.heartbeat_timeout = zelk::qty::milliseconds(0.0f);
  auto sim = std::make_unique<zelk::MCSimulation>(conf, zelk::get_defaults(zelk::ZelkModel::ZELK_A_450),
                                                  std::function<void()>());
  sim->set_track_real_time(false);
  sim->init(false);
  sim->run_until_init_done();
  sim->set_speed(rpm_t(1000.0f));
  for (int i = 0; i < 50 && shaft_rpm(*sim) < 999.0f; ++i) sim->run(100ms);
  sim->run(200ms);  // settled
  return sim;
}

void BM_ActuatorHolding1000Rpm(benchmark::State& state) {
  const auto actuator = actuator_at_1000_rpm();
  zelk::MCSimulation& sim = *actuator;
  double simulated = 0.0;
  for (auto _ : state) {
    sim.run(100ms);
    simulated += 0.1;
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["steps"] = static_cast<double>(sim.simulated_steps());
  state.counters["rpm"] = shaft_rpm(sim);
  sim.stop();
}
BENCHMARK(BM_ActuatorHolding1000Rpm)->Unit(benchmark::kMillisecond)->UseRealTime();

struct FloorHost : zelk::foc_host_t {
  zelk::current_limits_t limits{};
  const zelk::motor_model_t* shaft = nullptr;
  const zelk::current_limits_t& current_limits() const override { return limits; }
  float get_output_speed() const override { return shaft->get_output_shaft_speed().value(); }
  float get_output_position(bool) const override { return 0.0f; }
  float e_to_m_sign() const override { return 1.0f; }
  float temp_motor_filtered() const override { return 25.0f; }
  void on_adc_interrupt(float) override {}
  zelk::motor_model_t* virtual_motor() override { return nullptr; }
};

class FloorWorld : public zelk::sim_world_t {
 public:
  zelk::motor_model_t model;
  zelk::motor_model_t& motor_model() override { return model; }
  void set_sample_ready() override {}
  bool sync_sampling_with_isr_requested() const override { return false; }
  void set_sync_sampling_with_isr(bool) override {}
};

// The floor on a firmware instance of its own: bind it (instance_binder_t) around its use.
struct floor_t {
  FloorWorld world;
  zelk::firmware_instance_t inst;
  zelk::zelk_mc_conf_t conf = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450);
  FloorHost host;
  zelk::qty::microseconds period{0.0f};
  std::uint64_t k = 0;

  floor_t() {
    zelk::initial_state_t initial{};
    world.model.init(zelk::get_defaults(zelk::ZelkModel::ZELK_A_450), initial, zelk::env_state_t{});
    zelk::instance_binder_t bind(inst);
    inst.sim.world = &world;
    inst.sim.external_environment = &world.model.env;
    hw::timer::bind_pwm_direction(world.model);
    host.shaft = &world.model;
    host.limits.phase_max = conf.phase_current_max.value();
    host.limits.phase_min = conf.phase_current_min.value();
    host.limits.supply_max = conf.supply_current_max.value();
    host.limits.supply_min = conf.supply_current_min.value();
    hw::timer::init(hertz_t(30000.0f), true, false);
    hw::adc::init({});
    zelk::foc_controller_t& foc = inst.foc;
    foc.set_host(&host);
    foc.set_conf_ptr(&conf);
    foc.lq = foc.ld = conf.motor_phase_l.value() * 1000.0f;
    foc.observer_x1 = conf.motor_flux_linkage.value();
    foc.v_supply = 48.0f;
    foc.stop_pwm_isr();
    zelk::EncoderAdapter& enc = inst.encoder_adapter;
    enc.init_spi_hw(zelk::sensor_port_mode_wrapper_t::iCMU_SPI);
    enc.sensor = zelk::EncoderAdapter::sensor_icmu;
    enc.position_resolution = 360.0f / 65536.0f;
    enc.icmu.changeSdadMode(0, 19, 3);
    enc.update_pos();
    foc.encoder_ratio = zelk::encoder_e_ratio(conf);
    foc.set_speed_target(rpm_t(1000.0f));
    period = zelk::qty::microseconds(hw::timer::get_pwm_period().value());
  }
  floor_t(const floor_t&) = delete;
  floor_t& operator=(const floor_t&) = delete;

  // The encoder thread every 250 us (about every 8th period), the speed loop every 1 ms.
  void one_period() {
    inst.timers.TIM_PWM->status ^= 1u;
    inst.foc.tim_sample_interrupt_handler();
    hw::adc::update_mock_values(inst.adc_adapter, world.model);
    inst.foc.adc_interrupt_handler();
    world.model.run_motor_simulation(period);
    ++k;
    if (k % 8 == 0) inst.encoder_adapter.update_pos();
    if (k % 30 == 0) inst.foc.run_pid_control_speed(1000.0f);
  }
  // As the actuator: its speed ramp takes more than a second.
  void up_to_speed() {
    zelk::instance_binder_t bind(inst);
    for (int turn = 0; turn < 50 && world.model.get_output_shaft_speed().value() < 999.0f; ++turn)
      for (int i = 0; i < periods_in(0.1); ++i) one_period();
    for (int i = 0; i < periods_in(0.2); ++i) one_period();  // settled
  }
  double period_s() const { return static_cast<double>(period.value()) * 1e-6; }
  int periods_in(double seconds) const { return static_cast<int>(seconds / period_s()); }
};

void BM_ActuatorHolding1000RpmFloor(benchmark::State& state) {
  floor_t floor;
  floor.up_to_speed();
  zelk::instance_binder_t bind(floor.inst);
  double simulated = 0.0;
  const int periods_per_chunk = floor.periods_in(0.1);
  for (auto _ : state) {
    for (int i = 0; i < periods_per_chunk; ++i) floor.one_period();
    simulated += periods_per_chunk * floor.period_s();
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["rpm"] = floor.world.model.get_output_shaft_speed().value();
}
BENCHMARK(BM_ActuatorHolding1000RpmFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench::median;
using bench::thread_cpu_ns;

// The actuator at 1000 rpm next to its floor, in alternating turns of 100 ms of simulated time
// each, timed by the CPU time of the thread that runs each (the simulation thread, this thread
// for the floor, which reads the time of a plain thread as in its own benchmark): time given
// to other processes counts for neither. Counters: CPU ms per simulated second of each and
// their ratio, over all turns and from the median turn of each (a turn that shared its core
// with a busy neighbour weighs no more than any other).
void BM_ActuatorAgainstFloor(benchmark::State& state) {
  const auto actuator = actuator_at_1000_rpm();
  zelk::MCSimulation& sim = *actuator;
  clockid_t sim_clock_id{};
  sim.inject_custom_task_ll([&] { pthread_getcpuclockid(pthread_self(), &sim_clock_id); },
                            zelk::SimulationController::run_now_value);
  sim.run(1ms);

  floor_t floor;
  floor.up_to_speed();
  const int periods_per_turn = floor.periods_in(0.1);
  const double floor_turn_s = periods_per_turn * floor.period_s();
  zelk::instance_binder_t bind(floor.inst);

  double sim_ns = 0.0, floor_ns = 0.0, sim_s = 0.0, floor_s = 0.0;
  std::vector<double> sim_turns, floor_turns;  // CPU ms per simulated s
  for (auto _ : state) {
    const auto t0 = sim.simulated_time();
    const double c0 = thread_cpu_ns(sim_clock_id);
    sim.run(100ms);
    const double turn_ns = thread_cpu_ns(sim_clock_id) - c0;
    const double turn_s = std::chrono::duration<double>(sim.simulated_time() - t0).count();
    sim_ns += turn_ns;
    sim_s += turn_s;
    sim_turns.push_back(turn_ns * 1e-6 / turn_s);

    const double c1 = thread_cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < periods_per_turn; ++i) floor.one_period();
    const double floor_turn_ns = thread_cpu_ns(CLOCK_THREAD_CPUTIME_ID) - c1;
    floor_ns += floor_turn_ns;
    floor_s += floor_turn_s;
    floor_turns.push_back(floor_turn_ns * 1e-6 / floor_turn_s);
  }
  const double sim_ms = sim_ns * 1e-6 / sim_s, floor_ms = floor_ns * 1e-6 / floor_s;
  state.counters["sim_cpu_ms/sim_s"] = sim_ms;
  state.counters["floor_cpu_ms/sim_s"] = floor_ms;
  state.counters["ratio"] = sim_ms / floor_ms;
  const double sim_median = median(sim_turns), floor_median = median(floor_turns);
  state.counters["sim_cpu_ms/sim_s_median"] = sim_median;
  state.counters["floor_cpu_ms/sim_s_median"] = floor_median;
  state.counters["ratio_median"] = sim_median / floor_median;
  state.counters["rpm"] = shaft_rpm(sim);
  state.counters["floor_rpm"] = floor.world.model.get_output_shaft_speed().value();
  sim.stop();
}
BENCHMARK(BM_ActuatorAgainstFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_GatewayWithActuatorsInLockstep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  zelk::ZelkGatewaySim gw("gw", 0, nullptr);
  gw.set_track_real_time(false);
  gw.init(false);
  gw.run_until_init_done();
  for (std::size_t i = 0; i < n; ++i) {
    auto a = gw.add_zelk_mc_sim(
        std::make_shared<zelk::MCSimulation>(actuator_name(i), zelk::ZelkModel::ZELK_A_450), true);
    a->set_speed(rpm_t(1000.0f));
  }
  double simulated = 0.0;
  for (auto _ : state) {
    gw.run(100ms);
    simulated += 0.1;
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["gw_steps"] = static_cast<double>(gw.simulated_steps());
}
BENCHMARK(BM_GatewayWithActuatorsInLockstep)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_TrackedActuatorsAtRealTime(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    zelk::ZelkGatewaySim gw("gw", 0, nullptr);
    gw.init_mock_sim(true, nullptr);
    const double before = resident_mb();
    for (std::size_t i = 0; i < n; ++i) {
      auto a = gw.add_zelk_mc_sim(
          std::make_shared<zelk::MCSimulation>(actuator_name(i), zelk::ZelkModel::ZELK_A_450), true);
      a->set_speed(rpm_t(1000.0f));
    }
    std::uint64_t warnings0 = gw.lag_warning_count();
    for (const auto& a : gw.get_mc_sims()) warnings0 += a->lag_warning_count();
    std::this_thread::sleep_for(10s);
    const double after = resident_mb();  // once every firmware has run for a while
    std::uint64_t warnings = gw.lag_warning_count();
    for (const auto& a : gw.get_mc_sims()) warnings += a->lag_warning_count();
    state.counters["lag_warnings"] = static_cast<double>(warnings - warnings0);
    state.counters["rss_MB_per_actuator"] = (after - before) / static_cast<double>(n);
    for (const auto& a : gw.get_mc_sims()) a->stop();
    gw.stop();
  }
}
BENCHMARK(BM_TrackedActuatorsAtRealTime)
    ->RangeMultiplier(2)
    ->Range(8, 512)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
