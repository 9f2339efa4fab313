// What a fork of this process does with our process-wide locks and lists (see fork.hpp).
#include <app_utils/fork.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace app_utils::fork {

namespace {

struct held_t {
  app_utils::mutex* lock;
  app_utils::lock_rank rank;
};

struct hooks_t {
  std::mutex mutex;  // taken from before a fork until after it; no other lock is taken under it
  std::vector<held_t> held;  // in rank order
  std::vector<std::function<void()>> child;
};

// Never destroyed: a fork may come during static destruction.
hooks_t& hooks() {
  static auto* h = new hooks_t;
  return *h;
}

std::atomic<std::uint64_t> g_generation{0};

// The locks held across are taken here and let go in another function, after the fork: outside
// the analysis.
ZELK_NO_THREAD_SAFETY_ANALYSIS void prepare() noexcept {
  auto& h = hooks();
  h.mutex.lock();
  for (const held_t& e : h.held) e.lock->lock();
}

ZELK_NO_THREAD_SAFETY_ANALYSIS void let_go_held() noexcept {
  auto& h = hooks();
  for (auto it = h.held.rbegin(); it != h.held.rend(); ++it) it->lock->unlock();
}

void in_parent() noexcept {
  let_go_held();
  hooks().mutex.unlock();
}

void in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  let_go_held();
  auto& h = hooks();
  for (const auto& f : h.child) f();
  h.mutex.unlock();
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(&prepare, &in_parent, &in_child); });
}

}  // namespace

std::uint64_t generation() noexcept {
  // Installed by the first object that asks which process it was made in: a fork before that
  // has nothing to tell apart.
  try {
    install();
  } catch (...) {
  }
  return g_generation.load(std::memory_order_relaxed);
}

void hold_across(app_utils::mutex& m, app_utils::lock_rank rank) {
  install();
  auto& h = hooks();
  std::lock_guard lk(h.mutex);
  const auto at = std::find_if(h.held.begin(), h.held.end(), [rank](const held_t& e) { return e.rank > rank; });
  h.held.insert(at, {&m, rank});
}

void on_child(std::function<void()> f) {
  install();
  auto& h = hooks();
  std::lock_guard lk(h.mutex);
  h.child.push_back(std::move(f));
}

}  // namespace app_utils::fork
