/*
 * Checks the platform layer under the motor controller, from the per-thread instance binding to
 * what a reset leaves behind. Code that needs a running device is passed to a FirmwareDevice as
 * its main, and run_to_end executes it; results leave through captured references or are asserted
 * inside. In these runs the sleeps alone move the clock, so tick counts can be compared exactly.
 * Tick conversion, version text and board answers need no device and are called directly on the
 * test thread.
 */
#include "fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/fw_version.hpp"
#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/hw/reset.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/sys_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using fwtest::FirmwareDevice;
using testing::HasSubstr;

// ---- the instance binding -------------------------------------------------------------------

TEST(FirmwareInstance, UnboundThreadHasNoInstanceAndNoWorld) {
  // A new thread starts without a binding, whatever the test runner's own thread has bound before.
  std::thread([] {
    EXPECT_EQ(zelk::instance_ptr(), nullptr);
    EXPECT_THAT(fwtest::thrown_text([] { zelk::instance(); }),
                HasSubstr("instance ptr not initialized"));
    EXPECT_THAT(fwtest::thrown_text([] { hw::getSTM32_UUID(); }),
                HasSubstr("instance ptr not initialized"));
    // Binding an instance is not enough for world(): it still throws, with the same text as the
    // missing instance.
    zelk::firmware_instance_t inst;
    zelk::instance_binder_t bind(inst);
    EXPECT_THAT(fwtest::thrown_text([] { zelk::world(); }),
                HasSubstr("instance ptr not initialized"));
  }).join();
}

// Binders nest like a stack: each one puts back what was bound before it, down to null after the
// outermost, so they must end in reverse order of construction.
TEST(FirmwareInstance, BinderRestoresThePreviousBinding) {
  std::thread([] {
    zelk::firmware_instance_t outer, inner;
    {
      zelk::instance_binder_t a(outer);
      {
        zelk::instance_binder_t b(inner);
        EXPECT_EQ(&zelk::instance(), &inner);
      }
      EXPECT_EQ(&zelk::instance(), &outer);
    }
    EXPECT_EQ(zelk::instance_ptr(), nullptr);
  }).join();
}

TEST(FirmwareInstance, InstancesSideBySideKeepTheirOwnState) {
  // Two devices run at once on their own threads; each sees its own lock nesting and chrono.
  auto body = [](std::vector<int>& seen) {
    // The lambda keeps a reference to the caller's vector, so s1 and s2 must outlive the devices
    // that run it.
    return [&seen] {
      chrono_timer::init();
      for (int i = 0; i < 200; ++i) {
        utils::sys_lock_scope_t a;
        utils::sys_lock_scope_t b;
        seen.push_back(zelk::instance().sys_lock.nesting);
      }
      // 10 us is 10000 ns, and 10000 x 7 / 25 gives the 2800 ticks expected as the last entry. A
      // clock shared by both devices could show the other's sleep too.
      chThdSleepMicroseconds(10);
      seen.push_back(static_cast<int>(chrono_timer::ticks_now()));
    };
  };
  std::vector<int> s1, s2;
  FirmwareDevice d1(body(s1), "d1"), d2(body(s2), "d2");
  std::thread t1([&] { d1.run_to_end(); });
  std::thread t2([&] { d2.run_to_end(); });
  t1.join();
  t2.join();
  // 200 nesting depths and one tick count.
  ASSERT_EQ(s1.size(), 201u);
  ASSERT_EQ(s2.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(s1[i], 2);
  EXPECT_EQ(s1.back(), 2800);
  EXPECT_EQ(s1, s2);
}

// ---- system lock scope ----------------------------------------------------------------------

TEST(SysLockScope, NestedScopesHoldTheLockUntilTheOuterEnds) {
  FirmwareDevice dev([] {
    utils::sys_lock_scope_t::init();
    auto& s = zelk::instance().sys_lock;
    {
      utils::sys_lock_scope_t outer;
      EXPECT_TRUE(mock::is_in_sys_lock);
      EXPECT_TRUE(s.mutex.locked);
      {
        utils::sys_lock_scope_t inner;
        EXPECT_EQ(s.nesting, 2);
      }
      // Ending the inner scope only lowers the count; the lock and the mutex are released when it
      // reaches 0.
      EXPECT_EQ(s.nesting, 1);
      EXPECT_TRUE(mock::is_in_sys_lock);
      EXPECT_TRUE(s.mutex.locked);
    }
    EXPECT_EQ(s.nesting, 0);
    EXPECT_FALSE(mock::is_in_sys_lock);
    EXPECT_FALSE(s.mutex.locked);
  });
  dev.run_to_end();
}

TEST(SysLockScope, InterruptContextUsesTheIsrVariants) {
  FirmwareDevice dev([] {
    auto& s = zelk::instance().sys_lock;
    // Declared ahead of the block so that it outlives both scopes: taking and releasing the lock
    // both happen in interrupt context.
    mock::InterruptContextSwitch isr;
    {
      utils::sys_lock_scope_t outer;
      utils::sys_lock_scope_t inner;
      EXPECT_TRUE(mock::is_in_sys_lock);
      // chSysLock would throw "in ISR context"; the mutex is a thread-side lock.
      EXPECT_FALSE(s.mutex.locked);
      EXPECT_EQ(s.nesting, 2);
    }
    EXPECT_FALSE(mock::is_in_sys_lock);
  });
  dev.run_to_end();
}

TEST(SysLockScope, EventSignalsNeedAScope) {
  FirmwareDevice dev([] {
    EXPECT_THAT(fwtest::thrown_text([] { chEvtSignalI(nullptr, 0); }), HasSubstr("not in lock state"));
    // Holding the lock gets the same call past the lock check, and the null thread is reported
    // next. The scope lasts to the end of the lambda.
    utils::sys_lock_scope_t lock;
    EXPECT_THAT(fwtest::thrown_text([] { chEvtSignalI(nullptr, 0); }),
                HasSubstr("thread not initialized"));
  });
  dev.run_to_end();
}

// ---- chrono timer ---------------------------------------------------------------------------

TEST(ChronoTimer, StopwatchReadsZeroBeforeInit) {
  FirmwareDevice dev([] {
    chrono_timer::StopWatch sw;
    chThdSleepMilliseconds(5);
    EXPECT_EQ(chrono_timer::ticks_now(), 0u);
    EXPECT_EQ(sw.time_elapsed().value(), 0.0f);
    chrono_timer::init();
    chThdSleepMilliseconds(5);
    EXPECT_EQ(chrono_timer::ticks_now(), 10u * 280000u);  // absolute time, not since init
    chrono_timer::deinit();
    EXPECT_EQ(chrono_timer::ticks_now(), 0u);
  });
  dev.run_to_end();
}

TEST(ChronoTimer, ElapsedSpansOneWrap) {
  // 4294967040 is 2^32 - 256, so the counter runs 256 ticks up to the wrap and 256 beyond it.
  // Unsigned subtraction gives 512 ticks, at 280 per microsecond about 1.83 us. A span of more
  // than one wrap, about 15.3 s, could not be told from a shorter one.
  EXPECT_NEAR(chrono_timer::time_elapsed(4294967040u, 256u).value(), 512.0f / 280.0f, 1e-6);
  EXPECT_NEAR(chrono_timer::time_elapsed(4294967040u, 256u).value(), 1.83f, 0.01f);
  EXPECT_EQ(chrono_timer::time_elapsed(100u, 100u).value(), 0.0f);
}

TEST(ChronoTimer, TicksAreExactIntegerNanosecondsTimesSevenOverTwentyFive) {
  struct Case {
    std::int64_t ns;
    std::uint32_t ticks;
  } cases[] = {
      {0, 0},
      {-5, 0},
      {3, 0},  // 0.84
      {4, 1},  // 1.12
      {25, 7},
      {1000000000, 280000000},
      // 16 s: wrapped once
      {16000000000LL, static_cast<std::uint32_t>(4480000000ULL - 4294967296ULL)},
      // 100 years do not overflow the intermediate product
      {3155760000000000000LL, static_cast<std::uint32_t>(883612800000000000ULL)},
  };
  // Fractions are cut off, not rounded: 3 ns is 0.84 and gives 0. Negative times give 0 as well.
  // For the 100-year case ns x 7 is about 2.2e19, beyond even an unsigned 64-bit integer, so
  // multiplying first in 64 bits would fail this row.
  for (const auto& c : cases) EXPECT_EQ(chrono_timer::ns_to_ticks(c.ns), c.ticks) << c.ns;
}

TEST(ChronoTimer, OneMillisecondStaysOneMillisecondAfterHours) {
  // In single precision the count moved in 131 us steps after 18 minutes and could read a
  // 1 ms interval as 0 after 2.4 hours.
  std::vector<float> measured;
  FirmwareDevice dev([&] {
    chrono_timer::init();
    // The sleeps add up: the measurements start near 0, 18 minutes, 2.5 hours and 24 hours of
    // device time.
    for (long s : {0L, 18L * 60, 9000L - 18 * 60, 3600L * 24 - 9000}) {
      chThdSleepSeconds(s);
      chrono_timer::StopWatch sw;
      chThdSleepMilliseconds(1);
      measured.push_back(sw.time_elapsed().value());
      std::uint32_t t = chrono_timer::ticks_now();
      chThdSleepMicroseconds(33);
      // Each round stores a pair, the stopwatch's 1 ms and then this 33 us interval, which is why
      // the checks below step by two.
      measured.push_back(chrono_timer::time_elapsed_update(t).value());
    }
  });
  dev.run_to_end();
  ASSERT_EQ(measured.size(), 8u);
  for (std::size_t i = 0; i < measured.size(); i += 2) {
    EXPECT_FLOAT_EQ(measured[i], 1000.0f) << i;
    EXPECT_FLOAT_EQ(measured[i + 1], 33.0f) << i;
  }
}

// ---- version --------------------------------------------------------------------------------

TEST(FirmwareVersion, FortyNineCharactersOfNamePackageBoardAndCompiler) {
  const std::string_view v = version::firmware_version_text();
  EXPECT_EQ(v.size(), 49u);
  // The fixed parts take 17 characters in front and 13 at the end, leaving 19 between them. With
  // no bar in those 19, the one before the compiler is the first in the text.
  EXPECT_EQ(v.substr(0, 17), "zelk_mc-2023.3.0-");
  EXPECT_EQ(v.substr(36), "|GCC10.2.1-02");
  EXPECT_EQ(v.substr(17, 19).find('|'), std::string_view::npos);
  // An empty revision is accepted; otherwise it must have at least seven characters.
  EXPECT_EQ(version::git_rev().size() == 0 || version::git_rev().size() >= 7, true);
}

// ---- board identity -------------------------------------------------------------------------

TEST(BoardIdentity, FixedAnswersOfGpioAndPowerStage) {
  EXPECT_FALSE(hw::has_gates_driver_fault());
  EXPECT_TRUE(power_stage::is_drv_initialized());
  EXPECT_EQ(power_stage::read_fault_register(), 0);
  // Starting from nonzero values shows that the call really writes both zeros.
  std::uint16_t a = 7, b = 9;
  EXPECT_EQ(power_stage::fill_fault_details_async(a, b), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
}

// ---- reset entry points -----------------------------------------------------------------------

// Each entry point ends the firmware run; the device starts a fresh instance, whose main
// runs again from its start.
TEST(ResetEntryPoints, EachEndsTheRunAndTheDeviceStartsAFreshInstance) {
  struct Entry {
    const char* name;
    void (*reset)();
  } entries[] = {{"NVIC_SystemReset", NVIC_SystemReset},
                 {"Reset_Handler", Reset_Handler},
                 {"recovery_rst_handler", recovery_rst_handler}};
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    // These live outside the device, so they survive the reset and can count and compare across
    // both runs.
    int starts = 0;
    bool returned = false, fresh_instance = false;
    FirmwareDevice dev([&] {
      // Only the first run resets; without this condition the device would restart again and
      // again.
      if (++starts == 1) {
        // A mark in the instance's state: the next instance must not see it.
        zelk::instance().gateway.main_power = true;
        e.reset();
        returned = true;
      }
      fresh_instance = !zelk::instance().gateway.main_power;
    });
    dev.run_to_end();
    EXPECT_FALSE(returned);
    EXPECT_EQ(starts, 2);
    // One reboot but two instances, because the one the device started with counts too.
    EXPECT_EQ(dev.reboots, 1);
    EXPECT_EQ(dev.instances_made, 2);
    EXPECT_TRUE(fresh_instance);
  }
}
