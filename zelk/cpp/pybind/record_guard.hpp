#pragma once
// Records that a simulation's thread uses too (an actuator's environment inputs and initial
// state) are handed to Python as views into the simulation. Their owner guards them: every
// read and write of one from Python goes through the owner's access, which acts where the
// calling script stands on the bench and never beside the simulation thread. Every record
// access of the bindings copies through here; with no guarded record it is a plain copy.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

namespace zelk::pyrec {

// Runs `act` (bytes copied, nothing of Python) where the owner allows it.
using guard_access = void (*)(void* owner, const std::function<void()>& act);

// Guards `size` bytes at `record` for as long as `owner` lives (a view keeps it alive); a
// record guarded at that address already takes the new owner.
void guard_record(const void* record, std::size_t size, std::weak_ptr<void> owner, guard_access access);

namespace detail {
extern std::atomic<int> guarded_count;
void copy_through_guards(void* dst, const void* src, std::size_t size);
}  // namespace detail

// Copies `size` bytes from src to dst; a guarded side is read or written through its guard.
inline void copy_guarded(void* dst, const void* src, std::size_t size) {
  if (detail::guarded_count.load(std::memory_order_acquire) == 0) {
    std::memmove(dst, src, size);
    return;
  }
  detail::copy_through_guards(dst, src, size);
}

// Whether `p` lies in a record a live owner guards.
bool is_guarded(const void* p);

template <class M>
M read_guarded(const M& m) {
  static_assert(std::is_trivially_copyable_v<M>);
  M v;
  copy_guarded(&v, &m, sizeof(M));
  return v;
}

template <class M>
void write_guarded(M& dst, const M& v) {
  static_assert(std::is_trivially_copyable_v<M>);
  if (&v != &dst) copy_guarded(&dst, &v, sizeof(M));
}

}  // namespace zelk::pyrec
