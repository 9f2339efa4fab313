// The gateway and scripted CAN nodes as simulations of their own, in lockstep on one bus.
#include "gw_doubles.hpp"

#include "mock/zelk/can_bus.hpp"

#include <gmock/gmock.h>

#include <map>
#include <thread>

using namespace gwtest;

namespace {

bytes command(std::string_view text) { return cat(b({21}), comm_test::text_bytes(text)); }

std::string text_of(const bytes& p) { return std::string(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1); }

class GatewayWithNodes : public testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&n2, &n3}) gw.sync_with_sim(n->sim);
    run_all(2ms);
  }
  void TearDown() override {
    gw.shutdown();
    n2.sim.shutdown();
    n3.sim.shutdown();
  }

  // Every simulation runs the same span; the lockstep keeps them together.
  void run_all(std::chrono::microseconds d) {
    std::thread t2([&] { n2.sim.run(d); });
    std::thread t3([&] { n3.sim.run(d); });
    gw.run(d);
    t2.join();
    t3.join();
  }
  // Runs until `expected` packets have reached the host (a partner may lag the gateway by
  // a few steps, so its answer can come a run later).
  std::vector<bytes> wait_for(std::size_t expected) {
    for (int i = 0; i < 40 && gw.host.received.size() < expected; ++i) run_all(2ms);
    return std::exchange(gw.host.received, {});
  }
  std::vector<bytes> exchange(const bytes& payload, std::size_t expected) {
    gw.send(payload);
    return wait_for(expected);
  }

  comm::can::CANBus bus;
  GatewayDevice gw{bus, "gw"};
  ScriptedNode n2{bus, 2, "n2"};
  ScriptedNode n3{bus, 3, "n3"};
};

}  // namespace

TEST_F(GatewayWithNodes, ScanReachesEveryNodeAndTheFirstAnswerIsTheDefault) {
  const auto answers = exchange(b({0}), 2);
  ASSERT_EQ(answers.size(), 2u);
  auto sorted = answers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<bytes>{b({0, 2}), b({0, 3})}));
  const int first = std::to_integer<int>(answers[0][1]);
  EXPECT_EQ(n2.take_received(), std::vector<bytes>{b({0})});
  EXPECT_EQ(n3.take_received(), std::vector<bytes>{b({0})});
  // Implicit routing now reaches the first node only.
  const auto state = exchange(b({235}), 1);
  EXPECT_EQ(state, std::vector<bytes>{cat(b({34, first}), ScriptedNode::state_answer(first))});
}

// Both nodes answer at once with multi-frame packets whose frames interleave on the bus;
// the gateway reassembles them per sender.
TEST_F(GatewayWithNodes, SimultaneousMultiFrameAnswersArriveWholeAndInOrder) {
  for (bool new_style : {false, true}) {
    SCOPED_TRACE(new_style ? "new style" : "old style");
    exchange(command(new_style ? "new_style_can_packet 1" : "new_style_can_packet 0"), 1);
    std::vector<bytes> answers;
    // Each round asks both nodes at once; while a node sends its own long answer it leaves
    // its receive ring alone, so the next round waits for both answers.
    for (int round = 0; round < 4; ++round) {
      const int id = round % 2 ? 14 : 235;
      bytes requests;
      for (int node : {2, 3}) {
        const bytes req = gw.host.frame(b({34, node, id}));
        requests.insert(requests.end(), req.begin(), req.end());
      }
      gw.usb.add_data(requests);
      const auto got = wait_for(2);
      answers.insert(answers.end(), got.begin(), got.end());
      for (auto* n : {&n2, &n3}) {
        const auto got = n->take_received();
        EXPECT_EQ(got.size(), 1u) << "round " << round << " node " << int(n->id);
      }
    }
    ASSERT_EQ(answers.size(), 8u);
    std::map<int, std::vector<bytes>> by_node;
    for (const auto& a : answers) by_node[std::to_integer<int>(a.at(1))].push_back(a);
    for (int node : {2, 3}) {
      const auto id = static_cast<std::uint8_t>(node);
      const std::vector<bytes> expected{
          cat(b({34, node}), ScriptedNode::state_answer(id)), cat(b({34, node}), ScriptedNode::conf_answer(id)),
          cat(b({34, node}), ScriptedNode::state_answer(id)), cat(b({34, node}), ScriptedNode::conf_answer(id))};
      EXPECT_EQ(by_node[node], expected) << node;
    }
    // Read through the shell: the partners must keep running with the gateway.
    const auto counters = exchange(command("comm"), 3);
    ASSERT_EQ(counters.size(), 3u);
    for (const auto& c : counters) EXPECT_EQ(text_of(c).back(), '0') << text_of(c);
    n2.take_received();
    n3.take_received();
  }
}
