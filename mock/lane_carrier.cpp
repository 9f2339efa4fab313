#include "mock/lane_carrier.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/log.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"

#include <app_utils/cancel.hpp>
#include <app_utils/process_end.hpp>
#include <fibers/context.hpp>
#include <host_clock/host_wait.hpp>
#include <fibers/memory.hpp>
#include <fibers/scheduler.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <app_utils/fork.hpp>

#include <ctime>
#include <utility>

namespace mock::threads {

namespace {

// A lane's stack holds the simulation thread's own frames (set-up, hooks, the scheduler's
// main fiber); firmware threads run on fiber stacks of their own.
constexpr std::size_t lane_stack_size = 8 * 1048576;
constexpr std::size_t loop_stack_size = 262144;
// With every lane waiting, the carrier spins this long for a partner on another carrier
// before it sleeps: such partners move on within microseconds while they run.
constexpr std::chrono::microseconds carrier_spin{10};
// A lane that runs this many steps without waiting hands the carrier on (partners in lockstep
// wait every few steps).
constexpr std::uint32_t lane_steps_between_turns = 1024;

constinit thread_local Carrier* t_carrier = nullptr;
constinit thread_local Lane* t_lane = nullptr;

app_utils::mutex& registry_mutex() {
  static auto* m = [] {
    auto* mutex = new app_utils::mutex(app_utils::lock_rank::leaf);  // outlives every carrier thread
    // A forked child starts carriers of its own from these lists (app_utils/fork.hpp).
    app_utils::fork::hold_across(*mutex, app_utils::lock_rank::leaf);
    return mutex;
  }();
  return *m;
}
std::array<lane_local_swap_fn, 32> g_locals{};
std::vector<CarrierSignal*>& free_list() {
  static auto* signals = new std::vector<CarrierSignal*>();  // outlives every carrier thread
  return *signals;
}
std::atomic<std::size_t> g_local_count{0};

void exchange_locals(std::array<std::uintptr_t, 32>& slots, std::string& name,
                     app_utils::lock_order::held_list*& locks) noexcept {
  locks = app_utils::lock_order::swap_held(locks);
  const std::size_t n = g_local_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) g_locals[i](slots[i]);
  mock::log::sim_context_name.swap(name);
}

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

// The simulation kernel's own thread-locals; the firmware registers its own.
void register_kernel_locals() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(fibers::Scheduler::tCurrentWorker, s); });
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(fibers::Scheduler::boundSchedulerRef(), s); });
    register_lane_local(
        [](std::uintptr_t& s) { swap_lane_bits(ThreadSimulationContext::_instance_ptr, s); });
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(mock::log::verbosity_level_ptr, s); });
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(mock::log::sim_clock, s); });
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(::mock::is_in_sys_lock, s); });
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(::mock::is_in_interrupt_context, s); });
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(watchdog::mock::_was_init, s); });
    register_lane_local([](std::uintptr_t& s) { swap_lane_bits(watchdog::mock::_had_reset, s); });
  });
}

}  // namespace

void register_lane_local(lane_local_swap_fn fn) {
  app_utils::lock_guard lk(registry_mutex());
  const std::size_t n = g_local_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i)
    if (g_locals[i] == fn) return;
  if (n == g_locals.size()) std::terminate();  // more than a lane can carry: a build error really
  g_locals[n] = fn;
  g_local_count.store(n + 1, std::memory_order_release);
}

// ---- signal ---------------------------------------------------------------------------------

CarrierSignal* CarrierSignal::acquire() {
  app_utils::lock_guard lk(registry_mutex());
  if (free_list().empty()) return new CarrierSignal();
  CarrierSignal* s = free_list().back();
  free_list().pop_back();
  s->m_marked = true;  // its new thread knows nothing of the marks taken before
  s->m_named_here.fill(0);
  return s;
}

void CarrierSignal::release(CarrierSignal* s) noexcept {
  try {
    app_utils::lock_guard lk(registry_mutex());
    free_list().push_back(s);
  } catch (...) {
    // lost to reuse only
  }
}

void CarrierSignal::wake_from_afar(std::uint32_t seat) noexcept {
  if (seat < seats) m_named[seat / 64].fetch_or(std::uint64_t{1} << (seat % 64), std::memory_order_seq_cst);
  m_word.fetch_add(1, std::memory_order_seq_cst);
  if (m_sleepers.load(std::memory_order_seq_cst) > 0) futex(m_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void CarrierSignal::wait(std::uint32_t mark, std::chrono::microseconds timeout) noexcept {
  if (timeout.count() <= 0) return;
  m_sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (m_word.load(std::memory_order_seq_cst) == mark) {
    const timespec ts{static_cast<time_t>(timeout.count() / 1000000),
                      static_cast<long>(timeout.count() % 1000000) * 1000};
    futex(m_word, FUTEX_WAIT_PRIVATE, mark, &ts);
  }
  m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

// ---- lanes ----------------------------------------------------------------------------------

Lane::Lane(std::shared_ptr<Carrier> carrier, std::function<void()> body)
    : m_carrier(std::move(carrier)),
      m_body(std::move(body)),
      m_saved(std::make_unique<fibers::FiberContext>(fibers::Allocator::Default)) {}

Lane::~Lane() = default;

void Lane::join() {
  if (t_lane != nullptr) {
    // A lane waits on its own carrier, which runs the others meanwhile.
    while (!done()) {
      const std::uint32_t mark = block_mark();
      if (done()) break;
      block(mark, std::chrono::milliseconds(1));
    }
    return;
  }
  // A host thread's join (a stop) ends once the lane has seen its end: it needs no clock to
  // move, so the thread keeps its turns, and Ctrl-C does not cut it short.
  const app_utils::cancel::shield to_the_end;
  zelk::host_wait::wait joined(zelk::host_wait::waits_for::nothing());
  app_utils::unique_lock<app_utils::mutex> lk(m_join_mutex);
  joined.on(lk, m_join_cv, [this] { return done(); });
}

void Lane::entry(Lane* lane) {
  exchange_locals(lane->m_locals, lane->m_log_name, lane->m_locks_out);
  try {
    lane->m_body();
  } catch (...) {
  }
  lane->m_finished = true;
  exchange_locals(lane->m_locals, lane->m_log_name, lane->m_locks_out);
  Carrier& c = *lane->m_carrier;
  lane->m_saved->adoptRunning();
  lane->m_saved->switchTo(*c.m_loop);
  __builtin_trap();  // a finished lane is never entered again
}

// ---- carrier --------------------------------------------------------------------------------

Carrier::Carrier() = default;
Carrier::~Carrier() { CarrierSignal::release(m_signal); }

std::shared_ptr<Lane> Carrier::start_thread(std::function<void()> body,
                                            const std::atomic<std::int64_t>* progress) {
  register_kernel_locals();
  std::shared_ptr<Carrier> c(new Carrier());
  std::shared_ptr<Lane> lane(new Lane(c, std::move(body)));
  lane->m_progress = progress;
  c->m_live.store(1, std::memory_order_release);
  // Nobody joins the thread: a lane's end is what its simulation waits for, and the thread
  // may still carry other lanes then. Counted until its last lane ended: the process's end
  // waits for it.
  auto counted = app_utils::process_end::thread::start("a simulation thread", true);
  std::thread([c, lane, counted = std::move(counted)]() mutable {
    counted.run([&] {
      c->thread_main(std::move(lane));
      c.reset();
    });
  }).detach();
  return lane;
}

std::shared_ptr<Lane> Carrier::add_lane(std::function<void()> body,
                                        const std::atomic<std::int64_t>* progress) {
  std::shared_ptr<Lane> lane(new Lane(shared_from_this(), std::move(body)));
  lane->m_progress = progress;
  Lane* raw = lane.get();
  lane->m_stack = std::make_unique<fibers::FiberContext>(fibers::Allocator::Default, lane_stack_size,
                                                         [raw] { Lane::entry(raw); });
  lane->m_resume = lane->m_stack.get();
  {
    app_utils::lock_guard lk(m_mutex);
    if (m_closed) return nullptr;
    m_added.push_back(lane);
    m_any_added.store(true, std::memory_order_release);
    m_live.fetch_add(1, std::memory_order_acq_rel);
  }
  m_signal->wake();
  return lane;
}

void Carrier::thread_main(std::shared_ptr<Lane> first) {
  t_carrier = this;
  detail::t_signal = m_signal;
  first->m_resume = first->m_saved.get();
  t_lane = first.get();
  seat(first, State::running);
  detail::t_steps_to_turn = lane_steps_between_turns;
  // The first lane runs on the thread's own stack, with its thread-locals; its held locks are
  // its own list all the same: the thread's list stays the loop's, and outlives the lane.
  first->m_locks_out = app_utils::lock_order::swap_held(first->m_locks_out);
  try {
    first->m_body();
  } catch (...) {
  }
  first->m_finished = true;
  exchange_locals(first->m_locals, first->m_log_name, first->m_locks_out);
  t_lane = nullptr;
  finish(*first);
  // The lanes left on this thread run on; the loop comes back here once they all ended.
  bool more = false;
  {
    app_utils::lock_guard lk(m_mutex);
    more = !m_added.empty() || !m_lanes.empty();
    if (!more) m_closed = true;
  }
  if (more) {
    ensure_loop();
    m_thread_rest = std::make_unique<fibers::FiberContext>(fibers::Allocator::Default);
    m_thread_rest->adoptRunning();
    m_thread_rest->switchTo(*m_loop);
  }
  t_carrier = nullptr;
  detail::t_signal = nullptr;
}

void Carrier::ensure_loop() {
  if (m_loop) return;
  m_loop = std::make_unique<fibers::FiberContext>(fibers::Allocator::Default, loop_stack_size, [this] {
    loop();
    m_loop->switchTo(*m_thread_rest);
    __builtin_trap();
  });
}

void Carrier::leave_to_loop(Lane& lane) {
  exchange_locals(lane.m_locals, lane.m_log_name, lane.m_locks_out);
  lane.m_resume = lane.m_saved.get();
  lane.m_saved->adoptRunning();
  lane.m_saved->switchTo(*m_loop);
  exchange_locals(lane.m_locals, lane.m_log_name, lane.m_locks_out);
}

void Carrier::leave(Lane& lane, State state) {
  Seat& s = m_seats[lane.m_seat];
  if (s.progress) s.left_at = s.progress->load(std::memory_order_relaxed);
  set_state(lane.m_seat, state);
  leave_to_loop(lane);
}

void Carrier::enter(Lane& lane) {
  m_last = &lane;
  t_lane = &lane;
  detail::t_steps_to_turn = lane_steps_between_turns;
  m_loop->switchTo(*lane.m_resume);
  t_lane = nullptr;
}

void Carrier::finish(Lane& lane) {
  if (lane.m_done.load(std::memory_order_relaxed)) return;
  lane.m_stack.reset();  // never on that stack here
  lane.m_body = nullptr;
  auto it = std::find_if(m_lanes.begin(), m_lanes.end(), [&](const auto& l) { return l.get() == &lane; });
  std::shared_ptr<Lane> keep;
  if (it != m_lanes.end()) {
    keep = std::move(*it);
    m_lanes.erase(it);
    set_state(lane.m_seat, State::free);
    m_seats[lane.m_seat] = Seat{};
  }
  m_live.fetch_sub(1, std::memory_order_acq_rel);
  {
    app_utils::lock_guard lk(lane.m_join_mutex);
    lane.m_done.store(true, std::memory_order_release);
  }
  lane.m_join_cv.notify_all();
  m_signal->wake();  // a lane of this carrier may be joining it
}

namespace {
// The heap's order: least progress on top.
constexpr auto later = [](const auto& a, const auto& b) { return a.at > b.at; };
}  // namespace

void Carrier::set_state(std::uint32_t seat, State state) {
  Seat& s = m_seats[seat];
  if (s.state == state) return;
  if (s.state == State::blocked) {
    const std::uint32_t moved = m_word_waiters.back();
    m_word_waiters[s.listed] = moved;
    m_seats[moved].listed = s.listed;
    m_word_waiters.pop_back();
  }
  // Only a pick takes a lane out of the heap.
  s.state = state;
  if (state == State::blocked) {
    s.listed = static_cast<std::uint32_t>(m_word_waiters.size());
    m_word_waiters.push_back(seat);
  } else if (state == State::ready) {
    m_ready.push_back(Ready{s.left_at, seat});
    std::push_heap(m_ready.begin(), m_ready.end(), later);
  }
}

void Carrier::seat(std::shared_ptr<Lane> lane, State state) {
  auto free = std::find_if(m_seats.begin(), m_seats.end(), [](const Seat& s) { return s.lane == nullptr; });
  if (free == m_seats.end()) free = m_seats.insert(free, Seat{});
  free->lane = lane.get();
  free->progress = lane->m_progress;
  if (free->progress) free->left_at = free->progress->load(std::memory_order_relaxed);
  lane->m_seat = static_cast<std::uint32_t>(free - m_seats.begin());
  set_state(lane->m_seat, state);
  m_lanes.push_back(std::move(lane));
}

void Carrier::take_added() {
  for (auto& l : m_added) seat(std::move(l), State::ready);
  m_added.clear();
  m_any_added.store(false, std::memory_order_relaxed);
}

Lane* Carrier::pick(std::uint32_t word, std::chrono::steady_clock::time_point* next_deadline) {
  using clock = std::chrono::steady_clock;
  // The lanes that wake-ups named since the last look.
  const std::size_t named_words = std::min<std::size_t>((m_seats.size() + 63) / 64, CarrierSignal::seats / 64);
  for (std::size_t w = 0; w < named_words; ++w) {
    auto& named = m_signal->m_named[w];
    std::uint64_t bits = std::exchange(m_signal->m_named_here[w], 0);
    if (named.load(std::memory_order_relaxed) != 0) bits |= named.exchange(0, std::memory_order_seq_cst);
    for (; bits != 0; bits &= bits - 1) {
      // A late wake-up may name a seat that this carrier never had.
      const std::size_t seat = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (seat < m_seats.size() && m_seats[seat].state == State::blocked_named)
        set_state(static_cast<std::uint32_t>(seat), State::ready);
    }
  }
  // Backwards: a lane that leaves the list takes the last one's place.
  for (std::size_t i = m_word_waiters.size(); i-- > 0;)
    if (m_seats[m_word_waiters[i]].mark != word) set_state(m_word_waiters[i], State::ready);
  // Timeouts are the fallback: with lanes ready, the clock is read only now and then.
  if (m_ready.size() < m_lanes.size() && (m_ready.empty() || (++m_picks & 63) == 0)) {
    const auto now = clock::now();
    auto earliest = clock::time_point::max();
    for (std::uint32_t i = 0; i < m_seats.size(); ++i) {
      Seat& s = m_seats[i];
      if (s.state != State::blocked && s.state != State::blocked_named) continue;
      if (s.until == clock::time_point::min()) s.until = now + s.timeout;
      if (now >= s.until)
        set_state(i, State::ready);
      else
        earliest = std::min(earliest, s.until);
    }
    *next_deadline = std::min(*next_deadline, earliest);
  }
  if (m_ready.empty()) return nullptr;
  std::pop_heap(m_ready.begin(), m_ready.end(), later);
  Ready best = m_ready.back();
  m_ready.pop_back();
  // On a tie another lane goes before the one that ran last.
  if (m_seats[best.seat].lane == m_last && !m_ready.empty() && m_ready.front().at == best.at) {
    std::pop_heap(m_ready.begin(), m_ready.end(), later);
    std::swap(best, m_ready.back());
    std::push_heap(m_ready.begin(), m_ready.end(), later);
  }
  m_seats[best.seat].state = State::running;
  return m_seats[best.seat].lane;
}

void Carrier::loop() {
  for (;;) {
    if (m_any_added.load(std::memory_order_acquire) || m_lanes.empty()) {
      app_utils::lock_guard lk(m_mutex);
      take_added();
      if (m_lanes.empty()) {
        m_closed = true;
        return;
      }
    }
    const std::uint32_t word = m_signal->take_mark();
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (Lane* l = pick(word, &deadline)) {
      enter(*l);
      if (l->m_finished) {
        if (m_last == l) m_last = nullptr;
        finish(*l);
      }
      continue;
    }
    // Every lane waits: for a partner on another carrier, or for a host.
    const auto start = std::chrono::steady_clock::now();
    bool moved = false;
    for (int i = 0; !moved; ++i) {
      cpu_relax();
      moved = m_signal->moved_since(word);
      if ((i & 63) == 63 && std::chrono::steady_clock::now() - start >= carrier_spin) break;
    }
    if (moved) continue;
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      m_signal->wait(word, std::max(left, std::chrono::microseconds(1)));
    }
  }
}

Lane* current_lane() noexcept { return t_lane; }
Carrier* current_carrier() noexcept { return t_carrier; }
bool shares_carrier() noexcept { return t_carrier != nullptr && t_carrier->live_lanes() > 1; }

namespace detail {

constinit thread_local CarrierSignal* t_signal = nullptr;
constinit thread_local std::uint32_t t_steps_to_turn = lane_steps_between_turns;

void hand_over() noexcept {
  t_steps_to_turn = lane_steps_between_turns;
  Lane* l = t_lane;
  Carrier* c = t_carrier;
  if (l == nullptr || c->live_lanes() <= 1) return;
  c->ensure_loop();
  c->leave(*l, Carrier::State::ready);
}

}  // namespace detail

std::uint32_t block_mark() noexcept { return t_carrier ? t_carrier->signal()->take_mark() : 0; }

std::uint32_t take_wake_seat() noexcept {
  Lane* l = t_lane;
  if (l == nullptr || l->m_seat >= CarrierSignal::seats) return CarrierSignal::no_seat;
  // Earlier wake-ups naming it are forgotten (one that comes meanwhile only makes it look again).
  CarrierSignal& s = *t_carrier->m_signal;
  const std::uint64_t bit = std::uint64_t{1} << (l->m_seat % 64);
  s.m_named_here[l->m_seat / 64] &= ~bit;
  if ((s.m_named[l->m_seat / 64].load(std::memory_order_relaxed) & bit) != 0)
    s.m_named[l->m_seat / 64].fetch_and(~bit, std::memory_order_seq_cst);
  return l->m_seat;
}

void block(std::uint32_t mark, std::chrono::microseconds timeout, std::uint32_t seat) {
  Carrier* c = t_carrier;
  Lane* l = t_lane;
  if (c == nullptr || l == nullptr) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::microseconds(1000)));
    return;
  }
  if (c->live_lanes() <= 1) {
    // Alone on the thread: a wake-up naming the seat moves the word too.
    c->m_signal->wait(mark, timeout);
    return;
  }
  c->ensure_loop();
  Carrier::Seat& s = c->m_seats[l->m_seat];
  s.mark = mark;
  s.timeout = timeout;
  s.until = std::chrono::steady_clock::time_point::min();
  c->leave(*l, seat == l->m_seat ? Carrier::State::blocked_named : Carrier::State::blocked);
}

}  // namespace mock::threads
