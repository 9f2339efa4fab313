/*
 * Motor and lock calls become short texts in calls, in the order they arrive, while most other
 * setters write public fields or bump counters. A test presets fields such as fault, conf or
 * input_allowed, lets the command handler act through the port, then compares what was left
 * behind. Saving is the one path that leaves this in-memory picture, which is why Bench runs
 * conf_store::init() before the first request.
 */
#pragma once
// A double of the controller's port that records what the actuator's commands ask of it.
// Storing goes to the instance's real configuration store.
#include "zelk_mc/comm/actuator_port.hpp"
#include "zelk_mc/storage/conf_store.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace actuator_test {

class FakeController : public zelk::actuator_port_t {
 public:
  // The lock and the test's own permission are separate flags, so unlock_input() does not open
  // input that a test closed with input_allowed = false.
  bool is_input_allowed() const override { return input_allowed && !input_locked; }
  void set_dutycycle(float d) override { note("duty " + num(d)); }
  void set_speed_target(float r) override { note("speed " + num(r)); }
  void release_motor() override { note("release"); }
  void set_lockbrake(float a) override { note("lockbrake " + num(a)); }
  void set_position_target(float d) override { note("position " + num(d)); }
  void set_current(float a, float d) override { note("current " + num(a) + " " + num(d)); }
  void set_brake_current(float a) override { note("brake " + num(a)); }
  void reset_heartbeat() override { ++heartbeats; }
  void reboot() override { note("reboot"); }
  void lock_input() override { input_locked = true; note("lock"); }
  void unlock_input() override { input_locked = false; note("unlock"); }

  const zelk::zelk_mc_conf_t& get_configuration() const override { return conf; }
  void set_configuration(const zelk::zelk_mc_conf_t& c) override {
    conf = c;
    unsaved = true;
    ++applied;
  }
  bool store_configuration(const zelk::zelk_mc_conf_t* c) override {
    // Counted before store_works is looked at, so refused attempts show up in stores too.
    ++stores;
    if (!store_works) return false;
    // A null pointer means the running configuration. Only that case clears unsaved, because
    // saving some other configuration leaves the running one unsaved.
    const bool ok = conf_store::store_configuration(c ? *c : conf);
    if (ok && !c) unsaved = false;
    return ok;
  }
  bool is_configuration_unsaved() const override { return unsaved; }
  std::string get_name() const override { return "bench"; }

  zelk::FaultType get_fault() const override { return fault; }
  std::uint64_t fault_count() const override { return count; }
  // The slot is used as it is, without wrapping, so the caller must reduce a running fault count
  // to 0..24 first.
  const zelk::fault_context_t& fault_entry(std::size_t slot) const override { return history[slot]; }
  void set_fault_notices(bool on) override { notices = on; }

  void refresh_mc_state() override { ++refreshes; }
  const zelk::feed_state_t& get_state() const override { return state; }
  std::bitset<22> get_state_feed_mask() const override { return feed_mask; }
  void set_state_feed_mask(const std::bitset<22>& m) override { feed_mask = m; }
  float get_state_feed_freq() const override { return feed_hz; }
  void set_state_feed_freq(float hz) override {
    // A rate above 1000 is dropped and the old one stays; 0 and negative rates are taken as given.
    if (hz <= 1000) feed_hz = hz;
  }
  void start_sampling(const zelk::mc_sample_spec_t& s, zelk::PacketSender*) override {
    spec = s;
    ++samplings;
  }

  bool set_output_position_zero(bool store) override {
    note(std::string("zero ") + (store ? "stored" : "kept"));
    return true;
  }
  bool set_output_position_zero(float d, bool) override {
    // Only the in-memory zero changes: the second argument is ignored, and neither unsaved nor
    // applied moves.
    conf.position_zero = decltype(conf.position_zero)(d);
    return true;
  }
  bool encoder_configured() const override { return encoder; }
  int configure_icmu(const zelk::icmu_calib_configuration&) override { return 0; }
  std::span<const std::int32_t> icmu_write_status() const override { return icmu_status; }
  int read_icmu_raw_data(std::uint16_t& a, std::uint16_t& b) override {
    // Four different byte values, so a swapped byte or word order shows in the packet: 0x1234 must
    // go out as 34 12.
    a = 0x1234;
    b = 0xABCD;
    return 0;
  }

  bool can_configured() const override { return false; }
  std::uint8_t can_node_id() const override { return conf.can_bus_id; }
  void can_send_buffer(std::uint8_t, std::span<const std::byte>) override {}
  bool can_init(std::uint8_t id) override {
    note("can_init " + std::to_string(id));
    return true;
  }
  std::uint64_t uptime_ms() const override { return uptime; }
  void print_text(std::string_view t) override { texts.emplace_back(t); }
  void print_joined(std::string_view a, std::string_view b) override { texts.emplace_back(std::string(a) + std::string(b)); }

  void note(std::string call) {
    if (record_calls) calls.push_back(std::move(call));
  }
  static std::string num(float v) {
    char b[32];
    // %g drops trailing zeros, which keeps the expected texts short: 100.0f gives "100" and 1.5f
    // gives "1.5".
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
  std::uint64_t count = 0;
  std::uint64_t uptime = 0;
  zelk::FaultType fault = zelk::FaultType::NoFault;
  bool input_allowed = true, input_locked = false, unsaved = false, notices = false;
  bool encoder = false, store_works = true, record_calls = true;
  int heartbeats = 0, applied = 0, stores = 0, refreshes = 0, samplings = 0;
  std::vector<std::string> calls, texts;
};

}  // namespace actuator_test
