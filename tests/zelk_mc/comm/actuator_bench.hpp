#pragma once
// A running actuator instance reached as the host reaches it: framed payloads into its USB
// link, decoded replies out. The controller is a double that records what the commands ask.
#include "../fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/comm/actuator_commands.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/storage/conf_store.hpp"
#include "zelk_mc/storage/flash.hpp"

#include "comm_doubles.hpp"

#include <functional>
#include <string>
#include <vector>

namespace actuator_test {

using comm_test::bytes;

class FakeController : public zelk::actuator_port_t {
 public:
  bool is_input_allowed() const override { return input_allowed && !input_locked; }
  void set_dutycycle(float d) override { calls.push_back("duty " + num(d)); }
  void set_speed_target(float r) override { calls.push_back("speed " + num(r)); }
  void release_motor() override { calls.push_back("release"); }
  void set_lockbrake(float a) override { calls.push_back("lockbrake " + num(a)); }
  void set_position_target(float d) override { calls.push_back("position " + num(d)); }
  void set_current(float a, float d) override { calls.push_back("current " + num(a) + " " + num(d)); }
  void set_brake_current(float a) override { calls.push_back("brake " + num(a)); }
  void reset_heartbeat() override { ++heartbeats; }
  void reboot() override { calls.push_back("reboot"); }
  void lock_input() override { input_locked = true; calls.push_back("lock"); }
  void unlock_input() override { input_locked = false; calls.push_back("unlock"); }

  const zelk::zelk_mc_conf_t& get_configuration() const override { return conf; }
  void set_configuration(const zelk::zelk_mc_conf_t& c) override {
    conf = c;
    unsaved = true;
    ++applied;
  }
  bool store_configuration(const zelk::zelk_mc_conf_t* c) override {
    ++stores;
    if (!store_works) return false;
    const bool ok = conf_store::store_configuration(c ? *c : conf);
    if (ok && !c) unsaved = false;
    return ok;
  }
  bool is_configuration_unsaved() const override { return unsaved; }
  std::string get_name() const override { return "bench"; }

  zelk::FaultType get_fault() const override { return fault; }
  std::uint32_t fault_count() const override { return count; }
  const zelk::fault_context_t& fault_entry(std::size_t slot) const override { return history[slot]; }
  void set_fault_notices(bool on) override { notices = on; }

  void refresh_mc_state() override { ++refreshes; }
  const zelk::feed_state_t& get_state() const override { return state; }
  std::bitset<22> get_state_feed_mask() const override { return feed_mask; }
  void set_state_feed_mask(const std::bitset<22>& m) override { feed_mask = m; }
  float get_state_feed_freq() const override { return feed_hz; }
  void set_state_feed_freq(float hz) override {
    if (hz <= 1000) feed_hz = hz;
  }
  void start_sampling(const zelk::mc_sample_spec_t& s, zelk::PacketSender*) override {
    spec = s;
    ++samplings;
  }

  bool set_output_position_zero(bool store) override {
    calls.push_back(std::string("zero ") + (store ? "stored" : "kept"));
    return true;
  }
  bool set_output_position_zero(float d, bool) override {
    conf.position_zero = decltype(conf.position_zero)(d);
    return true;
  }
  bool encoder_configured() const override { return encoder; }
  int configure_icmu(const zelk::icmu_calib_configuration&) override { return 0; }
  std::span<const std::int32_t> icmu_write_status() const override { return icmu_status; }
  int read_icmu_raw_data(std::uint16_t& a, std::uint16_t& b) override {
    a = 0x1234;
    b = 0xABCD;
    return 0;
  }

  bool can_configured() const override { return false; }
  std::uint8_t can_node_id() const override { return conf.can_bus_id; }
  void can_send_buffer(std::uint8_t, std::span<const std::byte>) override {}
  std::uint64_t uptime_ms() const override { return uptime; }
  void print_text(std::string_view t) override { texts.emplace_back(t); }

  static std::string num(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
  }

  zelk::zelk_mc_conf_t conf{};
  zelk::feed_state_t state{};
  zelk::mc_sample_spec_t spec{};
  std::array<zelk::fault_context_t, 25> history{};
  std::array<std::int32_t, 33> icmu_status{};
  std::bitset<22> feed_mask{};
  float feed_hz = 0;
  std::uint32_t count = 0;
  std::uint64_t uptime = 0;
  zelk::FaultType fault = zelk::FaultType::NoFault;
  bool input_allowed = true, input_locked = false, unsaved = false, notices = false;
  bool encoder = false, store_works = true;
  int heartbeats = 0, applied = 0, stores = 0, refreshes = 0, samplings = 0;
  std::vector<std::string> calls, texts;
};

class Device : public fwtest::FirmwareDevice {
 public:
  using fwtest::FirmwareDevice::FirmwareDevice;
  zelk::mock::flash_sectors_t flash;

 protected:
  void bind_world(zelk::firmware_instance_t&) override { zelk::mock::bind_flash_sectors(&flash); }
};

// Host, link, handler and adapter of one actuator.
struct Bench {
  Bench() { conn.output = &host; }
  FakeController mc;
  comm_test::QueueConnection conn;
  comm_test::HostEnd host;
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
        conn.push(host.frame(requests[i]));
        chThdSleepMilliseconds(5);
        out.emplace_back(host.received.begin() + static_cast<std::ptrdiff_t>(before), host.received.end());
      }
      adapter.stop();
      zelk::mock::usb_connection() = nullptr;
      conn.wake_all();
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
