// Lanes on one carrier thread: each keeps its own thread-locals, a lane that waits hands the
// thread to the others, a lane that never waits still lets them run, and a join waits for
// the body whatever carries it.
#include "mock/lane_carrier.hpp"
#include "stall_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using mock::threads::Carrier;
using mock::threads::Lane;

namespace {

thread_local std::uintptr_t tl_owner = 0;

void register_owner() {
  mock::threads::register_lane_local([](std::uintptr_t& slot) { mock::threads::swap_lane_bits(tl_owner, slot); });
}

// Blocks the calling lane until `ready` holds (a hang guard of a minute, longer when sanitized).
template <class Ready>
bool wait_on_carrier(const Ready& ready) {
  const auto give_up = test_support::stall_guard(60s);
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

// A lane parked while it holds a ranked lock (a simulation's control lock across a wait for a
// partner) holds it for itself alone: the lane the carrier runs meanwhile takes a lock of the
// same rank as a thread of its own would, and the lock order sees each lane's locks apart.
TEST(LaneCarrier, EachLaneHoldsItsOwnRankedLocks) {
  app_utils::mutex mine{app_utils::lock_rank::leaf}, theirs{app_utils::lock_rank::leaf};
  std::atomic<bool> b_took{false};
  std::atomic<int> held_by_b{-1};
  std::shared_ptr<Lane> b;
  auto a = Carrier::start_thread([&] {
    app_utils::lock_guard lk(mine);
    ASSERT_TRUE(wait_on_carrier([&] { return b_took.load(); }));
  });
  b = a->carrier()->add_lane([&] {
    {
      app_utils::lock_guard lk(theirs);
#if ZELK_LOCK_ORDER_CHECK
      held_by_b = app_utils::lock_order::held();  // its own lock alone
#else
      held_by_b = 1;
#endif
    }
    b_took = true;
    wake_my_carrier();
  });
  ASSERT_TRUE(b);
  a->join();
  b->join();
  EXPECT_EQ(held_by_b.load(), 1);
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

// Three lanes all ready at once run least advanced first, whatever the order they came in.
TEST(LaneCarrier, TheLeastAdvancedReadyLaneRunsFirst) {
  std::atomic<std::int64_t> progress[3] = {30, 10, 20};
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  std::vector<int> order;  // carrier thread; read here after the joins
  auto first = Carrier::start_thread(
      [&] {
        if (!wait_on_carrier([&] { return waiting.load() == 2; })) return;
        go = true;
        // Ready again at once, behind the two less advanced lanes.
        const std::uint32_t mark = mock::threads::block_mark();
        wake_my_carrier();
        mock::threads::block(mark, 1ms);
        order.push_back(0);
      },
      &progress[0]);
  std::vector<std::shared_ptr<Lane>> others;
  for (int id : {2, 1}) {
    others.push_back(first->carrier()->add_lane(
        [&, id] {
          ++waiting;
          if (wait_on_carrier([&] { return go.load(); })) order.push_back(id);
        },
        &progress[id]));
    ASSERT_TRUE(others.back());
  }
  first->join();
  for (auto& l : others) l->join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

// A lane that blocks for wake-ups naming its seat stays blocked through its neighbour's
// wake-ups of the carrier, and runs at once when one names it: from a neighbour, from
// another thread, or from itself between taking the seat and blocking.
TEST(LaneCarrier, ALaneBlockedForItsOwnWakeUpsRunsOnlyWhenNamed) {
  enum class from { neighbour, other_thread, itself };
  for (const from waker : {from::neighbour, from::other_thread, from::itself}) {
    SCOPED_TRACE(static_cast<int>(waker));
    constexpr int neighbour_wakes = 200;
    std::atomic<bool> neighbour_started{false};
    std::atomic<std::uint32_t> seat{mock::threads::CarrierSignal::no_seat};
    std::atomic<bool> named{false};
    std::atomic<bool> woke_unnamed{false};
    std::atomic<bool> woke{false};
    std::atomic<int> neighbour_turns{0};
    auto sleeper = Carrier::start_thread([&] {
      if (!wait_on_carrier([&] { return neighbour_started.load(); })) return;
      const std::uint32_t mark = mock::threads::block_mark();
      const std::uint32_t mine = mock::threads::take_wake_seat();
      if (waker == from::itself) {
        named = true;
        mock::threads::current_carrier()->signal()->wake(mine);
      }
      seat = mine;
      // Far beyond the test's time: a lost wake-up shows as a missing one.
      const auto start = std::chrono::steady_clock::now();
      mock::threads::block(mark, 60s, mine);
      if (!named.load()) woke_unnamed = true;
      if (std::chrono::steady_clock::now() - start < 30s) woke = true;
    });
    auto neighbour = sleeper->carrier()->add_lane([&] {
      neighbour_started = true;
      wake_my_carrier();
      if (!wait_on_carrier([&] { return seat.load() != mock::threads::CarrierSignal::no_seat; })) return;
      for (int i = 0; i < neighbour_wakes && !sleeper->done(); ++i) {
        // Ready again at once: the sleeper, if it were ready too, would go first on the tie.
        const std::uint32_t mark = mock::threads::block_mark();
        wake_my_carrier();
        mock::threads::block(mark, 1ms);
        ++neighbour_turns;
      }
      if (waker == from::neighbour) {
        named = true;
        mock::threads::current_carrier()->signal()->wake(seat.load());
      }
    });
    ASSERT_TRUE(neighbour);
    if (waker == from::other_thread) {
      const auto give_up = test_support::stall_guard(60s);
      while (neighbour_turns.load() < neighbour_wakes && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      named = true;
      sleeper->carrier()->signal()->wake(seat.load());
    }
    sleeper->join();
    neighbour->join();
    EXPECT_FALSE(woke_unnamed.load());
    EXPECT_TRUE(woke.load());
    if (waker != from::itself) {
      EXPECT_EQ(neighbour_turns.load(), neighbour_wakes);
    }
  }
}

// A lane that ran alone for many steps without waiting still lets a lane added later run.
TEST(LaneCarrier, ALaneAddedBesideOneThatRanAloneWithoutWaitingRuns) {
  std::atomic<bool> ran_alone{false};
  std::atomic<bool> other_ran{false};
  std::atomic<bool> gave_up{false};
  auto busy = Carrier::start_thread([&] {
    for (long i = 0; !other_ran.load(); ++i) {
      mock::threads::lane_tick();
      if (i == 100'000) ran_alone = true;
      if (i > 100'000'000) {
        gave_up = true;
        return;
      }
    }
  });
  while (!ran_alone.load() && !busy->done()) std::this_thread::sleep_for(1ms);
  auto other = busy->carrier()->add_lane([&] { other_ran = true; });
  busy->join();
  if (other) other->join();
  EXPECT_TRUE(other_ran.load());
  EXPECT_FALSE(gave_up.load());
}

// A late wake-up may name a seat its carrier never had (the signal was another carrier's, or
// the inbox's lane sat elsewhere): the lanes only look again. The seats named are the one
// right after the two held and the last one.
TEST(LaneCarrier, AWakeUpNamingASeatNobodyHoldsOnlyMakesTheLanesLookAgain) {
  constexpr std::uint32_t next_seat = 2, far_seat = mock::threads::CarrierSignal::seats - 1;
  std::atomic<int> turns{0};
  std::atomic<bool> b_started{false};
  auto a = Carrier::start_thread([&] {
    if (!wait_on_carrier([&] { return b_started.load(); })) return;
    mock::threads::current_carrier()->signal()->wake(next_seat);
    mock::threads::current_carrier()->signal()->wake(far_seat);
    for (int i = 0; i < 100; ++i) {
      const std::uint32_t mark = mock::threads::block_mark();
      wake_my_carrier();
      mock::threads::block(mark, 1ms);
      ++turns;
    }
  });
  a->carrier()->signal()->wake(next_seat);  // from another thread, too
  a->carrier()->signal()->wake(far_seat);
  auto b = a->carrier()->add_lane([&] {
    b_started = true;
    wake_my_carrier();
    wait_on_carrier([&] { return a->done(); });
  });
  ASSERT_TRUE(b);
  a->join();
  b->join();
  EXPECT_EQ(turns.load(), 100);
}
