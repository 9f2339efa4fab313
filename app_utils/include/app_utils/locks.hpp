// app_utils/locks.hpp
//   app_utils::lock_rank         every host lock's place in the one order they are taken in
//   app_utils::mutex             a std::mutex that carries its rank and clang's capability
//   app_utils::shared_mutex      the same for a std::shared_mutex
//   app_utils::lock_guard        scoped locks clang's analysis follows (std's are invisible to
//   app_utils::unique_lock         it); unique_lock::native() is what a std::condition_variable
//   app_utils::shared_lock         waits with
//   app_utils::lock_order        the rank check: taking a lock while one of a later or equal
//                                rank is held aborts, naming both; two group locks or two
//                                sync locks nest only under the lockstep lock
//
// The rank check is compiled in where ZELK_LOCK_ORDER_CHECK is 1 (the test builds: the default
// preset); elsewhere the types are std's with nothing added (no rank stored, no call made).
// docs/architecture.md's table "Locks in their order" lists ZELK_LOCK_RANKS in this order
// (tests/test_architecture_locks.py compares the two).
#pragma once

#include <app_utils/thread_safety.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#ifndef ZELK_LOCK_ORDER_CHECK
#define ZELK_LOCK_ORDER_CHECK 0
#endif

// Outermost first. A new lock goes where what it takes under it and what takes it put it;
// `leaf` is any lock under which no other is taken; `trace` (the run trace's events) is taken
// under any lock, a leaf's too.
#define ZELK_LOCK_RANKS(X) \
  X(auto_connect_setter)   \
  X(connect)               \
  X(connect_state)         \
  X(auto_connect)          \
  X(polling)               \
  X(clients)               \
  X(client_use)            \
  X(async_task)            \
  X(task_turns)            \
  X(collection)            \
  X(send)                  \
  X(rx_queue)              \
  X(client_data)           \
  X(loops)                 \
  X(handoff)               \
  X(host_wait_registry)    \
  X(thread_start)          \
  X(mock_registry)         \
  X(control)               \
  X(lockstep)              \
  X(clock)                 \
  X(state)                 \
  X(slot)                  \
  X(bus)                   \
  X(inbox)                 \
  X(gate)                  \
  X(group)                 \
  X(sync)                  \
  X(turns)                 \
  X(serial_read)           \
  X(serial_write)          \
  X(device_output)         \
  X(carrier)               \
  X(leaf)                  \
  X(process_end)           \
  X(trace)

namespace app_utils {

// Per thread, how many scopes it is in where it runs the module's own code though the kernel may
// show it asleep: waiting for one of our locks (held by a thread the machine leaves without a
// processor), the interpreter lock taken back at a call's end. A bench passes the hold of a
// thread blocked between two of a script's calls, never one in such a scope: it is inside a call.
// The count is shared: a look at the thread may outlast it.
const std::shared_ptr<std::atomic<int>>& own_inside_count();

namespace detail {
// The thread's count once own_inside_count() has set it up (until its thread-local end), else
// null: a thread nothing looks at counts nothing. Trivially destructible, read on lock paths.
extern thread_local std::atomic<int>* tl_inside;
}  // namespace detail

class inside_scope {
 public:
  // Sets the count up first where it is not (a call's edge is where a thread first needs it).
  inside_scope() noexcept;
  // Counts only where the count is set up: no allocation (a contended lock).
  explicit inside_scope(std::nullptr_t) noexcept : count_(detail::tl_inside) {
    if (count_) count_->fetch_add(1, std::memory_order_seq_cst);
  }
  ~inside_scope() {
    if (count_) count_->fetch_sub(1, std::memory_order_seq_cst);
  }
  inside_scope(const inside_scope&) = delete;
  inside_scope& operator=(const inside_scope&) = delete;

 private:
  std::atomic<int>* count_ = nullptr;
};

namespace detail {
// Takes `m` (a lock of ours); a thread that must wait for it is counted inside meanwhile.
template <class M>
void lock_counted(M& m) {
  if (m.try_lock()) return;
  const inside_scope inside(nullptr);
  m.lock();
}
template <class M>
void lock_shared_counted(M& m) {
  if (m.try_lock_shared()) return;
  const inside_scope inside(nullptr);
  m.lock_shared();
}
}  // namespace detail

enum class lock_rank : std::uint8_t {
#define ZELK_LOCK_RANK_ENUM(name) name,
  ZELK_LOCK_RANKS(ZELK_LOCK_RANK_ENUM)
#undef ZELK_LOCK_RANK_ENUM
};

const char* lock_rank_name(lock_rank rank) noexcept;

namespace lock_order {
#if ZELK_LOCK_ORDER_CHECK
// Aborts when the calling thread holds a lock of a later rank, or one of `rank` itself (but
// for a group or sync lock taken under the lockstep lock).
void check(lock_rank rank) noexcept;
// The calling thread is about to block on `lock` of `rank`: check(rank), then `lock` is held.
void taking(lock_rank rank, const void* lock) noexcept;
// A lock taken without blocking (a try that succeeded: no order to keep) is held.
void took(lock_rank rank, const void* lock) noexcept;
// `lock` is held no more (in any order: a unique_lock may let an outer lock go first).
void released(const void* lock) noexcept;
// Whether the calling thread holds `lock` (a lock its owner may take again).
bool holds(const void* lock) noexcept;
// How many ranked locks the calling thread holds (for tests).
int held() noexcept;
// Aborts, naming `what` and the lock, when the calling thread holds any ranked lock: an
// object whose end takes locks and joins threads (a simulation, a hub, a client) ends only
// where its last owner let it go outside every lock. Called first in those destructors, it
// finds a last owner dropped under a lock even where the end's own locks happen to come
// later in the order.
void ends_outside_locks(const char* what) noexcept;
// The locks one thread of control holds: an operating-system thread's own, or a lane's (a
// simulation thread that shares its carrier thread with others, see mock/lane_carrier.hpp),
// which the carrier puts in place while the lane runs: a lane parked with a lock held does not
// hold it for the lane the carrier runs next.
struct held_list {
  struct entry {
    lock_rank rank;
    const void* lock;
  };
  static constexpr int capacity = 32;
  entry held[capacity];
  int count = 0;
};
// Puts `list` in place as the calling thread's (null: the thread's own) and returns the one
// it replaces (null when that was the thread's own).
held_list* swap_held(held_list* list) noexcept;
#else
struct held_list {};
inline held_list* swap_held(held_list* list) noexcept { return list; }
inline void check(lock_rank) noexcept {}
inline bool holds(const void*) noexcept { return false; }
inline void taking(lock_rank, const void*) noexcept {}
inline void took(lock_rank, const void*) noexcept {}
inline void released(const void*) noexcept {}
inline void ends_outside_locks(const char*) noexcept {}
#endif
}  // namespace lock_order

class ZELK_CAPABILITY("mutex") mutex {
 public:
#if ZELK_LOCK_ORDER_CHECK
  explicit mutex(lock_rank rank) noexcept : rank_(rank) {}
#else
  explicit mutex(lock_rank) noexcept {}
#endif
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ZELK_ACQUIRE() {
#if ZELK_LOCK_ORDER_CHECK
    lock_order::taking(rank_, this);
    try {
      detail::lock_counted(m_);
    } catch (...) {
      lock_order::released(this);
      throw;
    }
#else
    detail::lock_counted(m_);
#endif
  }
  bool try_lock() ZELK_TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
#if ZELK_LOCK_ORDER_CHECK
    lock_order::took(rank_, this);
#endif
    return true;
  }
  void unlock() ZELK_RELEASE() {
    m_.unlock();
#if ZELK_LOCK_ORDER_CHECK
    lock_order::released(this);
#endif
  }
  // The std::mutex itself, for unique_lock's condition-variable waits only.
  std::mutex& native() noexcept { return m_; }

 private:
  std::mutex m_;
#if ZELK_LOCK_ORDER_CHECK
  lock_rank rank_;
#endif
};

class ZELK_CAPABILITY("mutex") shared_mutex {
 public:
#if ZELK_LOCK_ORDER_CHECK
  explicit shared_mutex(lock_rank rank) noexcept : rank_(rank) {}
#else
  explicit shared_mutex(lock_rank) noexcept {}
#endif
  shared_mutex(const shared_mutex&) = delete;
  shared_mutex& operator=(const shared_mutex&) = delete;

  void lock() ZELK_ACQUIRE() {
#if ZELK_LOCK_ORDER_CHECK
    lock_order::taking(rank_, this);
#endif
    detail::lock_counted(m_);
  }
  void unlock() ZELK_RELEASE() {
    m_.unlock();
#if ZELK_LOCK_ORDER_CHECK
    lock_order::released(this);
#endif
  }
  void lock_shared() ZELK_ACQUIRE_SHARED() {
#if ZELK_LOCK_ORDER_CHECK
    lock_order::taking(rank_, this);
#endif
    detail::lock_shared_counted(m_);
  }
  void unlock_shared() ZELK_RELEASE_SHARED() {
    m_.unlock_shared();
#if ZELK_LOCK_ORDER_CHECK
    lock_order::released(this);
#endif
  }

 private:
  std::shared_mutex m_;
#if ZELK_LOCK_ORDER_CHECK
  lock_rank rank_;
#endif
};

#if !ZELK_LOCK_ORDER_CHECK
// Off, the types are std's and nothing more.
static_assert(sizeof(mutex) == sizeof(std::mutex) && sizeof(shared_mutex) == sizeof(std::shared_mutex));
#endif

template <class M>
class ZELK_SCOPED_CAPABILITY lock_guard {
 public:
  explicit lock_guard(M& m) ZELK_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~lock_guard() ZELK_RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  M& m_;
};

template <class M>
class ZELK_SCOPED_CAPABILITY shared_lock {
 public:
  explicit shared_lock(M& m) ZELK_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~shared_lock() ZELK_RELEASE() { m_.unlock_shared(); }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;

 private:
  M& m_;
};

// A scoped lock that may be let go and taken again; on app_utils::mutex, native() is the
// std::unique_lock a std::condition_variable waits with (its wait lets the lock go and takes it
// back on the same thread: the rank stays held meanwhile).
template <class M>
class ZELK_SCOPED_CAPABILITY unique_lock {
  static constexpr bool has_native = std::is_same_v<M, mutex>;
  struct no_native {};
  using native_t = std::conditional_t<has_native, std::unique_lock<std::mutex>, no_native>;

 public:
  explicit unique_lock(M& m) ZELK_ACQUIRE(m) : m_(&m) { lock(); }
  unique_lock(M& m, std::defer_lock_t) ZELK_EXCLUDES(m) : m_(&m) {}
  unique_lock(M& m, std::adopt_lock_t) ZELK_REQUIRES(m) : m_(&m) { adopt(); }
  ~unique_lock() ZELK_RELEASE() {
    if (owns_) unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() ZELK_ACQUIRE() {
    m_->lock();
    adopt();
  }
  bool try_lock() ZELK_TRY_ACQUIRE(true) {
    if (!m_->try_lock()) return false;
    adopt();
    return true;
  }
  void unlock() ZELK_RELEASE() {
    if constexpr (has_native) native_.release();
    owns_ = false;
    m_->unlock();
  }
  bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }

  std::unique_lock<std::mutex>& native() noexcept
    requires has_native
  {
    return native_;
  }

 private:
  void adopt() {
    owns_ = true;
    if constexpr (has_native) native_ = std::unique_lock<std::mutex>(m_->native(), std::adopt_lock);
  }
  M* m_;
  bool owns_ = false;
  [[no_unique_address]] native_t native_;
};

}  // namespace app_utils
