// Packet round trip through a running actuator instance, untracked: a host frame enters the
// USB connection, "usb::read" and "usb::process" hand it to the command handler, the reply's
// last byte leaves. Shown in wall time, simulated time and simulation steps per round trip
// for a speed command with acknowledgement, a state request and a configuration read.
#include "../../tests/zelk_mc/comm/actuator_double.hpp"
#include "../../tests/zelk_mc/comm/comm_doubles.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "mock/thread_sim.hpp"
#include "zelk_mc/comm/actuator_commands.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/storage/flash.hpp"

#include <benchmark/benchmark.h>
#include <fibers/event.hpp>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Simulated clock that never waits: a step jumps straight to the deadline asked for, so sleeps
// cost no wall time. A deadline at or before now leaves the time alone, which keeps it from
// running backwards, but still counts as a step.
struct StepToDeadline : fibers::ReplayController {
  fibers::TimePoint now{};
  std::uint64_t steps = 0;
  fibers::TimePoint time_now() const override { return now; }
  bool replay_step(fibers::TimePoint deadline) override {
    ++steps;
    if (deadline > now) now = deadline;
    return true;
  }
};

class Host : public comm_test::HostEnd {
 public:
  void process_impl(const std::byte* data, std::size_t size) override {
    // Both fields are updated before the signal, so the loop that wakes on reply finds them
    // current.
    ++replies;
    last_size = size;
    (void)data;
    reply.signal();
  }
  std::size_t replies = 0;
  std::size_t last_size = 0;
  fibers::Event reply;
};

comm_test::bytes request(int kind) {
  switch (kind) {
    case 0: {
      // Six bytes: the command, four for the float, which memcpy puts at offsets 1 to 4 in the
      // machine's own byte order, and a closing 1 at offset 5.
      comm_test::bytes p{std::byte{232}, {}, {}, {}, {}, std::byte{1}};
      const float rpm = 1200.0f;
      std::memcpy(p.data() + 1, &rpm, 4);
      return p;
    }
    case 1:
      return {std::byte{235}};
    default:
      return {std::byte{14}};
  }
}

void BM_ActuatorRoundTrip(benchmark::State& state) {
  Host host;
  zelk::mock::MockConnection conn{host};
  actuator_test::FakeController mc;
  mc.record_calls = false;
  zelk::CommandsHandler handler(mc);
  USBAdapter usb(handler);
  zelk::mock::flash_sectors_t flash;
  const comm_test::bytes frame = host.frame(request(static_cast<int>(state.range(0))));
  std::chrono::microseconds sim_time{};
  std::uint64_t steps = 0;
  // The simulation gets a thread of its own, joined at once: the locals captured by reference
  // outlive it, and sim_time and steps are final when the counters below read them.
  std::thread([&] {
    StepToDeadline replay;
    mock::threads::ThreadSimulationContext ctx(&replay);
    ctx.bind();
    zelk::firmware_instance_t instance;
    zelk::instance_binder_t bind(instance);
    zelk::mock::bind_flash_sectors(&flash);
    ctx.run(
        [&] {
          zelk::mock::usb_connection() = &conn;
          usb.init();
          // Leaves a simulated millisecond after init() before t0 and s0 are read, so that
          // start-up in that time is not charged to the round trips.
          chThdSleepMilliseconds(1);
          const auto now = [] { return mock::threads::ThreadSimulationContext::instance().timeNow(); };
          const auto t0 = now();
          const auto s0 = replay.steps;
          for (auto _ : state) {
            conn.add_data(frame);
            // The next frame is added only after this wait, so requests go out one at a time.
            host.reply.wait();
          }
          // Taken before usb.stop(), as is steps, which keeps shutdown out of both totals.
          sim_time = std::chrono::duration_cast<std::chrono::microseconds>(now() - t0);
          steps = replay.steps - s0;
          usb.stop();
          zelk::mock::usb_connection() = nullptr;
          conn.add_data(std::span<const std::byte>{});
        },
        [] {});
  }).join();
  const auto n = static_cast<double>(state.iterations());
  // The test is for equality, so a surplus reply fails the run as a lost one does.
  if (host.replies != static_cast<std::size_t>(state.iterations())) state.SkipWithError("replies lost");
  state.counters["sim_us/round_trip"] = static_cast<double>(sim_time.count()) / n;
  state.counters["steps/round_trip"] = static_cast<double>(steps) / n;
  state.counters["reply_bytes"] = static_cast<double>(host.last_size);
}
// 0: [232, speed, 1]; 1: [235]; 2: [14].
BENCHMARK(BM_ActuatorRoundTrip)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
