// The actuator client's payloads and replies against a scripted actuator: motion commands,
// single members, connection and node choice, gateway envelope, text commands.
#include "client_bench.hpp"
#include "pty_device.hpp"
#include "thrown_text.hpp"

using namespace std::chrono_literals;
using namespace client_bench;
using zelk::ZelkClient;

namespace {

// Each test starts its own link with start_direct() or start_gateway(), and takes its clients from
// client(), which registers them with the fixture's hub before they connect.
class Commands : public Bench {};

// One row of the payload table: call runs against a connected client, and payload is the whole
// request expected on the link, id byte first, so a missing or extra trailing byte fails the row
// too.
struct command_row {
    const char* name;
    std::function<bool(ZelkClient&)> call;
    bytes payload;
};

// Runs each command once against an actuator that answers, and compares the exact bytes sent. A
// command must return true and send a single request; a retry or an extra packet would fail the
// size check.
TEST_F(Commands, PayloadsOfEveryCommandAndTheirAcknowledgement) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    // 1000.0f is 0x447A0000, sent low byte first as 00 00 7A 44. In the speed and release rows a
    // positive timeout adds a final 1 to ask for the acknowledgement, and 0ms leaves it out. Stop
    // is a current command of 0.0f, so it shares id 241.
    const std::vector<command_row> rows = {
        {"speed acked", [](ZelkClient& c) { return c.command_speed(rpm_t(1000.0f), 100ms); },
         hex({232, 0x00, 0x00, 0x7A, 0x44, 1})},
        {"speed unacked", [](ZelkClient& c) { return c.command_speed(rpm_t(1000.0f), 0ms); },
         hex({232, 0x00, 0x00, 0x7A, 0x44})},
        {"duty", [](ZelkClient& c) { return c.command_dutycycle(dutycycle_t(0.5f), 100ms); },
         make(uint8_t{231}, 0.5f, uint8_t{1})},
        {"position", [](ZelkClient& c) { return c.command_position(degree_t(90.0f), 100ms); },
         make(uint8_t{240}, 90.0f, uint8_t{1})},
        {"torque", [](ZelkClient& c) { return c.set_torque(newton_meter_t(1.5f), 100ms); },
         make(uint8_t{242}, 1.5f, uint8_t{1})},
        {"current", [](ZelkClient& c) { return c.command_current(ampere_t(2.0f), 100ms); },
         make(uint8_t{241}, 2.0f, uint8_t{1})},
        {"brake", [](ZelkClient& c) { return c.command_brake_current(ampere_t(3.0f), 100ms); },
         make(uint8_t{250}, 3.0f, uint8_t{1})},
        {"stop", [](ZelkClient& c) { return c.stop(100ms); }, make(uint8_t{241}, 0.0f, uint8_t{1})},
        {"release", [](ZelkClient& c) { return c.release_motor(100ms); }, hex({233, 1})},
        {"release unacked", [](ZelkClient& c) { return c.release_motor(0ms); }, hex({233})},
        {"position zero", [](ZelkClient& c) { return c.push_position_zero(degree_t(12.0f), true); },
         make(uint8_t{251}, uint8_t{1}, 12.0f)},
        {"reset position zero", [](ZelkClient& c) { return c.reset_position_zero(false); }, hex({251, 0})},
        {"multi-turn", [](ZelkClient& c) { return c.push_multi_turn_position(true, true); }, hex({253, 1, 111, 1})},
        {"pull multi-turn", [](ZelkClient& c) { return c.pull_multi_turn_position(true); }, hex({252, 1, 111})},
    };
    for (const auto& row : rows) {
        // The mark is taken just before the call, so requests(at) returns this row's traffic alone
        // and not that of connect or of earlier rows.
        const auto at = mark();
        EXPECT_TRUE(row.call(c)) << row.name;
        const auto sent = requests(at);
        ASSERT_EQ(sent.size(), 1u) << row.name;
        EXPECT_EQ(sent[0], row.payload) << row.name;
    }
}

// The timeout's sign decides how a missing answer is told: zero does not wait and reports success,
// a negative one waits but returns false, a positive one throws.
TEST_F(Commands, WithoutAnswerZeroIsTrueNegativeIsFalsePositiveTimesOut) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    actuator.silence(232);
    EXPECT_TRUE(c.command_speed(rpm_t(1000.0f), 0ms));
    EXPECT_EQ(last_request(), hex({232, 0x00, 0x00, 0x7A, 0x44}));
    // A negative timeout still asks for the acknowledgement: the request ends in 1, just as it
    // does for a positive one. The sign changes only what the caller gets when nobody answers.
    EXPECT_FALSE(c.command_speed(rpm_t(1000.0f), -20ms));
    EXPECT_EQ(last_request(), hex({232, 0x00, 0x00, 0x7A, 0x44, 1}));
    EXPECT_THROW(c.command_speed(rpm_t(1000.0f), 20ms), zelk::TimeoutException);
    // A refusal is an answer too.
    actuator.on(232, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({232, 1})); });
    EXPECT_FALSE(c.command_speed(rpm_t(1000.0f), 100ms));
    // An answer that holds the id alone, with no status byte after it, counts as a refusal and not
    // as a success or an exception.
    actuator.on(232, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({232})); });
    EXPECT_FALSE(c.command_speed(rpm_t(1000.0f), 100ms));
}

TEST_F(Commands, OnlyMotionStartsTheHeartbeat) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    // Release comes before any motion command, since a heartbeat already running would hide
    // whether release had started one.
    EXPECT_TRUE(c.release_motor(100ms));
    EXPECT_FALSE(hub->has_heartbeat());
    EXPECT_TRUE(c.command_speed(rpm_t(10.0f), 100ms));
    EXPECT_TRUE(hub->has_heartbeat());
    // The heartbeat started above is stopped before the automatic start is switched off, so the
    // last check can only see one started by the command in between.
    hub->stop_heartbeat();
    hub->set_auto_heartbeat(false);
    EXPECT_TRUE(c.command_speed(rpm_t(10.0f), 100ms));
    EXPECT_FALSE(hub->has_heartbeat());
}

TEST_F(Commands, DirectLinkHasNoEnvelopeAndRepliesFromSourceZero) {
    start_direct();
    auto& c = client(5);
    ASSERT_TRUE(c.connect());
    EXPECT_TRUE(c.has_direct_zelk_mc_connection());
    // Reply ids are source * 256 + packet id. On a direct link the source is 0, so node 5 still
    // gives 232, where a gateway link would give 5 * 256 + 232 = 1512.
    EXPECT_EQ(c.make_reply_id(5, zelk::ZelkPacketID::SetSpeed), 232);
    EXPECT_EQ(c.make_reply_id(zelk::ZelkPacketID::SetSpeed), 232);
    const auto at = mark();
    c.reboot();
    EXPECT_EQ(requests(at), std::vector<bytes>{hex({239})});
    // Unsolicited packets of a direct link (source 0) reach the client whatever its node id.
    push_from(0, hex({20, 5, 3}));
    // Nothing was requested, so there is no reply to wait on; the fault is polled for until the
    // pushed packet has been handled.
    EXPECT_TRUE(eventually([&] { return c.get_current_fault() == zelk::FaultType::PowerStage; }));
}

// Behind a gateway each request is prefixed with 34 and the node id, and the rest stays as on a
// direct link, the optional acknowledgement byte included. Replies are told apart by node: 3 * 256
// + 232 = 1000.
TEST_F(Commands, GatewayWrapsEveryPayloadTheUpdatersToo) {
    start_gateway({2, 3});
    auto& c = client(3);
    ASSERT_TRUE(c.connect());
    EXPECT_FALSE(c.has_direct_zelk_mc_connection());
    EXPECT_EQ(c.make_reply_id(zelk::ZelkPacketID::SetSpeed), 3 * 256 + 232);
    auto at = mark();
    EXPECT_TRUE(c.command_speed(rpm_t(1000.0f), 100ms));
    EXPECT_TRUE(c.command_speed(rpm_t(1000.0f), 0ms));
    c.reboot();
    // This jump and reboot_in_dfu() put the same bytes on the link, which is why {34, 3, 1, 1} is
    // expected twice.
    c.jump_to_bootloader(bootlink::BootKey::system_bootloader);
    c.reboot_in_dfu();
    EXPECT_EQ(requests(at), (std::vector<bytes>{hex({34, 3, 232, 0x00, 0x00, 0x7A, 0x44, 1}),
                                                hex({34, 3, 232, 0x00, 0x00, 0x7A, 0x44}), hex({34, 3, 239}),
                                                hex({34, 3, 1, 1}), hex({34, 3, 1, 1})}));
}

TEST_F(Commands, VolatileChangesFlagIsByteFourAndSilenceWritesTwoLines) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    // Counting from the id as byte 0, this reply sets bytes 1 to 3 and clears byte 4, and the next
    // one does the reverse. A client reading another byte, or combining them all, would fail one
    // of the two.
    actuator.on(244, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({244, 1, 1, 1, 0})); });
    EXPECT_FALSE(c.zelk_has_volatile_changes());
    actuator.on(244, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({244, 0, 0, 0, 1})); });
    EXPECT_TRUE(c.zelk_has_volatile_changes());
    EXPECT_EQ(last_request(), hex({244}));
    actuator.silence(244);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.zelk_has_volatile_changes());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The connexion is still active but the board does not respond.\nIs the actuator still connected ?\n");
    // A reply that stops before the flag is a short payload, not a flag.
    actuator.on(244, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({244, 0, 0})); });
    EXPECT_NE(thrown_text([&] { c.zelk_has_volatile_changes(); }).find("exceeding buffer capacity"), std::string::npos);
}

// A NaN or infinite target is refused before anything goes out, the heartbeat included.
TEST_F(Commands, NonFiniteTargetsAreRefusedBeforeSending) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    // With the automatic heartbeat on, an accepted command would start one, so its absence at the
    // end shows that the refusal came first.
    hub->set_auto_heartbeat(true);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<const char*, std::function<void(ZelkClient&, float)>>> commands = {
        {"duty cycle", [](ZelkClient& c, float v) { c.command_dutycycle(dutycycle_t(v), 100ms); }},
        {"speed", [](ZelkClient& c, float v) { c.command_speed(rpm_t(v), 100ms); }},
        {"position", [](ZelkClient& c, float v) { c.command_position(degree_t(v), 0ms); }},
        {"torque", [](ZelkClient& c, float v) { c.set_torque(newton_meter_t(v), 100ms); }},
        {"current", [](ZelkClient& c, float v) { c.command_current(ampere_t(v), 100ms); }},
        {"brake current", [](ZelkClient& c, float v) { c.command_brake_current(ampere_t(v), 100ms); }},
        {"zero position", [](ZelkClient& c, float v) { c.push_position_zero(degree_t(v), false); }},
    };
    const size_t before = mark();
    for (const auto& [what, call] : commands) {
        for (float bad : {nan, inf, -inf}) {
            SCOPED_TRACE(std::string(what) + " " + std::to_string(bad));
            const auto text = thrown_text<std::invalid_argument>([&] { call(c, bad); });
            // rfind with position 0 is a prefix test: the message must begin with the name of the
            // refused quantity, which the table's first column holds.
            EXPECT_EQ(text.rfind(std::string(what) + " must be finite, got", 0), 0u) << text;
        }
    }
    // Seven commands with three values each make 21 refused calls, and the mark has not moved:
    // none of them reached the actuator.
    EXPECT_EQ(mark(), before);
    EXPECT_FALSE(hub->has_heartbeat());
    // This has to follow the heartbeat check, since an accepted speed command may start the
    // heartbeat.
    EXPECT_TRUE(c.command_speed(rpm_t(1e30f), 100ms));  // large but finite: the device's to judge
}

// The link goes away under a connected client: the far end of a pseudo-terminal closes.
// Either the read thread sees the hang-up first and disconnects the hub, or the check's own
// send fails; both tell of the lost connection. A client that never connected is refused.
TEST(LostLink, VolatileChangesCheckReportsTheLostConnection) {
    // The first pass waits until the hub has noticed the hang-up. The second goes straight on, so
    // the check may run while the hub still believes it is connected; the result and the message
    // must be the same.
    for (bool wait_for_read_thread : {true, false}) {
        SCOPED_TRACE(wait_for_read_thread);
        auto device = std::make_unique<scripted::PtyDevice>(scripted::Script{});
        auto hub = std::make_shared<zelk::ZelkSerialHub>(device->slave);
        ZelkClient c(hub, 2);
        ASSERT_TRUE(c.connect());
        device.reset();
        if (wait_for_read_thread) {
            ASSERT_TRUE(eventually([&] { return !hub->is_connected(); }));
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.zelk_has_volatile_changes());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "The connection to the board has been lost.\nIs the gateway still connected ?\n");
    }
    // This hub has no port and the client never connected, so the call throws instead of returning
    // false with the lost-connection message.
    ZelkClient never_connected(std::make_shared<zelk::ZelkSerialHub>(), 2);
    EXPECT_NE(thrown_text([&] { never_connected.zelk_has_volatile_changes(); }).find("Client is not connected"),
              std::string::npos);
}

// The device hangs up while the hub waits for its version: connect ends at once with the
// port's I/O error and prints nothing.
TEST(LostLink, HangUpDuringTheVersionRequestEndsTheConnect) {
    scripted::PtyDevice device(scripted::Script{}, 230);
    auto hub = std::make_shared<zelk::ZelkSerialHub>(device.slave);
    ZelkClient c(hub, 2);
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    std::string text;
    // The I/O error is caught ahead of its base class. Any other exception gets a prefix that
    // fails the check below and shows its text, and a connect that throws nothing leaves text
    // empty, which fails as well.
    try {
        c.connect();
    } catch (const serial::IOException& e) {
        text = e.what();
    } catch (const std::exception& e) {
        text = std::string("not an I/O error: ") + e.what();
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(text.rfind(device.slave + ": IO Exception", 0), 0u) << text;
    EXPECT_LT(took, 3s);  // the real-time guard is 10 s
    EXPECT_FALSE(c.is_connected());
}

TEST_F(Commands, ConnectTakesTheFirstFreeScannedNode) {
    start_gateway({3, 5});
    // Registering a client is enough to take node 3: this one never connects, yet the scan result
    // for 3 must be passed over.
    auto& taken = client(3);
    auto& c = client(ZelkClient::unassigned_id);
    // The version names the node that answered, so the check below proves that the version came
    // from node 5 and not from the first node scanned.
    actuator.on(230, [](uint8_t node, const bytes&, const reply_fn& r) {
        r(cat(hex({230}), scripted::to_bytes("zelk_mc 1.0.0 node " + std::to_string(node))));
    });
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.get_node_id(), 5);
    EXPECT_EQ(c.get_connected_version(), "zelk_mc 1.0.0 node 5");
    EXPECT_TRUE(c.is_connected());
    EXPECT_TRUE(hub->has_client(5));
    EXPECT_EQ(taken.get_node_id(), 3);
}

TEST_F(Commands, ConnectFailsWithoutNodesOrWithoutFreeNodes) {
    start_gateway({});
    auto& c = client(ZelkClient::unassigned_id);
    EXPECT_NE(thrown_text([&] { c.connect(); }).find("no zelk instance found"), std::string::npos);
    // The link is closed before the node list changes, so the next connect starts afresh and finds
    // node 4. That node is already registered to another client, which gives the second error:
    // nodes exist, but none is free.
    hub->disconnect(true);
    nodes = {4};
    auto& taken = client(4);
    (void)taken;
    EXPECT_NE(thrown_text([&] { c.connect(); }).find("no available zelk instance"), std::string::npos);
    // A failed connect must not leave the client holding a node id.
    EXPECT_EQ(c.get_node_id(), ZelkClient::unassigned_id);
}

TEST_F(Commands, ConnectedVersionEndsAtNul) {
    // The explicit length keeps the bytes after the NUL: 13 for the version, 1 for the NUL and 7
    // for the padding make 21. Without it the string would end at the NUL and the test would prove
    // nothing.
    actuator.version = std::string("zelk_mc 1.2.3\0padding", 21);
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.get_connected_version(), "zelk_mc 1.2.3");
    c.disconnect(true);
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(c.get_connected_version(), "");
}

TEST_F(Commands, OneClientPerNode) {
    start_direct();
    client(2);
    EXPECT_NE(thrown_text([&] { client(2); }).find("client already registered for 2"), std::string::npos);
    // The unassigned id is held to the same rule as a real one: one client may wait without a
    // node, a second is refused.
    client(ZelkClient::unassigned_id);
    EXPECT_THROW(client(ZelkClient::unassigned_id), app_utils::Exception);
    // The two refused clients left nothing behind; node 2 and the unassigned one remain.
    EXPECT_EQ(hub->num_registered_clients(), 2u);
}

TEST_F(Commands, TextCommandsAndEncoderOffsetDetection) {
    start_gateway({2});
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    actuator.silence(21);
    auto at = mark();
    EXPECT_TRUE(c.run_encoder_offset_detection(0ms));
    // A text command is id 21, the characters and a closing NUL, here inside the gateway envelope
    // for node 2.
    EXPECT_EQ(requests(at), std::vector<bytes>{cat(hex({34, 2, 21}), cat(scripted::to_bytes("track_hfi 100 1"), hex({0})))});
    EXPECT_FALSE(c.run_encoder_offset_detection(-20ms));
    // This replaces the silence set above. One line of text in answer is enough for the detection
    // to return true.
    actuator.on(21, [](uint8_t, const bytes&, const reply_fn& r) { r(cat(hex({21}), scripted::to_bytes("done"))); });
    EXPECT_TRUE(c.run_encoder_offset_detection(200ms));
    EXPECT_NE(thrown_text([&] { c.calibrate_icmu_encoder(1.0f, true, true); })
                  .find("ICMU encoder feature is not present in this build"),
              std::string::npos);
}

TEST_F(Commands, NodeIdPushClearsTheStoredBitAndMovesTheClient) {
    start_gateway({3});
    auto& c = client(3);
    ASSERT_TRUE(c.connect());
    // Plays the node id write: a three-byte request is answered with its last byte, so a push of 9
    // gets {0, 9}. Requests of other lengths get no answer from this handler.
    actuator.on(0, [](uint8_t, const bytes& p, const reply_fn& r) {
        if (p.size() == 3) r(hex({0, std::to_integer<int>(p[2])}));
    });
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(true).test(116));
    EXPECT_TRUE(c.push_node_id(9));
    EXPECT_FALSE(c.get_stale_mc_configuration_mask(true).test(116));
    EXPECT_EQ(c.get_node_id(), 9);
    // The hub's registration must move with the client: 9 is now taken and 3 is free for another.
    EXPECT_TRUE(hub->has_client(9));
    EXPECT_FALSE(hub->has_client(3));
}

}  // namespace
