// CAN node ids on a gateway bench in simulated time: bytes a program wraps for node 255 reach
// every node while a client without a node sends nothing, and a new id is judged, sent and
// followed under the hub's node-id lock, whatever other threads scan or register meanwhile.
#include <ZelkClient.hpp>
#include <app_utils/trace.hpp>
#include <host_clock/host_wait.hpp>
#include <mock/simulation_controller.hpp>
#include <mock_port_names.hpp>

#include "thrown_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing::HasSubstr;
using zelk::ZelkClient;
using zelk::ZelkSerialHub;
using zelk::zelk_mc_conf_t;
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
    const zelk::SimulationController& bench() const {
        return dynamic_cast<const zelk::SimulationController&>(*hub->get_time_source());
    }
    void sleep(std::chrono::microseconds d) const { hub->get_time_source()->sleep_for(d); }
    std::vector<int> scanned_ids() const {
        std::vector<int> ids;
        for (const auto& node : hub->copy_scanned_zelk_nodes()) ids.push_back(node.id);
        return ids;
    }
    // A configuration that carries can_bus_id alone.
    bool push_id(ZelkClient& c, std::uint8_t id) const {
        zelk_mc_conf_t conf{};
        conf.can_bus_id = id;
        return c.push_configuration(conf, false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::can_bus_id));
    }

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

// One thread moves a node between two ids by configuration pushes while another scans the
// bus: each scan finds one entry per node, and each push is judged against the list as it
// stands and moves the entry and the client together (run under ThreadSanitizer too).
TEST_F(NodeIds, PushesOfNewIdsAndScansOnTwoThreadsKeepOneEntryPerNode) {
    ZelkClient a2(hub, 3);
    ASSERT_TRUE(a2.connect());
    const auto give_ups = bench().hold_give_up_count();
    // The threads below drive the bench; this one waits for them outside the library.
    zelk::host_wait::let_go(*hub->get_time_source());
    constexpr int pushes = 10, scans = 3;
    std::vector<bool> pushed;
    std::vector<std::vector<int>> found;
    std::vector<std::string> errors;
    std::mutex m;
    const auto record_error = [&](const std::exception& e) {
        std::lock_guard lock(m);
        errors.emplace_back(e.what());
    };
    std::thread pusher([&] {
        for (int i = 0; i < pushes; ++i) {
            const zelk::host_wait::call_scope call;
            try {
                const bool ok = push_id(a2, i % 2 == 0 ? 7 : 3);
                {
                    std::lock_guard lock(m);
                    pushed.push_back(ok);
                }
                // Spread over the scans: some land while one listens.
                sleep(150ms);
            } catch (const std::exception& e) {
                record_error(e);
            }
        }
    });
    std::thread scanner([&] {
        for (int i = 0; i < scans; ++i) {
            const zelk::host_wait::call_scope call;
            try {
                (void)hub->scan_zelk_can(false, false);
                auto ids = scanned_ids();
                std::lock_guard lock(m);
                found.push_back(std::move(ids));
            } catch (const std::exception& e) {
                record_error(e);
            }
        }
    });
    pusher.join();
    scanner.join();
    for (const auto& e : errors) ADD_FAILURE() << e;
    EXPECT_EQ(pushed, std::vector<bool>(pushes, true));
    ASSERT_EQ(found.size(), static_cast<size_t>(scans));
    for (const auto& ids : found)
        EXPECT_THAT(ids, testing::AnyOf(testing::ElementsAre(2, 3), testing::ElementsAre(2, 7)));
    // The last push gave node 3 back; the list, the client and the bus agree.
    EXPECT_EQ(a2.get_node_id(), 3);
    EXPECT_THAT(scanned_ids(), testing::ElementsAre(2, 3));
    (void)hub->scan_zelk_can(false, false);
    EXPECT_THAT(scanned_ids(), testing::ElementsAre(2, 3));
    EXPECT_TRUE(hub->has_client(3));
    EXPECT_FALSE(hub->has_client(7));
    EXPECT_EQ(bench().hold_give_up_count(), give_ups);
}

#if ZELK_DEBUG_HOOKS  // it acts at a point of the run trace's hooks
// Between a push's check of its new id and the move that follows it (the actuator has
// answered from the new id), another thread would make a client for that id: it waits for the
// move, and is refused then, rather than being replaced in the registry without a word.
struct between_t {
    static inline std::shared_ptr<ZelkSerialHub> hub;
    static inline std::thread::id pusher;
    static inline bool looked = false;
    static inline std::unique_ptr<ZelkClient> made;
    // A thread that finds the registry free for a change there makes the client at once.
    static void make_client_meanwhile(app_utils::trace::point, std::int64_t) {
        if (std::this_thread::get_id() != pusher || std::exchange(looked, true)) return;
        std::thread([] {
            const auto lock = hub->get_connect_lock(true);
            if (lock.owns_lock()) made = std::make_unique<ZelkClient>(hub, 7);
        }).join();
    }
};

TEST_F(NodeIds, AClientMadeForTheNewIdWhileAPushMovesThereIsRefused) {
    ZelkClient a2(hub, 3);
    ASSERT_TRUE(a2.connect());
    between_t::hub = hub;
    between_t::pusher = std::this_thread::get_id();
    app_utils::trace::set_hook(app_utils::trace::point::request_answered, &between_t::make_client_meanwhile);
    const bool pushed = push_id(a2, 7);
    app_utils::trace::set_hook(app_utils::trace::point::request_answered, nullptr);
    EXPECT_TRUE(between_t::looked);
    EXPECT_TRUE(pushed);
    // One client holds node 7, and the registry names it.
    const int on_seven = (a2.get_node_id() == 7) + (between_t::made && between_t::made->get_node_id() == 7);
    EXPECT_EQ(on_seven, 1);
    EXPECT_EQ(a2.get_node_id(), 7);
    EXPECT_THAT(thrown_text([&] { ZelkClient late(hub, 7); }), HasSubstr("client already registered for 7"));
    EXPECT_THAT(scanned_ids(), testing::ElementsAre(2, 7));
    between_t::made.reset();
    between_t::hub.reset();
}
#endif

}  // namespace
