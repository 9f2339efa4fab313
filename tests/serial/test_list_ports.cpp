// Port discovery against a fake /dev and sysfs tree.
#include "serial/list_ports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("zelk_ports_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "dev");
    serial::detail::set_root_prefix(root.string());
  }
  void TearDown() override {
    serial::detail::set_root_prefix("");
    fs::remove_all(root);
  }
  void node(const std::string& name) { std::ofstream(root / "dev" / name).put('\0'); }
  void file(const fs::path& path, const std::string& line) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << line << "\n";
  }
  // /sys/class/tty/<name>/device -> target (absolute, inside the fake tree)
  void device_link(const std::string& name, const fs::path& target) {
    fs::create_directories(target);
    fs::create_directories(root / "sys/class/tty" / name);
    fs::create_directory_symlink(target, root / "sys/class/tty" / name / "device");
  }
  void usb_ids(const fs::path& usb_dir, bool with_texts) {
    file(usb_dir / "idVendor", "0483");
    file(usb_dir / "idProduct", "5740");
    if (with_texts) {
      file(usb_dir / "manufacturer", "M");
      file(usb_dir / "product", "P");
      file(usb_dir / "serial", "1234");
    }
  }
  std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }

  fs::path root;
};

}  // namespace

TEST_F(FakeTree, NoDevicesGiveAnEmptyList) { EXPECT_TRUE(serial::list_ports().empty()); }

TEST_F(FakeTree, UsbAndBuiltInPortsInPatternOrder) {
  const fs::path usb = root / "sys/devices/usb1/1-1";
  node("ttyACM0");
  device_link("ttyACM0", usb / "1-1:1.0");
  usb_ids(usb, true);

  const fs::path usb2 = root / "sys/devices/usb1/1-2";
  node("ttyACM1");
  device_link("ttyACM1", usb2 / "1-2:1.0");
  usb_ids(usb2, false);

  const fs::path adapter = root / "sys/devices/usb1/1-3";
  node("ttyUSB0");
  device_link("ttyUSB0", adapter / "1-3:1.0" / "ttyUSB0");
  usb_ids(adapter, true);

  node("ttyS0");
  device_link("ttyS0", root / "sys/devices/platform/serial8250/0");
  file(root / "sys/devices/platform/serial8250/0/id", "PNP0501");
  node("ttyS1");
  fs::create_directories(root / "dev/ttyS2");  // cannot be opened for writing: left out

  const auto ports = serial::list_ports();
  ASSERT_EQ(ports.size(), 5u);
  struct Expect {
    std::string port, description, hardware_id;
  };
  const Expect expected[] = {
      {dev("ttyACM0"), "M P 1234", "USB VID:PID=0483:5740 SNR=1234"},
      {dev("ttyACM1"), "ttyACM1", "USB VID:PID=0483:5740 "},
      {dev("ttyS0"), "ttyS0", "PNP0501"},
      {dev("ttyS1"), "ttyS1", "n/a"},
      {dev("ttyUSB0"), "M P 1234", "USB VID:PID=0483:5740 SNR=1234"},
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
  EXPECT_EQ(parent_dir("plain"), "plain");
  EXPECT_EQ(last_component("/dev/ttyACM0"), "ttyACM0");
  EXPECT_EQ(last_component("ttyS0"), "ttyS0");
  EXPECT_EQ(resolve_path("/nonexistent/path"), "");
  EXPECT_EQ(read_first_line("/nonexistent/file"), "");
  EXPECT_FALSE(path_exists(""));
}
