// The serial packet handler against scripted devices behind mock ports and pseudo-terminals.
#include "../mock_zelk/echo_device.hpp"
#include "fake_device_tree.hpp"
#include "pty_device.hpp"
#include "scripted_device.hpp"
#include "thrown_text.hpp"

#include <SerialPacketHandler.hpp>
#include <ZelkSerialHub.hpp>
#include <mock_port_names.hpp>
#include <serial/list_ports.hpp>
#include <serial/serial.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

using scripted::Device;
using scripted::Script;
using zelk::SerialPacketHandler;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool eventually(const std::function<bool()>& predicate) {
    for (int i = 0; i < 5000 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return predicate();
}

// A handler that checks the device's answer to [230] against its prefix.
class VersionedHandler : public SerialPacketHandler {
public:
    explicit VersionedHandler(std::string prefix_ = "zelk_mc") : SerialPacketHandler(34, {}), prefix(std::move(prefix_)) {}
    // The read thread calls into this class: it stops before this part goes.
    ~VersionedHandler() override { disconnect(true); }
    std::string_view get_app_version_prefix() const override { return prefix; }
    std::string pull_version(std::chrono::milliseconds timeout) override {
        const std::vector<std::byte> request{std::byte{230}};
        const auto reply = send_bytes_wait_reply(request, timeout);
        return reply.empty() ? std::string{} : std::string(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
    }
    std::string prefix;
};

// No tty of this machine is ever listed: discovery looks at an empty tree, so only the
// mock ports the test registers are probed.
class Ports : public ::testing::Test {
protected:
    void file(const fs::path& path, const std::string& line) { tree.file(path, line); }
    void usb_port(const std::string& name, const std::string& vendor, const std::string& product) {
        tree.node(name);
        const fs::path usb = root / "sys/devices/usb1" / name;
        tree.device_link(name, usb / "if");
        file(usb / "idVendor", vendor);
        file(usb / "idProduct", "5740");
        file(usb / "product", product);
    }
    std::shared_ptr<Device> add(const std::string& port, Script script, bool tracking = true) {
        auto dev = std::make_shared<Device>(port + "_dev", tracking);
        dev->set_script(std::move(script));
        return registry.add(port, dev);
    }

    FakeDeviceTree tree{"zelk_handler_"};
    const fs::path& root = tree.root;
    scripted::Registry registry;
};

Script version(std::string v) {
    Script s;
    s.version = std::move(v);
    return s;
}

}  // namespace

TEST_F(Ports, ListingFiltersTtysAndKeepsMockPorts) {
    usb_port("ttyACM0", "04a3", "Board");
    usb_port("ttyACM1", "0483", "STLink Virtual COM");
    std::ofstream(root / "dev/ttyS1").put('\0');  // no id: "n/a"
    add("m", {});

    auto names = [](const std::vector<zelk::PortInfo>& ports) {
        std::vector<std::string> out;
        for (const auto& p : ports) out.push_back(fs::path(p.port).filename().string());
        return out;
    };
    const auto all = zelk::listSerialPorts("");
    EXPECT_EQ(names(all), (std::vector<std::string>{"ttyACM0", "m"}));
    EXPECT_TRUE(contains(all[0].hardware_id, "04a3"));  // listed as found, not upper-cased
    EXPECT_EQ(names(zelk::listSerialPorts("USB VID:PID=04A3")), (std::vector<std::string>{"ttyACM0", "m"}));
    EXPECT_EQ(names(zelk::listSerialPorts("USB VID:PID=04a3")), (std::vector<std::string>{"m"}));
    EXPECT_EQ(names(zelk::listSerialPorts("USB VID:PID=1234")), (std::vector<std::string>{"m"}));
}

TEST_F(Ports, PlainHandlerSkipsTheVersionCheck) {
    auto dev = add("p", {});
    SerialPacketHandler handler(34, {});
    EXPECT_TRUE(contains(thrown_text([&] { handler.send_bytes(std::vector<std::byte>{std::byte{1}}); }),
                         "Client is not connected - please connect first"));
    ASSERT_TRUE(handler.connect("p"));
    EXPECT_TRUE(handler.is_connected());
    EXPECT_EQ(handler.get_connected_version(), "");
    ASSERT_EQ(handler.get_latest_serial_scan().size(), 1u);
    EXPECT_EQ(handler.get_latest_serial_scan()[0].version, "<skipped version check>");
    EXPECT_TRUE(handler.get_latest_serial_scan()[0].found);
    EXPECT_TRUE(contains(thrown_text([&] { handler.set_port_name("q"); }), "disconnect before changing port name"));
    EXPECT_EQ(handler.get_port_name(), "p");

    // Echoed through the device and the read thread.
    const std::vector<std::byte> ping{std::byte{7}, std::byte{1}};
    EXPECT_EQ(handler.send_bytes_wait_reply(ping, std::chrono::milliseconds(2000)), ping);
    handler.disconnect();
    EXPECT_FALSE(handler.is_connected());
    handler.set_port_name("q");
}

TEST_F(Ports, VersionPrefixes) {
    struct Case {
        std::string prefix;
        bool accepted;
    };
    add("p", version("zelk_gw 2.0"));
    for (const auto& c : {Case{"zelk_mc|zelk_gw", true}, Case{" zelk_gw | x", true}, Case{"|", false},
                          Case{"zelk_mc", false}}) {
        SCOPED_TRACE(c.prefix);
        VersionedHandler handler(c.prefix);
        EXPECT_EQ(handler.connect_with_version_check("p", c.prefix, false), c.accepted);
        EXPECT_EQ(handler.get_connected_version(), c.accepted ? "zelk_gw 2.0" : "");
        EXPECT_EQ(handler.is_serial_connected(), c.accepted);
    }
}

TEST_F(Ports, NamedPortFailures) {
    add("p", version("other 1.0"));
    add("s", [] {
        Script s;
        s.silent = true;
        return s;
    }());
    VersionedHandler handler;
    auto text = thrown_text([&] { handler.connect("p"); });
    EXPECT_TRUE(contains(text, "No zelk_mc device found on p at")) << text;
    EXPECT_EQ(handler.get_port_name(), "");

    text = thrown_text([&] { handler.connect("s"); });
    EXPECT_TRUE(contains(text, "s has no zelk_mc (timed-out)")) << text;
    EXPECT_EQ(handler.get_port_name(), "s");
    EXPECT_FALSE(handler.is_serial_connected());

    // An open that fails stays an I/O failure of the port, named with the system's reason.
    const std::string missing = (root / "dev/ttyACM9").string();
    text = thrown_text<serial::IOException>([&] { handler.connect(missing); });
    // With mock ports registered (p and s here) it names them: the name may be a typo of one.
    EXPECT_EQ(text, missing + ": IO Exception (2): No such file or directory " + missing +
                        " (nor a registered mock port: p, s)");
    EXPECT_EQ(handler.get_port_name(), missing);
    const std::string plain_file = (root / "dev/not_a_tty").string();
    std::ofstream(plain_file) << "not a terminal";
    text = thrown_text<serial::IOException>([&] { handler.connect(plain_file); });
    EXPECT_EQ(text, plain_file + ": IO Exception (25): Inappropriate ioctl for device ::tcgetattr");
}

// A device that goes away while the host waits for its version (a pseudo-terminal that hangs
// up, a mock port whose device is unplugged): the check ends at once with the port's I/O
// error, printing nothing, instead of at the real-time guard; the link is closed once the
// connect is over, and a scan goes on to the next port.
TEST_F(Ports, DeviceLostDuringTheVersionCheckEndsTheCheckAtOnce) {
    auto lost = add("a", {});
    lost->set_script([&] {
        Script s;
        s.handler = [dev = lost.get()](std::span<const std::byte> p, const auto&) {
            if (std::to_integer<int>(p[0]) != 230) return false;
            dev->unplug();
            return true;
        };
        return s;
    }());
    scripted::PtyDevice pty(version("zelk_mc 3.1"), 230);
    for (const std::string& port : {std::string("a"), pty.slave}) {
        SCOPED_TRACE(port);
        VersionedHandler handler;
        testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        std::string text;
        try {
            handler.connect(port);
        } catch (const serial::IOException& e) {
            text = e.what();
        } catch (const std::exception& e) {
            text = std::string("not an I/O error: ") + e.what();
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(text.rfind(port + ": IO Exception", 0), 0u) << text;
        EXPECT_LT(took, std::chrono::seconds(3));  // the real-time guard is 10 s
        EXPECT_FALSE(handler.is_connected());
        EXPECT_TRUE(eventually([&] { return !handler.is_serial_connected(); }));
    }
    lost->plug(ConnectionType_wrapper_t::USB);
    add("b", version("zelk_mc 2.0"));
    VersionedHandler handler;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(handler.connect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(handler.get_port_name(), "b");
    EXPECT_EQ(handler.get_connected_version(), "zelk_mc 2.0");
}

// Stalls its next write until released: a frame caught between its header and its payload.
class StallingDevice : public Device {
public:
    using Device::Device;
    bool receive_bytes(ConnectionType type, std::span<const std::byte> data) override {
        if (armed.exchange(false)) {
            stalled = true;
            std::unique_lock lock(gate);
            released_cv.wait(lock, [this] { return released; });
        }
        return Device::receive_bytes(type, data);
    }
    void release() {
        {
            std::lock_guard lock(gate);
            released = true;
        }
        released_cv.notify_all();
    }
    std::atomic<bool> armed{false};
    std::atomic<bool> stalled{false};

private:
    std::mutex gate;
    std::condition_variable released_cv;
    bool released = false;
};

TEST_F(Ports, ADisconnectOnAnotherThreadNeverCutsAFrameInHalf) {
    auto dev = std::make_shared<StallingDevice>("a_dev");
    dev->set_script(version("zelk_mc 1.0"));
    registry.add("a", dev);
    VersionedHandler handler;
    ASSERT_TRUE(handler.connect("a"));
    dev->armed = true;
    std::thread sender([&] {
        try {
            handler.send_bytes(std::vector<std::byte>(8, std::byte{77}));
        } catch (const std::exception&) {
            // Refused whole by a link already closed: as good as sent whole.
        }
    });
    ASSERT_TRUE(eventually([&] { return dev->stalled.load(); }));
    std::thread closer([&] { handler.disconnect(true); });
    // Time for a close that does not wait for the frame to happen under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dev->release();
    sender.join();
    closer.join();
    // A header left alone at the device would take the next link's version request (shorter
    // than the payload it announced) as the rest of its frame.
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(EXPECT_TRUE(handler.connect("a")));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->received_ids(), (std::vector<int>{230, 77, 230}));
}

TEST_F(Ports, ScanProbesOthersWithoutSharingTheConnectedLink) {
    auto a = add("a", version("zelk_mc 1.0"));
    auto b = add("b", version("other 1.0"));
    auto c = add("c", version("zelk_mc 2.0"));
    VersionedHandler handler;
    ASSERT_TRUE(handler.connect("a"));
    // A heartbeat from the read thread while the scan probes the other ports.
    const std::vector<std::byte> beat{std::byte{238}};
    handler.setRunInLoop([&handler, beat] { handler.send_bytes(beat); }, std::chrono::milliseconds(0));
    const size_t a_before = a->received_packets();

    auto scan = handler.scan_zelk_serial(true);
    ASSERT_EQ(scan.size(), 3u);
    for (const auto& entry : scan) {
        SCOPED_TRACE(entry.port);
        if (entry.port == "b") {
            EXPECT_EQ(entry.version, "unrecognized serial port");
            EXPECT_FALSE(entry.found);
        } else {
            EXPECT_TRUE(entry.found);
            EXPECT_EQ(entry.version, entry.port == "a" ? "zelk_mc 1.0" : "zelk_mc 2.0");
        }
    }
    EXPECT_TRUE(handler.is_connected());
    EXPECT_EQ(handler.get_port_name(), "a");
    EXPECT_EQ(handler.get_connected_version(), "zelk_mc 1.0");
    for (const auto& dev : {b, c}) {
        const auto ids = dev->received_ids();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 238), 0) << dev->device_name();
    }

    // Cached: nothing is sent to b or c again.
    const size_t b_count = b->received_packets(), c_count = c->received_packets();
    handler.scan_zelk_serial(false);
    EXPECT_EQ(b->received_packets(), b_count);
    EXPECT_EQ(c->received_packets(), c_count);
    handler.scan_zelk_serial(true);
    EXPECT_GT(b->received_packets(), b_count);
    EXPECT_GT(c->received_packets(), c_count);
    EXPECT_GT(a->received_packets(), a_before);
    handler.setRunInLoop({}, std::chrono::milliseconds(0));
}

TEST_F(Ports, ScanWithoutAnyDevice) {
    add("b", version("other 1.0"));
    VersionedHandler handler;
    const auto& scan = handler.scan_zelk_serial(false);
    ASSERT_EQ(scan.size(), 1u);
    EXPECT_EQ(scan[0].version, "no Zelk found");
    EXPECT_EQ(handler.get_port_name(), "b");  // the last port probed
    handler.set_port_name("");
    EXPECT_FALSE(handler.connect());  // nothing answers
}

TEST_F(Ports, AsciiCommands) {
    Script s;
    s.ascii_lines = {"one", "", "two", "three"};
    auto dev = add("p", s);
    SerialPacketHandler handler(34, {});
    ASSERT_TRUE(handler.connect("p"));
    EXPECT_TRUE(handler.send_ascii_command("help", std::chrono::milliseconds(0), 21, -1).empty());
    // Unawaited lines stay queued for whoever pops them.
    const int reply_id = SerialPacketHandler::make_reply_id(0, 21);
    for (int i = 0; i < 2000 && handler.received_queue_size(reply_id) < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handler.pop_ascii_command_replies(reply_id), (std::vector<std::string>{"one", "", "two", "three"}));
    const auto lines = handler.send_ascii_command("help", std::chrono::milliseconds(2000), 21, -1);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    const auto ids = dev->received_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 21), 2);
}

TEST_F(Ports, SimulatedTimeDeviceClockUntilDisconnect) {
    auto dev = add("p", {}, false);
    SerialPacketHandler handler(34, {});
    ASSERT_TRUE(handler.connect("p"));
    EXPECT_EQ(handler.get_time_source().get(), dev->clock.get());
    {
        auto lock = zelk::make_mock_registry_lock();
        EXPECT_TRUE(zelk::get_mock_device_registry().at("p").in_use);
    }
    const std::vector<std::byte> ping{std::byte{7}};
    EXPECT_EQ(handler.send_bytes_wait_reply(ping, std::chrono::milliseconds(2000)), ping);
    handler.disconnect();
    EXPECT_NE(handler.get_time_source().get(), dev->clock.get());
    EXPECT_NE(dynamic_cast<const zelk::TimeSource*>(handler.get_time_source().get()), nullptr);
}

// The system opens a name up to its first NUL: "<tty>\0junk" would open the tty. Every way a
// port name comes in refuses it before anything is opened or the name changes; a mock port's
// name alike (its lookup would find nothing, and the tty open would cut the name).
TEST_F(Ports, APortNameHoldingANulIsRefusedBeforeAnythingOpens) {
    scripted::PtyDevice pty(version("zelk_mc 3.1"));
    add("p", version("zelk_mc 3.1"));
    for (const std::string& port : {pty.slave, std::string("p")}) {
        SCOPED_TRACE(port);
        const std::string name = port + std::string("\0junk", 5);
        const std::string refused = "port name holds a NUL character: " + port + "\\0junk";
        VersionedHandler handler;
        handler.set_port_name("before");
        const std::function<void()> entries[] = {
            [&] { handler.set_port_name(name); },
            [&] { handler.connect(name); },
            [&] { handler.connect_with_version_check(name, "zelk_mc", true); },
            [&] { handler.connect_with_version_check(name, "zelk_mc", false); },
            [&] { zelk::ZelkSerialHub hub(name); },
            [&] { serial::Serial port(name); },
        };
        for (const auto& entry : entries) {
            EXPECT_EQ(thrown_text<std::invalid_argument>(entry), refused);
            EXPECT_FALSE(handler.is_serial_connected());
            EXPECT_EQ(handler.get_port_name(), "before");
        }
        // The whole name still opens.
        EXPECT_TRUE(handler.connect(port));
    }
}

TEST_F(Ports, PtyDeviceAnswersTheVersion) {
    scripted::PtyDevice pty(version("zelk_mc 3.1"));
    VersionedHandler handler;
    ASSERT_TRUE(handler.connect(pty.slave));
    EXPECT_EQ(handler.get_connected_version(), "zelk_mc 3.1");
    const std::vector<std::byte> ping{std::byte{9}, std::byte{8}};
    EXPECT_EQ(handler.send_bytes_wait_reply(ping, std::chrono::milliseconds(2000)), ping);
}

TEST_F(Ports, UndrainedTtyReportsAShortWrite) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    SerialPacketHandler handler(34, {});
    ASSERT_TRUE(handler.connect(::ptsname(master)));
    const std::vector<std::byte> block(500, std::byte{0x55});
    std::string text;
    for (int i = 0; i < 4000 && text.empty(); ++i) {
        try {
            handler.send_bytes(block);
        } catch (const std::exception& e) {
            text = e.what();
        }
    }
    EXPECT_TRUE(contains(text, "not all bytes written:")) << text;
    handler.disconnect();
    ::close(master);
}

// The same road to a device whose firmware runs on a simulation thread, in real time and in
// simulated time.
TEST_F(Ports, SimulatedFirmwareDeviceEchoes) {
    for (bool tracking : {true, false}) {
        SCOPED_TRACE(tracking);
        auto dev = std::make_shared<simdev_test::EchoDevice>("echo");
        const ConnectionType usb = ConnectionType_wrapper_t::USB;
        dev->init_mock_sim(tracking, &usb);
        zelk::register_mock_instance("sim", dev, usb);
        {
            SerialPacketHandler handler(34, {});
            ASSERT_TRUE(handler.connect("sim"));
            EXPECT_EQ(handler.get_time_source().get() == &dev->device_clock(), !tracking);
            // In simulated time the device waits at the read loop's due times, so no reply
            // time-out passes on its clock while the read thread waits for a processor.
            const std::vector<std::byte> ping{std::byte{7}, std::byte{42}};
            EXPECT_EQ(handler.send_bytes_wait_reply(ping, std::chrono::milliseconds(2000)), ping);
            auto ports = zelk::listSerialPorts("");
            ASSERT_EQ(ports.size(), 1u);
            EXPECT_EQ(ports[0].description, "echo");
            EXPECT_EQ(ports[0].hardware_id, "USB VID:PID=0483:5740");
        }
        dev.reset();
        zelk::clear_mock_devices();  // the last owner stops the simulation
    }
}

// A whole actuator firmware running free in simulated time: the host's read loop holds it at
// each of its due times and a poll at its period, so replies and polls keep their simulated
// times however the host threads are scheduled.
TEST_F(Ports, FreeRunningActuatorAnswersEveryRequestInTime) {
    zelk::register_mock_device("p=ZELK_A_450", false, ConnectionType_wrapper_t::USB);
    {
        SerialPacketHandler handler(34, {});
        ASSERT_TRUE(handler.connect("p"));
        std::atomic<int> polls{0};
        std::atomic<int> poll_failures{0};
        handler.set_polling([&] {
            const std::vector<std::byte> version{std::byte{230}};
            try {
                if (handler.send_bytes_wait_reply(version, std::chrono::milliseconds(500)).empty()) ++poll_failures;
            } catch (const std::exception&) {
                ++poll_failures;
            }
            ++polls;
        });
        handler.start_polling_thread();
        std::vector<std::byte> request{std::byte{232}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
                                       std::byte{1}};
        const std::vector<std::byte> ack{std::byte{232}, std::byte{0}};
        for (int i = 0; i < 50; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(handler.send_bytes_wait_reply(request, std::chrono::milliseconds(500)), ack);
        }
        // At least one poll, however quickly the requests went.
        for (int i = 0; i < 5000 && polls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        handler.stop_polling_thread();
        EXPECT_EQ(poll_failures.load(), 0);
        EXPECT_GT(polls.load(), 0);
        handler.disconnect();
    }
    zelk::clear_mock_devices();
}
