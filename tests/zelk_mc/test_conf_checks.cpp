// The configuration checks on a whole simulated ZELK_A_450: a change is judged by the members
// it alters, a stored configuration is taken at boot as it is (but for a value that would
// switch a supervision off) and the boot says what is wrong with it, and each rule sits where
// the form of the control law it guards stops working.
#include "conf_push.hpp"

#include "zelk_mc/configuration_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace simtest;
using testing::StartsWith;
using zelk::ZelkPacketID;
using namespace std::chrono_literals;

namespace {

std::string rule_of(const zelk::unsound_member_t& u) {
  return u.member ? std::string(u.member->name()) + " " + u.rule : std::string("(sound)");
}

// The largest e_angle_obs_gain the rules take with `conf`'s other members.
float largest_observer_gain(zelk::zelk_mc_conf_t conf) {
  float lo = 1.0f, hi = 1e15f;
  for (int i = 0; i < 80; ++i) {
    const float mid = std::sqrt(lo * hi);
    conf.e_angle_obs_gain = zelk::qty::hertz_per_weber_square(mid);
    (zelk::first_unsound_member(conf).member ? hi : lo) = mid;
  }
  return lo;
}

struct stored_case_t {
  const char* member;
  float value;
  float sound;  // a value the member may take instead
};

// Stored values the rules refuse: an observer gain that runs the flux estimate away at speed,
// and a derivative filter that runs the position loop away.
const stored_case_t stored_cases[] = {{"e_angle_obs_gain", 1e10f, 2e9f}, {"position_kd_filter", 5.0f, 1.5f}};

TEST(StoredConfiguration, BootsAsStoredSaysWhatIsWrongAndRefusesNoOtherChange) {
  for (const stored_case_t& c : stored_cases) {
    SCOPED_TRACE(c.member);
    zelk::zelk_mc_conf_t stored = a450_conf();
    set_conf_float(stored, c.member, c.value);
    SimActuator a(stored);
    EXPECT_EQ(conf_float(a.mc().configuration, c.member), c.value);

    // The boot said it (to whoever listens before a host sent anything) and keeps a
    // configuration read fault in the history; no fault is in force.
    EXPECT_THAT(a.sim.get_reply_sender().last_text,
                StartsWith(std::string("stored configuration: ") + c.member + " must "));
    EXPECT_EQ(a.request(bytes_of({20, 4})), std::vector<payload_t>{bytes_of({20, 4, 10})});
    EXPECT_EQ(a.request(bytes_of({20, 3})), std::vector<payload_t>{bytes_of({20, 3, 0})});

    // Unrelated changes go through: a member pushed alone, the speed gains, the whole record as
    // read, a node re-id (stored), the simulation's setter.
    EXPECT_EQ(push(a, single_push("speed_kp", 0.07f)), std::make_pair(0, std::string()));
    payload_t pid = bytes_of({236});
    for (float v : {0.06f, 0.021f, 0.0001f}) append_float(pid, v);
    pid.push_back(std::byte{1});
    EXPECT_EQ(a.request(pid), std::vector<payload_t>{bytes_of({236, 0})});
    EXPECT_EQ(a.mc().configuration.speed_kp, 0.06f);
    EXPECT_EQ(push(a, whole_push(a.mc().configuration)), std::make_pair(0, std::string()));
    EXPECT_EQ(a.request(bytes_of({0, 1, 5})), std::vector<payload_t>{bytes_of({0, 5})});
    EXPECT_EQ(a.request(bytes_of({252, 1, static_cast<int>(conf_index("can_bus_id"))})),
              std::vector<payload_t>{bytes_of({252, 5})});
    zelk::zelk_mc_conf_t other = a.mc().configuration;
    other.speed_kd = zelk::qty::seconds(0.0002f);
    EXPECT_NO_THROW(a.sim.set_configuration(other, false));
    EXPECT_EQ(a.mc().configuration.speed_kd.value(), 0.0002f);
    // The motor obeys meanwhile.
    ASSERT_EQ(a.request(command(ZelkPacketID::SetSpeed, 300.0f)), std::vector<payload_t>{bytes_of({232, 0})});
    EXPECT_TRUE(run_until(a, 3000ms, [&] { return control_mode("Speed").obeys(a); }));
    a.request(bytes_of({static_cast<int>(ZelkPacketID::Release), 1}));

    // The member itself is judged when it changes: to another refused value not, to a sound
    // one it is taken.
    const auto refused = push(a, single_push(c.member, 2.0f * c.value));
    EXPECT_EQ(refused.first, 1);
    EXPECT_THAT(refused.second, StartsWith(std::string("invalid configuration: ") + c.member + " must "));
    EXPECT_EQ(push(a, single_push(c.member, c.sound)), std::make_pair(0, std::string()));
    EXPECT_EQ(zelk::first_unsound_member(a.mc().configuration).member, nullptr);
  }
}

// What the stored filter of 5 does: the position loop runs into infinite numbers within two
// seconds. The default configuration pushed back restarts the loops, and the motor holds a
// position again.
TEST(StoredConfiguration, ARunawayPositionFilterIsRealAndTheDefaultRestoresControl) {
  zelk::zelk_mc_conf_t stored = a450_conf();
  stored.position_kd_filter = 5.0f;
  SimActuator a(stored);
  const control_mode_t& position = control_mode("Position");
  ASSERT_EQ(a.request(position.command(a)).size(), 1u);
  EXPECT_TRUE(run_until(a, 2000ms, [&] { return !a.mc().get_controller().loop_state_is_finite(); }));
  EXPECT_EQ(push(a, whole_push(a450_conf())), std::make_pair(0, std::string()));
  EXPECT_TRUE(a.mc().get_controller().loop_state_is_finite());
  ASSERT_EQ(a.request(position.command(a)).size(), 1u);
  EXPECT_TRUE(run_until(a, 3000ms, [&] { return position.obeys(a); }));
  EXPECT_TRUE(a.mc().get_controller().loop_state_is_finite());
}

// One rule per form, each where that form stops working: a low-pass filter x -= c (x - y)
// converges for 0 <= c < 2, whichever loop it is in; values taken run their loop finite and
// obeying for two seconds.
TEST(ConfigurationRules, LowPassFiltersRunUpToTwo) {
  struct case_t {
    const char* member;
    float value;
    const char* mode;
    bool taken;
  } cases[] = {
      {"speed_kd_filter", 1.5f, "Speed", true},           {"speed_kd_filter", 1.9f, "Speed", true},
      {"speed_kd_filter", 2.0f, "Speed", false},          {"position_kd_filter", 1.5f, "Position", true},
      {"position_kd_filter", 1.9f, "Position", true},     {"position_kd_filter", 5.0f, "Position", false},
      {"current_filter_constant", 1.5f, "Current", true}, {"current_filter_constant", 5.0f, "Current", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + std::to_string(c.value));
    SimActuator a;
    const auto [status, text] = push(a, single_push(c.member, c.value));
    if (!c.taken) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(text, std::string("invalid configuration: ") + c.member +
                          " must be at least 0 and below 2 (a low-pass filter diverges beyond)");
      continue;
    }
    EXPECT_EQ(status, 0) << text;
    const control_mode_t& mode = control_mode(c.mode);
    ASSERT_EQ(a.request(mode.command(a)).size(), 1u);
    EXPECT_TRUE(run_until(a, 2000ms, [&] { return mode.obeys(a); }));
    run_until(a, 2000ms, [] { return false; });
    EXPECT_TRUE(a.mc().get_controller().loop_state_is_finite());
    EXPECT_TRUE(mode.obeys(a));
  }
}

// The heartbeat supervision counts its time-out in whole milliseconds and its limit in
// unsigned ticks: a negative time-out (the limit then wraps to an endless one) and one below
// 1 ms (truncated to 0, which switches it off) are refused, stored or not; 0 switches it off
// as asked, and a millisecond or more is taken.
TEST(ConfigurationRules, AHeartbeatTimeOutThatSwitchesTheSupervisionOffUnaskedIsRefused) {
  const std::size_t index = conf_index("heartbeat_timeout");
  const auto stored_value = [&](SimActuator& a) {
    const auto reply = a.request(bytes_of({252, 1, static_cast<int>(index)}));
    float v = std::nanf("");
    if (reply.size() == 1 && reply[0].size() == 5) std::memcpy(&v, reply[0].data() + 1, sizeof v);
    return v;
  };
  const auto stored_push = [&](float v) {
    payload_t p = bytes_of({static_cast<int>(ZelkPacketID::PushSingleParam), 1, static_cast<int>(index)});
    append_float(p, v);
    return p;
  };
  for (const float ms : {-1.0f, -5.0f, -1000.0f, -60000.0f, -1e9f, -0.5f, 0.5f, 0.999f}) {
    SCOPED_TRACE(ms);
    SimActuator a;
    const auto before = a.conf_bytes();
    const float stored_before = stored_value(a);
    for (const payload_t& p : {single_push("heartbeat_timeout", ms), stored_push(ms)}) {
      EXPECT_EQ(push(a, p), std::make_pair(1, std::string("invalid configuration: heartbeat_timeout must be 0 (no "
                                                          "supervision) or at least 1 ms")));
      EXPECT_EQ(a.conf_bytes(), before);
      EXPECT_EQ(a.mc().heartbeat.get_configured_timeout(), 1000ms);
      EXPECT_EQ(stored_value(a), stored_before);
    }
    // Nor before the start, where the simulation's setter judges the whole record.
    zelk::zelk_mc_conf_t conf = a450_conf();
    conf.heartbeat_timeout = zelk::qty::milliseconds(ms);
    zelk::MCSimulation idle("idle", zelk::ZelkModel::ZELK_A_450);
    EXPECT_THROW(idle.set_configuration(conf, true), app_utils::Exception);
  }
  for (const float ms : {0.0f, 1.0f, 200.0f, 60000.0f}) {
    SCOPED_TRACE(ms);
    SimActuator a;
    EXPECT_EQ(push(a, stored_push(ms)), std::make_pair(0, std::string()));
    EXPECT_EQ(a.mc().heartbeat.get_configured_timeout(), std::chrono::milliseconds(static_cast<int>(ms)));
    EXPECT_EQ(stored_value(a), ms);
  }
}

// A stored time-out that would switch the supervision off unasked (stored before it was
// refused) is not taken at boot: the boot says so, keeps a configuration read fault in the
// history and starts the supervision at the default 1000 ms, which stops a motor whose host
// falls silent; the live configuration then differs from the stored one. A stored 0 stands.
TEST(StoredConfiguration, AHeartbeatTimeOutThatSwitchesTheSupervisionOffIsNotTakenAtBoot) {
  for (const float ms : {-1.0f, -60000.0f, 0.5f, std::nanf("")}) {
    SCOPED_TRACE(ms);
    zelk::zelk_mc_conf_t stored = a450_conf();
    stored.heartbeat_timeout = zelk::qty::milliseconds(ms);
    SimActuator a(stored);
    EXPECT_EQ(a.mc().configuration.heartbeat_timeout.value(), 1000.0f);
    EXPECT_EQ(a.mc().heartbeat.get_configured_timeout(), 1000ms);
    EXPECT_EQ(a.sim.get_reply_sender().last_text,
              "stored configuration: heartbeat_timeout must be 0 (no supervision) or at least 1 ms - not taken, "
              "1000 ms instead");
    EXPECT_EQ(a.request(bytes_of({20, 4})), std::vector<payload_t>{bytes_of({20, 4, 10})});
    const auto session = a.request(bytes_of({static_cast<int>(ZelkPacketID::InitSession)}));
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].back(), std::byte{1});  // not stored
    // A running motor whose host falls silent stops with the Heartbeat fault.
    ASSERT_EQ(a.request(command(ZelkPacketID::SetSpeed, 300.0f)), std::vector<payload_t>{bytes_of({232, 0})});
    a.sim.run(std::chrono::microseconds(900ms));
    EXPECT_EQ(a.mc().get_fault(), zelk::FaultType::NoFault);
    a.sim.run(std::chrono::microseconds(200ms));
    EXPECT_EQ(a.mc().get_fault(), zelk::FaultType::Heartbeat);
  }
  zelk::zelk_mc_conf_t stored = a450_conf();
  stored.heartbeat_timeout = zelk::qty::milliseconds(0.0f);
  SimActuator a(stored);
  EXPECT_EQ(a.mc().configuration.heartbeat_timeout.value(), 0.0f);
  EXPECT_EQ(a.mc().heartbeat.get_configured_timeout(), 0ms);
  EXPECT_EQ(a.request(bytes_of({20, 4})), std::vector<payload_t>{bytes_of({20, 4, 0})});
}

// The flux observer's rule scales with the flux linkage and the control period, not with
// the gain alone: the largest gain it takes keeps the observer finite at the motor's top
// speed, half as much again runs it away. A change of the flux linkage is judged by what it
// makes of the gain, and named.
TEST(ConfigurationRules, TheObserverRuleSitsWhereTheFluxEstimateRunsAway) {
  const float largest = largest_observer_gain(a450_conf());
  EXPECT_GT(largest, 2e9f);  // the 1e9 once refused for every member
  for (const float factor : {1.0f, 1.5f}) {
    SCOPED_TRACE(factor);
    zelk::zelk_mc_conf_t conf = a450_conf();
    conf.e_angle_obs_gain = zelk::qty::hertz_per_weber_square(largest * factor);
    SimActuator a(conf);  // stored: a push of the larger one is refused
    a.sim.get_env_input().friction = zelk::qty::newton_meters_per_rpm(0.0f);
    ASSERT_EQ(a.request(command(ZelkPacketID::SetDutyCycle, 0.9f)).size(), 1u);
    const bool ran_away = run_until(a, 2000ms, [&] { return !a.mc().get_controller().loop_state_is_finite(); });
    EXPECT_EQ(ran_away, factor > 1.0f);
    EXPECT_GT(a.mc().get_output_speed(), 4000.0f);
  }
  SimActuator a;
  const auto [status, text] = push(a, single_push("motor_flux_linkage", 0.2f));
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, StartsWith("invalid configuration: motor_flux_linkage must keep the flux observer stable"));
  EXPECT_EQ(push(a, single_push("e_angle_obs_gain", largest * 1.5f)).first, 1);
  EXPECT_EQ(push(a, single_push("e_angle_obs_gain", largest)).first, 0);
}

// The gain the flux linkage measurement computes, 500 / psi^2 with psi the measured linkage,
// passes for small and large motors alike at the default control rate and speed limits (a
// magnitude limit of 1e9 refused it below 0.7 mWb).
TEST(ConfigurationRules, TheMeasuredObserverGainIsTaken) {
  const zelk::zelk_mc_conf_t from = a450_conf();
  for (const float mwb : {0.05f, 0.2f, 0.5f, 0.7f, 3.9f, 20.0f, 200.0f}) {
    zelk::zelk_mc_conf_t to = from;
    const float psi = mwb / 1000.0f;
    to.motor_flux_linkage = zelk::qty::webers(psi);
    to.e_angle_obs_gain = zelk::qty::hertz_per_weber_square(500.0f / (psi * psi));
    EXPECT_EQ(rule_of(zelk::first_unsound_change(from, to)), "(sound)") << mwb << " mWb";
  }
}

// The speed gains and the current limit set by their own commands go through the same rules:
// a refusal is said and answered as such (it was acknowledged as taken), nothing changes.
TEST(ConfigurationRules, GainAndLimitCommandsSayWhenTheyAreRefused) {
  SimActuator a;
  const auto before = a.conf_bytes();
  payload_t pid = bytes_of({static_cast<int>(ZelkPacketID::SetSpeedPID)});
  for (float v : {2e9f, 0.021f, 0.0001f}) append_float(pid, v);
  pid.push_back(std::byte{1});
  EXPECT_EQ(push(a, pid), std::make_pair(1, std::string("invalid configuration: speed_kp is beyond 1e9 in magnitude")));
  EXPECT_EQ(push(a, command(ZelkPacketID::SetMaxCurrent, 0.0f)),
            std::make_pair(1, std::string("invalid configuration: phase_current_max must be above 0")));
  EXPECT_EQ(a.conf_bytes(), before);
  EXPECT_EQ(push(a, command(ZelkPacketID::SetMaxCurrent, 10.0f)), std::make_pair(0, std::string()));
  EXPECT_EQ(a.mc().configuration.phase_current_max.value(), 10.0f);
}

// A change is judged by what it alters: members equal on both sides break no rule, whatever
// their value; a rule of several members is judged when any of them changes and names it.
TEST(ConfigurationRules, AChangeIsJudgedByTheMembersItAlters) {
  zelk::zelk_mc_conf_t from = a450_conf();
  from.e_angle_obs_gain = zelk::qty::hertz_per_weber_square(1e12f);
  from.gear_ratio = 0.0f;
  EXPECT_EQ(rule_of(zelk::first_unsound_change(from, from)), "(sound)");
  zelk::zelk_mc_conf_t to = from;
  to.speed_kp = 0.1f;
  EXPECT_EQ(rule_of(zelk::first_unsound_change(from, to)), "(sound)");
  to.foc_loop_freq = zelk::qty::hertz(20000.0f);
  EXPECT_THAT(rule_of(zelk::first_unsound_change(from, to)), StartsWith("foc_loop_freq must keep the flux observer"));
  to = from;
  to.motor_phase_l = zelk::qty::millihenries(0.01f);  // below half of the stored difference
  from.motor_phase_lq_ld_diff = to.motor_phase_lq_ld_diff = zelk::qty::millihenries(0.03f);
  EXPECT_EQ(rule_of(zelk::first_unsound_change(from, to)),
            "motor_phase_l must keep |motor_phase_lq_ld_diff| <= 2 x motor_phase_l (no inductance below 0)");
  // The whole record, every rule: the first broken one.
  EXPECT_EQ(rule_of(zelk::first_unsound_member(from)), "gear_ratio must be at least 0.001 in magnitude");
  EXPECT_EQ(zelk::unsound_members(from).size(), 2u);
}

}  // namespace
