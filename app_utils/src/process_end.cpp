#include "app_utils/process_end.hpp"

#include "app_utils/fork.hpp"
#include "app_utils/locks.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace app_utils::process_end {

namespace {
std::atomic<int> g_stage{static_cast<int>(stage::running)};
std::atomic<int> g_live{0};
std::atomic<int> g_left_behind{0};
std::atomic<bool> g_finished{false};
// The counted thread whose body runs on this thread (null: none), so that a park lets it go.
thread_local thread* t_own = nullptr;

// Never destroyed: the end runs while exit() destroys the static objects, and owners whose
// end comes after it (a global's) still retire.
struct registry_t {
  app_utils::mutex mutex{app_utils::lock_rank::process_end};
  std::condition_variable stopped;  // a runner's stop ended
  std::vector<runner*> live ZELK_GUARDED_BY(mutex);
  std::vector<void (*)()> steps ZELK_GUARDED_BY(mutex);
  std::uint64_t pass ZELK_GUARDED_BY(mutex) = 0;
};

registry_t& registry() {
  static registry_t* const r = [] {
    auto* p = new registry_t;
    fork::hold_across(p->mutex, app_utils::lock_rank::process_end);
    // A forked child has none of its parent's threads: it neither stops the parent's runners
    // nor waits for a stop that a parent's thread had under way.
    fork::on_child([p]() ZELK_NO_THREAD_SAFETY_ANALYSIS {
      for (runner* x : p->live) x->forget_for_child();
      p->live.clear();
    });
    return p;
  }();
  return *r;
}

const bool forget_parents_threads = [] {
  // A forked child has none of its parent's threads.
  fork::on_child([] {
    g_live.store(0);
    g_left_behind.store(0);
  });
  return true;
}();

void finish_at_exit() { finish(); }

void register_finish_at_exit() {
  static std::once_flag once;
  try {
    // The statics the end uses exist before the registration, so that exit() destroys them
    // only after the end has run.
    (void)registry();
    std::call_once(once, [] { std::atexit(&finish_at_exit); });
  } catch (...) {
  }
}
}  // namespace

void begin(stage s) noexcept {
  int now = g_stage.load(std::memory_order_seq_cst);
  while (now < static_cast<int>(s) && !g_stage.compare_exchange_weak(now, static_cast<int>(s), std::memory_order_seq_cst)) {
  }
}

stage reached() noexcept { return static_cast<stage>(g_stage.load(std::memory_order_seq_cst)); }

bool begun() noexcept { return reached() == stage::process_ends; }

void refuse_start(const char* what, stage from) {
  if (reached() >= from)
    throw std::runtime_error(std::string("the interpreter is exiting: ") + what +
                             " does not start any more (the process ends)");
}

int live_threads() noexcept { return g_live.load(std::memory_order_seq_cst); }

thread thread::start(const char* what, bool even_at_end) {
  (void)forget_parents_threads;
  register_finish_at_exit();
  // Counted before the look: the end either sees the count or this start sees the end.
  g_live.fetch_add(1, std::memory_order_seq_cst);
  thread t;
  t.counted_ = true;
  if (!even_at_end) refuse_start(what);  // t lets the count go
  return t;
}

thread& thread::operator=(thread&& other) noexcept {
  if (this != &other) {
    done();
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

void thread::runs_here() noexcept { t_own = this; }

void thread::done() noexcept {
  if (t_own == this) t_own = nullptr;
  if (std::exchange(counted_, false)) g_live.fetch_sub(1, std::memory_order_seq_cst);
}

void parks() noexcept {
  if (thread* own = std::exchange(t_own, nullptr)) own->done();
}

void leave_behind(int count) noexcept { g_left_behind.fetch_add(count, std::memory_order_seq_cst); }

// ---- runners

void runner::enlist() noexcept {
  try {
    auto& r = registry();
    app_utils::lock_guard lk(r.mutex);
    if (enlisted_) return;
    r.live.push_back(this);
    enlisted_ = true;
  } catch (...) {
    // No memory for one more entry: the runner's own end still stops it.
  }
}

void runner::retire() noexcept {
  auto& r = registry();
  app_utils::unique_lock lk(r.mutex);
  // A stop of the end acts on it: its owner's end goes on once that stop is done, also when
  // the stop has retired it already (a simulation's shutdown does, first thing).
  const auto me = std::this_thread::get_id();
  r.stopped.wait(lk.native(), [&]() ZELK_REQUIRES(r.mutex) { return stopping_ == std::thread::id{} || stopping_ == me; });
  if (!enlisted_) return;
  std::erase(r.live, this);
  enlisted_ = false;
}

void runner::forget_for_child() noexcept {
  enlisted_ = false;
  stopping_ = {};
}

void stop_runners(bool whole) noexcept {
  auto& r = registry();
  const auto me = std::this_thread::get_id();
  std::uint64_t pass;
  {
    app_utils::lock_guard lk(r.mutex);
    pass = ++r.pass;
  }
  for (;;) {
    runner* next = nullptr;
    {
      app_utils::lock_guard lk(r.mutex);
      // One a stop of another thread has under way is that thread's.
      for (runner* x : r.live)
        if (x->pass_ != pass && x->stopping_ == std::thread::id{} && (next == nullptr || x->order_ < next->order_))
          next = x;
      if (next == nullptr) return;
      next->pass_ = pass;
      next->stopping_ = me;
    }
    try {
      next->stop_(next->self_, whole);
    } catch (...) {
    }
    {
      app_utils::lock_guard lk(r.mutex);
      next->stopping_ = {};
    }
    r.stopped.notify_all();
  }
}

void at_end(void (*step)()) noexcept {
  try {
    auto& r = registry();
    app_utils::lock_guard lk(r.mutex);
    if (std::find(r.steps.begin(), r.steps.end(), step) == r.steps.end()) r.steps.push_back(step);
  } catch (...) {
  }
}

void finish() noexcept {
  if (g_finished.exchange(true)) return;
  begin(stage::process_ends);
  stop_runners(true);
  std::vector<void (*)()> steps;
  {
    auto& r = registry();
    app_utils::lock_guard lk(r.mutex);
    steps = r.steps;
  }
  for (auto step : steps) {
    try {
      step();
    } catch (...) {
    }
  }
  // What a step let go may have been enlisted meanwhile (a start under way when the end began).
  stop_runners(true);
  // The calling thread may be one of ours itself (an exit called from a fault callback).
  const int mine = t_own != nullptr ? 1 : 0;
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::seconds(3);
  while (live_threads() > g_left_behind.load() + mine) {
    if (clock::now() >= until) {
      std::fprintf(stderr,
                   "WARNING: at the process's end, %d thread(s) of the zelk libraries still ran 3 s after everything "
                   "was stopped: the process ends without waiting longer\n",
                   live_threads() - g_left_behind.load() - mine);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace app_utils::process_end
