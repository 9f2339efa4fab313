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
// (a late wake-up of a reused signal only makes its lanes look again).
class CarrierSignal {
 public:
  static CarrierSignal* acquire();
  static void release(CarrierSignal* s) noexcept;

  std::uint32_t mark() const noexcept { return m_word.load(std::memory_order_seq_cst); }
  void wake() noexcept;
  // Sleeps until the word differs from `mark` or `timeout` has passed.
  void wait(std::uint32_t mark, std::chrono::microseconds timeout) noexcept;
  bool moved_since(std::uint32_t mark) const noexcept { return this->mark() != mark; }

 private:
  std::atomic<std::uint32_t> m_word{0};
  std::atomic<int> m_sleepers{0};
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
  friend void block(std::uint32_t, std::chrono::microseconds);
  friend void lane_tick() noexcept;
  Lane(std::shared_ptr<Carrier> carrier, std::function<void()> body);
  static void entry(Lane* lane);

  std::shared_ptr<Carrier> m_carrier;
  std::function<void()> m_body;
  std::unique_ptr<fibers::FiberContext> m_stack;  // null for the body on the thread's own stack
  std::unique_ptr<fibers::FiberContext> m_saved;  // where the lane left off
  fibers::FiberContext* m_resume = nullptr;       // what entering it switches to
  static constexpr std::size_t max_locals = 32;
  std::array<std::uintptr_t, max_locals> m_locals{};  // its thread-locals while it is out
  std::size_t m_swapped = 0;                          // how many of them went in
  std::string m_log_name;
  bool m_finished = false;  // carrier thread
  std::uint32_t m_ticks = 0;  // steps since it last let the others run
  bool m_blocked = false;   // carrier thread
  std::uint32_t m_block_mark = 0;
  std::chrono::steady_clock::time_point m_block_until{};
  const std::atomic<std::int64_t>* m_progress = nullptr;  // least first among ready lanes
  std::atomic<bool> m_done{false};
  std::mutex m_join_mutex;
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
  std::thread::id thread_id() const noexcept { return m_thread_id; }

  ~Carrier();
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

 private:
  friend class Lane;
  friend void block(std::uint32_t, std::chrono::microseconds);
  friend void lane_tick() noexcept;
  Carrier();
  void thread_main(std::shared_ptr<Lane> first);
  void loop();
  Lane* pick(std::uint32_t word, std::chrono::steady_clock::time_point* next_deadline);
  void enter(Lane& lane);
  void leave_to_loop(Lane& lane);
  void finish(Lane& lane);
  void ensure_loop();

  CarrierSignal* const m_signal = CarrierSignal::acquire();
  std::thread::id m_thread_id{};
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Lane>> m_added;  // m_mutex: lanes not yet taken by the thread
  bool m_closed = false;                        // m_mutex: the thread takes no more lanes
  std::atomic<std::size_t> m_live{0};
  // Carrier thread only.
  std::vector<std::shared_ptr<Lane>> m_lanes;
  std::unique_ptr<fibers::FiberContext> m_loop;       // the loop's own stack
  std::unique_ptr<fibers::FiberContext> m_thread_rest;  // the thread's stack once its lane ended
  Lane* m_last = nullptr;  // the lane entered last
  bool m_first_finished = false;
};

// The lane and carrier running the calling code (null on other threads).
Lane* current_lane() noexcept;
Carrier* current_carrier() noexcept;
// True when the calling lane shares its carrier with other lanes.
bool shares_carrier() noexcept;

// Waiting on a simulation thread: read the mark, look at the condition, then block with the
// mark; any wake of the carrier after the mark was read ends the block at once.
std::uint32_t block_mark() noexcept;
void block(std::uint32_t mark, std::chrono::microseconds timeout);
// Once per simulation step: a lane that has not waited for a while lets the other lanes of
// its carrier run (one that runs free, out of lockstep, would never wait).
void lane_tick() noexcept;

}  // namespace mock::threads
