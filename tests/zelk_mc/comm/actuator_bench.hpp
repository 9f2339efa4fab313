#pragma once
// A running actuator instance reached as the host reaches it: framed payloads into its USB
// link, decoded replies out. The controller is a double that records what the commands ask.
#include "../fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "zelk_mc/comm/actuator_commands.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/storage/conf_store.hpp"
#include "zelk_mc/storage/flash.hpp"

#include "actuator_double.hpp"
#include "comm_doubles.hpp"

#include <functional>
#include <string>
#include <vector>

namespace actuator_test {

using comm_test::bytes;

class Device : public fwtest::FirmwareDevice {
 public:
  using fwtest::FirmwareDevice::FirmwareDevice;
  zelk::mock::flash_sectors_t flash;

 protected:
  void bind_world(zelk::firmware_instance_t&) override { zelk::mock::bind_flash_sectors(&flash); }
};

// Host, link, handler and adapter of one actuator.
struct Bench {
  FakeController mc;
  comm_test::HostEnd host;
  zelk::mock::MockConnection conn{host};
  zelk::CommandsHandler handler{mc};
  USBAdapter adapter{handler};

  // Each request goes in once the previous one is answered (or 5 ms of silence);
  // returns what came back for each. `between` runs on the firmware between requests.
  std::vector<std::vector<bytes>> exchange(const std::vector<bytes>& requests,
                                           const std::function<void(std::size_t)>& between = {}) {
    std::vector<std::vector<bytes>> out;
    Device dev([&] {
      conf_store::init();
      zelk::mock::usb_connection() = &conn;
      adapter.init();
      for (std::size_t i = 0; i < requests.size(); ++i) {
        if (between) between(i);
        const std::size_t before = host.received.size();
        conn.add_data(host.frame(requests[i]));
        chThdSleepMilliseconds(5);
        out.emplace_back(host.received.begin() + static_cast<std::ptrdiff_t>(before), host.received.end());
      }
      adapter.stop();
      zelk::mock::usb_connection() = nullptr;
      conn.add_data(std::span<const std::byte>{});
    });
    dev.run_to_end();
    return out;
  }
  std::vector<bytes> one(const bytes& request) { return exchange({request}).at(0); }
};

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T>
bytes le(T v) {
  bytes out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

inline std::string text_of(const bytes& packet) {
  return std::string(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
}

}  // namespace actuator_test
