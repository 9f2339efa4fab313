// The serial link: tty ports through pseudo-terminals, simulated devices through mock ports.
#include "pty_device.hpp"
#include "scripted_device.hpp"
#include "thrown_text.hpp"

#include <SerialConnWrapper.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>

using scripted::Device;
using scripted::Registry;
using zelk::SerialConnWrapper;

namespace {

// The registry lock is held until the flag has been copied out. at() throws for a port that is not
// registered, so call this only while the port is in the registry.
bool in_use(const std::string& port) {
    auto lock = zelk::make_mock_registry_lock();
    return zelk::get_mock_device_registry().at(port).in_use;
}

const std::array<std::byte, 3> payload{std::byte{1}, std::byte{2}, std::byte{3}};

}  // namespace

// One wrapper and one port name serve both halves: the kind of link is chosen at open(), so
// registering the name between two opens turns the tty into a simulated device.
TEST(SerialConnWrapper, NameOpensTheTtyUntilRegistered) {
    Registry registry;
    scripted::PtyDevice pty({});
    SerialConnWrapper wrapper;
    wrapper.setPort(pty.slave);
    wrapper.open();
    EXPECT_TRUE(wrapper.isOpen());
    EXPECT_FALSE(wrapper.has_sim_link());
    wrapper.open();  // already open: nothing happens
    EXPECT_EQ(thrown_text([&] { wrapper.setPort("other"); }).find("connection already open") != std::string::npos, true);
    wrapper.close();

    // The mock port takes the pseudo-terminal's own path as its name. The wrapper had to be closed
    // first, because the lookup is made by the next open().
    auto dev = registry.add(pty.slave, std::make_shared<Device>("dev"));
    wrapper.open();
    EXPECT_TRUE(wrapper.has_sim_link());
    EXPECT_TRUE(in_use(pty.slave));
    wrapper.close();
    EXPECT_FALSE(in_use(pty.slave));
    EXPECT_FALSE(wrapper.isOpen());
}

// The mock port is claimed by the first host that opens it and freed by that host's close(), with
// a device that tracks real time and with one that does not.
TEST(SerialConnWrapper, OneHostPerMockPort) {
    for (bool tracking : {true, false}) {
        SCOPED_TRACE(tracking);
        Registry registry;
        auto dev = registry.add("p", std::make_shared<Device>("dev", tracking));
        SerialConnWrapper first, second;
        first.setPort("p");
        second.setPort("p");
        if (tracking) {
            first.open();
        } else {
            // A device on its own clock reports it by throwing from open(), yet the link is up:
            // the checks after this block expect an open wrapper and a claimed port in both
            // passes. A caller must not take this exception for a failed open.
            try {
                first.open();
                ADD_FAILURE() << "no NewTimeSourceException";
            } catch (const zelk::NewTimeSourceException& e) {
                EXPECT_EQ(e.sim, dev);
            }
        }
        EXPECT_TRUE(first.isOpen());
        EXPECT_TRUE(in_use("p"));
        try {
            second.open();
            ADD_FAILURE() << "second open passed";
        } catch (const serial::IOException& e) {
            EXPECT_STREQ(e.what(), "p port in use with dev");
            EXPECT_EQ(e.getErrorNumber(), 0);
        }
        EXPECT_FALSE(second.isOpen());
        // The first host's link still works.
        EXPECT_EQ(first.write(payload), payload.size());
        first.close();
        EXPECT_FALSE(in_use("p"));
        // The exception comes again for the second host, so it belongs to each open of such a
        // device and not just to the first one.
        if (tracking)
            second.open();
        else
            EXPECT_THROW(second.open(), zelk::NewTimeSourceException);
        EXPECT_TRUE(second.isOpen());
    }
}

// A failed open must also give back its claim on the port. Otherwise in_use would stay true and
// later hosts would be refused a port that nobody holds.
TEST(SerialConnWrapper, OpenFailuresNameThePortAndLink) {
    Registry registry;
    auto unplugged = registry.add("p", std::make_shared<Device>("dev"));
    unplugged->unplug();
    registry.add("q", std::make_shared<Device>("dev2"), ConnectionType_wrapper_t::CAN);
    SerialConnWrapper wrapper;
    wrapper.setPort("p");
    EXPECT_EQ(thrown_text([&] { wrapper.open(); }), "p USB not plugged-in");
    EXPECT_FALSE(wrapper.isOpen());
    EXPECT_FALSE(in_use("p"));
    wrapper.setPort("q");
    EXPECT_EQ(thrown_text([&] { wrapper.open(); }), "q CAN unresponsive");
    EXPECT_FALSE(in_use("q"));
}

TEST(SerialConnWrapper, LinkFailsOnceTheDeviceIsGoneOrUnplugged) {
    Registry registry;
    auto dev = std::make_shared<Device>("dev");
    registry.add("p", dev);
    SerialConnWrapper wrapper;
    wrapper.setPort("p");
    wrapper.open();

    dev->unplug();
    const auto io = thrown_text([&] { wrapper.write(payload); });
    EXPECT_NE(io.find("\nIO Exception: p is not responding"), std::string::npos) << io;
    EXPECT_THROW(wrapper.available(), serial::IOException);

    // The registry and the test each own the device. Both must let go before it is destroyed, and
    // the link then reports a different error from the one for an unplugged device.
    zelk::unregister_mock_device("p");
    dev.reset();
    EXPECT_EQ(thrown_text([&] { wrapper.available(); }), "p serial conn not responding");

    // This link is built on the device directly, without the registry. The device stays alive and
    // plugged in, so the closed link is the one reason left for read() to fail.
    auto live = std::make_shared<Device>("dev");
    zelk::SerialZelkSim link(ConnectionType_wrapper_t::USB, live);
    link.setPort("p");
    link.open();
    link.close();
    std::array<std::byte, 4> buffer{};
    EXPECT_EQ(thrown_text([&] { link.read(buffer); }), "p serial conn not open");
}

TEST(SerialConnWrapper, ShortReadLeavesTheRestAndEmptyWriteIsZero) {
    Registry registry;
    auto dev = registry.add("p", std::make_shared<Device>("dev"));
    SerialConnWrapper wrapper;
    wrapper.setPort("p");
    wrapper.open();
    wrapper.setTimeout(7, 9);  // no time-outs on a simulated link: nothing to check but no error
    EXPECT_EQ(wrapper.write({}), 0u);

    wrapper.write(payload);  // not a frame: the device drops it
    std::vector<std::byte> frame;
    // Frames the payload with the library's own packet handler and collects the bytes instead of
    // sending them, which gives the test a frame that the device accepts and echoes.
    struct Capture : zelk::BufferedPacketHandler<512> {
        std::vector<std::byte>* out;
        void send_impl(const std::byte* d, size_t n) override { out->insert(out->end(), d, d + n); }
    } capture;
    capture.out = &frame;
    capture.send_packet(payload.data(), payload.size());
    EXPECT_EQ(wrapper.write(frame), frame.size());  // echoed back whole
    ASSERT_EQ(wrapper.available(), frame.size());

    // Four bytes longer than the frame and filled with 0xee, so that the checks see both the short
    // count and any write past the bytes received.
    std::vector<std::byte> buffer(frame.size() + 4, std::byte{0xee});
    EXPECT_EQ(wrapper.read(buffer), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
    for (size_t i = frame.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], std::byte{0xee});
    EXPECT_EQ(wrapper.available(), 0u);
}

TEST(MockRegistry, LastOwnerStopsTheDeviceAndListsPorts) {
    Registry registry;
    auto dev = std::make_shared<Device>("dev");
    registry.add("p", dev);
    EXPECT_TRUE(zelk::is_mock_port("p"));
    EXPECT_EQ(zelk::mock_device_state(), "p = dev\n");
    std::vector<zelk::PortInfo> ports;
    zelk::inject_mock_ports(ports);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].description, "dev");
    EXPECT_EQ(ports[0].hardware_id, "USB VID:PID=483:5740");

    zelk::unregister_mock_device("p=ZELK_A_450");  // a whole specification names its port
    EXPECT_FALSE(dev->stopped());                  // still owned here
    registry.add("p", dev);
    // The flag is shared separately from the device, so it can still be read after dev.reset() has
    // given up the test's pointer.
    const auto stopped = dev->stop_flag();
    dev.reset();
    EXPECT_FALSE(*stopped);
    zelk::clear_mock_devices();
    EXPECT_TRUE(*stopped);
    EXPECT_TRUE(zelk::list_mock_ports().empty());
    EXPECT_NE(thrown_text([] { zelk::unregister_mock_device("p"); }).find("p not registered"), std::string::npos);
}
