// The run trace and the test's perturbation points (see app_utils/trace.hpp).
#include <app_utils/trace.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace app_utils::trace {

std::atomic<bool> g_on{false};
std::atomic<hook_fn> g_hooks[static_cast<int>(point::count)] = {};

namespace {

struct event_t {
  const char* what;
  char thread[24];
  char who[24];
  std::int64_t t_us, a, b;
};

struct trace_t {
  std::mutex mutex;
  std::vector<event_t> events;  // mutex
  int threads = 0;              // mutex: threads named by number so far
};

// Never destroyed: threads may record while statics go.
trace_t& the_trace() {
  static auto* t = new trace_t;
  return *t;
}

thread_local char tl_name[24] = {};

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
    std::lock_guard<std::mutex> lk(t.mutex);
    if (!on()) return;
    if (tl_name[0] == '\0') {
      const auto n = fmt::format("t{}", ++t.threads);
      copy_name(tl_name, n);
    }
    event_t e{what, {}, {}, t_us, a, b};
    copy_name(e.thread, tl_name);
    copy_name(e.who, who);
    t.events.push_back(e);
  } catch (...) {
    // A trace that cannot grow loses the event.
  }
}

void start(bool on_now) {
  trace_t& t = the_trace();
  std::lock_guard<std::mutex> lk(t.mutex);
  t.events.clear();
  if (on_now) t.events.reserve(1 << 16);
  g_on.store(on_now);
}

std::vector<std::string> take() {
  trace_t& t = the_trace();
  std::vector<event_t> events;
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    events.swap(t.events);
  }
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const auto& e : events)
    lines.push_back(fmt::format("{} {} {} t={} {} {}", e.thread, e.what, e.who, e.t_us, e.a, e.b));
  return lines;
}

void name_thread(std::string_view name) noexcept { copy_name(tl_name, name); }

void set_hook(point p, hook_fn f) noexcept { g_hooks[static_cast<int>(p)].store(f); }

}  // namespace app_utils::trace
