#include <app_utils/locks.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using app_utils::lock_rank;
namespace lock_order = app_utils::lock_order;

namespace {

#if ZELK_LOCK_ORDER_CHECK

void take_one_then_the_other(lock_rank held, lock_rank taken) {
  app_utils::mutex first(held);
  app_utils::mutex second(taken);
  const app_utils::lock_guard a(first);
  const app_utils::lock_guard b(second);
}

void take_a_leaf_then_a_shared_lock() {
  app_utils::mutex leaf(lock_rank::leaf);
  app_utils::shared_mutex clients(lock_rank::clients);
  app_utils::unique_lock a(leaf);
  const app_utils::shared_lock b(clients);
}

// Two locks taken against their order, or two of one rank nested: the process ends at the
// second lock, naming both, before it could block.
TEST(LockRank, TakingALockOutOfOrderAbortsNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct case_t {
    lock_rank held, taken;
    const char* text;
  };
  const case_t cases[] = {
      {lock_rank::rx_queue, lock_rank::send, "taking the send lock while holding the rx_queue lock"},
      {lock_rank::leaf, lock_rank::state, "taking the state lock while holding the leaf lock"},
      {lock_rank::group, lock_rank::group, "taking the group lock while holding the group lock"},
      {lock_rank::sync, lock_rank::sync, "taking the sync lock while holding the sync lock"},
      {lock_rank::sync, lock_rank::group, "taking the group lock while holding the sync lock"},
      {lock_rank::turns, lock_rank::lockstep, "taking the lockstep lock while holding the turns lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(app_utils::lock_rank_name(c.taken));
    EXPECT_DEATH(take_one_then_the_other(c.held, c.taken), c.text);
  }
  // Through a unique_lock and a shared lock too.
  EXPECT_DEATH(take_a_leaf_then_a_shared_lock(), "taking the clients lock while holding the leaf lock");
}

void regroup_out_of_order() {
  app_utils::mutex lockstep(lock_rank::lockstep), staying(lock_rank::group), adopted(lock_rank::group),
      turns(lock_rank::turns);
  const app_utils::lock_guard a(lockstep);
  const app_utils::lock_guard b(staying);
  const app_utils::lock_guard c(turns);
  const app_utils::lock_guard d(adopted);
}

void a_second_group_lock_without_the_lockstep_lock() {
  app_utils::mutex lockstep(lock_rank::lockstep), first(lock_rank::group), second(lock_rank::group);
  {
    const app_utils::lock_guard a(lockstep);
  }
  const app_utils::lock_guard b(first);
  const app_utils::lock_guard c(second);
}

// Two group locks (regrouping) or two sync locks (a link) nest under the lockstep lock, which
// lets one thread at a time nest them; without it, or in the wrong place, the second aborts.
TEST(LockRank, TwoGroupOrSyncLocksNestOnlyUnderTheLockstepLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const lock_rank rank : {lock_rank::group, lock_rank::sync}) {
    SCOPED_TRACE(app_utils::lock_rank_name(rank));
    app_utils::mutex lockstep(lock_rank::lockstep), one(rank), other(rank), turns(lock_rank::turns);
    {
      const app_utils::lock_guard a(lockstep);
      const app_utils::lock_guard b(one);
      const app_utils::lock_guard c(other);
      const app_utils::lock_guard d(turns);
      EXPECT_EQ(lock_order::held(), 4);
    }
    EXPECT_EQ(lock_order::held(), 0);
  }
  EXPECT_DEATH(regroup_out_of_order(), "taking the group lock while holding the turns lock");
  EXPECT_DEATH(a_second_group_lock_without_the_lockstep_lock(), "taking the group lock while holding the group lock");
}

TEST(LockRank, LocksInOrderAndLetGoInAnyOrderPass) {
  app_utils::mutex send(lock_rank::send), rx(lock_rank::rx_queue), leaf(lock_rank::leaf);
  {
    app_utils::unique_lock a(send);
    app_utils::unique_lock b(rx);
    const app_utils::lock_guard c(leaf);
    EXPECT_EQ(lock_order::held(), 3);
    // The outer one goes first: the inner ones stay held, and the outer one may be taken again
    // only once they are gone.
    a.unlock();
    EXPECT_EQ(lock_order::held(), 2);
  }
  EXPECT_EQ(lock_order::held(), 0);
  // A unique_lock let go inside its scope (a wait's cancel hook) lets its holder take a lock of
  // an earlier rank meanwhile.
  app_utils::unique_lock b(rx);
  b.unlock();
  {
    const app_utils::lock_guard a(send);
  }
  b.lock();
  EXPECT_EQ(lock_order::held(), 1);
}

// A try never blocks, so it needs no order; what it took counts as held.
TEST(LockRank, ATryTakesNoOrderButCounts) {
  app_utils::mutex send(lock_rank::send), rx(lock_rank::rx_queue);
  app_utils::unique_lock b(rx);
  app_utils::unique_lock a(send, std::defer_lock);
  ASSERT_TRUE(a.try_lock());
  EXPECT_EQ(lock_order::held(), 2);
  a.unlock();
  EXPECT_EQ(lock_order::held(), 1);
}

void end_holding(lock_rank rank) {
  app_utils::mutex m(rank);
  const app_utils::lock_guard held(m);
  lock_order::ends_outside_locks("a simulation ends");
}

// An object whose end takes locks and joins threads ends outside every lock, whatever the
// rank: under the connect lock, which comes before every lock such an end takes, as much as
// under the state lock, which comes after some.
TEST(LockRank, AnEndUnderAnyLockAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(end_holding(lock_rank::state), "a simulation ends while holding the state lock");
  EXPECT_DEATH(end_holding(lock_rank::connect), "a simulation ends while holding the connect lock");
  lock_order::ends_outside_locks("a simulation ends");  // nothing held: nothing to say
}

#endif

// A condition variable waits with the std::unique_lock under an app_utils::unique_lock: the
// lock is held again when the wait returns, and the rank stays counted across it.
TEST(LockTypes, AConditionVariableWaitsWithTheNativeLock) {
  app_utils::mutex m(lock_rank::rx_queue);
  std::condition_variable cv;
  bool ready = false;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const app_utils::lock_guard g(m);
    ready = true;
    cv.notify_all();
  });
  {
    app_utils::unique_lock l(m);
    cv.wait(l.native(), [&] { return ready; });
    EXPECT_TRUE(l.owns_lock());
    EXPECT_TRUE(l.native().owns_lock());
#if ZELK_LOCK_ORDER_CHECK
    EXPECT_EQ(lock_order::held(), 1);
#endif
  }
  other.join();
  // Released with its scope: another thread takes it at once.
  std::thread([&] {
    app_utils::unique_lock l(m, std::defer_lock);
    EXPECT_TRUE(l.try_lock());
  }).join();
}

// A thread waiting for one of our locks is inside the module: the count a bench's look at it
// reads is up for as long as it waits (only once it is set up: a thread nothing looks at counts
// nothing), and down once it has the lock.
TEST(LockTypes, AThreadWaitingForALockCountsItselfInside) {
  app_utils::mutex m(lock_rank::leaf);
  app_utils::shared_mutex s(lock_rank::clients);
  for (const bool shared : {false, true}) {
    std::shared_ptr<std::atomic<int>> count;
    std::atomic<bool> set_up{false};
    std::atomic<bool> took{false};
    std::unique_lock<app_utils::mutex> hold_m(m, std::defer_lock);
    std::unique_lock<app_utils::shared_mutex> hold_s(s, std::defer_lock);
    shared ? hold_s.lock() : hold_m.lock();
    std::thread waiter([&] {
      count = app_utils::own_inside_count();
      {
        const app_utils::inside_scope edge;
        EXPECT_EQ(count->load(), 1);
      }
      set_up = true;
      if (shared) {
        const app_utils::shared_lock l(s);
      } else {
        const app_utils::lock_guard l(m);
      }
      took = true;
      EXPECT_EQ(count->load(), 0);
    });
    while (!set_up) std::this_thread::yield();
    // Bounded: without the count the waiter would never show it, and the test fails, not hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count->load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(count->load(), 1);
    EXPECT_FALSE(took);
    shared ? hold_s.unlock() : hold_m.unlock();
    waiter.join();
    // The count outlives its thread for a look that still holds it.
    EXPECT_EQ(count->load(), 0);
  }
}

// A lock that notes the count of the thread taking it at each of its calls, and whose try
// succeeds or not as a case says: what our locks' takes show while they take, which a look
// from outside could catch only by chance.
struct probe_lock {
  bool free = true;
  const std::atomic<int>* count = nullptr;
  std::vector<std::string> seen;
  bool try_lock() {
    seen.push_back("try " + std::to_string(count->load()));
    return free;
  }
  void lock() { seen.push_back("lock " + std::to_string(count->load())); }
  bool try_lock_shared() { return try_lock(); }
  void lock_shared() { lock(); }
};

// A lock taken at once counts nothing, not even while it is taken; one that must be waited for
// counts the thread inside for the wait.
TEST(LockTypes, OnlyATakeThatWaitsCountsTheThreadInside) {
  struct case_t {
    bool free, shared;
    std::vector<std::string> seen;
  };
  const case_t cases[] = {
      {true, false, {"try 0"}},
      {true, true, {"try 0"}},
      {false, false, {"try 0", "lock 1"}},
      {false, true, {"try 0", "lock 1"}},
  };
  // On a thread of its own: the count set up here stays with its thread.
  std::thread([&] {
    const std::shared_ptr<std::atomic<int>> count = app_utils::own_inside_count();
    for (const case_t& c : cases) {
      probe_lock lock{c.free, count.get(), {}};
      if (c.shared) {
        app_utils::detail::lock_shared_counted(lock);
      } else {
        app_utils::detail::lock_counted(lock);
      }
      EXPECT_EQ(lock.seen, c.seen) << (c.free ? "free" : "held") << (c.shared ? ", shared" : "");
      EXPECT_EQ(count->load(), 0);
    }
  }).join();
}

}  // namespace
