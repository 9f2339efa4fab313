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

  ConnectionType link;

  explicit gateway_bench_t(int n, ConnectionType host_link = ConnectionType::USB) : link(host_link) {
    gw_configuration conf{};
    std::strncpy(conf.name.data(), "gw", conf.name.size());
    conf.can_bus_id = 1;
    conf.can_baudrate = CAN_Baudrate::_1M;
    gw = std::make_shared<ZelkGatewaySim>("gw", 0, &conf);
    gw->init_mock_sim(false, &link);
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
    while (gw->num_sent_uart_payloads() > 0) gw->pop_sent_uart_payloads();
  }

  // The packets the gateway sent the host on its link, oldest first.
  std::size_t num_sent() const {
    return link == ConnectionType::UART ? gw->num_sent_uart_payloads() : gw->num_sent_usb_payloads();
  }
  std::vector<std::byte> pop_sent() {
    return link == ConnectionType::UART ? gw->pop_sent_uart_payloads() : gw->pop_sent_usb_payloads();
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
    while (num_sent() > 0) {
      const auto p = pop_sent();
      if (p.size() >= 3 && p[0] == std::byte{34})
        ++counts[{std::to_integer<int>(p[1]), std::to_integer<int>(p[2])}];
    }
    return counts;
  }

  // Sends a raw payload to the gateway itself and runs until it has answered.
  std::vector<std::byte> ask_gateway(std::vector<std::byte> payload) {
    gw->send_to_zelk_USB(payload, false);
    for (int i = 0; i < 50; ++i) {
      gw->run(2ms);
      gw->wait_until_pause_or_end();
      while (num_sent() > 0) {
        auto p = pop_sent();
        if (!p.empty() && p[0] == payload[0]) return p;
      }
    }
    ADD_FAILURE() << "the gateway did not answer";
    return {};
  }

  // Whether `node` answers an InitSession sent through the gateway within 100 ms.
  bool node_answers(int node) {
    relayed();
    to_node(node, ZelkPacketID::InitSession);
    for (int i = 0; i < 50; ++i) {
      gw->run(2ms);
      gw->wait_until_pause_or_end();
      if (relayed().count({node, 244})) return true;
    }
    return false;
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

// The bit rate moves the gateway and its nodes together; a code that is no rate moves
// nobody, is not stored, and the node stays reachable.
TEST(GatewayTraffic, BitRateCodesThatAreNoRateLeaveTheBusAsItWas) {
  gateway_bench_t b(1);
  // The gateway's live rate; the node answering shows that it runs at the same rate.
  auto gateway_rate = [&] {
    CAN_Baudrate r{};
    b.gw->run_custom_task("rate", [&] { r = b.gw->get_app_gateway()->can().get_baudrate(); }, true, true);
    return r;
  };
  const auto as_bytes = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int x : v) out.push_back(static_cast<std::byte>(x));
    return out;
  };
  ASSERT_TRUE(b.node_answers(2));
  EXPECT_EQ(b.ask_gateway(as_bytes({5, 2})), as_bytes({5, 0}));
  b.gw->run(20ms);
  b.gw->wait_until_pause_or_end();
  EXPECT_EQ(gateway_rate(), CAN_Baudrate::_500K);
  EXPECT_TRUE(b.node_answers(2));

  for (int code : {8, 9, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(b.ask_gateway(as_bytes({5, code})), as_bytes({5, 1}));
    b.gw->run(20ms);
    b.gw->wait_until_pause_or_end();
    EXPECT_EQ(gateway_rate(), CAN_Baudrate::_500K);
    EXPECT_EQ(b.ask_gateway(as_bytes({5})), as_bytes({5, 2, 0, 0, 0}));
    EXPECT_TRUE(b.node_answers(2));
  }
  // Nor through a single-parameter push with its store flag.
  EXPECT_EQ(b.ask_gateway(as_bytes({253, 1, 2, 8})), as_bytes({253, 1}));
  EXPECT_EQ(b.ask_gateway(as_bytes({5})), as_bytes({5, 2, 0, 0, 0}));
  EXPECT_TRUE(b.node_answers(2));
}

// A gateway whose host speaks over UART, plugged after the start-up as a mock port plugs it:
// it answers itself and relays its node from the first start, on the UART link only.
TEST(GatewayTraffic, AGatewayOnUartAnswersFromTheFirstStart) {
  gateway_bench_t b(1, ConnectionType::UART);
  EXPECT_TRUE(b.gw->has_uart());
  const auto version = b.ask_gateway({std::byte{230}});
  ASSERT_GT(version.size(), 13u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data()) + 1, 12), "zelk_gateway");
  EXPECT_TRUE(b.node_answers(2));
  b.to_node(2, ZelkPacketID::ConfigureStateUpload, 50.0f);
  b.gw->run(1s);
  b.gw->wait_until_pause_or_end();
  const auto counts = b.relayed();
  const int states = counts.count({2, 235}) ? counts.at({2, 235}) : 0;
  EXPECT_GE(states, 49);
  EXPECT_LE(states, 51);
  EXPECT_EQ(b.gw->num_sent_usb_payloads(), 0u);
  EXPECT_EQ(b.gw->num_reboots(), 0u);
  b.expect_clean_gateway_link();
}

}  // namespace
