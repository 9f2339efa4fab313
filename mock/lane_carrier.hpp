// mock/lane_carrier.hpp
//   mock::threads::Carrier  an operating-system thread that runs the bodies of several
//                           simulation threads ("lanes"), each on a stack of its own, switching
//                           to another lane whenever the running one has to wait
//   mock::threads::Lane     one such body and its join handle
//
// Every simulation thread is a lane. Most carriers hold one lane, on the thread's own stack;
// a lockstep group with more simulations than the process may use processors puts several on
// one carrier, so that a simulation that waits for a partner hands the processor to a partner
// instead of to the operating system. A lane never moves to another carrier. What the firmware
// keeps per thread (the registered thread-locals) is swapped with the lane.
#pragma once

#include <app_utils/locks.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fibers {
class FiberContext;
}

namespace mock::threads {

class Carrier;
namespace detail {
void hand_over() noexcept;
}

// A spinning wait's pause between two looks: the core's hint that this is a spin loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Exchanges the calling thread's value of one thread-local with `slot`.
using lane_local_swap_fn = void (*)(std::uintptr_t& slot);

// Registers a thread-local that belongs to the simulation running on a thread (pointer-sized
// or smaller, trivially copyable, zero on a fresh thread). Idempotent.
void register_lane_local(lane_local_swap_fn fn);

template <class T>
void swap_lane_bits(T& var, std::uintptr_t& slot) noexcept {
  static_assert(sizeof(T) <= sizeof(std::uintptr_t) && std::is_trivially_copyable_v<T>);
  std::uintptr_t mine = 0;
  __builtin_memcpy(&mine, &var, sizeof(T));
  __builtin_memcpy(&var, &slot, sizeof(T));
  slot = mine;
}

// Where the lanes of one carrier sleep: a word that every wake-up bumps. Signals are never
// freed, only reused by later carriers: anyone may keep a plain pointer to one and wake it
// (a late wake-up of a reused signal only makes its lanes look again). A wake-up may also name
// a lane by its seat on the carrier: a lane that blocked for such wake-ups alone (see
// `take_wake_seat`) is left alone by all the others, and the carrier finds it without
// looking at every lane.
class CarrierSignal {
 public:
  static constexpr std::uint32_t seats = 256;  // lanes a wake-up can name
  static constexpr std::uint32_t no_seat = UINT32_MAX;

  static CarrierSignal* acquire();
  static void release(CarrierSignal* s) noexcept;

  std::uint32_t mark() const noexcept { return m_word.load(std::memory_order_seq_cst); }
  inline void wake(std::uint32_t seat = no_seat) noexcept;
  // Sleeps until the word differs from `mark` or `timeout` has passed.
  void wait(std::uint32_t mark, std::chrono::microseconds timeout) noexcept;
  bool moved_since(std::uint32_t mark) const noexcept { return this->mark() != mark; }

 private:
  friend class Carrier;
  friend std::uint32_t block_mark() noexcept;
  friend std::uint32_t take_wake_seat() noexcept;
  void wake_from_afar(std::uint32_t seat) noexcept;
  // A mark read by the carrier's own thread, which its own wake-ups then have to move.
  std::uint32_t take_mark() noexcept {
    m_marked = true;
    return mark();
  }

  std::atomic<std::uint32_t> m_word{0};
  std::atomic<int> m_sleepers{0};
  // Carrier thread: a mark was read since its own last bump. Until one is, every mark held
  // differs from the word already, and its lanes' wake-ups of each other need not bump it.
  bool m_marked = true;
  // Seats named since the carrier looked: by other threads, and (carrier thread only, with
  // no locked instruction) by its own lanes.
  std::array<std::atomic<std::uint64_t>, seats / 64> m_named{};
  std::array<std::uint64_t, seats / 64> m_named_here{};
};

class Lane {
 public:
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  bool done() const noexcept { return m_done.load(std::memory_order_acquire); }
  // Waits until the body has returned (on a lane: by blocking on its own carrier).
  void join();
  const std::shared_ptr<Carrier>& carrier() const noexcept { return m_carrier; }

 private:
  friend class Carrier;
  friend void block(std::uint32_t, std::chrono::microseconds, std::uint32_t);
  friend std::uint32_t take_wake_seat() noexcept;
  friend void detail::hand_over() noexcept;
  Lane(std::shared_ptr<Carrier> carrier, std::function<void()> body);
  static void entry(Lane* lane);

  std::shared_ptr<Carrier> m_carrier;
  std::function<void()> m_body;
  std::unique_ptr<fibers::FiberContext> m_stack;  // null for the body on the thread's own stack
  std::unique_ptr<fibers::FiberContext> m_saved;  // where the lane left off
  fibers::FiberContext* m_resume = nullptr;       // what entering it switches to
  static constexpr std::size_t max_locals = 32;
  std::array<std::uintptr_t, max_locals> m_locals{};  // its thread-locals while it is out
  [[no_unique_address]] app_utils::lock_order::held_list m_locks{};  // the ranked locks it holds
  app_utils::lock_order::held_list* m_locks_out = &m_locks;          // what is not in place
  std::string m_log_name;
  bool m_finished = false;  // carrier thread
  std::uint32_t m_seat = 0;  // carrier thread: its place among the carrier's seats
  const std::atomic<std::int64_t>* m_progress = nullptr;  // least first among ready lanes
  std::atomic<bool> m_done{false};
  app_utils::mutex m_join_mutex{app_utils::lock_rank::leaf};
  std::condition_variable m_join_cv;
};

class Carrier : public std::enable_shared_from_this<Carrier> {
 public:
  // A new carrier thread whose first lane runs `body` on the thread's own stack.
  static std::shared_ptr<Lane> start_thread(std::function<void()> body,
                                            const std::atomic<std::int64_t>* progress = nullptr);
  // Another lane on this carrier; null when its thread has ended (or is ending).
  std::shared_ptr<Lane> add_lane(std::function<void()> body,
                                 const std::atomic<std::int64_t>* progress = nullptr);
  std::size_t live_lanes() const noexcept { return m_live.load(std::memory_order_acquire); }
  CarrierSignal* signal() const noexcept { return m_signal; }

  ~Carrier();
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

 private:
  friend class Lane;
  friend void block(std::uint32_t, std::chrono::microseconds, std::uint32_t);
  friend std::uint32_t take_wake_seat() noexcept;
  friend void detail::hand_over() noexcept;
  enum class State : std::uint8_t { free, running, ready, blocked, blocked_named };
  Carrier();
  void thread_main(std::shared_ptr<Lane> first);
  void loop();
  Lane* pick(std::uint32_t word, std::chrono::steady_clock::time_point* next_deadline);
  void seat(std::shared_ptr<Lane> lane, State state);
  void take_added() ZELK_REQUIRES(m_mutex);
  void enter(Lane& lane);
  void leave_to_loop(Lane& lane);
  void finish(Lane& lane);
  void ensure_loop();

  CarrierSignal* const m_signal = CarrierSignal::acquire();
  mutable app_utils::mutex m_mutex{app_utils::lock_rank::leaf};
  std::vector<std::shared_ptr<Lane>> m_added ZELK_GUARDED_BY(m_mutex);  // lanes not yet taken by the thread
  std::atomic<bool> m_any_added{false};        // set under m_mutex while m_added holds any
  bool m_closed ZELK_GUARDED_BY(m_mutex) = false;  // the thread takes no more lanes
  std::atomic<std::size_t> m_live{0};
  // Carrier thread only.
  std::vector<std::shared_ptr<Lane>> m_lanes;
  // What picking a lane looks at (a seat is a lane's for its life). The ready lanes wait in a
  // heap, least advanced on top, and those blocked on the word in a list: a lane blocked for
  // wake-ups naming it is found by its seat, and timeouts by a look at every seat now and then.
  struct Seat {
    Lane* lane = nullptr;
    const std::atomic<std::int64_t>* progress = nullptr;
    // Its progress when it left: only its own run moves it (the words of lanes that are out
    // are seldom in the cache).
    std::int64_t left_at = INT64_MIN;
    State state = State::free;
    std::uint32_t listed = 0;  // blocked: where in the list
    std::uint32_t mark = 0;    // blocked: the word it saw
    std::chrono::microseconds timeout{};
    std::chrono::steady_clock::time_point until{};  // min: not dated yet (the clock is read lazily)
  };
  void set_state(std::uint32_t seat, State state);
  void leave(Lane& lane, State state);
  std::vector<Seat> m_seats;
  struct Ready {
    std::int64_t at;
    std::uint32_t seat;
  };
  std::vector<Ready> m_ready;  // a heap
  std::vector<std::uint32_t> m_word_waiters;
  std::unique_ptr<fibers::FiberContext> m_loop;       // the loop's own stack
  std::unique_ptr<fibers::FiberContext> m_thread_rest;  // the thread's stack once its lane ended
  Lane* m_last = nullptr;  // the lane entered last
  std::uint32_t m_picks = 0;  // the clock is read for timeouts every 64th pick with lanes ready
};

// The lane and carrier running the calling code (null on other threads).
Lane* current_lane() noexcept;
Carrier* current_carrier() noexcept;
// True when the calling lane shares its carrier with other lanes.
bool shares_carrier() noexcept;

// Waiting on a simulation thread: read the mark, look at the condition, then block with the
// mark; any wake of the carrier after the mark was read ends the block at once. A wait that
// is ended by wake-ups naming its lane only takes its seat first (before it looks at the
// condition; earlier wake-ups naming it are forgotten then), has whoever changes the condition
// wake the carrier with that seat, and blocks with it: the others' wake-ups leave it blocked.
std::uint32_t block_mark() noexcept;
std::uint32_t take_wake_seat() noexcept;
void block(std::uint32_t mark, std::chrono::microseconds timeout,
           std::uint32_t seat = CarrierSignal::no_seat);

namespace detail {
// The signal of the carrier that runs the calling thread (null on other threads).
extern constinit thread_local CarrierSignal* t_signal;
// Steps the running lane may still take before it lets the others run (reset as it is entered).
extern constinit thread_local std::uint32_t t_steps_to_turn;
void hand_over() noexcept;
}  // namespace detail

void CarrierSignal::wake(std::uint32_t seat) noexcept {
  if (detail::t_signal != this) return wake_from_afar(seat);
  // From a lane of this carrier, which runs: nobody sleeps on the word, and once it moved
  // after the last mark read, it need not move again.
  if (seat < seats) m_named_here[seat / 64] |= std::uint64_t{1} << (seat % 64);
  if (m_marked) {
    m_marked = false;
    m_word.fetch_add(1, std::memory_order_seq_cst);
  }
}

// Once per simulation step: a lane that has not waited for a while lets the other lanes of
// its carrier run (one that runs free, out of lockstep, would never wait); `before_turn` is
// called first when it does.
template <class F>
inline void lane_tick(F&& before_turn) noexcept {
  if (--detail::t_steps_to_turn == 0) [[unlikely]] {
    before_turn();
    detail::hand_over();
  }
}
inline void lane_tick() noexcept {
  lane_tick([] {});
}

}  // namespace mock::threads
