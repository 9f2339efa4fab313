/*
 * Drives a simulated clock by hand and checks when threads sleeping on it return. The usual
 * pattern starts a sleeper thread, spins until waiting_threads() is no longer zero, then moves or
 * notifies the clock from the test thread and joins the sleeper. That spin matters because the
 * clock must not change before the sleeper is registered. Elapsed real time is compared with 2 s,
 * which tells a proper wake-up from the clock's own 3 s real-time limit.
 */
#include "mock/sim_clock.hpp"

#include "cancel_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using zelk::sim_clock;

namespace {

sim_clock::time_point at(std::chrono::microseconds d) { return sim_clock::time_point(d); }

// Runs fn on a thread and reports how long it took.
template <class F>
std::chrono::steady_clock::duration timed(F fn) {
  // fn runs on the calling thread, so the result includes any blocking inside it; steady_clock
  // keeps wall-clock adjustments out of the measurement.
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - t0;
}

}  // namespace

TEST(SimClock, SleepsThatAreAlreadyDueReturnAtOnce) {
  sim_clock clock;
  clock.set_time(at(1000us));
  const std::function<bool()> never = [] { return false; };
  struct Case {
    const char* what;
    std::function<void()> sleep;
  } cases[] = {
      {"sleep_for 0", [&] { clock.sleep_for(0us); }},
      {"sleep_for negative", [&] { clock.sleep_for(-5us); }},
      {"sleep_until past", [&] { clock.sleep_until(at(999us)); }},
      {"sleep_until now", [&] { clock.sleep_until(at(1000us)); }},
      {"predicate sleep_for 0", [&] { EXPECT_FALSE(clock.sleep_for(0us, never)); }},
  };
  // Each sleep runs on the test thread and nothing else moves the clock, so one that wrongly
  // waited would last until the real-time bound and exceed 2 s.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(timed(c.sleep), 2s);
    EXPECT_EQ(clock.waiting_threads(), 0);
  }
  EXPECT_EQ(clock.time_now(), at(1000us));
}

TEST(SimClock, TimeArithmeticTruncatesTowardZero) {
  sim_clock clock;
  const sim_clock::time_point zero{};
  struct Case {
    std::chrono::nanoseconds d;
    // Rounding down would turn -1999 ns into -2 us; truncation gives -1 us, mirroring the positive
    // case.
    std::chrono::microseconds expected;
  } cases[] = {{1999ns, 1us}, {-1999ns, -1us}, {1000ns, 1us}, {999ns, 0us}, {0ns, 0us}};
  for (const auto& c : cases) {
    EXPECT_EQ(clock.time_since_start(zero + c.d), c.expected) << c.d.count();
    EXPECT_EQ(clock.time_diff(zero + c.d, zero), c.expected) << c.d.count();
  }
  EXPECT_EQ(clock.to_time_point(250us).time_since_epoch(), 250000ns);
  clock.advance_time(250us);
  clock.advance_time(250us);
  EXPECT_EQ(clock.time_since(zero), 500us);
}

TEST(SimClock, SleeperWakesWhenItsTargetIsReached) {
  sim_clock clock;
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    clock.sleep_for(1000us);
    returned = true;
  });
  while (clock.waiting_threads() == 0) std::this_thread::yield();
  // The sleeper registered while the clock stood at 0, so its target is 1000 us. Had the clock
  // moved to 400 us first, the target would be 1400 us and the later step to 1000 us would not
  // wake it.
  clock.set_time(at(400us));
  clock.set_time(at(999us));
  EXPECT_FALSE(returned.load());
  const auto took = timed([&] {
    clock.set_time(at(1000us));
    sleeper.join();
  });
  EXPECT_TRUE(returned.load());
  EXPECT_LT(took, 2s) << "woken by the 3 s bound, not by the clock";
  EXPECT_EQ(clock.waiting_threads(), 0);
}

TEST(SimClock, StepsBelowTheTargetDoNotWakeASleeper) {
  sim_clock clock;
  std::atomic<int> evaluations{0};
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    EXPECT_FALSE(clock.sleep_until(at(1s), [&] {
      ++evaluations;
      return false;
    }));
    done = true;
  });
  while (clock.waiting_threads() == 0) std::this_thread::yield();
  // The last of these 999 steps stops at 999 ms, 1 ms short of the target. Evaluating the
  // predicate on every step would bring the count near 1000.
  for (int i = 1; i < 1000; ++i) clock.set_time(at(i * 1ms));
  EXPECT_FALSE(done.load());
  // One look before the first wait (and perhaps a spurious wake-up), not one per step.
  EXPECT_LE(evaluations.load(), 10);
  clock.set_time(at(1s));
  sleeper.join();
}

TEST(SimClock, NotifiedPredicateSleeperReturnsTrueWithoutTimeMoving) {
  sim_clock clock;
  std::atomic<bool> flag{false};
  bool result = false;
  std::thread sleeper([&] { result = clock.sleep_for(10s, [&] { return flag.load(); }); });
  while (clock.waiting_threads() == 0) std::this_thread::yield();
  const auto took = timed([&] {
    // The flag must be set before the notification, otherwise the woken sleeper could still read
    // false and go back to waiting.
    flag = true;
    clock.notify_waiting_threads();
    sleeper.join();
  });
  // result is a plain bool; reading it is sound because join() orders the sleeper's write before
  // this line.
  EXPECT_TRUE(result);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(clock.time_now(), sim_clock::time_point{});
}

TEST(SimClock, PredicateSleepReportsFalseWhenTheTargetEndsIt) {
  sim_clock clock;
  // Starts as true so that the final false can only come from the sleep's return value.
  bool result = true;
  std::thread sleeper([&] { result = clock.sleep_for(100us, [] { return false; }); });
  while (clock.waiting_threads() == 0) std::this_thread::yield();
  clock.set_time(at(100us));
  sleeper.join();
  EXPECT_FALSE(result);
}

TEST(SimClock, UnmovedClockReleasesASleeperAfterThreeRealSeconds) {
  sim_clock clock;
  bool result = true;
  const auto took = timed([&] { result = clock.sleep_for(1us, [] { return false; }); });
  EXPECT_GE(took, 3s);
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.time_now(), sim_clock::time_point{});
}

// A sleeper that registers just as the clock moves past its target must not miss the
// wake-up (a miss costs the 3 s bound).
TEST(SimClock, NoLostWakeUpsUnderRacingSteps) {
  sim_clock clock;
  constexpr int rounds = 2000;
  std::atomic<int> reached{0};
  std::thread sleeper([&] {
    for (int i = 1; i <= rounds; ++i) {
      clock.sleep_until(at(i * 1us));
      reached = i;
    }
  });
  // A lost wake-up leaves the sleeper asleep until the clock's real-time bound: one round as
  // long as that. A busy machine only makes every round a little slower.
  std::chrono::steady_clock::duration longest{};
  for (int i = 1; i <= rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    while (reached.load() < i - 1) std::this_thread::yield();
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    // The sleeper has just reported round i - 1 and is entering its sleep for i us, so this step
    // races with its registration.
    clock.set_time(at(i * 1us));
  }
  sleeper.join();
  // With a 3 s bound the limit is 2 s, so a single lost wake-up in a measured round exceeds it.
  EXPECT_LT(longest, sim_clock::real_time_bound * 2 / 3);
}

TEST(SimClock, DestructionWaitsForSleepersToLeave) {
  auto clock = std::make_unique<sim_clock>();
  std::thread sleeper([&] { clock->sleep_for(1s, [] { return false; }); });
  while (clock->waiting_threads() == 0) std::this_thread::yield();
  // By now the sleeper is counted inside the clock, so it no longer needs the pointer that reset()
  // clears. The clock never reaches 1 s, so destruction itself has to release the sleeper.
  clock.reset();
  sleeper.join();
}

TEST(SimClock, SleeperThatMayGiveUpIsAskedWhileTheClockStandsStill) {
  sim_clock clock;
  CancelProbe probe;
  auto sleeping = probe.start([&] { clock.sleep_until(at(1s)); });
  ASSERT_TRUE(probe.wait_for_asks());  // well inside the clock's 3 s bound
  probe.tripped = true;
  ASSERT_TRUE(ends(sleeping));
  EXPECT_TRUE(sleeping.get());
  // A sleep abandoned through the probe must also take itself off the waiting count.
  EXPECT_EQ(clock.waiting_threads(), 0);
}
