// Execution contexts of fibers: a ten-word machine record, the x86-64 switch
// routines that work on it, and the context object a scheduler fiber owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "fibers/memory.hpp"

extern "C" {

// Words 0-5: rbx, rbp, r12, r13, r14, r15; 6, 7: first and second argument
// loaded on entry; 8: stack pointer; 9: resume address.
struct fiber_state {
  uint64_t words[10];
};

// Prepares `state` so that entering it calls target(arg) on the given stack.
void fiber_set_target(fiber_state* state, void* stack, uint32_t stack_size, void (*target)(void*),
                      void* arg);
// First code of a prepared context; never called directly.
void fiber_trampoline();
// Saves the caller into `from` and continues in `to`; returns when `from` is entered again.
void fiber_swap(fiber_state* from, const fiber_state* to);
// The same switch, entering `to` by a return instead of a jump: cheaper when the resumed code
// returns up a chain of calls like the one that left (the scheduler's waits).
void fiber_swap_returning(fiber_state* from, const fiber_state* to);
}

namespace fibers {

class FiberContext {
 public:
  // Stands for the calling thread's own stack.
  explicit FiberContext(Allocator* allocator);
  // Runs `entry` on a fresh stack the first time it is entered; `entry` must never return.
  FiberContext(Allocator* allocator, size_t stackSize, std::function<void()> entry);
  ~FiberContext();

  FiberContext(const FiberContext&) = delete;
  FiberContext& operator=(const FiberContext&) = delete;

  // Saves the running code into this context and continues in `to`.
  void switchTo(FiberContext& to);
  // A context without a stack of its own that saves whatever code runs (on any fiber's stack):
  // it takes the debugging tools' notion of that code before each such switch.
  void adoptRunning() noexcept;
  // The machine record, for a switch that needs no debugging-tool hooks (fiber_swap).
  fiber_state* record() noexcept { return &state_; }

  // Lowest usable stack address (above the guard page); null for a thread's own stack.
  void* stackBottom() const { return stack_.ptr; }

 private:
  static void run(void* self);

  Allocator* allocator_;
  fiber_state state_{};
  std::function<void()> entry_;
  MemoryBlock stack_{};
  // debugging-tool bookkeeping (sanitizers, valgrind)
  const void* toolStackBottom_ = nullptr;
  size_t toolStackSize_ = 0;
  [[maybe_unused]] void* tsanFiber_ = nullptr;  // used only in ThreadSanitizer builds
  unsigned valgrindStackId_ = 0;
};

}  // namespace fibers
