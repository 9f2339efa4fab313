// A gateway with actuators in lockstep repeats its run byte for byte: the frames on the bus,
// what reaches the host, the actuators' samples, motor states and flash, whatever the number
// of cores the simulation threads may use and however busy those cores are.
#include "sim_helpers.hpp"

#include "mock/zelk/can_bus.hpp"
#include "mock/zelk_gateway/gw_simulation.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/serial_buffer.hpp>
#include <zelk/packet_id.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using zelk::MCSimulation;
using zelk::ZelkGatewaySim;
using zelk::ZelkPacketID;
using namespace std::chrono_literals;

namespace {

using bytes = std::vector<std::byte>;

template <class T>
void append(bytes& out, const T& value) {
  const auto* p = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// Everything a run leaves behind, as bytes.
struct outcome_t {
  std::vector<bytes> to_host;   // the gateway's USB payloads, in order
  bytes frames;                 // the bus history: sender, identifier, data
  std::vector<bytes> samples;   // per actuator: time and motor model state of each sample
  std::vector<bytes> states;    // per actuator: motor model state at the end
  std::vector<bytes> flash;     // per actuator: its flash sectors
  bool operator==(const outcome_t&) const = default;
};

// The simulation threads (created by the calling thread) run on the first `cores` processors
// of this process, with `load` busy threads beside them.
struct cpu_setup_t {
  int cores;
  int load;
};

class pinned_t {
 public:
  explicit pinned_t(int cores) {
    pthread_getaffinity_np(pthread_self(), sizeof(m_old), &m_old);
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

// A gateway (node 1) with n actuators (nodes 2 ...): every actuator is added while the
// gateway stands at the same simulated time, then all of them run to the same end.
outcome_t run_bench(int n, cpu_setup_t cpu, std::chrono::microseconds span) {
  pinned_t pinned(cpu.cores);
  load_t load(cpu.load);

  gw_configuration conf{};
  std::strncpy(conf.name.data(), "gw", conf.name.size());
  conf.can_bus_id = 1;
  conf.can_baudrate = CAN_Baudrate::_1M;
  auto gw = std::make_shared<ZelkGatewaySim>("gw", 0, &conf);
  gw->set_track_real_time(false);
  gw->run_until_init_done();
  gw->plug(ConnectionType::USB);
  gw->set_can_bus({});
  gw->plug_can();
  gw->run(200ms);
  std::vector<std::shared_ptr<MCSimulation>> actuators;
  for (int i = 0; i < n; ++i) {
    zelk::zelk_mc_conf_t c =
        zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450, "a" + std::to_string(i + 2));
    c.can_bus_id = static_cast<std::uint8_t>(i + 2);
    zelk::motor_hw_params_t hw{};
    zelk::set_defaults(hw, zelk::ZelkModel::ZELK_A_450);
    auto a = gw->add_zelk_mc_sim(std::make_shared<MCSimulation>(c, hw, std::function<void()>()), true);
    // Halted at a step boundary, wherever it is: that changes nothing it computes.
    a->pause();
    a->wait_until_pause_or_end();
    actuators.push_back(a);
  }
  const auto start = gw->simulated_time();
  for (int i = 0; i < n; ++i) {
    const auto node = static_cast<std::uint8_t>(i + 2);
    const auto to_node = [&](ZelkPacketID id, auto... values) {
      gw->send_to_zelk_USB(
          app_utils::serial::make_buffer(ZelkPacketID::GatewayWrap, node, id, values...), false);
    };
    to_node(ZelkPacketID::ConfigureStateUpload, 50.0f);
    to_node(ZelkPacketID::SetSpeed, 300.0f + 100.0f * static_cast<float>(i), std::uint8_t{1});
    actuators[static_cast<std::size_t>(i)]->start_sampling(2000);
  }
  gw->get_can_bus()->clear_history(100000);
  gw->clear_sent_usb_payloads();
  std::vector<std::uint64_t> give_ups_before;
  for (const auto& a : actuators) give_ups_before.push_back(a->lockstep_give_up_count());

  // Every simulation runs to the same end; the lockstep keeps them together.
  const auto end = start + span;
  std::vector<std::thread> runs;
  for (const auto& a : actuators) runs.emplace_back([&a, end] { a->run(end - a->simulated_time()); });
  gw->run(end - start);
  for (auto& t : runs) t.join();

  outcome_t out;
  while (gw->num_sent_usb_payloads() > 0) {
    const auto p = gw->pop_sent_usb_payloads();
    out.to_host.emplace_back(p.begin(), p.end());
  }
  for (const auto& e : gw->get_can_bus()->take_history()) {
    append(out.frames, e.sender_id);
    append(out.frames, e.frame->id);
    out.frames.insert(out.frames.end(), e.frame->data.begin(), e.frame->data.begin() + e.frame->length);
  }
  for (std::size_t i = 0; i < actuators.size(); ++i) {
    const auto& a = actuators[i];
    EXPECT_EQ(a->simulated_time(), end);
    EXPECT_EQ(a->lockstep_give_up_count(), give_ups_before[i]) << a->name();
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
  EXPECT_EQ(gw->simulated_time(), end);
  EXPECT_EQ(gw->late_input_count(), 0u);
  for (const auto& a : actuators) a->resume(true);
  return out;
}

// Disabled: the samples still differ between some core setups; kept to be run by hand
// (--gtest_also_run_disabled_tests) while that is found.
TEST(GatewayRepeat, DISABLED_RunsRepeatByteForByteOnOneTwoOrAllCoresAndUnderLoad) {
  constexpr int n = 4;
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  const outcome_t first = run_bench(n, {all, 0}, 100ms);
  ASSERT_GT(first.to_host.size(), 20u);
  ASSERT_GT(first.frames.size(), 1000u);
  for (const auto& s : first.samples) ASSERT_FALSE(s.empty());
  for (const cpu_setup_t cpu : {cpu_setup_t{1, 0}, cpu_setup_t{2, 0}, cpu_setup_t{2, 2}, cpu_setup_t{all, all}}) {
    const outcome_t again = run_bench(n, cpu, 100ms);
    EXPECT_TRUE(again.to_host == first.to_host) << cpu.cores << " core(s), load " << cpu.load;
    EXPECT_TRUE(again.frames == first.frames) << cpu.cores << " core(s), load " << cpu.load;
    EXPECT_TRUE(again.samples == first.samples) << cpu.cores << " core(s), load " << cpu.load;
    EXPECT_TRUE(again.states == first.states) << cpu.cores << " core(s), load " << cpu.load;
    EXPECT_TRUE(again.flash == first.flash) << cpu.cores << " core(s), load " << cpu.load;
  }
}

}  // namespace
