// Port discovery against a fake /dev and sysfs tree.
#include "serial/list_ports.hpp"

#include "fake_device_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets a tree of its own. root is a reference into tree, so tree has to be declared
// first.
class FakeTree : public ::testing::Test {
 protected:
  // Without the texts a port has only its two ids, so its description falls back to the device
  // name and its hardware id has no SNR part.
  void usb_ids(const fs::path& usb_dir, bool with_texts) {
    tree.file(usb_dir / "idVendor", "0483");
    tree.file(usb_dir / "idProduct", "5740");
    if (with_texts) {
      tree.file(usb_dir / "manufacturer", "M");
      tree.file(usb_dir / "product", "P");
      tree.file(usb_dir / "serial", "1234");
    }
  }

  FakeDeviceTree tree{"zelk_ports_"};
  const fs::path& root = tree.root;
};

}  // namespace

TEST_F(FakeTree, NoDevicesGiveAnEmptyList) { EXPECT_TRUE(serial::list_ports().empty()); }

TEST_F(FakeTree, UsbAndBuiltInPortsInPatternOrder) {
  const fs::path usb = root / "sys/devices/usb1/1-1";
  tree.node("ttyACM0");
  // The link leads to the interface directory, while the ids lie one level above it, so the search
  // has to climb.
  tree.device_link("ttyACM0", usb / "1-1:1.0");
  usb_ids(usb, true);

  const fs::path usb2 = root / "sys/devices/usb1/1-2";
  tree.node("ttyACM1");
  tree.device_link("ttyACM1", usb2 / "1-2:1.0");
  usb_ids(usb2, false);

  const fs::path adapter = root / "sys/devices/usb1/1-3";
  tree.node("ttyUSB0");
  // This device sits one level deeper than the ACM ones, so its ids are two levels up.
  tree.device_link("ttyUSB0", adapter / "1-3:1.0" / "ttyUSB0");
  usb_ids(adapter, true);

  tree.node("ttyS0");
  tree.device_link("ttyS0", root / "sys/devices/platform/serial8250/0");
  tree.file(root / "sys/devices/platform/serial8250/0/id", "PNP0501");
  // No device link at all: the port is still listed, with "n/a" as its hardware id.
  tree.node("ttyS1");
  fs::create_directories(root / "dev/ttyS2");  // cannot be opened for writing: left out

  const auto ports = serial::list_ports();
  // Stops the test on a wrong count, because the loop below indexes expected by the size of ports.
  // The order is ACM, S, USB, although ttyUSB0 was created before ttyS0.
  ASSERT_EQ(ports.size(), 5u);
  struct Expect {
    std::string port, description, hardware_id;
  };
  const Expect expected[] = {
      {tree.dev("ttyACM0"), "M P 1234", "USB VID:PID=0483:5740 SNR=1234"},
      {tree.dev("ttyACM1"), "ttyACM1", "USB VID:PID=0483:5740 "},
      {tree.dev("ttyS0"), "ttyS0", "PNP0501"},
      {tree.dev("ttyS1"), "ttyS1", "n/a"},
      {tree.dev("ttyUSB0"), "M P 1234", "USB VID:PID=0483:5740 SNR=1234"},
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].port, expected[i].port);
    EXPECT_EQ(ports[i].description, expected[i].description) << ports[i].port;
    EXPECT_EQ(ports[i].hardware_id, expected[i].hardware_id) << ports[i].port;
  }
}

TEST(PortPaths, Helpers) {
  using namespace serial::detail;
  EXPECT_EQ(parent_dir("/a/b/c"), "/a/b");
  EXPECT_EQ(parent_dir("/a"), "/");
  // A path without a slash comes back unchanged, not empty.
  EXPECT_EQ(parent_dir("plain"), "plain");
  EXPECT_EQ(last_component("/dev/ttyACM0"), "ttyACM0");
  EXPECT_EQ(last_component("ttyS0"), "ttyS0");
  // Failures come back as empty strings rather than exceptions, and path_exists refuses an empty
  // path, so a failed resolve_path result can be passed on to it.
  EXPECT_EQ(resolve_path("/nonexistent/path"), "");
  EXPECT_EQ(read_first_line("/nonexistent/file"), "");
  EXPECT_FALSE(path_exists(""));
}
