// A whole actuator firmware (zelk_mc_main: controller object, field-oriented controller, its
// threads and the supervision threads) idle on a simulated device that does not track real
// time: wall time and allocations per simulated second, idle and with a sampling run that
// records at every interrupt plus a 1 kHz state feed.
#include "alloc_counter.hpp"
#include "bench_device.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using zelk::bench::allocation_count;
using namespace std::chrono_literals;

namespace {

struct CountingSender : zelk::PacketSender {
  std::uint64_t packets = 0;
  bool send_packet(const std::byte*, std::size_t) override {
    ++packets;
    return true;
  }
};

bool store_init() { return true; }
bool store_read(zelk::zelk_mc_conf_t& c) {
  c = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450);
  c.adc_offsets_cal_on_boot = false;
  return true;
}
bool store_write(const zelk::zelk_mc_conf_t&) { return true; }

class Device : public zelk::bench::WorldDevice {
 public:
  Device() : WorldDevice(&zelk::zelk_mc_main, zelk::get_defaults(zelk::ZelkModel::ZELK_A_450)) {}

  CountingSender sender;

 protected:
  void prepare_instance(zelk::firmware_instance_t& inst) override {
    inst.mc.storage = {&store_init, &store_read, &store_write};
    inst.commands.set_sender(&sender);
  }
};

constexpr auto chunk = 100ms;  // simulated time per iteration

void BM_IdleActuator(benchmark::State& state) {
  const bool busy = state.range(0) == 1;
  Device dev;
  dev.init(false);

  dev.run_while([&] { return !(dev.instance && dev.instance->init_sequence_done); });
  if (busy) {
    dev.run_custom_task("busy", [] {
      zelk::zelk_mc_t& mc = zelk::instance().mc;
      // Waits for a fault with 300 samples kept from before it: stores at every interrupt.
      mc.stateSampler().start_sampling(zelk::SamplingMode::OnFault, -300, 1, zelk::SampleSendMode::AtEnd, true);
      mc.set_state_feed_freq(hertz_t(1000.0f));
    }, true, true);
  }
  dev.run(chunk);  // warm-up
  const auto interrupts0 = dev.sample_points;
  const auto allocs0 = allocation_count();
  const auto packets0 = dev.sender.packets;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) dev.run(chunk);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double sim_s = static_cast<double>(state.iterations()) * 0.1;
  state.counters["wall_ms/sim_s"] = wall * 1e3 / sim_s;
  state.counters["interrupts/sim_s"] = static_cast<double>(dev.sample_points - interrupts0) / sim_s;
  state.counters["packets/sim_s"] = static_cast<double>(dev.sender.packets - packets0) / sim_s;
  // Includes the host side of run() (a few per call).
  state.counters["allocs/sim_s"] = static_cast<double>(allocation_count() - allocs0) / sim_s;
  dev.stop();
}
BENCHMARK(BM_IdleActuator)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
