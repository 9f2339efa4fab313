// Every float member of the configuration (and the integer divisor pole_pairs) through 0,
// negative, tiny and extreme values on a whole simulated ZELK_A_450, pushed as the host does.
// Each value is either refused, naming the member, or taken with the current loop and its
// estimates staying finite while the motor is commanded; and after any value taken, pushing
// the default configuration back gives a motor that reaches a commanded speed again.
// One test per member, so that the members run side by side; untracked simulated time.
#include "sim_actuator.hpp"

#include "zelk_mc/configuration_utils.hpp"

#include <zelk/packet_id.hpp>

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using simtest::payload_t;
using simtest::SimActuator;
using zelk::ZelkPacketID;
using namespace std::chrono_literals;

namespace {

constexpr float commanded_rpm = 300.0f;

payload_t bytes_of(std::initializer_list<int> values) {
  payload_t p;
  for (int v : values) p.push_back(static_cast<std::byte>(v));
  return p;
}

void append_float(payload_t& p, float v) {
  std::byte b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  p.insert(p.end(), b, b + sizeof v);
}

payload_t speed_command(float rpm) {
  payload_t p = bytes_of({static_cast<int>(ZelkPacketID::SetSpeed)});
  append_float(p, rpm);
  p.push_back(std::byte{1});
  return p;
}

std::string text_of(const payload_t& p) {
  return p.size() > 1 && p[0] == std::byte{21} ? std::string(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1)
                                               : std::string{};
}

// Runs `d` of simulated time with the host's heartbeat; stops early once `done` holds.
template <class Done>
bool run_until(SimActuator& a, std::chrono::milliseconds d, Done&& done) {
  for (auto t = 0ms; t < d; t += 50ms) {
    a.request(bytes_of({static_cast<int>(ZelkPacketID::HeartbeatPulse)}));
    a.sim.run(std::chrono::microseconds(50ms));
    if (done()) return true;
  }
  return false;
}

std::vector<std::string> swept_members() {
  std::vector<std::string> names{"pole_pairs"};
  for (const reflexio::member_descriptor_t* d : zelk::zelk_mc_conf_t::members())
    if ((d->kind() == reflexio::member_kind::floating || d->kind() == reflexio::member_kind::unit) &&
        d->serial_size() == sizeof(float))
      names.emplace_back(d->name());
  return names;
}

std::size_t index_of(const std::string& name) {
  const auto members = zelk::zelk_mc_conf_t::members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i]->name() == name) return i;
  ADD_FAILURE() << name;
  return 0;
}

class ConfigurationSweep : public testing::TestWithParam<std::string> {};

TEST_P(ConfigurationSweep, RefusedByNameOrHarmlessAndTheDefaultRestoresControl) {
  const std::string name = GetParam();
  const std::size_t index = index_of(name);
  const bool integer = name == "pole_pairs";
  SimActuator a;
  const auto defaults = simtest::a450_conf();
  payload_t restore = bytes_of({static_cast<int>(ZelkPacketID::SetZelkConf), 0, 0});
  {
    std::vector<std::byte> all(1024);
    all.resize(reflexio::to_bytes(std::span<std::byte>(all), defaults));
    restore.insert(restore.end(), all.begin(), all.end());
    restore.push_back(std::byte{0});
  }
  const std::vector<float> values = integer ? std::vector<float>{0.0f, 255.0f}
                                            : std::vector<float>{0.0f, -1.0f, -1e6f, 1e-30f, 1e6f, FLT_MAX, -FLT_MAX};
  for (const float v : values) {
    SCOPED_TRACE(name + " = " + std::to_string(v));
    payload_t push = bytes_of({static_cast<int>(ZelkPacketID::PushSingleParam), 0, static_cast<int>(index)});
    if (integer)
      push.push_back(static_cast<std::byte>(static_cast<int>(v)));
    else
      append_float(push, v);
    const auto before = a.conf_bytes();
    int status = -1;
    std::string text;
    for (const payload_t& p : a.request(push)) {
      if (p.size() == 2 && p[0] == push[0]) status = std::to_integer<int>(p[1]);
      if (p[0] == std::byte{21}) text += text_of(p);
    }
    ASSERT_NE(status, -1) << "no answer";
    if (status != 0) {
      // Refused whole, the member named.
      EXPECT_EQ(text.rfind("invalid configuration: ", 0), 0u) << text;
      EXPECT_NE(text.find(" " + name + " "), std::string::npos) << text;
      EXPECT_EQ(a.conf_bytes(), before);
      continue;
    }
    EXPECT_EQ(text, "");
    // Taken: the loops stay finite while the motor is commanded.
    ASSERT_EQ(a.request(speed_command(commanded_rpm)).size(), 1u);
    run_until(a, 300ms, [] { return false; });
    EXPECT_TRUE(a.mc().get_controller().loop_state_is_finite());
    EXPECT_TRUE(std::isfinite(a.mc().get_output_speed()));

    // The default configuration back: the motor obeys again, without a reboot.
    ASSERT_EQ(a.request(restore), std::vector<payload_t>{bytes_of({13, 0})});
    a.request(bytes_of({static_cast<int>(ZelkPacketID::Release), 1}));
    EXPECT_TRUE(run_until(a, 3000ms, [&] { return a.mc().get_fault() == zelk::FaultType::NoFault; }));
    ASSERT_EQ(a.request(speed_command(commanded_rpm)).size(), 1u);
    EXPECT_TRUE(run_until(a, 5000ms, [&] {
      return std::fabs(a.mc().get_output_speed() - commanded_rpm) < 0.25f * commanded_rpm;
    })) << a.mc().get_output_speed() << " rpm";
    EXPECT_TRUE(a.mc().get_controller().loop_state_is_finite());
    a.request(bytes_of({static_cast<int>(ZelkPacketID::Release), 1}));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFloatMember, ConfigurationSweep, testing::ValuesIn(swept_members()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The defaults of every model pass the same rules.
TEST(ConfigurationRules, EveryModelsDefaultsAreSound) {
  for (const auto model : {zelk::ZelkModel::ZELK_A_125, zelk::ZelkModel::ZELK_B_125, zelk::ZelkModel::ZELK_B_250,
                           zelk::ZelkModel::ZELK_A_450, zelk::ZelkModel::PROTO_G4}) {
    const auto u = zelk::first_unsound_member(zelk::get_default_configuration(model, "m"));
    EXPECT_EQ(u.member, nullptr) << (u.member ? std::string(u.member->name()) + " " + u.rule : std::string());
  }
  const auto u = zelk::first_unsound_member(zelk::zelk_mc_conf_t{});
  EXPECT_EQ(u.member, nullptr) << (u.member ? std::string(u.member->name()) + " " + u.rule : std::string());
}

}  // namespace
