// Traffic through an untracked gateway: actuators in lockstep with it stream their state and
// send samples over the bus, and every packet reaches the gateway's USB output whole.
#include "sim_helpers.hpp"

#include "mock/zelk_gateway/gw_simulation.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/serial_buffer.hpp>
#include <zelk/mc_sample.hpp>
#include <zelk/packet_id.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using zelk::MCSimulation;
using zelk::ZelkGatewaySim;
using zelk::ZelkPacketID;
using namespace std::chrono_literals;

namespace {

// A gateway (node 1) with n actuators (nodes 2 ...) as a mock port builds it, untracked,
// paused after the start-up.
struct gateway_bench_t {
  std::shared_ptr<ZelkGatewaySim> gw;
  std::vector<std::shared_ptr<MCSimulation>> actuators;

  explicit gateway_bench_t(int n) {
    gw_configuration conf{};
    std::strncpy(conf.name.data(), "gw", conf.name.size());
    conf.can_bus_id = 1;
    conf.can_baudrate = CAN_Baudrate::_1M;
    gw = std::make_shared<ZelkGatewaySim>("gw", 0, &conf);
    const ConnectionType usb = ConnectionType::USB;
    gw->init_mock_sim(false, &usb);
    gw->plug_can();
    for (int i = 0; i < n; ++i) {
      zelk::zelk_mc_conf_t c =
          zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450, "a" + std::to_string(i + 1));
      c.can_bus_id = static_cast<std::uint8_t>(i + 2);
      zelk::motor_hw_params_t hw{};
      zelk::set_defaults(hw, zelk::ZelkModel::ZELK_A_450);
      actuators.push_back(gw->add_zelk_mc_sim(std::make_shared<MCSimulation>(c, hw, std::function<void()>()), true));
    }
    gw->pause();
    gw->wait_until_pause_or_end();
    gw->clear_sent_usb_payloads();
  }

  // Running, the gateway lets its actuators, which wait for it in lockstep, end at once.
  ~gateway_bench_t() { gw->resume(true); }

  template <class... T>
  void to_node(int node, ZelkPacketID id, T&&... values) {
    gw->send_to_zelk_USB(app_utils::serial::make_buffer(ZelkPacketID::GatewayWrap, static_cast<std::uint8_t>(node),
                                                        id, std::forward<T>(values)...),
                         false);
  }

  // The packets the gateway relayed to the host, counted by node and packet id.
  std::map<std::pair<int, int>, int> relayed() {
    std::map<std::pair<int, int>, int> counts;
    while (gw->num_sent_usb_payloads() > 0) {
      const auto p = gw->pop_sent_usb_payloads();
      if (p.size() >= 3 && p[0] == std::byte{34})
        ++counts[{std::to_integer<int>(p[1]), std::to_integer<int>(p[2])}];
    }
    return counts;
  }

  void expect_clean_gateway_link() {
    const CANAdapter& can = gw->get_app_gateway()->can();
    EXPECT_EQ(can.get_rx_frame_drop_count(), 0u);
    EXPECT_EQ(can.get_rx_invalid_crc_count(), 0u);
    EXPECT_EQ(can.get_rx_multi_frame_drop_count(), 0u);
    EXPECT_EQ(can.get_rx_malformed_frame_count(), 0u);
    EXPECT_EQ(can.get_rx_rejected_count(), 0u);
  }
};

// Twelve actuators streaming full states (13 frames each) at 50 Hz: 7800 frames a second
// into the gateway, whose rings would overflow if each took every frame on the bus.
TEST(GatewayTraffic, EveryStreamedStateOfTwelveActuatorsReachesTheHost) {
  constexpr int n = 12;
  gateway_bench_t b(n);
  for (int i = 0; i < n; ++i) b.to_node(i + 2, ZelkPacketID::ConfigureStateUpload, 50.0f);
  b.gw->run(1s);
  b.gw->wait_until_pause_or_end();
  const auto counts = b.relayed();
  for (int node = 2; node < n + 2; ++node) {
    const auto it = counts.find({node, 235});
    const int states = it == counts.end() ? 0 : it->second;
    EXPECT_GE(states, 49) << "node " << node;
    EXPECT_LE(states, 51) << "node " << node;
  }
  b.expect_clean_gateway_link();
}

// A burst of samples, sent as fast as the bus takes them, while the other actuator streams.
TEST(GatewayTraffic, EverySampleOfABurstReachesTheHost) {
  gateway_bench_t b(2);
  b.to_node(3, ZelkPacketID::ConfigureStateUpload, 50.0f);
  zelk::mc_sample_spec_t spec{};
  spec.mode = zelk::SamplingMode::Immediate;
  spec.num_samples = 100;
  spec.decimation = 0;
  spec.send_mode = zelk::SampleSendMode::ASAP;
  b.to_node(2, ZelkPacketID::CollectSamples, spec);
  b.gw->run(300ms);
  b.gw->wait_until_pause_or_end();
  const auto counts = b.relayed();
  EXPECT_EQ(counts.count({2, 19}) ? counts.at({2, 19}) : 0, 100);
  EXPECT_GE(counts.count({3, 235}) ? counts.at({3, 235}) : 0, 14);
  b.expect_clean_gateway_link();
}

}  // namespace
