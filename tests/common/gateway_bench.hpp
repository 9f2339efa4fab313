// A gateway (node 1) with actuators (nodes 2 ...) behind it on one CAN bus, in lockstep, each
// streaming its state at 50 Hz and turning at its own speed: the set-up that the repeat test
// and the lockstep benchmarks share, with what a run leaves behind as bytes, and helpers that
// give the simulation threads fewer cores or busy neighbours.
#pragma once

#include "mock/zelk/can_bus.hpp"
#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/serial_buffer.hpp>
#include <zelk/packet_id.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gateway_bench {

using bytes = std::vector<std::byte>;
using namespace std::chrono_literals;

template <class T>
void append(bytes& out, const T& value) {
  const auto* p = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

template <class... T>
bytes packet(T... values) {
  return app_utils::serial::make_buffer(values...);
}

// Threads the calling thread creates meanwhile (simulation threads among them) run on the
// first `cores` processors it may use; 0 or less: on all of them.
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

// Lockstep groups started meanwhile go on `n` carrier threads (0: one per processor the
// process may use); then on one again, the default.
class carriers_t {
 public:
  explicit carriers_t(std::size_t n) { zelk::SimulationController::set_carriers_per_group(n); }
  ~carriers_t() { zelk::SimulationController::set_carriers_per_group(1); }
  carriers_t(const carriers_t&) = delete;
  carriers_t& operator=(const carriers_t&) = delete;
};

// Busy threads beside the simulation.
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

inline std::shared_ptr<zelk::MCSimulation> make_actuator(int node) {
  // Appended, not "a" + text: GCC 12 misreads that as overlapping copies.
  zelk::zelk_mc_conf_t c = zelk::get_default_configuration(
      zelk::ZelkModel::ZELK_A_450, std::string(1, 'a').append(std::to_string(node)));
  c.can_bus_id = static_cast<std::uint8_t>(node);
  zelk::motor_hw_params_t hw{};
  zelk::set_defaults(hw, zelk::ZelkModel::ZELK_A_450);
  return std::make_shared<zelk::MCSimulation>(c, hw, std::function<void()>());
}

// The speed actuator i (0 ...) turns at.
inline float speed_of(int i) { return 300.0f + 100.0f * static_cast<float>(i); }

// Everything a run leaves behind, as bytes.
struct outcome_t {
  std::vector<bytes> to_host;  // the gateway's USB payloads, in order
  bytes frames;                // the bus history: time, sender, identifier, data
  std::vector<bytes> samples;  // per actuator: time and motor model state of each sample
  std::vector<bytes> states;   // per actuator: motor model state at the end
  std::vector<bytes> flash;    // per actuator: its flash sectors
  bool operator==(const outcome_t&) const = default;
};

class bench_t {
 public:
  std::shared_ptr<zelk::ZelkGatewaySim> gw;
  std::vector<std::shared_ptr<zelk::MCSimulation>> actuators;
  std::vector<std::uint64_t> give_ups_at_start;

  // Every actuator is added while the gateway stands still; then all of them run together to
  // one simulated time, where the host sends the commands and starts `samples` samples on
  // each actuator: from there on a run depends on nothing the host threads do.
  bench_t(int n, std::size_t samples, std::size_t history = 100000) {
    gw_configuration conf{};
    std::strncpy(conf.name.data(), "gw", conf.name.size());
    conf.can_bus_id = 1;
    conf.can_baudrate = CAN_Baudrate::_1M;
    gw = std::make_shared<zelk::ZelkGatewaySim>("gw", 0, &conf);
    gw->set_track_real_time(false);
    gw->run_until_init_done();
    gw->plug(ConnectionType::USB);
    gw->set_can_bus({});
    gw->plug_can();
    gw->run(200ms);
    for (int i = 0; i < n; ++i) {
      auto a = gw->add_zelk_mc_sim(make_actuator(i + 2), true);
      // Halted at a step boundary, wherever the lockstep let it go: the run below brings it
      // to the same time as the others.
      a->pause();
      a->wait_until_pause_or_end();
      actuators.push_back(a);
    }
    run_to(gw->simulated_time() + 1ms);
    for (int i = 0; i < n; ++i) {
      const auto node = static_cast<std::uint8_t>(i + 2);
      gw->send_to_zelk_USB(packet(zelk::ZelkPacketID::GatewayWrap, node,
                                  zelk::ZelkPacketID::ConfigureStateUpload, 50.0f),
                           false);
      gw->send_to_zelk_USB(packet(zelk::ZelkPacketID::GatewayWrap, node, zelk::ZelkPacketID::SetSpeed,
                                  speed_of(i), std::uint8_t{1}),
                           false);
      if (samples != 0) actuators[static_cast<std::size_t>(i)]->start_sampling(samples);
    }
    gw->get_can_bus()->clear_history(history);
    gw->clear_sent_usb_payloads();
    for (const auto& a : actuators) give_ups_at_start.push_back(a->lockstep_give_up_count());
  }
  ~bench_t() {
    for (const auto& a : actuators) a->resume(true);
  }
  bench_t(const bench_t&) = delete;
  bench_t& operator=(const bench_t&) = delete;

  // Every simulation runs to the simulated time `end` (each pauses there); returns the wall
  // time in seconds.
  double run_to(std::chrono::microseconds end) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> runs;
    for (const auto& a : actuators)
      runs.emplace_back([&a, end] { a->run(end - a->simulated_time()); });
    gw->run(end - gw->simulated_time());
    for (auto& t : runs) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double run(std::chrono::microseconds span) { return run_to(gw->simulated_time() + span); }

  // Takes the gateway's payloads and the bus history (both are empty afterwards).
  outcome_t outcome() {
    outcome_t out;
    while (gw->num_sent_usb_payloads() > 0) {
      const auto p = gw->pop_sent_usb_payloads();
      out.to_host.emplace_back(p.begin(), p.end());
    }
    for (const auto& e : gw->get_can_bus()->take_history()) {
      append(out.frames, e.time_us);
      append(out.frames, e.sender_id);
      append(out.frames, e.frame->id);
      out.frames.insert(out.frames.end(), e.frame->data.begin(), e.frame->data.begin() + e.frame->length);
    }
    for (const auto& a : actuators) {
      bytes s;
      for (const auto& [t, model, foc] : a->get_samples()) {
        append(s, t);
        append(s, model);
      }
      out.samples.push_back(std::move(s));
      bytes state;
      append(state, static_cast<const zelk::motor_model_state_t&>(*a->get_motor_model()));
      out.states.push_back(std::move(state));
      bytes flash;
      for (const auto& sector : a->flash_sectors.sectors) flash.insert(flash.end(), sector.begin(), sector.end());
      out.flash.push_back(std::move(flash));
    }
    return out;
  }
};

}  // namespace gateway_bench
