#include "app_utils/process_end.hpp"

#include "app_utils/fork.hpp"

#include <stdexcept>
#include <string>

namespace app_utils::process_end {

namespace {
std::atomic<bool> g_begun{false};
std::atomic<int> g_live{0};
// The counted thread whose body runs on this thread (null: none), so that a park lets it go.
thread_local thread* t_own = nullptr;

const bool forget_parents_threads = [] {
  // A forked child has none of its parent's threads.
  fork::on_child([] { g_live.store(0); });
  return true;
}();
}  // namespace

void begin() noexcept { g_begun.store(true, std::memory_order_seq_cst); }

bool begun() noexcept { return g_begun.load(std::memory_order_seq_cst); }

void refuse_start(const char* what) {
  if (begun())
    throw std::runtime_error(std::string("the interpreter is exiting: ") + what +
                             " does not start any more (the process ends)");
}

int live_threads() noexcept { return g_live.load(std::memory_order_seq_cst); }

thread thread::start(const char* what, bool even_at_end) {
  (void)forget_parents_threads;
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

}  // namespace app_utils::process_end
