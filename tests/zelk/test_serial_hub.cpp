// The gateway hub against scripted devices behind mock ports: a direct actuator or a
// gateway whose bus answers are scripted per test. Every request the device gets is kept.
#include "scripted_device.hpp"
#include "thrown_text.hpp"

#include <ZelkClient.hpp>
#include <ZelkSerialHub.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::byte>;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using zelk::ZelkSerialHub;

// The two strings differ in the leading application name, by which the hub tells a gateway from a
// directly connected actuator. The fifth field between the bars is the name: "knee" comes back as
// version.name in DirectLinkSendsUnwrapped.
constexpr const char* kGatewayVersion = "zelk_gw-1.0.0-g474|gcc|2026-12-01|abc|gw|00112233445566778899aabb";
constexpr const char* kActuatorVersion = "zelk_mc-1.2.0-g474|gcc|2026-12-01|abc|knee|00112233445566778899aabb";

// Takes ints so that ids, packet numbers and fault values can be mixed without casts. Each is cut
// to its low byte, so a value above 255 would lose its upper part without an error.
bytes B(std::initializer_list<int> values) {
    bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes text_bytes(std::string_view text) {
    bytes out;
    for (char c : text) out.push_back(static_cast<std::byte>(c));
    return out;
}

// Waits for something another thread brings about: up to 5000 checks with 1 ms between them, so at
// least five seconds pass before it gives up. The predicate runs on the test's thread and may be
// called many times, so it should only look and not change anything.
bool eventually(const std::function<bool()>& predicate) {
    for (int i = 0; i < 5000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return predicate();
}

// A clock that moves only when the test moves it; sleeps pass a little real time so that
// the handler's loops keep turning.
class ManualClock : public zelk::TimeSourceInterface {
public:
    time_point time_now() const override { return time_point(std::chrono::nanoseconds(now_ns.load())); }
    // The duration is ignored and the clock is not moved. A loop that sleeps on this clock
    // therefore keeps turning every 200 us or so, and has to compare time_now() to learn whether
    // its period has passed.
    void sleep_for(std::chrono::microseconds) const override { std::this_thread::sleep_for(200us); }
    bool sleep_for(std::chrono::microseconds, const std::function<bool()>& wake) const override {
        std::this_thread::sleep_for(200us);
        return wake();
    }
    void sleep_until(time_point t) const override {
        while (time_now() < t) std::this_thread::sleep_for(200us);
    }
    // Ends when the test has advanced the clock to t or when wake() holds. The result is wake()
    // asked once more, so false means that the time was reached without the condition.
    bool sleep_until(time_point t, const std::function<bool()>& wake) const override {
        while (time_now() < t && !wake()) std::this_thread::sleep_for(200us);
        return wake();
    }
    // Nothing to do here: the waits above look at the clock and the condition again after each 200
    // us.
    void notify_waiting_threads() const override {}
    void advance(std::chrono::microseconds d) const { now_ns += std::chrono::nanoseconds(d).count(); }

private:
    // Starts at one second instead of zero. It is atomic because the test advances it while the
    // handler's threads read it, and mutable so that advance() works through a const reference.
    mutable std::atomic<int64_t> now_ns{1'000'000'000};
};

// What a scripted device was sent, and how its bus answers.
struct Wire {
    // Guards requests, which the device's side appends to while the test reads it.
    std::mutex mutex;
    std::vector<bytes> requests;
    int gateway_id = 1;
    std::vector<int> nodes;  // ids answering a bus scan
    // Answers the test adds, asked before the gateway's own.
    std::function<bool(const bytes&, const std::function<void(const bytes&)>&)> extra;

    // Returns a copy, so callers can walk the list without holding the lock while further requests
    // arrive.
    std::vector<bytes> sent() {
        std::lock_guard lock(mutex);
        return requests;
    }
    // Selects by the first byte as sent. A packet wrapped for a node begins with 34, so
    // sent_with(252) finds only unwrapped 252 requests, and those for nodes are found under 34.
    std::vector<bytes> sent_with(int first_byte) {
        std::vector<bytes> out;
        for (auto& r : sent())
            if (!r.empty() && std::to_integer<int>(r[0]) == first_byte) out.push_back(r);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        requests.clear();
    }
};

class Hub : public testing::Test {
protected:
    // A gateway: its version, its CAN id on [252, 1, 1], one [0, id] per node on [0].
    std::shared_ptr<scripted::Device> add_gateway(const std::string& port) {
        // Answers come in the order of wire.nodes, duplicates included, which lets a test script
        // an unsorted bus or two nodes with one id. Returning false leaves the request to the
        // rules in add().
        return add(port, kGatewayVersion, [this](const bytes& p, const auto& reply) {
            if (p == B({252, 1, 1})) {
                reply(B({252, wire.gateway_id}));
                return true;
            }
            if (p == B({0})) {
                for (int n : wire.nodes) reply(B({0, n}));
                return true;
            }
            return false;
        });
    }

    std::shared_ptr<scripted::Device> add_actuator(const std::string& port, const std::string& version = kActuatorVersion) {
        return add(port, version, [](const bytes&, const auto&) { return false; });
    }

    // Builds a device whose answers are tried in a fixed order: the test's wire.extra, then `own`,
    // then the script's built-in replies. With tracking false the device gets the fixture's manual
    // clock, and time on it passes only by advance().
    std::shared_ptr<scripted::Device> add(const std::string& port, const std::string& version,
                                          std::function<bool(const bytes&, const std::function<void(const bytes&)>&)> own,
                                          bool tracking = true) {
        auto dev = std::make_shared<scripted::Device>(port + "_dev", tracking);
        if (!tracking) dev->clock = clock;
        scripted::Script script;
        script.version = version;
        script.ascii_lines = ascii_lines;
        // With echo on, requests would come back to the hub and could be taken for answers.
        script.echo = false;
        script.handler = [this, own](std::span<const std::byte> packet, const std::function<void(const bytes&)>& reply) {
            const bytes p(packet.begin(), packet.end());
            {
                // The request is logged before any answer goes out, so a test that has received an
                // answer can count on finding its request in the log. The lock ends before the
                // handlers run, so that they may take it themselves.
                std::lock_guard lock(wire.mutex);
                wire.requests.push_back(p);
            }
            if (wire.extra && wire.extra(p, reply)) return true;
            if (own(p, reply)) return true;
            // the script answers the version and the text commands
            return !p.empty() && std::to_integer<int>(p[0]) != 230 && std::to_integer<int>(p[0]) != 21;
        };
        dev->set_script(std::move(script));
        return registry.add(port, dev);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::string> ascii_lines;
    Wire wire;
    // Declared last and therefore destroyed first, while wire is still there: the device handlers
    // reach it through `this`.
    scripted::Registry registry;
};

// ---------------------------------------------------------------- envelope and identifiers

TEST(HubPackets, ReplyIdentifiers) {
    ZelkSerialHub hub;
    // An identifier is the source times 256 plus the packet number. [34, 2, 235, 7] gives 2 * 256
    // + 235 = 747, and stripping removes the 34 and the 2, leaving two bytes. Without an envelope
    // the source is 0, so [235, 7] gives 235 and nothing is stripped.
    struct Case {
        bytes packet;
        bool strip;
        int id;
        size_t left;  // bytes left in the view
    };
    for (const Case& c : {Case{B({34, 2, 235, 7}), true, 747, 2}, Case{B({34, 2, 235, 7}), false, 747, 4},
                          Case{B({235, 7}), true, 235, 2}, Case{B({34, 0, 21}), true, 21, 1}}) {
        std::span<const std::byte> view(c.packet);
        EXPECT_EQ(hub.to_reply_identifier(view, c.strip), c.id);
        ASSERT_EQ(view.size(), c.left);
        EXPECT_EQ(view.front(), c.packet[c.packet.size() - c.left]);
    }
    std::span<const std::byte> empty;
    EXPECT_THAT(thrown_text([&] { hub.to_reply_identifier(empty, true); }), HasSubstr("to_reply_identifier"));
    // An envelope with a node but no packet number after it cannot give an identifier, so it is
    // refused rather than read past its end.
    const auto short_wrap = B({34, 2});
    std::span<const std::byte> view(short_wrap);
    EXPECT_THAT(thrown_text([&] { hub.to_reply_identifier(view, true); }), HasSubstr("too short"));
    EXPECT_EQ(hub.packet_id_to_str(235), "GetState");
    EXPECT_EQ(hub.packet_id_to_str(99), "<INVALID ENUM VALUE>");
}

// The second argument chooses how an old version is reported: false returns false, true throws
// with the text for the user. The 12.0.3 case would fail if versions were compared as text digit
// by digit against a longer or shorter number.
TEST(HubPackets, VersionCompatibility) {
    EXPECT_TRUE(ZelkSerialHub::is_zelk_mc_version_compatible("zelk_mc-1.0.0-g474", true));
    EXPECT_TRUE(ZelkSerialHub::is_zelk_mc_version_compatible("zelk_mc-12.0.3-h725|gcc", true));
    EXPECT_FALSE(ZelkSerialHub::is_zelk_mc_version_compatible("zelk_mc-0.9.1-g474", false));
    EXPECT_THAT(thrown_text([] { ZelkSerialHub::is_zelk_mc_version_compatible("zelk_mc-0.9.1-g474", true); }),
                EndsWith("Zelk client version requires zelkmc >= 1.0.0 - please update from zelk_mc-0.9.1-g474"));
    EXPECT_THAT(thrown_text([] { ZelkSerialHub::is_zelk_mc_version_compatible("no numbers", true); }),
                HasSubstr("invalid version"));
}

// 505 bytes are accepted and 506 refused. The refusal happens in the caller, before anything is
// sent: the log still holds one packet afterwards and the link stays up.
TEST_F(Hub, LargestPacketIsSentOneMoreRefused) {
    add_actuator("p");
    ZelkSerialHub hub("p");
    ASSERT_TRUE(hub.connect());
    EXPECT_TRUE(hub.has_direct_zelk_mc_connection());
    bytes packet(505, std::byte{99});
    hub.send_bytes(packet);
    EXPECT_TRUE(eventually([&] { return wire.sent_with(99).size() == 1; }));
    EXPECT_EQ(wire.sent_with(99).at(0).size(), 505u);
    packet.push_back(std::byte{99});
    EXPECT_THAT(thrown_text([&] { hub.send_bytes(packet); }),
                EndsWith("message (size: 506) would overflow the rx buffer of size. It must not exceed 506"));
    EXPECT_TRUE(hub.is_connected());
    EXPECT_EQ(wire.sent_with(99).size(), 1u);
}

TEST_F(Hub, DirectLinkSendsUnwrapped) {
    add_actuator("p");
    ZelkSerialHub hub("p");
    ASSERT_TRUE(hub.connect());
    EXPECT_TRUE(hub.get_scanned_zelk_nodes().empty());
    EXPECT_TRUE(hub.make_message_buffer(3).empty());
    // Set after connect() so that the handshake sees the plain actuator. Node 3 is named in the
    // read below, yet the request is [252, 1, 112] without a [34, 3] in front, because
    // make_message_buffer() is empty on a direct link.
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p.at(0) != std::byte{252}) return false;
        reply(concat(B({252}), text_bytes("knee")));
        return true;
    };
    EXPECT_EQ(hub.pull_node_name(3, true), "knee");
    EXPECT_THAT(wire.sent_with(252), ElementsAre(B({252, 1, 112})));
    // A direct link has no bus: nothing is sent for a scan.
    EXPECT_TRUE(hub.scan_zelk_can(true, true).empty());
    EXPECT_TRUE(wire.sent_with(0).empty());
    EXPECT_EQ(hub.get_connected_app_info().app_version, "1.2.0");
    EXPECT_EQ(hub.get_gateway_info().version.name, "knee");
}

TEST_F(Hub, DirectLinkReIdFallbackWaitsForSourceZero) {
    add_actuator("p");
    ZelkSerialHub hub("p");
    ASSERT_TRUE(hub.connect());
    // On a direct link every answer comes unwrapped, the old-style one too.
    wire.extra = [](const bytes& p, const auto& reply) {
        // The actuator answers the new-style request with its present id 3 instead of the wanted
        // 7, which makes the hub try the old style. That answer has no envelope, so the hub must
        // wait for it from source 0; waiting for node 7 would time out.
        if (p == B({0, 3, 7})) reply(B({0, 3}));
        else if (p == B({253, 1, 116, 7})) reply(B({253, 0}));
        else return false;
        return true;
    };
    testing::internal::CaptureStdout();
    const bool done = hub.push_can_id(3, 7);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done);
    EXPECT_THAT(wire.sent_with(253), ElementsAre(B({253, 1, 116, 7})));
}

TEST_F(Hub, TextCommandsDirectAndUnasked) {
    // Must be set before add_actuator(), which copies the lines into the device's script.
    ascii_lines = {"line one", "line two"};
    add_actuator("p");
    ZelkSerialHub hub("p");
    ASSERT_TRUE(hub.connect());
    EXPECT_THAT(hub.send_ascii_command("hw_status", 200ms, -1), ElementsAre("line one", "line two"));
    EXPECT_THAT(wire.sent_with(21), ElementsAre(concat(B({21}), concat(text_bytes("hw_status"), B({0})))));
    // Text the device sends unasked waits in the queue of source 0.
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p != B({77})) return false;
        reply(concat(B({21}), text_bytes("unasked")));
        return true;
    };
    hub.send_bytes(B({77}));
    EXPECT_TRUE(eventually([&] { return hub.received_queue_size(zelk::ZelkPacketID_wrapper_t::AsciiProtocol) == 1; }));
    EXPECT_THAT(hub.pop_ascii_command_replies(), ElementsAre("unasked"));
    EXPECT_TRUE(hub.pop_ascii_command_replies().empty());
}

// ---------------------------------------------------------------- polling and the off scopes

class StagedHub : public ZelkSerialHub {
public:
    using ZelkSerialHub::ZelkSerialHub;
    // The read thread calls into this class: it stops before this part goes.
    ~StagedHub() override { disconnect(true); }
    // Throws before the base class is called, so a staged failure leaves the service off, as the
    // test of failed restarts checks.
    void start_heartbeat() override {
        if (fail) throw std::runtime_error("staged heartbeat failure");
        ZelkSerialHub::start_heartbeat();
    }
    void activate_state_polling(const std::chrono::milliseconds* period) override {
        if (fail) throw std::runtime_error("staged polling failure");
        ZelkSerialHub::activate_state_polling(period);
    }
    bool fail = false;
};

// A null period means keep the current one: 20 ms at first, 250 ms once that was set. A float
// period is cut to whole milliseconds, 12.9 to 12, and a refused value (not a number, negative or
// infinite) leaves the 12 ms in place.
TEST(HubServices, PollingPeriod) {
    ZelkSerialHub hub;
    EXPECT_FALSE(hub.has_state_polling());
    hub.activate_state_polling(nullptr);
    EXPECT_TRUE(hub.has_state_polling());
    EXPECT_EQ(hub.get_polling_period(), 20ms);
    const std::chrono::milliseconds p = 250ms;
    hub.activate_state_polling(&p);
    EXPECT_EQ(hub.get_polling_period(), 250ms);
    hub.activate_state_polling(nullptr);
    EXPECT_EQ(hub.get_polling_period(), 250ms);
    hub.set_polling_period(units::unit<units::time::milliseconds_, float, units::linear_scale>(12.9f));
    EXPECT_EQ(hub.get_polling_period(), 12ms);
    for (float bad : {std::nanf(""), -1.0f, INFINITY})
        EXPECT_THAT(thrown_text([&] { hub.set_polling_period(units::unit<units::time::milliseconds_, float, units::linear_scale>(bad)); }),
                    HasSubstr("invalid polling period"));
    EXPECT_EQ(hub.get_polling_period(), 12ms);
    hub.deactivate_state_polling();
    EXPECT_FALSE(hub.has_state_polling());
}

// The off scopes remember whether the service was running when they were made. Leaving normally
// restores that state, while leaving by an exception keeps the service off, so that a failed
// operation does not start heartbeats or polling again behind the caller's back.
TEST(HubServices, OffScopesRestoreOnlyOnNormalExit) {
    StagedHub hub;
    {
        auto off = hub.make_heartbeat_off_context();
        EXPECT_FALSE(hub.has_heartbeat());
    }
    EXPECT_FALSE(hub.has_heartbeat()) << "was off, stays off";

    hub.start_heartbeat();
    hub.activate_state_polling(nullptr);
    {
        auto heartbeat_off = hub.make_heartbeat_off_context();
        auto polling_off = hub.make_polling_off_context();
        EXPECT_FALSE(hub.has_heartbeat());
        EXPECT_FALSE(hub.has_state_polling());
    }
    EXPECT_TRUE(hub.has_heartbeat());
    EXPECT_TRUE(hub.has_state_polling());

    EXPECT_THROW(
        {
            ZelkSerialHub::HeartbeatOffContext heartbeat_off(hub);
            ZelkSerialHub::PollingOffContext polling_off(hub);
            throw std::runtime_error("failed inside");
        },
        std::runtime_error);
    EXPECT_FALSE(hub.has_heartbeat()) << "unwinding leaves the heartbeat off";
    EXPECT_FALSE(hub.has_state_polling());

    // A scope closed normally inside a handler still restarts its service.
    hub.start_heartbeat();
    // Within a handler the exception counts as caught, so std::uncaught_exceptions() is 0 although
    // std::current_exception() is set. A scope that tested the latter would mistake this normal
    // exit for unwinding.
    try {
        throw std::runtime_error("handled");
    } catch (const std::exception&) {
        ZelkSerialHub::HeartbeatOffContext heartbeat_off(hub);
    }
    EXPECT_TRUE(hub.has_heartbeat());
}

TEST(HubServices, FailedRestartIsPrintedNotThrown) {
    StagedHub hub;
    hub.start_heartbeat();
    hub.activate_state_polling(nullptr);
    testing::internal::CaptureStdout();
    {
        auto heartbeat_off = hub.make_heartbeat_off_context();
        auto polling_off = hub.make_polling_off_context();
        // Set after both scopes have stopped their services, so that the restarts in their
        // destructors are what fails. Destructors are noexcept by default: an exception leaving
        // one would end the program, hence the printed message.
        hub.fail = true;
    }
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Failed re-activating heartbeat: staged heartbeat failure"));
    EXPECT_THAT(out, HasSubstr("Failed re-activating polling: staged polling failure"));
    EXPECT_FALSE(hub.has_heartbeat());
}

TEST_F(Hub, HeartbeatEvery100msOnTheHandlersClock) {
    add("p", kActuatorVersion, [](const bytes&, const auto&) { return false; }, false);
    ZelkSerialHub hub("p");
    ASSERT_TRUE(hub.connect());
    const auto beats = [&] { return wire.sent_with(238).size(); };
    hub.start_heartbeat();
    // The beat is due when more than 100 ms have passed, not at 100 ms exactly: nothing is sent
    // here and the extra 1 ms brings the first one. The next is measured from that beat: 60 ms is
    // too early, 60 + 41 = 101 ms is enough.
    clock->advance(100ms);
    std::this_thread::sleep_for(30ms);  // many read loops, none beyond 100 ms
    EXPECT_EQ(beats(), 0u);
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return beats() == 1; }));
    clock->advance(60ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(beats(), 1u);
    clock->advance(41ms);
    EXPECT_TRUE(eventually([&] { return beats() == 2; }));
    EXPECT_EQ(wire.sent_with(238).back(), B({238}));

    // Disconnecting also switches the heartbeat off, so the full second that passes afterwards
    // must add no beat to the two already counted.
    hub.disconnect(true);
    EXPECT_FALSE(hub.has_heartbeat());
    clock->advance(1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(beats(), 2u);
}

// ---------------------------------------------------------------- CAN bus on a scripted gateway

class Bus : public Hub {
protected:
    // Connects (pull of the gateway id, first scan) with the bus as it is, then clears the log.
    void connect(std::vector<int> nodes_at_connect = {}) {
        add_gateway("gw");
        wire.nodes = std::move(nodes_at_connect);
        ASSERT_TRUE(hub.connect());
        wire.clear();
    }
    // As a member of the derived class the hub is destroyed before the registry and the wire of
    // the base, so its link closes while the device's side still exists.
    ZelkSerialHub hub{"gw"};
};

TEST_F(Bus, ConnectPullsTheGatewayIdAndScans) {
    add_gateway("gw");
    wire.gateway_id = 9;
    wire.nodes = {4, 2};
    ASSERT_TRUE(hub.connect());
    EXPECT_FALSE(hub.has_direct_zelk_mc_connection());
    EXPECT_EQ(hub.get_node_id(), 9);
    std::vector<int> ids;
    for (const auto& n : hub.get_scanned_zelk_nodes()) ids.push_back(n.id);
    EXPECT_THAT(ids, ElementsAre(2, 4));
    // The whole handshake with a gateway, in order: its version, its own id, then the bus scan.
    // The nodes answered as 4, 2 and are listed sorted, and the gateway's id 9 is not among them.
    EXPECT_THAT(wire.sent(), ElementsAre(B({230}), B({252, 1, 1}), B({0})));
    EXPECT_EQ(hub.make_message_buffer(4), B({34, 4}));
    hub.disconnect(true);
    EXPECT_TRUE(hub.get_scanned_zelk_nodes().empty());
    EXPECT_EQ(hub.get_node_id(), 9) << "the gateway's record stays";
}

TEST_F(Bus, NodeOnTheGatewaysIdIsRemapped) {
    connect();
    // Node 1 has the gateway's id. The hub moves it to 4, which no other node holds, by [34, 1, 0,
    // 1, 4]: the envelope to node 1, then packet 0 with the old and the new id. The answer [0, 4]
    // comes without an envelope. The bus was empty at connect, so this is the first scan to see
    // the clash.
    wire.nodes = {3, 1, 2};
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p != B({34, 1, 0, 1, 4})) return false;
        reply(B({0, 4}));
        return true;
    };
    std::vector<int> ids;
    for (const auto& n : hub.scan_zelk_can(false, false)) ids.push_back(n.id);
    EXPECT_THAT(ids, ElementsAre(2, 3, 4));
    EXPECT_THAT(wire.sent(), ElementsAre(B({0}), B({34, 1, 0, 1, 4})));
}

TEST_F(Bus, NoAnswerGivesAnEmptyListAfterTheQuietTime) {
    connect({2});
    wire.nodes.clear();
    // The quiet time is measured on the hub's own clock, the one the scan waits on. The node found
    // at connect must also be gone from the result, since a scan replaces the list instead of
    // adding to it.
    const auto start = hub.time_now();
    EXPECT_TRUE(hub.scan_zelk_can(true, true).empty());
    EXPECT_GE(hub.time_now() - start, 500ms);
}

TEST_F(Bus, ConflictingIdsAreRefused) {
    connect();
    // The scan throws, but the list is filled first and keeps both entries with id 5, so that a
    // caller can show which ids clash.
    wire.nodes = {5, 2, 5};
    EXPECT_THAT(thrown_text([&] { hub.scan_zelk_can(false, false); }),
                EndsWith("CAN IDs are not unique - remap CAN IDs by unplugging all actuators with duplicated IDs and "
                         "adding them back / reconfiguring them one-by-one."));
    std::vector<int> ids;
    for (const auto& n : hub.get_scanned_zelk_nodes()) ids.push_back(n.id);
    EXPECT_THAT(ids, ElementsAre(2, 5, 5));

    // Two nodes on the gateway's id are refused whether automatic mapping is on or off. The loop
    // ends with it off, which the next case needs: a single node 1 would otherwise be remapped
    // instead of refused.
    for (bool auto_mapping : {true, false}) {
        hub.set_id_auto_mapping(auto_mapping);
        wire.nodes = {1, 1};
        EXPECT_THAT(thrown_text([&] { hub.scan_zelk_can(false, false); }),
                    EndsWith("2 CAN ID collision detected - 1, 1 remap CAN IDs by unplugging all and adding them back "
                             "one-by-one."));
    }
    wire.nodes = {1};
    EXPECT_THAT(thrown_text([&] { hub.scan_zelk_can(false, false); }),
                EndsWith("An actuator has the same CAN ID as the gateway - update manually or use the Auto ID Mapping "
                         "feature."));
    wire.nodes = {9};
    // An answer to a scan without the node's id is an error of that scan, and the link survives
    // it.
    wire.extra = [](const bytes&, const auto& reply) {
        reply(B({0}));
        return true;
    };
    EXPECT_THAT(thrown_text([&] { hub.scan_zelk_can(false, false); }), HasSubstr("wrong message size:"));
    EXPECT_TRUE(hub.is_connected());
}

// A connect whose bus scan refuses the bus fails with the scan's error, and the link stays up
// with the scan list as the scan left it: the ids can be remapped over it.
TEST_F(Bus, AConnectWhoseScanRefusesTheBusKeepsItsLinkAndItsNodes) {
    struct refused_bus_t {
        std::vector<int> nodes;
        bool auto_mapping;
        std::string error;
        std::vector<int> listed;
    };
    const std::vector<refused_bus_t> buses{
        {{5, 2, 5}, true, "CAN IDs are not unique", {2, 5, 5}},
        {{1, 1}, true, "2 CAN ID collision detected", {1, 1}},
        {{1}, false, "An actuator has the same CAN ID as the gateway", {1}},
    };
    add_gateway("gw");
    for (const auto& bus : buses) {
        // Empties the scan list and lets the next connect() start afresh, so the ids checked below
        // come from this bus and not from the one before.
        hub.disconnect(true);
        hub.set_id_auto_mapping(bus.auto_mapping);
        wire.nodes = bus.nodes;
        EXPECT_THAT(thrown_text([&] { hub.connect(); }), HasSubstr(bus.error));
        EXPECT_TRUE(hub.is_connected()) << bus.error;
        std::vector<int> ids;
        for (const auto& n : hub.get_scanned_zelk_nodes()) ids.push_back(n.id);
        EXPECT_EQ(ids, bus.listed) << bus.error;
        EXPECT_EQ(hub.pull_can_id(), 1) << "the link answers: " << bus.error;
    }
}

TEST_F(Bus, ScanReadsNamesAndVersions) {
    connect();
    wire.nodes = {3, 2};
    wire.extra = [](const bytes& p, const auto& reply) {
        // The size is checked before p[1] and p[2] are read, because shorter packets also reach
        // this handler.
        if (p.size() < 3 || p[0] != std::byte{34}) return false;
        const int node = std::to_integer<int>(p[1]);
        if (p[2] == std::byte{252}) {
            bytes name = text_bytes(node == 2 ? "left" : "right");
            name.resize(32);
            reply(concat(B({34, node, 252}), name));
        } else if (p[2] == std::byte{230}) {
            reply(concat(B({34, node, 230}), text_bytes("zelk_mc-1." + std::to_string(node) + ".0-g474|gcc|t|r|n|id")));
        }
        return true;
    };
    const auto& nodes = hub.scan_zelk_can(true, true);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].name, "left");
    EXPECT_EQ(nodes[1].name, "right");
    EXPECT_EQ(nodes[0].version.app_version, "1.2.0");
    EXPECT_EQ(nodes[1].version.app_version, "1.3.0");
    // Requests go out node by node in the order of the sorted list, the name before the version.
    // Node 3 answered the scan first, yet node 2 is asked first.
    EXPECT_THAT(wire.sent_with(34), ElementsAre(B({34, 2, 252, 1, 112}), B({34, 2, 230}), B({34, 3, 252, 1, 112}),
                                                B({34, 3, 230})));
}

TEST_F(Bus, NodeReIdFallsBackOnTheOldStyle) {
    connect();
    // The reply tells the styles apart: a node that knows the new style answers [0, 7], an old one
    // [0, 3]. The old-style request still goes to node 3, but its answer comes from node 7,
    // because the id has changed by then. The last byte is the status, 0 for success.
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p == B({34, 3, 0, 3, 7})) reply(B({0, 3}));  // an old node answers with its own id
        else if (p == B({34, 3, 253, 1, 116, 7})) reply(B({34, 7, 253, 0}));
        else return false;
        return true;
    };
    testing::internal::CaptureStdout();
    const bool done = hub.push_can_id(3, 7);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done);
    EXPECT_THAT(out, HasSubstr("    Falling back on old-style of setting can bus id\n"));
    EXPECT_THAT(wire.sent(), ElementsAre(B({34, 3, 0, 3, 7}), B({34, 3, 253, 1, 116, 7})));

    // A refused old-style push is false.
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p == B({34, 3, 0, 3, 8})) reply(B({0, 3}));
        else if (p == B({34, 3, 253, 1, 116, 8})) reply(B({34, 8, 253, 1}));
        else return false;
        return true;
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(hub.push_can_id(3, 8));
    testing::internal::GetCapturedStdout();
}

TEST_F(Bus, NodeReIdRefusalsSendNothing) {
    connect({5});
    // The two-argument form renumbers a node and the one-argument form the gateway itself. Both
    // check the new id against what is already taken: 1 is the gateway's and 5 was found by the
    // scan at connect.
    EXPECT_THAT(thrown_text([&] { hub.push_can_id(3, 1); }), EndsWith("id 1 is already assigned to the gateway"));
    EXPECT_THAT(thrown_text([&] { hub.push_can_id(3, 5); }), EndsWith("id 5 is already assigned"));
    EXPECT_THAT(thrown_text([&] { hub.push_can_id(5); }), EndsWith("id 5 is already assigned"));
    // 0 is nobody's and 255 every node's (the broadcast): no node can be reached on them.
    for (const int id : {0, 128, 200, 255})
        EXPECT_THAT(thrown_text([&] { hub.push_can_id(3, static_cast<std::uint8_t>(id)); }),
                    EndsWith("id " + std::to_string(id) + " cannot be given to a node: can_bus_id must be in 1..127"));
    EXPECT_TRUE(wire.sent().empty());
    // Node 255 is the CAN broadcast: a request the hub makes for it would reach every node,
    // and no node answers as 255.
    const auto broadcast = "a packet for node 255, the CAN broadcast, would reach every actuator on the bus: not sent";
    // Switched on to show where the check for 255 stands: it must come before the calls suspend
    // polling, or a refused call could leave polling off. Without registered clients polling sends
    // nothing, so the log stays empty.
    hub.activate_state_polling();
    EXPECT_THAT(thrown_text([&] { hub.push_can_id(255, 7); }), EndsWith(broadcast));
    EXPECT_THAT(thrown_text([&] { hub.push_node_name(255, "n", true); }), EndsWith(broadcast));
    EXPECT_THAT(thrown_text([&] { hub.pull_node_name(255, true); }), EndsWith(broadcast));
    EXPECT_THAT(thrown_text([&] { hub.send_ascii_command("help", 100ms, 255); }), EndsWith(broadcast));
    EXPECT_THAT(thrown_text([&] { hub.pull_node_version(255, 100ms); }), EndsWith(broadcast));
    EXPECT_TRUE(hub.has_state_polling()) << "refused before polling is suspended";
    hub.deactivate_state_polling();
    EXPECT_TRUE(wire.sent().empty());
    EXPECT_TRUE(hub.is_connected());
    // Bytes a program wraps for 255 itself go as written: the gateway's broadcast.
    hub.send_bytes(B({34, 255, 232, 0, 0, 0x7a, 0x43}));
    EXPECT_TRUE(eventually([&] { return wire.sent() == std::vector<bytes>{B({34, 255, 232, 0, 0, 0x7a, 0x43})}; }));
    wire.clear();
    // New style: the node answers [0, new] without envelope, and the scan entry follows.
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p != B({34, 5, 0, 5, 6})) return false;
        reply(B({0, 6}));
        return true;
    };
    EXPECT_TRUE(hub.push_can_id(5, 6));
    EXPECT_EQ(hub.get_scanned_zelk_nodes().at(0).id, 6);
}

TEST_F(Bus, GatewayIdNameAndBitRate) {
    connect();
    wire.extra = [](const bytes& p, const auto& reply) {
        // The scripted gateway accepts each 253 write with status 0, but takes only bit rate code
        // 3 and refuses the others with status 1. Reads of 252 that have no answer below are
        // swallowed and would time out.
        switch (std::to_integer<int>(p.at(0))) {
            case 253: reply(B({253, 0})); return true;
            case 5: reply(B({5, p.at(1) == std::byte{3} ? 0 : 1})); return true;
            case 252:
                if (p == B({252, 1, 2})) reply(B({252, 3}));
                if (p == B({252, 1, 0})) reply(concat(B({252}), concat(text_bytes("abc"), bytes(29))));
                return true;
            default: return false;
        }
    };
    // 32 characters is the longest name allowed and fills the field, with no zero at the end. One
    // more is refused before anything is sent, for the gateway and for a node alike.
    const std::string name32(32, 'n');
    EXPECT_TRUE(hub.push_name(name32));
    EXPECT_EQ(hub.get_gateway_info().name, name32);
    EXPECT_THAT(wire.sent_with(253), ElementsAre(concat(B({253, 1, 0}), text_bytes(name32))));
    wire.clear();
    EXPECT_THAT(thrown_text([&] { hub.push_name(name32 + "x"); }),
                EndsWith("name cannot exceed 32 characters:\n\t" + name32 + "x\nhas 33 characters."));
    EXPECT_THAT(thrown_text([&] { hub.push_node_name(2, name32 + "x", true); }), HasSubstr("has 33 characters."));
    EXPECT_TRUE(wire.sent().empty());

    EXPECT_EQ(hub.pull_name(), "abc");
    EXPECT_EQ(hub.get_gateway_info().name, "abc");

    EXPECT_TRUE(hub.push_can_baudrate(CAN_Baudrate_wrapper_t::_1M));
    EXPECT_THAT(wire.sent_with(5), ElementsAre(B({5, 3})));
    EXPECT_EQ(hub.get_node_baudrate(), CAN_Baudrate_wrapper_t::_1M);
    // The stored rate is updated only on status 0, so after the refused change the gateway's
    // record still agrees with what the gateway uses.
    EXPECT_FALSE(hub.push_can_baudrate(CAN_Baudrate_wrapper_t::_500K));
    EXPECT_EQ(hub.get_node_baudrate(), CAN_Baudrate_wrapper_t::_1M) << "a refusal changes nothing";
    EXPECT_EQ(hub.pull_can_baudrate(), CAN_Baudrate_wrapper_t::_1M);

    EXPECT_TRUE(hub.push_can_id(12));
    EXPECT_EQ(hub.get_node_id(), 12);
    EXPECT_THAT(wire.sent_with(253).back(), B({253, 1, 1, 12}));
}

TEST_F(Bus, NamesReadBack) {
    connect();
    bytes answer;
    // Holds a reference to `answer`, so each case of the loop changes the stored name without
    // replacing the handler.
    wire.extra = [&answer](const bytes& p, const auto& reply) {
        if (p != B({34, 4, 252, 0, 112})) return false;
        reply(concat(B({34, 4, 252}), answer));
        return true;
    };
    struct Case {
        bytes stored;
        std::string name;
    };
    const std::string full(32, 'z');
    // A name ends at its first zero or at the end of the data. The full 32 characters have no zero
    // and must not be read past, an empty answer gives an empty name, and "ab", 0, "x" stops at
    // "ab" whatever follows.
    for (const Case& c : {Case{concat(text_bytes("abc"), bytes(29)), "abc"}, Case{text_bytes(full), full},
                          Case{{}, ""}, Case{concat(text_bytes("ab"), B({0, 'x', 0})), "ab"}}) {
        answer = c.stored;
        EXPECT_EQ(hub.pull_node_name(4, false), c.name);
    }
}

// A node that stood while a read timed out answers it when it goes on, in order, before what
// is sent after: the next read of that member gets its own answer, not the late one.
TEST_F(Bus, ALateAnswerDoesNotAnswerTheNextRead) {
    connect();
    // Guards `standing` and `held`, which the test's thread and the device's handler share.
    std::mutex mutex;
    bool standing = true;
    std::vector<bytes> held;  // what node 4 has not answered yet, in order
    wire.extra = [&](const bytes& p, const auto& reply) {
        if (p.size() < 3 || p[0] != std::byte{34} || p[1] != std::byte{4}) return false;
        std::lock_guard lock(mutex);
        held.push_back(p);
        if (standing) return true;
        // Goes through the backlog in the order of arrival. When the node wakes, the late "flash"
        // answer is therefore sent just before the "ram" answer, and both have the same
        // identifier.
        for (const bytes& r : held) {
            if (r[2] == std::byte{252}) reply(concat(B({34, 4, 252}), text_bytes(r[3] == std::byte{1} ? "flash" : "ram")));
            if (r[2] == std::byte{237}) reply(concat(B({34, 4, 237}), bytes(12)));
        }
        held.clear();
        return true;
    };
    EXPECT_THROW(hub.pull_node_name(4, true), zelk::TimeoutException);
    {
        std::lock_guard lock(mutex);
        standing = false;
    }
    EXPECT_EQ(hub.pull_node_name(4, false), "ram");
    EXPECT_EQ(hub.pull_node_name(4, true), "flash");
    // The read after the one that timed out went at once; the speed gains were asked once,
    // when the node answered it.
    std::vector<bytes> to_node;
    for (const bytes& r : wire.sent())
        if (r.size() >= 3 && r[0] == std::byte{34}) to_node.push_back(bytes(r.begin() + 2, r.end()));
    // The second name read was sent at once, followed by a read of packet 237 as a marker. Since
    // the node answers in order, whatever came before the marker's answer can be sorted out, and
    // the last name before it is the right one. The third read needs no marker because nothing is
    // owed any more.
    EXPECT_EQ(to_node, (std::vector<bytes>{B({252, 1, 112}), B({252, 0, 112}), B({237}), B({252, 1, 112})}));
}

// A scan that heard nothing because the gateway stood: its answers come after it ended. The
// next scan lets them pass before it asks, and finds each node once.
TEST_F(Bus, AScanAfterOneThatHeardNothingLetsItsLateAnswersPass) {
    const auto gateway = add_gateway("gw");
    ASSERT_TRUE(hub.connect());
    int scans = 0;
    wire.extra = [&](const bytes& p, const auto& reply) {
        if (p != B({0})) return false;
        // The first scan after connect() is swallowed: the scan made by connect() itself ran
        // before this handler was set and is not counted.
        if (scans++ == 0) return true;
        reply(B({0, 2}));
        reply(B({0, 3}));
        return true;
    };
    EXPECT_TRUE(hub.scan_zelk_can(false, false).empty());
    // The answers come once the scan stopped listening, whatever the machine's pace.
    gateway->push(B({0, 2}));
    gateway->push(B({0, 3}));
    std::vector<int> ids;
    for (const auto& n : hub.scan_zelk_can(false, false)) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<int>{2, 3}));
}

// A node busy elsewhere answers a scan only after it stopped listening, and that late answer
// comes right before its answer to the next scan: heard twice, as two nodes with one id would
// be. The next scan asks once more and finds each node once; two nodes that share an id are
// heard twice again and refused.
TEST_F(Bus, ANodeHeardTwiceByTheScanAfterItsLateAnswerIsNoCollision) {
    connect();
    int scans = 0;
    bool owed = false;  // node 2's answer to the first scan
    wire.extra = [&](const bytes& p, const auto& reply) {
        if (p != B({0})) return false;
        // The first scan hears only node 3. The second request gets 2, 3, 2, so node 2 is heard
        // twice and the hub sends a third, which gets 3, 2 and settles the list. The next scan()
        // has no double and needs one request, the fourth.
        if (scans++ == 0) {
            owed = true;
        } else if (owed) {
            reply(B({0, 2}));
            owed = false;
        }
        reply(B({0, 3}));
        if (scans > 1) reply(B({0, 2}));
        return true;
    };
    const auto scan = [&] {
        std::vector<int> ids;
        for (const auto& n : hub.scan_zelk_can(false, false)) ids.push_back(n.id);
        return ids;
    };
    EXPECT_EQ(scan(), (std::vector<int>{3}));
    EXPECT_EQ(scan(), (std::vector<int>{2, 3}));
    EXPECT_EQ(scans, 3);
    EXPECT_EQ(scan(), (std::vector<int>{2, 3}));
    EXPECT_EQ(scans, 4);

    wire.extra = nullptr;
    // Two real nodes with id 5 stay doubled when asked again, so the fifth and sixth requests end
    // in the refusal. The scan after that already knows of the double and is refused after one
    // request, the seventh.
    wire.nodes = {2, 3, 5, 5};
    EXPECT_THAT(thrown_text([&] { scan(); }), HasSubstr("CAN IDs are not unique"));
    EXPECT_EQ(wire.sent_with(0).size(), 6u);  // heard twice for the first time: asked again
    EXPECT_THAT(thrown_text([&] { scan(); }), HasSubstr("CAN IDs are not unique"));
    EXPECT_EQ(wire.sent_with(0).size(), 7u);
}

// The exchange that tells a late answer apart is never the request itself: a read of a node's
// speed gains after one that timed out asks for the node's version instead.
TEST_F(Bus, AReadOfTheGainsAfterOneThatTimedOutAsksTheVersion) {
    connect();
    bool standing = true;
    wire.extra = [&](const bytes& p, const auto& reply) {
        if (p.size() < 3 || p[0] != std::byte{34} || p[1] != std::byte{4}) return false;
        if (standing) return true;  // lost
        if (p[2] == std::byte{237}) reply(concat(B({34, 4, 237}), bytes(12)));
        if (p[2] == std::byte{230}) reply(concat(B({34, 4, 230}), text_bytes("zelk_mc 1.0.0")));
        return true;
    };
    // The marker is normally a read of packet 237. Here that is the request itself, and its answer
    // could not be told from the late one, so the hub sends 230 instead. The log shows 237 timed
    // out, 237 with its 230 marker, then a plain 237.
    const bytes gains{std::byte{237}};
    EXPECT_THROW(hub.send_packet_wait_reply(4, gains, 100ms), zelk::TimeoutException);
    standing = false;
    EXPECT_EQ(hub.send_packet_wait_reply(4, gains, 100ms), concat(B({237}), bytes(12)));
    EXPECT_EQ(hub.send_packet_wait_reply(4, gains, 100ms), concat(B({237}), bytes(12)));
    std::vector<bytes> to_node;
    for (const bytes& r : wire.sent())
        if (r.size() >= 3 && r[0] == std::byte{34}) to_node.push_back(bytes(r.begin() + 2, r.end()));
    EXPECT_EQ(to_node, (std::vector<bytes>{B({237}), B({237}), B({230}), B({237})}));
}

TEST_F(Bus, ShortValueRepliesAreErrorsNotReads) {
    connect();
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p.at(0) != std::byte{252}) return false;
        // Only the packet number and no value. The reader must check the length before it takes
        // the value, and the gateway's known id must stay as it was.
        reply(B({252}));
        return true;
    };
    EXPECT_THAT(thrown_text([&] { hub.pull_can_id(); }), HasSubstr("too short to hold a value"));
    EXPECT_THAT(thrown_text([&] { hub.pull_can_baudrate(); }), HasSubstr("too short to hold a value"));
    EXPECT_EQ(hub.get_node_id(), 1);
    EXPECT_TRUE(hub.is_connected());
}

TEST_F(Bus, MalformedWrappedPacketIsDroppedLinkStaysUp) {
    connect();
    // Unsolicited: a wrapped packet without its packet id, then a well-formed one nobody takes.
    wire.extra = [](const bytes& p, const auto& reply) {
        if (p != B({77})) return false;
        // Packets are handled in order, so once the second one is in the queue the first has
        // already been dropped and counted. The second has the identifier 3 * 256 + 20 = 788 and
        // stays queued because no client is registered for node 3.
        reply(B({34, 3}));
        reply(B({34, 3, 20, 5, 1}));
        return true;
    };
    testing::internal::CaptureStdout();
    hub.send_bytes(B({77}));
    EXPECT_TRUE(eventually([&] { return hub.received_queue_size(zelk::AsyncPacketHandler::make_reply_id(3, 20)) == 1; }));
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("dropped malformed wrapped packet:"));
    EXPECT_EQ(hub.get_dropped_packet_count(), 1u);
    EXPECT_TRUE(hub.is_connected());
    EXPECT_EQ(hub.pull_version(), kGatewayVersion) << "the link still answers";
}

}  // namespace

// ---------------------------------------------------------------- clients: registry and routing

namespace {

using Fault = zelk::FaultType_wrapper_t;
using zelk::ZelkClient;

// Unsolicited packets the device sends when it gets [77, n]: packet set n of the test.
class Clients : public Hub {
protected:
    void connect_direct() {
        add_actuator("p");
        hub = std::make_shared<ZelkSerialHub>("p");
        ASSERT_TRUE(hub->connect());
    }
    void connect_gateway() {
        add_gateway("p");
        hub = std::make_shared<ZelkSerialHub>("p");
        ASSERT_TRUE(hub->connect());
    }
    // The device sends these packets, unasked, after a trigger.
    void push(std::vector<bytes> packets) {
        {
            std::lock_guard lock(wire.mutex);
            pending = std::move(packets);
        }
        // Replaces whatever handler the test had set. The packets travel as replies to [77], a
        // number the hub is not waiting for, so it treats them as sent unasked.
        wire.extra = [this](const bytes& p, const auto& reply) {
            if (p != B({77})) return false;
            for (const auto& packet : pending) reply(packet);
            return true;
        };
        hub->send_bytes(B({77}));
    }
    // Counts the packets that no client has taken; zero after a delivery shows that the packet did
    // not also land in the queue.
    size_t queued(int source, int id) { return hub->received_queue_size(zelk::AsyncPacketHandler::make_reply_id(source, id)); }

    std::shared_ptr<ZelkSerialHub> hub;
    std::vector<bytes> pending;
};

TEST_F(Clients, DirectLinkRoutesSourceZeroToTheOneClient) {
    connect_direct();
    ZelkClient client(hub, 7);
    // The packet has no envelope and so comes from source 0, while the client is registered as 7.
    // On a direct link there is just one actuator, and the hub gives its packets to the one client
    // whatever its id.
    push({B({20, 5, Fault::OverCurrent})});
    EXPECT_TRUE(eventually([&] { return client.get_current_fault() == Fault::OverCurrent; }));
    EXPECT_EQ(queued(0, 20), 0u);
}

TEST_F(Clients, GatewayRoutesByNodeAndQueuesTheRest) {
    connect_gateway();
    ZelkClient two(hub, 2);
    ZelkClient three(hub, 3);
    EXPECT_EQ(hub->num_registered_clients(), 2u);
    // Node 4's packet is sent last. Once it is queued, node 3's has been handled too, so the
    // faults can be checked without further waiting.
    push({B({34, 3, 20, 5, Fault::OverVoltage}), B({34, 4, 20, 5, Fault::OverVoltage})});
    EXPECT_TRUE(eventually([&] { return queued(4, 20) == 1; })) << "node 4 has no client";
    EXPECT_EQ(three.get_current_fault(), Fault::OverVoltage);
    EXPECT_EQ(two.get_current_fault(), Fault::NoFault);
}

TEST_F(Clients, OneClientPerNode) {
    connect_gateway();
    ZelkClient first(hub, 3);
    // The constructor throws while registering. The failed client must not remove the entry for
    // node 3 on its way out, since that belongs to the first client.
    EXPECT_THAT(thrown_text([&] { ZelkClient second(hub, 3); }), EndsWith("client already registered for 3"));
    EXPECT_EQ(hub->num_registered_clients(), 1u);
    push({B({34, 3, 20, 5, Fault::Encoder})});
    EXPECT_TRUE(eventually([&] { return first.get_current_fault() == Fault::Encoder; })) << "the first stays";
}

TEST_F(Clients, ReassignMovesTheClient) {
    connect_gateway();
    // Moving an id without a client does nothing. With a on 5 and b on 7 the second call gives a
    // the entry for 7 and takes it from b, so one registered client is left although both objects
    // live.
    hub->reassign_client_id(5, 7);
    EXPECT_EQ(hub->num_registered_clients(), 0u);
    auto a = std::make_unique<ZelkClient>(hub, 5);
    auto b = std::make_unique<ZelkClient>(hub, 7);
    hub->reassign_client_id(5, 7);
    EXPECT_EQ(a->get_node_id(), 7);
    EXPECT_FALSE(hub->has_client(5));
    EXPECT_EQ(hub->num_registered_clients(), 1u);
    // b lost its entry to a: its destruction must not take a's entry with it.
    b.reset();
    EXPECT_TRUE(hub->has_client(7));
    push({B({34, 7, 20, 5, Fault::Heartbeat})});
    EXPECT_TRUE(eventually([&] { return a->get_current_fault() == Fault::Heartbeat; }));
    a.reset();
    EXPECT_EQ(hub->num_registered_clients(), 0u);
}

TEST_F(Clients, RenumberedClientLeavesTheRegistryWhole) {
    connect_gateway();
    auto a = std::make_unique<ZelkClient>(hub, 3);
    ZelkClient b(hub, 9);
    // The client changed its own id (a configuration push does) without the hub moving it.
    a->set_node_id(9);
    a.reset();
    EXPECT_FALSE(hub->has_client(3)) << "the destroyed client stays registered";
    EXPECT_TRUE(hub->has_client(9)) << "another client's entry was removed";
    push({B({34, 3, 20, 5, Fault::Encoder}), B({34, 9, 20, 5, Fault::Encoder})});
    EXPECT_TRUE(eventually([&] { return b.get_current_fault() == Fault::Encoder; }));
    EXPECT_TRUE(eventually([&] { return queued(3, 20) == 1; }));
}

TEST_F(Clients, MalformedClientPacketIsDroppedLinkStaysUp) {
    connect_gateway();
    ZelkClient client(hub, 3);
    testing::internal::CaptureStdout();
    // Four packets too short for their type, then a good one. When the good fault shows, the four
    // before it have been handled, so the count and the printed lines can be checked at once. Each
    // bad packet costs only itself.
    push({B({34, 3, 19, 1, 2}), B({34, 3, 20}), B({34, 3, 76, 1}), B({34, 3, 248, 1, 2}),
          B({34, 3, 20, 5, Fault::Watchdog})});
    EXPECT_TRUE(eventually([&] { return client.get_current_fault() == Fault::Watchdog; }));
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hub->get_dropped_packet_count(), 4u);
    EXPECT_THAT(out, HasSubstr("dropped packet CollectSamples from node 3:"));
    EXPECT_THAT(out, HasSubstr("dropped packet FaultFeed from node 3:"));
    EXPECT_THAT(out, HasSubstr("dropped packet PlotData from node 3:"));
    EXPECT_THAT(out, HasSubstr("dropped packet IcmuRawData from node 3:"));
    EXPECT_TRUE(hub->is_connected());
    EXPECT_EQ(hub->pull_version(), kGatewayVersion);
}

TEST_F(Clients, ReIdRefusedOntoARegisteredClient) {
    connect_gateway();
    ZelkClient client(hub, 7);
    // Forgets the requests made while connecting, so that the empty log below proves the refusal
    // came before anything was sent.
    wire.clear();
    EXPECT_THAT(thrown_text([&] { hub->push_can_id(3, 7); }), EndsWith("A client already exists for node id 7"));
    EXPECT_TRUE(wire.sent().empty());
}

TEST_F(Clients, PollingRefreshesEveryClientPastAFailingOne) {
    connect_gateway();
    ZelkClient two(hub, 2);
    ZelkClient three(hub, 3);
    zelk::feed_state_t state{};
    state.speed = zelk::qty::rpm(123.0f);
    const auto mask = two.get_state_mask();
    // The size depends on the mask, which selects the members that are sent. Size and bytes must
    // use the client's own mask, because the client decodes the answer with it.
    bytes good(zelk::feed_state_t::get_serial_size(mask));
    reflexio::to_bytes(std::span<std::byte>(good), state, mask);
    wire.extra = [good](const bytes& p, const auto& reply) {
        // Node 2 answers with a whole state and node 3 with two bytes, too few even for one
        // member. The decoding error for node 3 is printed by the polling thread and must not stop
        // the refresh of node 2.
        if (p == B({34, 2, 235})) reply(concat(B({34, 2, 235}), good));
        else if (p == B({34, 3, 235})) reply(B({34, 3, 235, 1, 2}));  // cut inside its first member
        else return false;
        return true;
    };
    testing::internal::CaptureStdout();
    hub->activate_state_polling(nullptr);
    const bool refreshed = eventually([&] { return float(two.get_latest_state().speed) == 123.0f; });
    hub->deactivate_state_polling();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refreshed);
    EXPECT_THAT(out, HasSubstr("error on polling thread:\n"));
    EXPECT_THAT(out, HasSubstr("not enough data for deserialization"));
}

}  // namespace

// ---------------------------------------------------------------- the whole road on mock ports

#include <mock_port_names.hpp>

#include <app_utils/string_utils.hpp>
#include <mock/zelk_mc/mc_simulation.hpp>
#include <zelk_mc/storage/bootlink_format.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

struct MockPorts : testing::Test {
    // Runs after the test body's locals are gone, so the hub has left its mock port before the
    // devices are cleared.
    ~MockPorts() override { zelk::clear_mock_devices(); }
};

std::vector<int> ids_of(const ZelkSerialHub::bus_state_t& nodes) {
    std::vector<int> ids;
    for (const auto& n : nodes) ids.push_back(n.id);
    return ids;
}

// A simulation that runs freely in simulated time may pass a time-out on its own clock
// before the host's read thread has taken the answer (more so on a loaded machine): the
// request is repeated until an answer comes.
template <class F>
auto until_answered(F&& f) {
    // Makes at most 31 calls: a time-out is swallowed for i from 0 to 29 and passed on at 30, and
    // other errors pass at once. The request can have taken effect although its answer was late,
    // so f must be fit to run more than once.
    for (int i = 0;; ++i) {
        try {
            return f();
        } catch (const app_utils::Exception& e) {
            // A connection's version check reports its time-out in its own words.
            const bool timed_out = dynamic_cast<const zelk::TimeoutException*>(&e) != nullptr ||
                                   std::string_view(e.what()).find("(timed-out)") != std::string_view::npos;
            if (!timed_out || i == 30) throw;
        }
    }
}

// A scan ends 500 ms of simulated time after the last answer: it is repeated until it
// lists what is expected (or gives up and returns what it found last).
std::vector<int> scan_until(ZelkSerialHub& hub, const std::vector<int>& expected, bool names, bool versions) {
    std::vector<int> ids;
    // The lists are compared in order, so `expected` must be sorted as the hub lists its nodes.
    // After 30 scans that do not match, the last result goes back to the caller, whose check then
    // shows what was found.
    for (int i = 0; i < 30; ++i) {
        ids = ids_of(until_answered([&] { return hub.scan_zelk_can(names, versions); }));
        if (ids == expected) break;
    }
    return ids;
}

TEST_F(MockPorts, GatewayWithTwoActuatorsInSimulatedTime) {
    // The text names the port, then the gateway and the two actuators on its bus, each with a name
    // after the colon. The actuators appear below as nodes 2 and 3, the gateway as 1.
    zelk::register_mock_device("p=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", false, ConnectionType_wrapper_t::USB);
    ZelkSerialHub hub("p");
    ASSERT_TRUE(until_answered([&] { return hub.connect(); }));
    EXPECT_FALSE(hub.has_direct_zelk_mc_connection());
    EXPECT_EQ(hub.get_node_id(), 1);

    EXPECT_THAT(scan_until(hub, {2, 3}, true, true), ElementsAre(2, 3));
    const auto& nodes = hub.get_scanned_zelk_nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].name, "a1");
    EXPECT_EQ(nodes[1].name, "a2");
    EXPECT_EQ(nodes[0].version.app_type, "zelk_mc");
    EXPECT_FALSE(nodes[1].version.app_version.empty());

    EXPECT_TRUE(until_answered([&] { return hub.push_node_name(2, "left", true); }));
    // An answer that came after its time-out waits in its queue and would be taken by the
    // next read: the read is repeated until the name shows.
    std::string name;
    for (int i = 0; i < 30 && name != "left"; ++i) {
        // Drops late answers from earlier attempts. The reply identifier is made of source 2 and
        // packet 252, so the queues of other nodes and other packets are not touched.
        hub.clear_received_queue(zelk::AsyncPacketHandler::make_reply_id(2, 252));
        name = until_answered([&] { return hub.pull_node_name(2, true); });
    }
    EXPECT_EQ(name, "left");
    EXPECT_EQ(hub.get_scanned_zelk_nodes().at(0).name, "left");

    // Repeated only while node 3 still answers under its old id.
    bool moved = false;
    for (int i = 0; i < 30 && !moved; ++i) {
        try {
            moved = hub.push_can_id(3, 9);
        } catch (const zelk::TimeoutException&) {
            // A time-out does not tell whether node 3 has changed its id. If the scan finds 2 and
            // 9, the move was made and only its answer was late; otherwise the loop sends the
            // request again.
            moved = scan_until(hub, {2, 9}, false, false) == std::vector<int>{2, 9};
        }
    }
    EXPECT_TRUE(moved);
    EXPECT_THAT(scan_until(hub, {2, 9}, false, false), ElementsAre(2, 9));
}

}  // namespace

namespace {

void put_le32(bytes& b, std::size_t offset, std::uint32_t v) {
    // Writes the lowest byte first whatever the host's byte order: 0x200 becomes 00 02 00 00. The
    // caller must leave four bytes of room after the offset.
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::byte>(v >> (8 * i));
}

// An update file for a platform: a 40-byte header, then the payload.
bytes update_file(std::uint32_t platform_code, std::size_t payload_size) {
    bytes b(40 + payload_size);
    // The pattern 3, 14, 25 and so on, cut to a byte, differs from one byte to the next, so a
    // shifted or missing piece shows in the final comparison.
    for (std::size_t i = 0; i < payload_size; ++i) b[40 + i] = static_cast<std::byte>(i * 11 + 3);
    put_le32(b, 4, 40);
    put_le32(b, 12, static_cast<std::uint32_t>(payload_size));
    // Covers the payload alone, from byte 40 on, so the payload must be complete before this line
    // while the header fields may still change.
    put_le32(b, 20, bootlink::crc32(std::span<const std::byte>(b).subspan(40)));
    put_le32(b, 28, platform_code);
    put_le32(b, 36, 0x200);
    return b;
}

TEST_F(MockPorts, FirmwareUploadLandsInTheUpdateSector) {
    auto& handle = zelk::register_mock_device("p=ZELK_A_450", false, ConnectionType_wrapper_t::USB);
    auto sim = std::dynamic_pointer_cast<zelk::MCSimulation>(handle.sim_instance);
    ASSERT_TRUE(sim);
    ZelkSerialHub hub("p");
    ASSERT_TRUE(until_answered([&] { return hub.connect(); }));
    ASSERT_TRUE(hub.has_direct_zelk_mc_connection());

    const auto info = hub.get_connected_app_info();
    // Finds the platform code whose name occurs in the architecture the device reports, so the
    // file's header matches the simulated board. Zero stands for no match and ends the test below.
    std::uint32_t code = 0;
    for (const auto& [c, names] : bootlink::name_from_code)
        for (const auto& n : names)
            if (app_utils::strutils::contains(info.app_arch, n)) code = c;
    ASSERT_NE(code, 0u) << info.app_arch;

    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zelk_hub_update_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Named for the board without the "stm32" of the installed platform.
    const std::string arch(info.app_arch);
    // Guards the substr(5) below, which cuts off the five characters of "stm32".
    ASSERT_TRUE(arch.starts_with("stm32")) << arch;
    const auto path = dir / (std::string(info.app_type) + "-9.0.0-" + arch.substr(5) + ".update");
    const auto file = update_file(code, 300);
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the hub opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    testing::internal::CaptureStdout();
    const bool done = until_answered([&] { return hub.update_firmware(path.string(), false, false, false); });
    const auto out = testing::internal::GetCapturedStdout();
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(done) << out;
    // 340 is the 40-byte header plus the 300 bytes of payload: the header is sent along and lands
    // in flash too.
    EXPECT_THAT(out, HasSubstr("...successfully sent 340 bytes"));
    hub.disconnect(true);
    const auto& sector = sim->flash_sectors.sectors[2];
    // The comparison below walks the sector for the file's full length, so a shorter sector has to
    // stop the test here.
    ASSERT_GE(sector.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), sector.begin()));
}

}  // namespace
