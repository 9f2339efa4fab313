// Step sampling of a simulated actuator: counts, the interrupt synchronisation, fault
// entries, the ring, sample times; and two untracked runs giving the same bits.
#include "sim_helpers.hpp"

#include "zelk_mc/zelk_mc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using simdev_test::start_untracked;
using simdev_test::thrown_text;
using testing::HasSubstr;
using zelk::FaultType;
using zelk::MCSimulation;
using namespace std::chrono_literals;

namespace {

// A started actuator whose sampling the tests drive by hand on its simulation thread.
struct Sampling : testing::Test {
  // The member sim is built by its own initialiser before this body runs, so it can be started
  // here. Each test therefore begins with a started simulation that it drives by hand.
  Sampling() { start_untracked(sim); }
  // Callers pass lambdas that capture locals by reference, so fn must have finished by the time
  // this returns.
  void on_sim(const std::function<void()>& fn) { sim.run_custom_task("t", fn, true, true); }
  // One sample attempt as the controller makes it, with the interrupt flag given; made while
  // paused, so that no step of the running firmware samples in between.
  void attempt(std::chrono::microseconds t, bool isr) {
    // The flag has to be up before the attempt: while sampling is synchronised, take_sample
    // without it records nothing and leaves the count alone.
    if (isr) sim.set_sample_ready();
    sim.take_sample(t);
  }
  void set_fault(FaultType f) {
    // Running the fault change as a task lets the firmware go on, and its own sampling could then
    // add entries or use up the count. Sampling is therefore off meanwhile. The count is read
    // first because stop_sampling sets it to 0, and restoring it keeps a negative, unlimited
    // setting as it was.
    const int n = sim.get_samples_to_take();
    sim.stop_sampling();
    on_sim([&] {
      if (f == FaultType::NoFault)
        sim.get_zelk_mc()->clear_fault_state();
      else
        sim.get_zelk_mc()->fault_stop(f);
    });
    sim.set_sampling(n);
  }
  MCSimulation sim{"sim", zelk::ZelkModel::ZELK_A_450};
};

}  // namespace

TEST_F(Sampling, StartSamplingTakesExactlyTheCountFollowingTheAdcInterrupt) {
  EXPECT_TRUE(sim.is_sync_sampling_with_isr()) << "the PWM timer runs after start-up";
  sim.start_sampling(3);
  sim.run(5ms);
  EXPECT_EQ(sim.get_samples().size(), 3u);
  EXPECT_EQ(sim.sampled_currents.size(), 3u);
  EXPECT_EQ(sim.get_samples_to_take(), 0);
  // A count that has run down to 0 means off, so a further step is refused even with the
  // interrupts still coming.
  EXPECT_FALSE(sim.should_sample_now(sim.get_motor_steps()));
  // Samples follow the simulated interrupts: strictly increasing step starts.
  const auto& s = sim.get_samples();
  EXPECT_LT(std::get<0>(s[0]).value(), std::get<0>(s[1]).value());
  EXPECT_LT(std::get<0>(s[1]).value(), std::get<0>(s[2]).value());
}

TEST_F(Sampling, NoInterruptSinceTheLastSampleNoSampleAndNoCountChange) {
  sim.set_sync_sampling_with_isr(true);
  sim.start_sampling(3);
  // The flagged attempt takes one sample, lowers the count from 3 to 2 and uses up the flag, which
  // is why the next attempt at 1250us finds none.
  attempt(1000us, true);
  ASSERT_EQ(sim.get_samples().size(), 1u);
  EXPECT_FLOAT_EQ(std::get<0>(sim.get_samples()[0]).value(), 0.001f) << "the step's start";
  attempt(1250us, false);
  EXPECT_EQ(sim.get_samples().size(), 1u);
  EXPECT_EQ(sim.get_samples_to_take(), 2);
  // Unsynchronised: every attempt samples.
  sim.set_sync_sampling_with_isr(false);
  // These two attempts use the remaining count of 2, giving three samples in all. The one at
  // 2000us then meets a count of 0.
  attempt(1500us, false);
  attempt(1750us, false);
  EXPECT_EQ(sim.get_samples().size(), 3u);
  attempt(2000us, false);
  EXPECT_EQ(sim.get_samples().size(), 3u) << "three taken: sampling is off";
}

TEST_F(Sampling, CountsZeroNegativeAndTooLarge) {
  sim.start_sampling(0);
  // A request for 0 samples is stored as -1, which samples without limit. It does not mean off,
  // which is the stored value 0.
  EXPECT_EQ(sim.get_samples_to_take(), -1);
  sim.set_sampling(-5);
  for (int i = 0; i < 4; ++i) attempt(std::chrono::microseconds(i), true);
  // A negative count is not lowered by sampling: four samples were taken and -5 is still there.
  EXPECT_EQ(sim.get_samples_to_take(), -5);
  EXPECT_EQ(sim.get_samples().size(), 4u);
  sim.stop_sampling();
  EXPECT_FALSE(sim.should_sample_now(0));
  // Counts the int setting cannot hold would turn sampling off or make it unlimited.
  const std::size_t int_max = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // With a 32-bit int, 2^31 would wrap to a negative count, which is unlimited, and 2^32 would be
  // cut to 0, which is off. The count of 0 checked below is the one stop_sampling left, so a
  // refused call changes nothing.
  for (std::size_t n : {int_max + 1, std::size_t{1} << 32}) {
    EXPECT_THAT(thrown_text([&] { sim.start_sampling(n); }), HasSubstr("sample count too large"));
    EXPECT_EQ(sim.get_samples_to_take(), 0);
  }
  sim.start_sampling(int_max);
  EXPECT_EQ(sim.get_samples_to_take(), std::numeric_limits<int>::max());
}

// An entry is made when a sample sees a fault that differs from the one in the sample before and
// is not NoFault. So N, A, N, A gives two entries, A, A, A gives one, and A, B gives two without a
// NoFault between them.
TEST_F(Sampling, FaultEntriesForEachChangeToAFault) {
  struct Case {
    std::vector<FaultType> seen;
    std::vector<FaultType> entries;
  };
  const FaultType A = FaultType::OverCurrent, B = FaultType::BoardOverheat, N = FaultType::NoFault;
  const Case cases[] = {
      {{N, A, N, A}, {A, A}},
      {{A, A, A}, {A}},
      {{A, B}, {A, B}},
  };
  for (const Case& c : cases) {
    sim.set_sampling(-1);
    // The second case begins with the fault the first one ended on. Without a sampled NoFault in
    // between, its first A would be no change and its entry would be missing. The samples are
    // cleared only after that, so that the list starts empty.
    set_fault(N);
    attempt(0us, true);  // last sampled fault: none
    sim.clear_samples();
    for (FaultType f : c.seen) {
      set_fault(f);
      attempt(1000us, true);
    }
    std::vector<FaultType> got;
    for (const auto& e : sim.get_sampled_faults()) got.push_back(e.fault);
    EXPECT_EQ(got, c.entries);
  }
}

TEST_F(Sampling, RingKeepsTheNewestAndCurrentsSurviveClearing) {
  sim.reset_sampling_buffer(5);
  EXPECT_EQ(sim.get_sampling_capacity(), 5u);
  sim.set_sampling(-1);
  // Seven samples at 0 to 6 ms go into five places, so those at 0 and 1 ms are dropped. Index 0 is
  // the oldest one kept, at 2 ms, and index 4 the newest, at 6 ms.
  for (int i = 0; i < 7; ++i) attempt(std::chrono::microseconds(1000 * i), true);
  ASSERT_EQ(sim.get_samples().size(), 5u);
  EXPECT_FLOAT_EQ(std::get<0>(sim.get_samples()[0]).value(), 0.002f);
  EXPECT_FLOAT_EQ(std::get<0>(sim.get_samples()[4]).value(), 0.006f);
  // The currents are kept apart from the ring: its capacity does not limit them, and neither
  // clearing the samples nor a new buffer removes them.
  EXPECT_EQ(sim.sampled_currents.size(), 7u);
  sim.clear_samples();
  sim.reset_sampling_buffer(8);
  EXPECT_EQ(sim.get_samples().size(), 0u);
  EXPECT_EQ(sim.sampled_currents.size(), 7u);
}

// A capacity the buffer cannot hold (its storage is reserved whole: 1 GiB at most) is refused,
// naming the bound, before anything changes: the buffer keeps its capacity and its samples.
TEST_F(Sampling, ACapacityBeyondTheBoundIsRefusedAndTheBufferStays) {
  constexpr std::size_t most = MCSimulation::max_sampling_capacity;
  // The equality is exact, so it holds only while the size of sample_t divides 2^30, that is,
  // while it is a power of two. A new member in the sample can break it.
  EXPECT_EQ(most * sizeof(MCSimulation::sample_t), std::size_t{1} << 30);
  sim.reset_sampling_buffer(5);
  sim.set_sampling(-1);
  for (int i = 0; i < 7; ++i) attempt(std::chrono::microseconds(1000 * i), true);
  // The start times are copied out as plain floats, so the contents before and after a refused
  // call can be compared by value.
  const auto times = [&] {
    std::vector<float> t;
    for (const auto& sample : sim.get_samples()) t.push_back(std::get<0>(sample).value());
    return t;
  };
  const std::vector<float> kept = times();
  ASSERT_EQ(kept.size(), 5u);
  // Zero and most + 1 lie just outside the range. For 2^62 the size in bytes wraps round to 0 in
  // 64 bits, so a check made on that product would let it through; the count itself has to be
  // compared.
  for (const std::size_t capacity : {std::size_t{0}, most + 1, std::size_t{1000000000}, std::size_t{1} << 62,
                                     std::numeric_limits<std::size_t>::max()}) {
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { sim.reset_sampling_buffer(capacity); }),
              "sampling buffer capacity out of range: " + std::to_string(capacity) +
                  " - a sampling buffer holds 1 to " + std::to_string(most) + " samples (1 GiB of storage at " +
                  std::to_string(sizeof(MCSimulation::sample_t)) + " bytes a sample)");
    EXPECT_EQ(sim.get_sampling_capacity(), 5u);
    EXPECT_EQ(times(), kept);
  }
  // Both ends of the range are accepted, and an accepted reset drops the samples held, here the
  // five from above.
  for (const std::size_t capacity : {std::size_t{1}, most}) {
    sim.reset_sampling_buffer(capacity);
    EXPECT_EQ(sim.get_sampling_capacity(), capacity);
    EXPECT_TRUE(sim.get_samples().empty());
  }
}

TEST(SamplingErrors, SamplingWithoutFirmwareRaises) {
  MCSimulation sim("sim");
  // Asking for samples needs no firmware. Only taking one does, so the error comes from
  // take_sample.
  sim.start_sampling(1);
  EXPECT_THAT(thrown_text([&] { sim.take_sample(0us); }),
              HasSubstr("zelk_mc is not set - was the simulation started?"));
}

namespace {

struct run_record_t {
  std::uint64_t steps = 0;
  // The raw bytes of each sampled model, one after another. Comparing bytes also tells 0.0 from
  // -0.0 and lets equal NaN patterns match, which comparing floats would not.
  std::vector<std::byte> model_states;
  std::vector<float> times;
  std::vector<std::array<float, 3>> currents;
  zelk::mock::flash_sectors_t flash;
};

// Each call builds its own simulation with fresh flash, so nothing carries over between runs. The
// record owns copies of all it returns, because sim is gone once the function ends.
run_record_t run_once() {
  MCSimulation sim("det", zelk::ZelkModel::ZELK_A_450);
  sim.set_configuration(zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450, "det"), true);
  sim.set_track_real_time(false);
  sim.init(false);
  // A count of 0 samples without limit, over the whole 2 s: 10 ms at rest, then 1990 ms after the
  // speed command.
  sim.start_sampling(0);
  sim.run(10ms);
  sim.set_speed(rpm_t(1000.0f));
  sim.run(1990ms);
  run_record_t r;
  r.steps = sim.simulated_steps();
  for (const auto& [t, model, foc] : sim.get_samples()) {
    r.times.push_back(t.value());
    const auto* p = reinterpret_cast<const std::byte*>(&model);
    r.model_states.insert(r.model_states.end(), p, p + sizeof model);
  }
  r.currents = sim.sampled_currents;
  r.flash = sim.flash_sectors;
  return r;
}

}  // namespace

TEST(SamplingDeterminism, TwoUntrackedRunsGiveTheSameBits) {
  const run_record_t a = run_once();
  const run_record_t b = run_once();
  // Two runs that never stepped would also be equal, so the test first makes sure that something
  // ran.
  EXPECT_GT(a.steps, 0u);
  EXPECT_EQ(a.steps, b.steps);
  EXPECT_EQ(a.times, b.times);
  EXPECT_EQ(a.currents, b.currents);
  EXPECT_TRUE(a.model_states == b.model_states);
  for (std::size_t i = 0; i < a.flash.sectors.size(); ++i)
    EXPECT_TRUE(a.flash.sectors[i] == b.flash.sectors[i]) << "sector " << i;
  // At least one of these two sectors must hold data; otherwise the comparison above could pass on
  // empty flash.
  EXPECT_FALSE(a.flash.sectors[4].empty() && a.flash.sectors[5].empty());
}
