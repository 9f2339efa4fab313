// Lockstep over cores: a gateway with N actuators streaming their state at 50 Hz, against the
// floor of the same N actuators run alone one after the other (each streaming to its USB), in
// the same benchmark run; counters "ratio" (lockstep wall time / floor wall time) and
// "sim_s_per_s". Arg 0: the cores the simulation threads may use (0: all). A long check that
// runs repeat byte for byte on 1, 2 and all cores, alone and beside busy threads: "identical".
#include "mock/zelk/can_bus.hpp"
#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/serial_buffer.hpp>
#include <zelk/packet_id.hpp>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zelk::MCSimulation;
using zelk::ZelkGatewaySim;
using zelk::ZelkPacketID;

namespace {

using bytes = std::vector<std::byte>;
using wall_clock = std::chrono::steady_clock;

class pinned_t {
 public:
  explicit pinned_t(int cores) {
    pthread_getaffinity_np(pthread_self(), sizeof(m_old), &m_old);
    if (cores <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
      if (CPU_ISSET(cpu, &m_old)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  ~pinned_t() { pthread_setaffinity_np(pthread_self(), sizeof(m_old), &m_old); }
  pinned_t(const pinned_t&) = delete;
  pinned_t& operator=(const pinned_t&) = delete;

 private:
  cpu_set_t m_old;
};

class load_t {
 public:
  explicit load_t(int threads) {
    for (int i = 0; i < threads; ++i)
      m_threads.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!m_stop.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~load_t() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
  }
  load_t(const load_t&) = delete;
  load_t& operator=(const load_t&) = delete;

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

std::shared_ptr<MCSimulation> make_actuator(int node) {
  zelk::zelk_mc_conf_t c = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450,
                                                           std::string(1, 'a').append(std::to_string(node)));
  c.can_bus_id = static_cast<std::uint8_t>(node);
  zelk::motor_hw_params_t hw{};
  zelk::set_defaults(hw, zelk::ZelkModel::ZELK_A_450);
  return std::make_shared<MCSimulation>(c, hw, std::function<void()>());
}

template <class... T>
bytes packet(T... values) {
  return app_utils::serial::make_buffer(values...);
}

// One actuator after the other, each alone (on a bus of its own), streaming at 50 Hz.
double floor_seconds(int n, std::chrono::microseconds span) {
  double wall = 0.0;
  for (int i = 0; i < n; ++i) {
    auto a = make_actuator(i + 2);
    a->set_track_real_time(false);
    a->set_can_bus({});
    a->run_until_init_done();
    a->plug_can();
    a->plug(ConnectionType::USB);
    // Its feed goes where the command came from: its USB link.
    a->send_to_zelk_USB(packet(ZelkPacketID::ConfigureStateUpload, 50.0f), false);
    a->send_to_zelk_USB(packet(ZelkPacketID::SetSpeed, 300.0f + 100.0f * static_cast<float>(i), std::uint8_t{0}), false);
    a->run(1ms);
    const auto t0 = wall_clock::now();
    a->run(span);
    wall += std::chrono::duration<double>(wall_clock::now() - t0).count();
    a->stop();
  }
  return wall;
}

struct bench_t {
  std::shared_ptr<ZelkGatewaySim> gw;
  std::vector<std::shared_ptr<MCSimulation>> actuators;

  explicit bench_t(int n) {
    gw_configuration conf{};
    std::strncpy(conf.name.data(), "gw", conf.name.size());
    conf.can_bus_id = 1;
    conf.can_baudrate = CAN_Baudrate::_1M;
    gw = std::make_shared<ZelkGatewaySim>("gw", 0, &conf);
    gw->set_track_real_time(false);
    gw->run_until_init_done();
    gw->plug(ConnectionType::USB);
    gw->set_can_bus({});
    gw->plug_can();
    gw->run(500ms);
    for (int i = 0; i < n; ++i) {
      auto a = gw->add_zelk_mc_sim(make_actuator(i + 2), true);
      a->pause();
      a->wait_until_pause_or_end();
      actuators.push_back(a);
    }
    for (int i = 0; i < n; ++i) {
      const auto node = static_cast<std::uint8_t>(i + 2);
      gw->send_to_zelk_USB(packet(ZelkPacketID::GatewayWrap, node, ZelkPacketID::ConfigureStateUpload, 50.0f), false);
      gw->send_to_zelk_USB(packet(ZelkPacketID::GatewayWrap, node, ZelkPacketID::SetSpeed,
                                  300.0f + 100.0f * static_cast<float>(i), std::uint8_t{0}),
                           false);
    }
  }
  ~bench_t() {
    for (const auto& a : actuators) a->resume(true);
  }

  // Every simulation runs to the same end; returns the wall time it took.
  double run(std::chrono::microseconds span) {
    const auto end = gw->simulated_time() + span;
    const auto t0 = wall_clock::now();
    std::vector<std::thread> runs;
    for (const auto& a : actuators) runs.emplace_back([&a, end] { a->run(end - a->simulated_time()); });
    gw->run(end - gw->simulated_time());
    for (auto& t : runs) t.join();
    return std::chrono::duration<double>(wall_clock::now() - t0).count();
  }

  bytes outcome() {
    bytes out;
    const auto put = [&](const auto& v) {
      const auto* p = reinterpret_cast<const std::byte*>(&v);
      out.insert(out.end(), p, p + sizeof(v));
    };
    while (gw->num_sent_usb_payloads() > 0) {
      const auto p = gw->pop_sent_usb_payloads();
      out.insert(out.end(), p.begin(), p.end());
    }
    for (const auto& e : gw->get_can_bus()->take_history()) {
      put(e.frame->id);
      out.insert(out.end(), e.frame->data.begin(), e.frame->data.begin() + e.frame->length);
    }
    for (const auto& a : actuators) {
      put(static_cast<const zelk::motor_model_state_t&>(*a->get_motor_model()));
      for (const auto& sector : a->flash_sectors.sectors) out.insert(out.end(), sector.begin(), sector.end());
    }
    return out;
  }
};

void BM_StreamingGatewayAgainstActuatorsOneAfterTheOther(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  constexpr auto span = 1s;
  pinned_t pinned(cores);
  double floor = 0.0, lockstep = 0.0;
  for (auto _ : state) {
    floor += floor_seconds(n, span);
    bench_t b(n);
    lockstep += b.run(span);
  }
  state.counters["floor_s"] = floor / static_cast<double>(state.iterations());
  state.counters["lockstep_s"] = lockstep / static_cast<double>(state.iterations());
  state.counters["ratio"] = lockstep / floor;
}
BENCHMARK(BM_StreamingGatewayAgainstActuatorsOneAfterTheOther)
    ->Args({0, 8})
    ->Args({2, 8})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_ManyStreamingActuatorsBehindOneGateway(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr auto span = 1s;
  double wall = 0.0;
  for (auto _ : state) {
    bench_t b(n);
    wall += b.run(span);
  }
  state.counters["sim_s_per_s"] = static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(BM_ManyStreamingActuatorsBehindOneGateway)->Arg(48)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_RunsRepeatOnAnyCoresAndLoad(benchmark::State& state) {
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  constexpr auto span = 2s;
  bool identical = true;
  for (auto _ : state) {
    bytes first;
    for (const auto& [cores, load] : {std::pair{all, 0}, std::pair{1, 0}, std::pair{2, 0}, std::pair{2, 4}, std::pair{all, all}}) {
      pinned_t pinned(cores);
      load_t busy(load);
      bench_t b(8);
      b.gw->get_can_bus()->clear_history(1000000);
      b.run(span);
      const bytes out = b.outcome();
      if (first.empty())
        first = out;
      else if (out != first)
        identical = false;
    }
  }
  state.counters["identical"] = identical ? 1.0 : 0.0;
}
BENCHMARK(BM_RunsRepeatOnAnyCoresAndLoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
