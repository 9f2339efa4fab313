// A gateway with actuators in lockstep repeats its run byte for byte: the frames on the bus,
// what reaches the host, the actuators' samples, motor states and flash, whatever the number
// of cores the simulation threads may use and however busy those cores are.
#include "gateway_bench.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using gateway_bench::bench_t;
using gateway_bench::outcome_t;

namespace {

// The simulation threads run on the first `cores` processors of this process, with `load`
// busy threads beside them, the group on `carriers` carrier threads (0: one per processor).
struct cpu_setup_t {
  int cores;
  int load;
  std::size_t carriers = 1;
};

outcome_t run_bench(int n, cpu_setup_t cpu, std::chrono::microseconds span) {
  gateway_bench::pinned_t pinned(cpu.cores);
  gateway_bench::load_t load(cpu.load);
  gateway_bench::carriers_t carriers(cpu.carriers);
  bench_t b(n, 2000);
  const auto end = b.gw->simulated_time() + span;
  b.run_to(end);
  for (std::size_t i = 0; i < b.actuators.size(); ++i) {
    const auto& a = b.actuators[i];
    EXPECT_EQ(a->simulated_time(), end);
    EXPECT_EQ(a->lockstep_give_up_count(), b.give_ups_at_start[i]) << a->name();
  }
  EXPECT_EQ(b.gw->simulated_time(), end);
  EXPECT_EQ(b.gw->late_input_count(), 0u);
  return b.outcome();
}

TEST(GatewayRepeat, RunsRepeatByteForByteOnOneTwoOrAllCoresAndUnderLoad) {
  constexpr int n = 4;
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  const outcome_t first = run_bench(n, {all, 0}, 100ms);
  ASSERT_GT(first.to_host.size(), 20u);
  ASSERT_GT(first.frames.size(), 1000u);
  for (const auto& s : first.samples) ASSERT_FALSE(s.empty());
  // The gateway has nothing to send during these runs: its actuators run ahead of it, on
  // carriers of their own when spread.
  for (const cpu_setup_t cpu :
       {cpu_setup_t{1, 0}, cpu_setup_t{2, 0}, cpu_setup_t{2, 2}, cpu_setup_t{all, all}, cpu_setup_t{all, 0, 0},
        cpu_setup_t{2, 2, 0}, cpu_setup_t{all, all, 0}}) {
    const outcome_t again = run_bench(n, cpu, 100ms);
    const auto where = [&] {
      return ::testing::Message() << cpu.cores << " core(s), load " << cpu.load << ", "
                                  << (cpu.carriers == 1 ? "one carrier" : "spread");
    };
    EXPECT_TRUE(again.to_host == first.to_host) << where();
    EXPECT_TRUE(again.frames == first.frames) << where();
    EXPECT_TRUE(again.samples == first.samples) << where();
    EXPECT_TRUE(again.states == first.states) << where();
    EXPECT_TRUE(again.flash == first.flash) << where();
  }
}

}  // namespace
