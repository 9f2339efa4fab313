#include "fibers/context.hpp"

#include <cstring>
#include <stdexcept>

#include "fibers/sanitizers.hpp"

extern "C" void fiber_set_target(fiber_state* state, void* stack, uint32_t stack_size,
                                 void (*target)(void*), void* arg) {
  char* top = static_cast<char*>(stack) + static_cast<size_t>(stack_size);
  state->words[9] = reinterpret_cast<uint64_t>(&fiber_trampoline);
  state->words[6] = reinterpret_cast<uint64_t>(target);
  state->words[7] = reinterpret_cast<uint64_t>(arg);
  state->words[8] = reinterpret_cast<uint64_t>(top - 24);
  // No return target: unwinders and debuggers stop at the entry frame.
  const uint64_t zero = 0;
  std::memcpy(top - 16, &zero, sizeof(zero));
  std::memcpy(top - 24, &zero, sizeof(zero));
  // Where fiber_swap_returning finds the resume address of a context never entered yet.
  const uint64_t entry = state->words[9];
  std::memcpy(top - 32, &entry, sizeof(entry));
}

namespace fibers {
namespace {

#if FIBERS_ASAN
// The context we are switching away from; the arriving side learns the bounds
// of a thread's own stack from it.
thread_local FiberContext* t_switchingFrom = nullptr;
#endif

}  // namespace

FiberContext::FiberContext(Allocator* allocator) : allocator_(allocator) {
#if FIBERS_TSAN
  tsanFiber_ = __tsan_get_current_fiber();
#endif
}

FiberContext::FiberContext(Allocator* allocator, size_t stackSize, std::function<void()> entry)
    : allocator_(allocator), entry_(std::move(entry)) {
  if (stackSize < 256 || stackSize > UINT32_MAX) throw std::length_error("fiber stack size out of range");
  stackSize &= ~size_t{15};
  // A guard page below (and above) the stack turns an overflow into a clean fault
  // instead of silent heap corruption; stacks are recycled so the mapping cost is rare.
  stack_ = allocator_->allocate(MemoryRequest{stackSize, 16, true, MemoryPurpose::FiberStack});
  toolStackBottom_ = stack_.ptr;
  toolStackSize_ = stackSize;
  fiber_set_target(&state_, stack_.ptr, static_cast<uint32_t>(stackSize), &FiberContext::run, this);
#if FIBERS_TSAN
  tsanFiber_ = __tsan_create_fiber(0);
#endif
#if FIBERS_VALGRIND
  valgrindStackId_ = VALGRIND_STACK_REGISTER(static_cast<char*>(stack_.ptr),
                                             static_cast<char*>(stack_.ptr) + stackSize);
#endif
}

FiberContext::~FiberContext() {
  if (stack_.ptr == nullptr) return;
#if FIBERS_TSAN
  __tsan_destroy_fiber(tsanFiber_);
#endif
#if FIBERS_VALGRIND
  VALGRIND_STACK_DEREGISTER(valgrindStackId_);
#endif
#if FIBERS_ASAN
  // a fiber abandoned mid-run leaves poisoned frames behind
  __asan_unpoison_memory_region(stack_.ptr, stack_.request.size);
#endif
  allocator_->deallocate(stack_);
}

void FiberContext::adoptRunning() noexcept {
#if FIBERS_TSAN
  tsanFiber_ = __tsan_get_current_fiber();
#endif
}

void FiberContext::switchTo(FiberContext& to) {
#if FIBERS_ASAN
  void* fakeStack = nullptr;
  t_switchingFrom = this;
  __sanitizer_start_switch_fiber(&fakeStack, to.toolStackBottom_, to.toolStackSize_);
#endif
#if FIBERS_TSAN
  __tsan_switch_to_fiber(to.tsanFiber_, 0);
#endif
  fiber_swap(&state_, &to.state_);
#if FIBERS_ASAN
  const void* fromBottom = nullptr;
  size_t fromSize = 0;
  __sanitizer_finish_switch_fiber(fakeStack, &fromBottom, &fromSize);
  if (t_switchingFrom != nullptr && t_switchingFrom->stack_.ptr == nullptr) {
    t_switchingFrom->toolStackBottom_ = fromBottom;
    t_switchingFrom->toolStackSize_ = fromSize;
  }
#endif
}

void FiberContext::run(void* self) {
  auto* ctx = static_cast<FiberContext*>(self);
#if FIBERS_ASAN
  const void* fromBottom = nullptr;
  size_t fromSize = 0;
  __sanitizer_finish_switch_fiber(nullptr, &fromBottom, &fromSize);
  if (t_switchingFrom != nullptr && t_switchingFrom->stack_.ptr == nullptr) {
    t_switchingFrom->toolStackBottom_ = fromBottom;
    t_switchingFrom->toolStackSize_ = fromSize;
  }
#endif
  ctx->entry_();
  // entry functions end by switching away for good; returning here is a bug
  __builtin_trap();
}

}  // namespace fibers
