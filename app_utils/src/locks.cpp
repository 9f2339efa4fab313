// The lock-rank check (see locks.hpp).
#include <app_utils/locks.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace app_utils {

namespace detail {
thread_local std::atomic<int>* tl_inside = nullptr;
}  // namespace detail

namespace {
struct inside_holder {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  inside_holder() { detail::tl_inside = count.get(); }
  ~inside_holder() { detail::tl_inside = nullptr; }
};
}  // namespace

const std::shared_ptr<std::atomic<int>>& own_inside_count() {
  thread_local const inside_holder holder;
  return holder.count;
}

inside_scope::inside_scope() noexcept {
  try {
    count_ = own_inside_count().get();
    count_->fetch_add(1, std::memory_order_seq_cst);
  } catch (...) {
    // Without the count the thread is looked at as any thread between calls.
    count_ = nullptr;
  }
}

const char* lock_rank_name(lock_rank rank) noexcept {
  switch (rank) {
#define ZELK_LOCK_RANK_NAME(name) \
  case lock_rank::name:           \
    return #name;
    ZELK_LOCK_RANKS(ZELK_LOCK_RANK_NAME)
#undef ZELK_LOCK_RANK_NAME
  }
  return "?";
}

#if ZELK_LOCK_ORDER_CHECK
namespace lock_order {
namespace {

// Trivially destructible: a thread's last locks (a thread_local's destructor taking the
// host-wait registry) are still counted after its other thread_locals are gone.
constexpr int max_held = held_list::capacity;
thread_local held_list tl_own;
thread_local held_list* tl_current = nullptr;  // a lane's, while it runs on this thread

held_list& list() noexcept { return tl_current ? *tl_current : tl_own; }

[[noreturn]] void fault(const char* what, lock_rank taken, lock_rank held) noexcept {
  std::fprintf(stderr,
               "lock order: %s the %s lock while holding the %s lock (docs/architecture.md, Locks in "
               "their order)\n",
               what, lock_rank_name(taken), lock_rank_name(held));
  std::fflush(stderr);
  std::abort();
}

void push(lock_rank rank, const void* lock) noexcept {
  held_list& l = list();
  if (l.count == max_held) fault("more than 32 locks held: taking", rank, l.held[max_held - 1].rank);
  l.held[l.count++] = {rank, lock};
}

// Two locks of one rank nest only where one thread at a time may nest them: under the lock
// of the rank named here (two group locks, or two sync locks, under the lockstep lock, which
// every regrouping and every link takes first). Any other rank: never.
bool nests_under(lock_rank rank, lock_rank& outer) noexcept {
  switch (rank) {
    case lock_rank::group:
    case lock_rank::sync:
      outer = lock_rank::lockstep;
      return true;
    default:
      return false;
  }
}

bool holds_rank(lock_rank rank) noexcept {
  const held_list& l = list();
  for (int i = 0; i < l.count; ++i)
    if (l.held[i].rank == rank) return true;
  return false;
}

}  // namespace

void check(lock_rank rank) noexcept {
  lock_rank outer{};
  const bool may_nest = nests_under(rank, outer) && holds_rank(outer);
  const held_list& l = list();
  for (int i = 0; i < l.count; ++i)
    if (l.held[i].rank > rank || (l.held[i].rank == rank && !may_nest)) fault("taking", rank, l.held[i].rank);
}

void taking(lock_rank rank, const void* lock) noexcept {
  check(rank);
  push(rank, lock);
}

bool holds(const void* lock) noexcept {
  const held_list& l = list();
  for (int i = 0; i < l.count; ++i)
    if (l.held[i].lock == lock) return true;
  return false;
}

void took(lock_rank rank, const void* lock) noexcept { push(rank, lock); }

void released(const void* lock) noexcept {
  held_list& l = list();
  for (int i = l.count - 1; i >= 0; --i)
    if (l.held[i].lock == lock) {
      for (int j = i + 1; j < l.count; ++j) l.held[j - 1] = l.held[j];
      --l.count;
      return;
    }
}

int held() noexcept { return list().count; }

void ends_outside_locks(const char* what) noexcept {
  const held_list& l = list();
  if (l.count == 0) return;
  std::fprintf(stderr, "lock order: %s while holding the %s lock (docs/architecture.md, Locks in their order)\n", what,
               lock_rank_name(l.held[l.count - 1].rank));
  std::fflush(stderr);
  std::abort();
}

held_list* swap_held(held_list* next) noexcept { return std::exchange(tl_current, next); }

}  // namespace lock_order
#endif

}  // namespace app_utils
