// Every float member of the configuration (and the integer divisor pole_pairs) through 0,
// negative, tiny, filter-sized and extreme values on a whole simulated ZELK_A_450, pushed as
// the host does, in each control mode (speed, position, current, duty cycle). Each value is
// either refused, naming the member, or taken with the loops and their estimates staying
// finite while the motor is commanded in that mode; and after any value taken, pushing the
// default configuration back gives a motor that obeys a command of that mode again.
// One test per member and mode, so that they run side by side; untracked simulated time.
#include "conf_push.hpp"

#include "zelk_mc/configuration_utils.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

using namespace simtest;
using zelk::ZelkPacketID;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> swept_members() {
  std::vector<std::string> names{"pole_pairs"};
  for (const reflexio::member_descriptor_t* d : zelk::zelk_mc_conf_t::members())
    if ((d->kind() == reflexio::member_kind::floating || d->kind() == reflexio::member_kind::unit) &&
        d->serial_size() == sizeof(float))
      names.emplace_back(d->name());
  return names;
}

// 0, negative, tiny, within and beyond a low-pass filter's range (1.5, 5), large and the
// float's extremes. The motor constants describe the motor: far from its own values they
// describe another motor, which no rule can tell from the configuration (an inductance 27
// times the motor's runs the flux observer's estimate away), so theirs are half and twice
// the motor's own, beside the values no motor has.
std::vector<float> swept_values(const std::string& name) {
  if (name == "pole_pairs") return {0.0f, 255.0f};
  std::vector<float> values{0.0f, -1.0f, 1e-30f, 1.5f, 5.0f, -1e6f, 1e6f, FLT_MAX, -FLT_MAX};
  for (const char* motor : {"motor_phase_r", "motor_phase_l", "motor_phase_lq_ld_diff", "motor_flux_linkage"}) {
    if (name != motor) continue;
    const float own = conf_float(a450_conf(), name);
    values[3] = 0.5f * own;
    values[4] = 2.0f * own;
  }
  return values;
}

class ConfigurationSweep : public testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(ConfigurationSweep, RefusedByNameOrHarmlessAndTheDefaultRestoresControl) {
  const std::string name = std::get<0>(GetParam());
  const control_mode_t& mode = control_modes[std::get<1>(GetParam())];
  SimActuator a;
  const payload_t restore = whole_push(a450_conf());
  for (const float v : swept_values(name)) {
    SCOPED_TRACE(name + " = " + std::to_string(v) + " in " + mode.name);
    const auto before = a.conf_bytes();
    const auto [status, text] = push(a, single_push(name, v));
    ASSERT_NE(status, -1) << "no answer";
    if (status != 0) {
      // Refused whole, the member named.
      EXPECT_EQ(text.rfind("invalid configuration: " + name + " ", 0), 0u) << text;
      EXPECT_EQ(a.conf_bytes(), before);
      continue;
    }
    EXPECT_EQ(text, "");
    // Taken: the loops stay finite while the motor is commanded in this mode (a fifth of a
    // second: a value that runs a loop away does it within some control steps).
    ASSERT_EQ(a.request(mode.command(a)).size(), 1u);
    run_until(a, 200ms, [] { return false; });
    EXPECT_TRUE(a.mc().get_controller().loop_state_is_finite());
    EXPECT_TRUE(std::isfinite(a.mc().get_output_speed()));

    // The default configuration back: the motor obeys again, without a reboot.
    ASSERT_EQ(a.request(restore), std::vector<payload_t>{bytes_of({13, 0})});
    a.request(bytes_of({static_cast<int>(ZelkPacketID::Release), 1}));
    EXPECT_TRUE(run_until(a, 3000ms, [&] { return a.mc().get_fault() == zelk::FaultType::NoFault; }));
    ASSERT_EQ(a.request(mode.command(a)).size(), 1u);
    EXPECT_TRUE(run_until(a, 5000ms, [&] { return mode.obeys(a); }))
        << a.mc().get_output_speed() << " rpm, " << a.mc().get_output_position(true) << " deg, "
        << a.mc().get_tot_current_directional_filtered().value() << " A, duty " << a.mc().get_output_dutycycle().value()
        << ", mode " << static_cast<int>(a.mc().get_controller().get_control_mode()) << ", fault "
        << static_cast<int>(a.mc().get_fault());
    EXPECT_TRUE(a.mc().get_controller().loop_state_is_finite());
    a.request(bytes_of({static_cast<int>(ZelkPacketID::Release), 1}));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFloatMemberInEveryMode, ConfigurationSweep,
                         testing::Combine(testing::ValuesIn(swept_members()),
                                          testing::Range(0, static_cast<int>(std::size(control_modes)))),
                         [](const testing::TestParamInfo<std::tuple<std::string, int>>& info) {
                           return std::get<0>(info.param) + "_" + control_modes[std::get<1>(info.param)].name;
                         });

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
