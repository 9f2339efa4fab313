// A whole simulated actuator reached as the host reaches it: framed payloads into its USB
// link, the payloads it sends back collected per request. Untracked: simulated time runs
// as fast as the machine allows.
#pragma once

#include "mock/zelk_mc/mc_simulation.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <app_utils/reflexio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

using payload_t = std::vector<std::byte>;

inline zelk::zelk_mc_conf_t a450_conf() {
  return zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450, "bench");
}

class SimActuator {
 public:
  explicit SimActuator(const zelk::zelk_mc_conf_t& conf = a450_conf(),
                       const zelk::motor_hw_params_t& motor = zelk::get_defaults(zelk::ZelkModel::ZELK_A_450))
      : sim("bench", motor, &conf) {
    sim.set_track_real_time(false);
    sim.init(false);
    sim.run_until_init_done();
    sim.plug_usb();
  }

  // Sends one payload and runs until the firmware has processed it; returns what it sent.
  std::vector<payload_t> request(const payload_t& payload) {
    sim.clear_sent_usb_payloads();
    sim.send_to_zelk_USB(payload, true);
    std::vector<payload_t> out;
    while (sim.num_sent_usb_payloads()) out.push_back(sim.pop_sent_usb_payloads());
    return out;
  }

  // The texts of one shell command (every packet it sent must be a text).
  std::vector<std::string> shell(std::string_view command) {
    payload_t p{std::byte{21}};
    for (char c : command) p.push_back(static_cast<std::byte>(c));
    std::vector<std::string> texts;
    for (const payload_t& r : request(p)) {
      EXPECT_EQ(r.at(0), std::byte{21}) << command;
      texts.emplace_back(reinterpret_cast<const char*>(r.data()) + 1, r.size() - 1);
    }
    return texts;
  }

  zelk::zelk_mc_t& mc() { return *sim.get_zelk_mc(); }

  // Byte form of the live configuration, for exact comparisons.
  std::vector<std::byte> conf_bytes() {
    std::vector<std::byte> out(1024);
    out.resize(reflexio::to_bytes(std::span<std::byte>(out), mc().configuration));
    return out;
  }

  std::chrono::microseconds now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(sim.time_now().time_since_epoch());
  }

  zelk::MCSimulation sim;
};

}  // namespace simtest
