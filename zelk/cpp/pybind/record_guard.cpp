/*
 * Keeps a process-wide list of address ranges, each tied to a weakly held owner, and routes byte
 * copies that start in such a range through that owner's access function. Lookups and
 * registrations share one mutex, which is released before an access function runs. guarded_count
 * follows the length of the list, so callers can skip the mutex while nothing is guarded. A range
 * whose owner has died is dropped when a lookup lands in it.
 */
#include "record_guard.hpp"
#include <app_utils/locks.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace zelk::pyrec {

namespace {

struct guard_t {
  const char* begin;
  std::size_t size;
  std::weak_ptr<void> owner;
  guard_access access;
  bool holds(const void* p) const {
    const auto* c = static_cast<const char*>(p);
    // Half-open: a record of 16 bytes at 0x1000 holds 0x1000 to 0x100f, and 0x1010 already belongs
    // to its neighbour.
    return c >= begin && c < begin + size;
  }
};

app_utils::mutex& guards_mutex() {
  static app_utils::mutex m(app_utils::lock_rank::leaf);
  return m;
}

std::vector<guard_t>& guards() ZELK_REQUIRES(guards_mutex()) {
  static std::vector<guard_t> g;
  return g;
}

// The live owner guarding `p` and its access; an owner gone leaves its memory to others.
struct found_t {
  std::shared_ptr<void> owner;
  guard_access access = nullptr;
  explicit operator bool() const { return owner != nullptr; }
};

found_t find_locked(const void* p) ZELK_REQUIRES(guards_mutex()) {
  auto& g = guards();
  for (auto it = g.begin(); it != g.end();) {
    if (!it->holds(p)) {
      ++it;
      continue;
    }
    // The strong reference goes out with the result, so the owner cannot be destroyed while the
    // caller is still inside its access function.
    if (auto owner = it->owner.lock()) return {std::move(owner), it->access};
    it = g.erase(it);
    detail::guarded_count.fetch_sub(1, std::memory_order_release);
  }
  return {};
}

found_t find(const void* p) {
  app_utils::lock_guard lk(guards_mutex());
  return find_locked(p);
}

}  // namespace

namespace detail {

std::atomic<int> guarded_count{0};

void copy_through_guards(void* dst, const void* src, std::size_t size) {
  // Only the first byte of each side is looked up, so a copy has to stay within one guarded range.
  const found_t from = find(src);
  const found_t to = find(dst);
  if (!from && !to) {
    std::memmove(dst, src, size);
    return;
  }
  if (!from) {
    to.access(to.owner.get(), [&] { std::memmove(dst, src, size); });
    return;
  }
  if (!to) {
    from.access(from.owner.get(), [&] { std::memmove(dst, src, size); });
    return;
  }
  // Two guards (their owners may differ): read through one, then write through the other.
  std::vector<char> copy(size);
  // The buffer lets the first access finish before the second starts, so neither owner's access
  // runs inside the other's.
  from.access(from.owner.get(), [&] { std::memcpy(copy.data(), src, size); });
  to.access(to.owner.get(), [&] { std::memcpy(dst, copy.data(), size); });
}

}  // namespace detail

void guard_record(const void* record, std::size_t size, std::weak_ptr<void> owner, guard_access access) {
  app_utils::lock_guard lk(guards_mutex());
  auto& g = guards();
  const auto* begin = static_cast<const char*>(record);
  // Matches the start address alone, not containment. Replacing an entry leaves the list's length,
  // and so guarded_count, unchanged.
  const auto it = std::find_if(g.begin(), g.end(), [&](const guard_t& e) { return e.begin == begin; });
  if (it != g.end()) {
    *it = {begin, size, std::move(owner), access};
    return;
  }
  g.push_back({begin, size, std::move(owner), access});
  detail::guarded_count.fetch_add(1, std::memory_order_release);
}

bool is_guarded(const void* p) {
  if (detail::guarded_count.load(std::memory_order_acquire) == 0) return false;
  return static_cast<bool>(find(p));
}

}  // namespace zelk::pyrec
