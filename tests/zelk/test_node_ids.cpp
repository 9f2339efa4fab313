// CAN node ids on a gateway bench in simulated time: bytes a program wraps for node 255 reach
// every node while a client without a node sends nothing.
#include <ZelkClient.hpp>
#include <mock_port_names.hpp>

#include "thrown_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing::HasSubstr;
using zelk::ZelkClient;
using zelk::ZelkSerialHub;
using bytes = std::vector<std::byte>;

namespace {

// A gateway on 1, a1 on node 2, a2 on node 3; free-running, held at the host's due times.
constexpr const char* bench_spec = "=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2";
constexpr std::uint8_t no_node = 255;

class NodeIds : public testing::Test {
protected:
    void SetUp() override {
        port = std::string("ids_") + testing::UnitTest::GetInstance()->current_test_info()->name();
        zelk::register_mock_device(port + bench_spec, false, ConnectionType_wrapper_t::USB);
        hub = std::make_shared<ZelkSerialHub>(port);
        ASSERT_TRUE(hub->connect());
    }
    void TearDown() override {
        hub.reset();
        zelk::clear_mock_devices();
    }
    void sleep(std::chrono::microseconds d) const { hub->get_time_source()->sleep_for(d); }

    std::string port;
    std::shared_ptr<ZelkSerialHub> hub;
};

// The actuator's name member, which every node answers a write of.
constexpr int name_member = 112;

TEST_F(NodeIds, BytesWrappedForTheBroadcastReachEveryNodeAndANodelessClientSendsNothing) {
    bytes packet{std::byte{34}, std::byte{no_node}, std::byte{253}, std::byte{0}, std::byte{name_member}};
    for (const char c : std::string("both"))
        packet.push_back(static_cast<std::byte>(c));
    packet.resize(5 + ZelkSerialHub::max_name_size);
    static_cast<zelk::AsyncPacketHandler&>(*hub).send_bytes(packet);
    sleep(20ms);
    // Each node took it and answered from its own id.
    for (const int node : {2, 3}) {
        SCOPED_TRACE(node);
        const int answer = zelk::AsyncPacketHandler::make_reply_id(node, zelk::ZelkPacketID_wrapper_t::PushSingleParam);
        EXPECT_EQ(hub->received_queue_size(answer), 1u);
        EXPECT_EQ(hub->pull_node_name(static_cast<std::uint8_t>(node), false), "both");
    }

    // A client left without a node when both are taken: 255 is no node of its own.
    ZelkClient a1(hub, 2), a2(hub, 3), nodeless(hub, no_node);
    EXPECT_THAT(thrown_text([&] { nodeless.connect(); }), HasSubstr("no available zelk instance"));
    const auto sent = hub->sent_stats();
    const bytes release{std::byte{zelk::ZelkPacketID_wrapper_t::Release}};
    EXPECT_THAT(thrown_text([&] { nodeless.send_bytes(release, 0ms); }),
                HasSubstr("this client has no node (node id 255)"));
    EXPECT_EQ(hub->sent_stats(), sent);
}

}  // namespace
