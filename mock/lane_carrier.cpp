#include "mock/lane_carrier.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/log.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"

#include <fibers/context.hpp>
#include <fibers/memory.hpp>
#include <fibers/scheduler.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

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

thread_local Carrier* t_carrier = nullptr;
thread_local Lane* t_lane = nullptr;

std::mutex& registry_mutex() {
  static auto* m = new std::mutex();  // outlives every carrier thread
  return *m;
}
std::array<lane_local_swap_fn, 32> g_locals{};
std::vector<CarrierSignal*>& free_list() {
  static auto* signals = new std::vector<CarrierSignal*>();  // outlives every carrier thread
  return *signals;
}
std::atomic<std::size_t> g_local_count{0};

void exchange_locals(Lane& lane, std::array<std::uintptr_t, 32>& slots, std::string& name) noexcept {
  (void)lane;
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
  std::lock_guard<std::mutex> lk(registry_mutex());
  const std::size_t n = g_local_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i)
    if (g_locals[i] == fn) return;
  if (n == g_locals.size()) std::terminate();  // more than a lane can carry: a build error really
  g_locals[n] = fn;
  g_local_count.store(n + 1, std::memory_order_release);
}

// ---- signal ---------------------------------------------------------------------------------

CarrierSignal* CarrierSignal::acquire() {
  std::lock_guard<std::mutex> lk(registry_mutex());
  if (free_list().empty()) return new CarrierSignal();
  CarrierSignal* s = free_list().back();
  free_list().pop_back();
  return s;
}

void CarrierSignal::release(CarrierSignal* s) noexcept {
  try {
    std::lock_guard<std::mutex> lk(registry_mutex());
    free_list().push_back(s);
  } catch (...) {
    // lost to reuse only
  }
}

void CarrierSignal::wake() noexcept {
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
  std::unique_lock<std::mutex> lk(m_join_mutex);
  m_join_cv.wait(lk, [this] { return done(); });
}

void Lane::entry(Lane* lane) {
  exchange_locals(*lane, lane->m_locals, lane->m_log_name);
  try {
    lane->m_body();
  } catch (...) {
  }
  lane->m_finished = true;
  exchange_locals(*lane, lane->m_locals, lane->m_log_name);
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
  // may still carry other lanes then.
  std::thread([c, lane] { c->thread_main(lane); }).detach();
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
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_closed) return nullptr;
    m_added.push_back(lane);
    m_live.fetch_add(1, std::memory_order_acq_rel);
  }
  m_signal->wake();
  return lane;
}

void Carrier::thread_main(std::shared_ptr<Lane> first) {
  t_carrier = this;
  m_lanes.push_back(first);
  first->m_resume = first->m_saved.get();
  t_lane = first.get();
  try {
    first->m_body();
  } catch (...) {
  }
  first->m_finished = true;
  exchange_locals(*first, first->m_locals, first->m_log_name);
  t_lane = nullptr;
  finish(*first);
  // The lanes left on this thread run on; the loop comes back here once they all ended.
  bool more = false;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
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
  exchange_locals(lane, lane.m_locals, lane.m_log_name);
  lane.m_resume = lane.m_saved.get();
  lane.m_saved->adoptRunning();
  lane.m_saved->switchTo(*m_loop);
  exchange_locals(lane, lane.m_locals, lane.m_log_name);
}

void Carrier::enter(Lane& lane) {
  m_last = &lane;
  t_lane = &lane;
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
  }
  m_live.fetch_sub(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> lk(lane.m_join_mutex);
    lane.m_done.store(true, std::memory_order_release);
  }
  lane.m_join_cv.notify_all();
  m_signal->wake();  // a lane of this carrier may be joining it
}

Lane* Carrier::pick(std::uint32_t word, std::chrono::steady_clock::time_point* next_deadline) {
  Lane* best = nullptr;
  std::int64_t best_progress = INT64_MAX;
  bool now_known = false;
  std::chrono::steady_clock::time_point now{};
  for (const auto& sp : m_lanes) {
    Lane& l = *sp;
    bool ready = !l.m_blocked || l.m_block_mark != word;
    if (!ready) {
      if (!now_known) {
        now = std::chrono::steady_clock::now();
        now_known = true;
      }
      if (now >= l.m_block_until)
        ready = true;
      else
        *next_deadline = std::min(*next_deadline, l.m_block_until);
    }
    if (!ready) continue;
    const std::int64_t p = l.m_progress ? l.m_progress->load(std::memory_order_relaxed) : INT64_MIN;
    // On a tie another lane goes before the one that ran last.
    if (best == nullptr || p < best_progress || (p == best_progress && best == m_last)) {
      best = &l;
      best_progress = p;
    }
  }
  if (best) best->m_blocked = false;
  return best;
}

void Carrier::loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      for (auto& l : m_added) m_lanes.push_back(std::move(l));
      m_added.clear();
      if (m_lanes.empty()) {
        m_closed = true;
        return;
      }
    }
    const std::uint32_t word = m_signal->mark();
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

void lane_tick() noexcept {
  Lane* l = t_lane;
  if (l == nullptr || ++l->m_ticks < lane_steps_between_turns) return;
  l->m_ticks = 0;
  Carrier* c = t_carrier;
  if (c->live_lanes() <= 1) return;
  c->ensure_loop();
  l->m_blocked = false;
  c->leave_to_loop(*l);
}

std::uint32_t block_mark() noexcept { return t_carrier ? t_carrier->signal()->mark() : 0; }

void block(std::uint32_t mark, std::chrono::microseconds timeout) {
  Carrier* c = t_carrier;
  Lane* l = t_lane;
  if (c == nullptr || l == nullptr) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::microseconds(1000)));
    return;
  }
  if (c->live_lanes() <= 1) {
    c->m_signal->wait(mark, timeout);
    return;
  }
  c->ensure_loop();
  l->m_blocked = true;
  l->m_ticks = 0;
  l->m_block_mark = mark;
  l->m_block_until = std::chrono::steady_clock::now() + timeout;
  c->leave_to_loop(*l);
}

}  // namespace mock::threads
