#pragma once
// Things the module stops when the interpreter exits, before it finalises: live hubs are
// disconnected (their read, polling and auto-connect threads end, so no callback reaches
// for the lock during finalisation), then live simulations are stopped. Each binding that
// hands such an object to Python registers it with `stop_at_exit`; only a weak reference is
// kept, so registration never extends a lifetime.
//
// The list lives in pybind11's shared data, so extension modules loaded beside
// _zelk_pybind (tests) reach the same one. Every function here needs the interpreter lock.
#include <pybind11/pybind11.h>

#include <app_utils/fork.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "python_lock.hpp"

namespace zelk::pyexit {

namespace py = pybind11;

// Order of stopping: every link first, then every simulation.
enum class stage { links = 0, simulations = 1 };

struct entry {
  stage when;
  std::weak_ptr<void> target;
  std::function<void(void*)> stop;
  std::uint64_t made_in = app_utils::fork::generation();  // a forked child leaves the parent's be
};

struct registry {
  std::vector<entry> entries;
};

inline registry& the_registry() {
  constexpr const char* key = "zelk_exit_registry";
  auto* r = static_cast<registry*>(py::get_shared_data(key));
  // Never freed: it must outlive every module that registers with it.
  if (r == nullptr) r = static_cast<registry*>(py::set_shared_data(key, new registry));
  return *r;
}

// `stop` runs once at exit, without the interpreter lock, if `obj` is still alive then.
template <class T>
void stop_at_exit(const std::shared_ptr<T>& obj, stage when, void (*stop)(T&)) {
  auto& entries = the_registry().entries;
  std::erase_if(entries, [](const entry& e) { return e.target.expired(); });
  entries.push_back({when, obj, [stop](void* p) { stop(*static_cast<T*>(p)); }});
}

// The exit hook's work: closes the way back to the lock, takes the live entries out of the
// list and stops them, links before simulations, with the lock released. Failures are dropped: nothing may escape
// into the interpreter's shutdown.
inline void stop_all() {
  pylock::close_gate();
  auto entries = std::move(the_registry().entries);
  the_registry().entries.clear();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return a.when < b.when; });
  std::vector<std::pair<std::shared_ptr<void>, const entry*>> live;
  for (const auto& e : entries) {
    if (app_utils::fork::made_before_fork(e.made_in)) continue;
    if (auto p = e.target.lock()) live.emplace_back(std::move(p), &e);
  }
  pylock::without_lock([&] {
    for (auto& [p, e] : live) {
      try {
        e->stop(p.get());
      } catch (...) {
      }
    }
    live.clear();  // a last owner goes here, without the lock
  });
}

}  // namespace zelk::pyexit
