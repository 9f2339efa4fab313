// Speed step response of a whole simulated ZELK_A_450 with its default configuration,
// commanded as the host does: one [speed] packet, then a heartbeat every 100 ms.
// Untracked simulated time, so the figures are the same on every run.
#include "sim_actuator.hpp"

#include <zelk/packet_id.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

using simtest::payload_t;
using simtest::SimActuator;
using zelk::ZelkPacketID;
using namespace std::chrono_literals;

namespace {

payload_t speed_packet(float rpm) {
  payload_t p{static_cast<std::byte>(ZelkPacketID::SetSpeed)};
  std::byte b[sizeof rpm];
  std::memcpy(b, &rpm, sizeof rpm);
  p.insert(p.end(), b, b + sizeof rpm);
  p.push_back(std::byte{1});  // acknowledge
  return p;
}

struct checkpoint_t {
  std::chrono::milliseconds after;  // since the command
  float min_rpm, max_rpm;           // output speed
};

struct step_case_t {
  const char* name;
  float friction;  // N m per rpm at the rotor
  std::vector<checkpoint_t> checks;
  // From hold_from on every reading stays within hold_pct of the target (0: not checked).
  std::chrono::milliseconds hold_from;
  float hold_pct;
};

// Commands 1000 rpm and checks the output speed every 100 ms against the case.
void run_step(const step_case_t& c) {
  SCOPED_TRACE(c.name);
  SimActuator a;
  a.sim.get_env_input().friction = zelk::qty::newton_meters_per_rpm(c.friction);
  const auto replies = a.request(speed_packet(1000.0f));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (payload_t{static_cast<std::byte>(ZelkPacketID::SetSpeed), std::byte{0}}));

  const auto start = a.now();
  const auto end = c.checks.back().after;
  std::size_t next = 0;
  for (auto t = 100ms; t <= end; t += 100ms) {
    a.request({static_cast<std::byte>(ZelkPacketID::HeartbeatPulse)});
    a.sim.run(start + std::chrono::microseconds(t) - a.now());
    const float rpm = a.mc().get_output_speed();
    EXPECT_EQ(a.mc().get_fault(), zelk::FaultType::NoFault) << t.count() << " ms";
    if (c.hold_pct > 0.0f && t >= c.hold_from) {
      EXPECT_NEAR(rpm, 1000.0f, 10.0f * c.hold_pct) << t.count() << " ms";
    }
    if (next < c.checks.size() && c.checks[next].after == t) {
      EXPECT_GE(rpm, c.checks[next].min_rpm) << t.count() << " ms";
      EXPECT_LE(rpm, c.checks[next].max_rpm) << t.count() << " ms";
      ++next;
    }
  }
  EXPECT_EQ(next, c.checks.size()) << "checkpoints must fall on the 100 ms grid";
  EXPECT_TRUE(a.mc().is_running());
}

}  // namespace

// Inertia only: the set-point ramps at the default 1000 rpm/s, the loop follows it and
// holds 1000 rpm within 2 % from 1.3 s on. A slip between electrical and output speed,
// pole pairs, or the loop's time base would miss these by far.
TEST(SpeedStep, WithoutFrictionFollowsTheRampAndHolds) {
  run_step({"no friction", 0.0f, {{500ms, 430.0f, 570.0f}, {1300ms, 980.0f, 1020.0f}, {3000ms, 990.0f, 1010.0f}},
            1300ms, 2.0f});
}

// The default environment's viscous friction, 0.001 N m per rpm, asks 1 N m at 1000 rpm:
// about 12.2 A of the 13.6 A phase current maximum. The proportional term alone would
// settle near 736 rpm; the default integral gain closes the rest with a time constant of
// about 3.2 s, so the speed creeps up from about 800 rpm at 1.5 s, never overshooting.
TEST(SpeedStep, DefaultFrictionCreepsUpUnderTheIntegrator) {
  run_step({"default friction", 0.001f,
            {{1500ms, 780.0f, 830.0f}, {3000ms, 860.0f, 900.0f}, {7400ms, 955.0f, 985.0f}}, 0ms, 0.0f});
}

// Where it creeps to, the drive balances the friction: torque = 0.001 N m per rpm x speed.
TEST(SpeedStep, DefaultFrictionSteadyTorqueBalancesFriction) {
  SimActuator a;
  a.request(speed_packet(1000.0f));
  for (int k = 0; k < 60; ++k) {
    a.request({static_cast<std::byte>(ZelkPacketID::HeartbeatPulse)});
    a.sim.run(100ms);
  }
  const auto* m = a.sim.get_motor_model();
  const float speed = m->motor_speed.value();
  EXPECT_NEAR(m->motor_torque.value(), 0.001f * speed, 0.03f * 0.001f * speed);
  EXPECT_NEAR(a.mc().get_output_speed(), speed, 2.0f);
  EXPECT_LT(speed, 1000.0f);
}
