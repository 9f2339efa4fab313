// Lanes on one carrier thread: each keeps its own thread-locals, a lane that waits hands the
// thread to the others, a lane that never waits still lets them run, and a join waits for
// the body whatever carries it.
#include "mock/lane_carrier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using mock::threads::Carrier;
using mock::threads::Lane;

namespace {

thread_local std::uintptr_t tl_owner = 0;

void register_owner() {
  mock::threads::register_lane_local([](std::uintptr_t& slot) { mock::threads::swap_lane_bits(tl_owner, slot); });
}

// Blocks the calling lane until `ready` holds (a hang guard of a minute).
template <class Ready>
bool wait_on_carrier(const Ready& ready) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const std::uint32_t mark = mock::threads::block_mark();
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    mock::threads::block(mark, 1ms);
  }
}

void wake_my_carrier() { mock::threads::current_carrier()->signal()->wake(); }

}  // namespace

TEST(LaneCarrier, LanesTakeTurnsOnOneThreadEachWithItsOwnThreadLocals) {
  register_owner();
  constexpr int rounds = 200;
  std::atomic<int> turn{0};
  std::atomic<bool> b_started{false};
  std::atomic<int> wrong{0};
  std::thread::id thread_a, thread_b;
  const auto play = [&](std::uintptr_t me, int first) {
    tl_owner = me;
    for (int i = 0; i < rounds; ++i) {
      if (!wait_on_carrier([&] { return turn.load() % 2 == first; })) return;
      if (tl_owner != me) ++wrong;
      ++turn;
      wake_my_carrier();
    }
  };
  std::shared_ptr<Lane> b;
  auto a = Carrier::start_thread([&] {
    thread_a = std::this_thread::get_id();
    // The other lane joins this carrier while this one runs; it starts once this one waits.
    if (!wait_on_carrier([&] { return b_started.load(); })) return;
    play(1, 0);
  });
  b = a->carrier()->add_lane([&] {
    thread_b = std::this_thread::get_id();
    b_started = true;
    wake_my_carrier();
    play(2, 1);
  });
  ASSERT_TRUE(b);
  a->join();
  b->join();
  EXPECT_EQ(turn.load(), 2 * rounds);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(thread_a, thread_b);
  EXPECT_NE(thread_a, std::this_thread::get_id());
  EXPECT_EQ(tl_owner, 0u);  // a lane's values never reach other threads
}

TEST(LaneCarrier, ALaneThatNeverWaitsStillLetsTheOthersRun) {
  std::atomic<bool> other_ran{false};
  std::atomic<bool> started{false};
  std::atomic<bool> gave_up{false};
  std::shared_ptr<Lane> other;
  auto busy = Carrier::start_thread([&] {
    if (!wait_on_carrier([&] { return started.load(); })) return;
    // Runs steps without ever waiting, until the other lane has had its turn.
    for (long i = 0; !other_ran.load(); ++i) {
      mock::threads::lane_tick();
      if (i > 100'000'000) {
        gave_up = true;
        return;
      }
    }
  });
  other = busy->carrier()->add_lane([&] {
    started = true;
    wake_my_carrier();
    // Gives the busy lane the thread first: it must hand it back by itself.
    const std::uint32_t mark = mock::threads::block_mark();
    mock::threads::block(mark, 1ms);
    other_ran = true;
  });
  ASSERT_TRUE(other);
  busy->join();
  other->join();
  EXPECT_TRUE(other_ran.load());
  EXPECT_FALSE(gave_up.load());
}

TEST(LaneCarrier, JoinWaitsForTheBodyAndALateLaneRunsOrIsRefused) {
  std::atomic<bool> done{false};
  auto lane = Carrier::start_thread([&] {
    const auto until = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < until) {
      const std::uint32_t mark = mock::threads::block_mark();
      mock::threads::block(mark, 1ms);
    }
    done = true;
  });
  const std::shared_ptr<Carrier> carrier = lane->carrier();
  lane->join();
  EXPECT_TRUE(lane->done());
  EXPECT_TRUE(done.load());
  // The carrier's thread ends with its last lane: a lane offered meanwhile either still runs
  // there or is refused, never left hanging.
  std::atomic<bool> late_ran{false};
  auto late = carrier->add_lane([&] { late_ran = true; });
  if (late) {
    late->join();
    EXPECT_TRUE(late_ran.load());
  } else {
    EXPECT_FALSE(late_ran.load());
  }
}
