// A gateway that has nothing to send during a run to a given time promises its actuators to
// stay quiet for a while, so they run ahead of it. Host input that arrives meanwhile without a
// clock hold reaches it no earlier than that promise: nothing the gateway sends is due at an
// actuator before the time the actuator was told it could run to.
#include "gateway_bench.hpp"

#include "mock/zelk/can_bus.hpp"
#include "stall_guard.hpp"

#include <app_utils/exception.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using gateway_bench::bench_t;
using gateway_bench::carriers_t;
using gateway_bench::packet;

namespace {

// A frame the gateway (node 1) put on the bus at or after `from_us`, from the bus history.
std::int64_t first_gateway_frame_from(const zelk::ZelkGatewaySim& gw, std::int64_t from_us) {
  for (const auto& e : gw.get_can_bus()->get_bus_history())
    if (e.sender_id == 1 && e.time_us >= from_us) return e.time_us;
  return INT64_MIN;
}

// Whether the gateway relayed node's answer to GetVersion to the host.
bool relayed_version_of(zelk::ZelkGatewaySim& gw, int node) {
  bool found = false;
  while (gw.num_sent_usb_payloads() > 0) {
    const auto p = gw.pop_sent_usb_payloads();
    found = found || (p.size() > 3 && p[0] == std::byte{34} && std::to_integer<int>(p[1]) == node &&
                      p[2] == static_cast<std::byte>(zelk::ZelkPacketID::GetVersion));
  }
  return found;
}

class QuietGateway : public ::testing::TestWithParam<std::size_t> {};

// A run to a given time is governed by no host: it goes as fast as its threads can (20 s of
// it in a fraction of a second), and a watcher that loses its processor meanwhile (a loaded
// machine) finds it over. The watches below run the bench again then, up to this many times.
constexpr int watches = 20;

// Resumes a simulation that the host paused (and that has halted). One that paused at its
// run's end stays paused: the end is spent, so it would run on without one, in lockstep with
// partners halted at theirs, and whoever waits for its run to end would wait for good.
void resume_the_run(zelk::SimulationController& s) {
  if (s.get_run_time().count() != -1) s.resume(false);
}

// Runs the bench to far ahead and pauses the gateway while it is quiet, `into` the run at
// least: its promise lies beyond its clock. Returns false when no such pause was caught (the
// runs are then over).
bool pause_while_quiet(bench_t& b, std::thread& run, std::chrono::microseconds into = 0us) {
  for (int watch = 0; watch < watches; ++watch) {
    if (run.joinable()) run.join();
    const auto start = b.gw->simulated_time();
    const auto end = start + 20s;
    run = std::thread([&b, end] { b.run_to(end); });
    const auto guard = test_support::stall_guard(60s);
    while (std::chrono::steady_clock::now() < guard && b.gw->simulated_time() < end) {
      if (b.gw->simulated_time() >= start + into &&
          b.gw->promise_us() > b.gw->simulated_time().count() + 1000) {
        b.gw->pause();
        b.gw->wait_until_pause_or_end();
        while (!b.gw->is_halted() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
        if (b.gw->promise_us() > b.gw->simulated_time().count()) return true;
        resume_the_run(*b.gw);
      }
      std::this_thread::yield();
    }
  }
  return false;
}

TEST_P(QuietGateway, HostInputWhileItIsQuietWaitsForItsPromiseAndNothingIsLate) {
  carriers_t carriers(GetParam());
  bench_t b(2, 0);
  std::thread run;
  const bool caught = pause_while_quiet(b, run);
  const std::int64_t promised = b.gw->promise_us();
  const std::int64_t paused_at = b.gw->simulated_time().count();
  b.gw->get_can_bus()->clear_history(0);
  b.gw->send_to_zelk_USB(packet(zelk::ZelkPacketID::GatewayWrap, std::uint8_t{2}, zelk::ZelkPacketID::GetVersion),
                         false);
  // Held back: the firmware sees nothing yet.
  EXPECT_TRUE(b.gw->host_input_pending());
  std::atomic<std::int64_t> task_ran_at{INT64_MIN};
  b.gw->inject_custom_task([&] { task_ran_at = b.gw->simulated_time().count(); },
                           zelk::SimulationController::run_now_value);
  resume_the_run(*b.gw);
  run.join();
  ASSERT_TRUE(caught) << "never saw the gateway quiet";
  ASSERT_GT(promised, paused_at);

  // The gateway forwarded the command no earlier than it had promised when the command
  // arrived, and within a millisecond of it; the task waited for the promise as well.
  const std::int64_t sent = first_gateway_frame_from(*b.gw, paused_at);
  ASSERT_NE(sent, INT64_MIN) << "the gateway never forwarded the command";
  EXPECT_GE(sent - comm::can::CANBus::min_frame_time.count(), promised);
  EXPECT_LT(sent, promised + 1000 + comm::can::CANBus::min_frame_time.count());
  EXPECT_GE(task_ran_at.load(), promised);
  for (const auto& a : b.actuators) {
    EXPECT_EQ(a->late_input_count(), 0u) << a->name();
    EXPECT_EQ(a->lockstep_give_up_count(), b.give_ups_at_start[0]) << a->name();
  }
  EXPECT_EQ(b.gw->late_input_count(), 0u);
  EXPECT_FALSE(b.gw->host_input_pending());
  EXPECT_TRUE(relayed_version_of(*b.gw, 2));
}

// Every lockstep wait is woken by the change it waits for: with sleeps that would last an hour
// unwoken, the gateway and 8 actuators still run through (a wake-up that went missing, say the
// actuators' last promise as they halt at the run's end, leaves the gateway asleep).
TEST_P(QuietGateway, RunsThroughWithoutTheLockstepSleepsSafetyNet) {
  carriers_t carriers(GetParam());
  const auto slice = zelk::SimulationController::lockstep_sleep_slice();
  EXPECT_THROW(zelk::SimulationController::set_lockstep_sleep_slice(0us), app_utils::Exception);
  bench_t b(8, 0);
  zelk::SimulationController::set_lockstep_sleep_slice(1h);
  const auto end = b.gw->simulated_time() + 2s;
  std::atomic<bool> done{false};
  std::thread run([&] {
    b.run_to(end);
    done = true;
  });
  const auto guard = test_support::stall_guard(60s);
  while (!done && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
  zelk::SimulationController::set_lockstep_sleep_slice(slice);
  const bool ran_through = done;
  if (!ran_through) {
    // Woken by a pause, the sleepers look again and then sleep in short slices.
    for (const auto& a : b.actuators) {
      a->pause();
      a->resume(false);
    }
    b.gw->pause();
    b.gw->resume(false);
  }
  run.join();
  ASSERT_TRUE(ran_through) << "stalled with the gateway at " << b.gw->simulated_time().count()
                           << " us, the run's end at " << end.count() << " us";
  for (const auto& a : b.actuators) EXPECT_EQ(a->simulated_time(), end) << a->name();
}

INSTANTIATE_TEST_SUITE_P(OneCarrierOrSpread, QuietGateway, ::testing::Values(std::size_t{1}, std::size_t{0}),
                         [](const auto& info) { return info.param == 1 ? "OneCarrier" : "Spread"; });

// How far the gateway may promise beyond its clock is its quiet slack.
TEST(QuietGateway, PromisesNoFurtherThanItsSlack) {
  bench_t b(1, 0);
  EXPECT_EQ(b.gw->quiet_slack(), 100ms);
  EXPECT_EQ(b.gw->quiet_window(), 20ms);
  EXPECT_THROW(b.gw->set_quiet_slack(-1us), app_utils::Exception);
  EXPECT_THROW(b.gw->set_quiet_window(-1us), app_utils::Exception);
  b.gw->set_quiet_slack(5ms);
  b.gw->set_quiet_window(0us);  // the slack stays as set, whatever the pace
  std::thread run;
  const bool caught = pause_while_quiet(b, run);
  const std::int64_t promised = b.gw->promise_us();
  const std::int64_t paused_at = b.gw->simulated_time().count();
  resume_the_run(*b.gw);
  run.join();
  ASSERT_TRUE(caught) << "never saw the gateway quiet";
  EXPECT_GT(promised, paused_at);
  EXPECT_LE(promised, paused_at + 5000);
}

// A run that goes fast earns a wider slack: what it covers in the quiet window of wall time
// (an hour here, which any pace fills), twice the slack at most per move of the promise.
TEST(QuietGateway, ItsSlackGrowsWithThePaceOfTheRun) {
  bench_t b(1, 0);
  b.gw->set_quiet_window(1h);
  std::thread run;
  const bool caught = pause_while_quiet(b, run, 2s);
  const std::int64_t promised = b.gw->promise_us();
  const std::int64_t paused_at = b.gw->simulated_time().count();
  resume_the_run(*b.gw);
  run.join();
  ASSERT_TRUE(caught) << "never saw the gateway quiet";
  EXPECT_GT(promised - paused_at, (b.gw->quiet_slack() + 1ms).count());
}

// Paused at the end of a run, the gateway has promised nothing beyond it: what the host sends
// then is taken right there, as before any run.
TEST(QuietGateway, HostInputAfterARunIsTakenWhereTheRunEnded) {
  bench_t b(1, 0);
  b.run(50ms);
  const auto end = b.gw->simulated_time();
  EXPECT_EQ(b.gw->promise_us(), end.count());
  b.gw->get_can_bus()->clear_history(0);
  b.gw->send_to_zelk_USB(packet(zelk::ZelkPacketID::GatewayWrap, std::uint8_t{2}, zelk::ZelkPacketID::GetVersion),
                         false);
  EXPECT_TRUE(b.gw->host_input_pending());
  b.run(5ms);
  const std::int64_t sent = first_gateway_frame_from(*b.gw, end.count());
  ASSERT_NE(sent, INT64_MIN);
  // Read by its USB thread and handled within the millisecond, as any host packet.
  EXPECT_LT(sent, (end + 1ms).count());
}

// Its promise moves on a fifth of its slack at a time (each move wakes the actuators that ran
// up to it), and lands exactly on the run's end.
TEST(QuietGateway, RaisesItsPromiseAFifthOfItsSlackAtATime) {
  bench_t b(2, 0);
  std::vector<std::int64_t> seen;
  auto end = b.gw->simulated_time();
  for (int watch = 0; watch < watches && seen.size() < 3; ++watch) {
    end = b.gw->simulated_time() + 2s;
    std::thread run([&b, end] { b.run_to(end); });
    seen = {b.gw->promise_us()};
    const auto guard = test_support::stall_guard(60s);
    while (b.gw->simulated_time() < end && std::chrono::steady_clock::now() < guard) {
      if (const std::int64_t p = b.gw->promise_us(); p != seen.back()) seen.push_back(p);
      std::this_thread::yield();
    }
    run.join();
    if (const std::int64_t p = b.gw->promise_us(); p != seen.back()) seen.push_back(p);
  }
  ASSERT_GE(seen.size(), 3u) << "the promise never moved while the run was watched";
  const std::int64_t share = (b.gw->quiet_slack() / 5).count();
  for (std::size_t i = 1; i + 1 < seen.size(); ++i)
    EXPECT_GE(seen[i] - seen[i - 1], share) << "move " << i << " to " << seen[i];
  EXPECT_EQ(seen.back(), end.count());
}

// A simulation that runs free publishes its clock as its promise now and then only; whatever
// halts it publishes it at once (a promise never lags the clock of a halted simulation), or a
// partner would wait for it in vain.
TEST(QuietGateway, ActuatorsThatHaltHavePublishedTheirClock) {
  bench_t b(2, 0);
  b.run(50ms);
  for (const auto& a : b.actuators) EXPECT_EQ(a->promise_us(), a->simulated_time().count()) << a->name();
  // Paused by the host in the middle of a run.
  const auto& a = b.actuators[0];
  bool caught = false;
  for (int watch = 0; watch < watches && !caught; ++watch) {
    const auto end = b.gw->simulated_time() + 10s;
    std::thread run([&b, end] { b.run_to(end); });
    while (a->simulated_time() < end - 9s) std::this_thread::yield();
    a->pause();
    a->wait_until_pause_or_end();
    while (!a->is_halted()) std::this_thread::yield();
    // Halted at the run's end, it was not caught in the middle.
    caught = a->get_run_time().count() != -1;
    if (caught) {
      EXPECT_LT(a->simulated_time(), end);
      EXPECT_GE(a->promise_us(), a->simulated_time().count());
      resume_the_run(*a);
    }
    run.join();
  }
  EXPECT_TRUE(caught) << "never caught an actuator in the middle of its run";
  for (const auto& x : b.actuators) EXPECT_EQ(x->lockstep_give_up_count(), b.give_ups_at_start[0]) << x->name();
}

}  // namespace
