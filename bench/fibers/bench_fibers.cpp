// Fiber switch cost next to Boost.Context's jump_fcontext, and the cost of a
// timed wait plus wake through the scheduler (by expiry and by event signal).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "alloc_counter.hpp"
#include "fibers/context.hpp"
#include "fibers/event.hpp"
#include "fibers/scheduler.hpp"

using zelk::bench::allocation_count;

namespace {

constexpr size_t kStack = 64 * 1024;

// ---- raw switch: A -> B -> A per iteration (two switches)
struct RawPair {
  fiber_state main{};
  fiber_state other{};
};
RawPair* g_raw = nullptr;

void rawBounce(void*) {
  for (;;) fiber_swap(&g_raw->other, &g_raw->main);
}

void BM_FiberSwapRoundTrip(benchmark::State& state) {
  std::unique_ptr<char[]> stack(new char[kStack + 16]);
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(stack.get()) + 15) & ~uintptr_t{15});
  RawPair pair;
  g_raw = &pair;
  fiber_set_target(&pair.other, base, kStack, &rawBounce, nullptr);
  for (auto _ : state) fiber_swap(&pair.main, &pair.other);
  state.SetItemsProcessed(2 * state.iterations());  // items = switches
}
BENCHMARK(BM_FiberSwapRoundTrip);

// ---- the same through FiberContext (what the scheduler calls)
void BM_FiberContextRoundTrip(benchmark::State& state) {
  using fibers::Allocator;
  using fibers::FiberContext;
  FiberContext main(Allocator::Default);
  FiberContext* mainPtr = &main;
  FiberContext* selfPtr = nullptr;
  FiberContext other(Allocator::Default, kStack, [&] {
    for (;;) selfPtr->switchTo(*mainPtr);
  });
  selfPtr = &other;
  for (auto _ : state) main.switchTo(other);
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_FiberContextRoundTrip);

#if ZELK_BENCH_BOOST_CONTEXT
// Declared from Boost.Context's documented fcontext interface (C linkage).
extern "C" {
typedef void* fcontext_t;
struct transfer_t {
  fcontext_t fctx;
  void* data;
};
transfer_t jump_fcontext(fcontext_t const to, void* vp);
fcontext_t make_fcontext(void* sp, std::size_t size, void (*fn)(transfer_t));
}

void fcontextBounce(transfer_t t) {
  for (;;) t = jump_fcontext(t.fctx, nullptr);
}

void BM_BoostJumpFcontextRoundTrip(benchmark::State& state) {
  std::unique_ptr<char[]> stack(new char[kStack + 16]);
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(stack.get()) + 15) & ~uintptr_t{15});
  fcontext_t ctx = make_fcontext(base + kStack, kStack, &fcontextBounce);
  for (auto _ : state) ctx = jump_fcontext(ctx, nullptr).fctx;
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_BoostJumpFcontextRoundTrip);
#endif

// ---- scheduler: timed waits under a replay controller that jumps to each deadline
struct JumpToDeadline : fibers::ReplayController {
  fibers::TimePoint now{};
  fibers::TimePoint time_now() const override { return now; }
  bool replay_step(fibers::TimePoint deadline) override {
    now = deadline;
    return true;
  }
};

template <typename Body>
void runOnScheduler(benchmark::State& state, Body body) {
  JumpToDeadline replay;
  fibers::Scheduler::Config c;
  c.replayController = &replay;
  fibers::Scheduler sched(c);
  sched.bind();
  body(sched, replay);
  fibers::Scheduler::Fiber::current()->worker()->wait(nullptr);
  sched.clear_tasks();
  fibers::Scheduler::unbind();
  (void)state;
}

// One fiber sleeps 1 us per iteration: suspend, replay step, expiry, resume.
void BM_TimedWaitExpiry(benchmark::State& state) {
  uint64_t allocs = 0;
  runOnScheduler(state, [&](fibers::Scheduler& sched, JumpToDeadline& replay) {
    sched.enqueue(fibers::Task([&] {
      auto* worker = fibers::Scheduler::Fiber::current()->worker();
      const uint64_t before = allocation_count();
      for (auto _ : state) {
        const fibers::TimePoint deadline = replay.now + std::chrono::microseconds(1);
        benchmark::DoNotOptimize(worker->wait(&deadline));
      }
      allocs = allocation_count() - before;
    }));
  });
  state.counters["allocs_per_iter"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimedWaitExpiry);

// A timed event wait woken by a signal from another fiber, then the signaller
// waits in turn: per iteration one timed wait + signal + wake and two switches.
void BM_TimedEventWaitSignal(benchmark::State& state) {
  uint64_t allocs = 0;
  fibers::Event ping, pong;
  runOnScheduler(state, [&](fibers::Scheduler& sched, JumpToDeadline&) {
    bool done = false;
    sched.enqueue(fibers::Task([&] {
      while (!done) {
        ping.wait_for(std::chrono::milliseconds(10));
        pong.signal();
      }
    }));
    sched.enqueue(fibers::Task([&] {
      const uint64_t before = allocation_count();
      for (auto _ : state) {
        ping.signal();
        benchmark::DoNotOptimize(pong.wait_for(std::chrono::milliseconds(10)));
      }
      allocs = allocation_count() - before;
      done = true;
      ping.signal();
    }));
  });
  state.counters["allocs_per_iter"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimedEventWaitSignal);

}  // namespace
