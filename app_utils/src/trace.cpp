// The run trace and the test's perturbation points (see app_utils/trace.hpp).
#include <app_utils/trace.hpp>
#include <app_utils/locks.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

#if ZELK_DEBUG_HOOKS
namespace app_utils::trace {

// Hooks may read this without the lock, but record_event() checks it again under the trace mutex,
// and start() changes it under that same mutex.
std::atomic<bool> g_on{false};
std::atomic<hook_fn> g_hooks[static_cast<int>(point::count)] = {};

namespace {

struct event_t {
  // Just the pointer is kept, so the text must stay alive until take() has formatted it; the two
  // name arrays hold copies.
  const char* what;
  char thread[24];
  char who[24];
  std::int64_t t_us, a, b;
};

struct trace_t {
  app_utils::mutex mutex{app_utils::lock_rank::trace};
  std::vector<event_t> events ZELK_GUARDED_BY(mutex);
  int threads ZELK_GUARDED_BY(mutex) = 0;  // threads named by number so far
};

// Never destroyed: threads may record while statics go.
trace_t& the_trace() {
  static auto* t = new trace_t;
  return *t;
}

// Empty means unnamed: the thread's first recorded event then gives it the next number, such as
// "t1".
thread_local char tl_name[24] = {};
thread_local bool tl_told = false;

// Cuts the text to 23 bytes so the terminator always fits: a 30-character name keeps its first 23.
void copy_name(char (&to)[24], std::string_view from) noexcept {
  const std::size_t n = std::min(from.size(), sizeof to - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

}  // namespace

void record_event(const char* what, std::string_view who, std::int64_t t_us, std::int64_t a,
                  std::int64_t b) noexcept {
  try {
    trace_t& t = the_trace();
    app_utils::lock_guard lk(t.mutex);
    // Decided under the lock, so once start(false) has returned no late event can slip into the
    // cleared list.
    if (!on()) return;
    if (tl_name[0] == '\0') {
      const auto n = fmt::format("t{}", ++t.threads);
      copy_name(tl_name, n);
    }
    if (!tl_told) {
      tl_told = true;
      // Introduces the thread once in its life, ahead of its first event; the kernel thread id
      // travels in the time field and comes out after "t=".
      event_t e{"thread", {}, {}, static_cast<std::int64_t>(::syscall(SYS_gettid)), 0, 0};
      copy_name(e.thread, tl_name);
      t.events.push_back(e);
    }
    event_t e{what, {}, {}, t_us, a, b};
    copy_name(e.thread, tl_name);
    copy_name(e.who, who);
    t.events.push_back(e);
  } catch (...) {
    // A trace that cannot grow loses the event.
  }
}

// Both turning on and turning off discard what was recorded, so call take() before start(false) to
// keep a run's events.
void start(bool on_now) {
  trace_t& t = the_trace();
  app_utils::lock_guard lk(t.mutex);
  t.events.clear();
  // Room for 65536 events up front keeps recording threads from reallocating under the lock.
  if (on_now) t.events.reserve(1 << 16);
  g_on.store(on_now);
}

std::vector<std::string> take() {
  trace_t& t = the_trace();
  std::vector<event_t> events;
  {
    app_utils::lock_guard lk(t.mutex);
    // Swapping keeps the lock short, as the formatting happens after it is released. Recording
    // stays on or off as it was.
    events.swap(t.events);
  }
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const auto& e : events)
    lines.push_back(fmt::format("{} {} {} t={} {} {}", e.thread, e.what, e.who, e.t_us, e.a, e.b));
  return lines;
}

// Affects the calling thread alone and needs no lock. Events already recorded keep the old name.
void name_thread(std::string_view name) noexcept { copy_name(tl_name, name); }

// p must be below point::count, which is the size of the table; nullptr removes the hook.
void set_hook(point p, hook_fn f) noexcept { g_hooks[static_cast<int>(p)].store(f); }

namespace {
std::atomic<int> g_jitter_permille{0};
std::atomic<int> g_jitter_max_us{0};
std::atomic<std::uint64_t> g_jitter_seed{1};

void jittered(point p, std::int64_t) {
  thread_local std::uint64_t state = 0;
  if (state == 0) {
    static std::atomic<std::uint64_t> threads{0};
    // Each thread mixes its own ordinal into the seed and so draws its own sequence. The low bit
    // is forced on because xorshift never leaves zero, and zero also marks an unseeded thread. The
    // seed is read on a thread's first call only.
    state = (g_jitter_seed.load() + 0x9E3779B97F4A7C15ULL * (threads.fetch_add(1) + 1)) | 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  const std::uint64_t r = state + static_cast<std::uint64_t>(p);
  const auto permille = static_cast<std::uint64_t>(g_jitter_permille.load(std::memory_order_relaxed));
  // With permille 250, remainders 0 to 249 go on to a delay, about a quarter of the calls.
  if (r % 1000 >= permille) return;
  // At least 1, since the next line divides by it.
  const auto max_us = static_cast<std::uint64_t>(std::max(1, g_jitter_max_us.load(std::memory_order_relaxed)));
  const std::uint64_t us = (r >> 10) % max_us;
  // With a maximum of 100, draws of 0 to 19 yield and 20 to 99 sleep that many microseconds.
  if (us < 20) std::this_thread::yield();
  else std::this_thread::sleep_for(std::chrono::microseconds(us));
}
}  // namespace

point point_named(std::string_view name) noexcept {
  static constexpr std::string_view names[] = {"hold_published", "turn_taken", "turn_given_up", "reader_turn",
                                                "poll", "call_edge", "host_bytes", "step_stands", "halt_left",
                                                "turn_wait", "lock_let_go", "turns_back", "turn_short", "reply_woken",
                                                "handover_looked", "loop_ended", "end_deferred",
                                                "reboot_gap", "request_answered", "member_added", "member_ends", "clock_looked"};
  // Checks the count only; the names must also stand in the order of the enum, because the index
  // becomes the point.
  static_assert(std::size(names) == static_cast<std::size_t>(point::count));
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == name) return static_cast<point>(i);
  // An unknown name gives point::count, which delay() ignores.
  return point::count;
}

namespace {
std::atomic<int> g_delays_us[static_cast<int>(point::count)] = {};
void delayed(point p, std::int64_t) {
  std::this_thread::sleep_for(std::chrono::microseconds(g_delays_us[static_cast<int>(p)].load()));
}
}  // namespace

void delay(point p, int us) noexcept {
  if (p == point::count) return;
  // Stored before the hook is set, so a thread that sees the new hook finds its delay in place.
  g_delays_us[static_cast<int>(p)].store(us);
  set_hook(p, us > 0 ? &delayed : nullptr);
}

void jitter(int permille, int max_us, std::uint64_t seed) noexcept {
  g_jitter_permille.store(permille);
  g_jitter_max_us.store(max_us);
  g_jitter_seed.store(seed == 0 ? 1 : seed);
  // Overwrites the hook of every point, including those set by delay() or set_hook(); a permille
  // of 0 clears them all.
  for (auto& h : g_hooks) h.store(permille > 0 ? &jittered : nullptr);
}

}  // namespace app_utils::trace
#endif
