// Configuration pushes and set-points for a SimActuator, as the host sends them, and runs with
// the host's heartbeat: what the configuration-check tests share.
#pragma once

#include "sim_actuator.hpp"

#include "zelk_mc/control/math_utils.hpp"

#include <zelk/packet_id.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

inline payload_t bytes_of(std::initializer_list<int> values) {
  payload_t p;
  for (int v : values) p.push_back(static_cast<std::byte>(v));
  return p;
}

inline void append_float(payload_t& p, float v) {
  std::byte b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  p.insert(p.end(), b, b + sizeof v);
}

// A set-point packet that asks for its acknowledgement.
inline payload_t command(zelk::ZelkPacketID id, float v) {
  payload_t p = bytes_of({static_cast<int>(id)});
  append_float(p, v);
  p.push_back(std::byte{1});
  return p;
}

inline std::string text_of(const payload_t& p) {
  return p.size() > 1 && p[0] == std::byte{21} ? std::string(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1)
                                               : std::string{};
}

inline std::size_t conf_index(const std::string& name) {
  const auto members = zelk::zelk_mc_conf_t::members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i]->name() == name) return i;
  ADD_FAILURE() << name;
  return 0;
}

// A float member's value, by name.
inline float conf_float(const zelk::zelk_mc_conf_t& conf, const std::string& name) {
  std::byte b[sizeof(float)];
  zelk::zelk_mc_conf_t::members()[conf_index(name)]->write_bytes(b, &conf);
  float v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

inline void set_conf_float(zelk::zelk_mc_conf_t& conf, const std::string& name, float v) {
  std::byte b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  zelk::zelk_mc_conf_t::members()[conf_index(name)]->from_bytes(b, sizeof b, &conf);
}

// [13, 0, 0, every member, 0]: the whole record, not stored.
inline payload_t whole_push(const zelk::zelk_mc_conf_t& conf) {
  payload_t p = bytes_of({static_cast<int>(zelk::ZelkPacketID::SetZelkConf), 0, 0});
  std::vector<std::byte> all(1024);
  all.resize(reflexio::to_bytes(std::span<std::byte>(all), conf));
  p.insert(p.end(), all.begin(), all.end());
  p.push_back(std::byte{0});
  return p;
}

// [253, 0, index, value]: one member, not stored (pole_pairs takes a byte).
inline payload_t single_push(const std::string& name, float v) {
  payload_t p = bytes_of({static_cast<int>(zelk::ZelkPacketID::PushSingleParam), 0, static_cast<int>(conf_index(name))});
  if (name == "pole_pairs")
    p.push_back(static_cast<std::byte>(static_cast<int>(v)));
  else
    append_float(p, v);
  return p;
}

// The status byte of the answer to `p` (-1: none) and the texts that came with it.
inline std::pair<int, std::string> push(SimActuator& a, const payload_t& p) {
  int status = -1;
  std::string text;
  for (const payload_t& r : a.request(p)) {
    if (r.size() == 2 && r[0] == p[0]) status = std::to_integer<int>(r[1]);
    text += text_of(r);
  }
  return {status, text};
}

// Runs `d` of simulated time with the host's heartbeat; stops early once `done` holds.
template <class Done>
bool run_until(SimActuator& a, std::chrono::milliseconds d, Done&& done) {
  using namespace std::chrono_literals;
  for (auto t = 0ms; t < d; t += 25ms) {
    a.request(bytes_of({static_cast<int>(zelk::ZelkPacketID::HeartbeatPulse)}));
    a.sim.run(std::chrono::microseconds(25ms));
    if (done()) return true;
  }
  return false;
}

// A control mode: the set-point it is commanded with from where the motor is, and whether
// the motor follows it (under the default configuration, once it has had the time).
struct control_mode_t {
  const char* name;
  payload_t (*command)(SimActuator&);
  bool (*obeys)(SimActuator&);
};

// The target of the last position command.
inline float last_position_target = 0.0f;

inline const control_mode_t control_modes[] = {
    {"Speed", [](SimActuator&) { return command(zelk::ZelkPacketID::SetSpeed, 300.0f); },
     [](SimActuator& a) { return std::fabs(a.mc().get_output_speed() - 300.0f) < 75.0f; }},
    {"Position",
     [](SimActuator& a) {
       // 30 degrees on from where the shaft is.
       last_position_target =
           utils::normalized_angle(degree_t(a.mc().get_output_position(true) + 30.0f)).value();
       return command(zelk::ZelkPacketID::SetPosition, last_position_target);
     },
     [](SimActuator& a) {
       const float off =
           utils::angle_difference(degree_t(a.mc().get_output_position(true)), degree_t(last_position_target)).value();
       return std::fabs(off) < 5.0f && std::fabs(a.mc().get_output_speed()) < 30.0f;
     }},
    {"Current", [](SimActuator&) { return command(zelk::ZelkPacketID::SetCurrent, 2.0f); },
     [](SimActuator& a) { return std::fabs(a.mc().get_tot_current_directional_filtered().value() - 2.0f) < 0.5f; }},
    {"DutyCycle", [](SimActuator&) { return command(zelk::ZelkPacketID::SetDutyCycle, 0.2f); },
     [](SimActuator& a) { return std::fabs(a.mc().get_output_dutycycle().value() - 0.2f) < 0.05f; }},
};

inline const control_mode_t& control_mode(std::string_view name) {
  for (const control_mode_t& m : control_modes)
    if (name == m.name) return m;
  ADD_FAILURE() << name;
  return control_modes[0];
}

}  // namespace simtest
