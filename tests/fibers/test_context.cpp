// Context switch: prepared stacks, register preservation, long alternations,
// guard pages and unwinding that stops at a fiber's entry frame.
#include <execinfo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "fibers/context.hpp"
#include "fibers/memory.hpp"
#include "fibers/sanitizers.hpp"

namespace {

// Over-allocates by 16 bytes so that base() can round up to a 16-byte boundary and still leave n
// usable bytes. If the vector's data ends in 8, (8 + 15) & ~15 gives 16, so base() skips 8 bytes
// and 8 spare bytes remain past the top.
struct Stack {
  explicit Stack(size_t n) : bytes(n + 16) {}
  char* base() { return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(bytes.data()) + 15) & ~uintptr_t{15}); }
  std::vector<char> bytes;
};

TEST(FiberSetTarget, PreparesEntryWordsAndZeroReturnSlot) {
  Stack stack(65536);
  char* s = stack.base();
  // Dirties the top of the stack first. The vector starts zeroed, so without this the zero checks
  // below would pass even if fiber_set_target wrote nothing there.
  std::memset(s + 65536 - 32, 0xAB, 32);
  fiber_state st{};
  void (*target)(void*) = [](void*) {};
  int arg = 0;
  fiber_set_target(&st, s, 65536, target, &arg);
  // The top is 16-byte aligned, so top - 24 leaves a remainder of 8 modulo 16. That is the
  // alignment the x86-64 System V ABI expects at function entry, just after a call has pushed its
  // return address.
  EXPECT_EQ(st.words[8], reinterpret_cast<uint64_t>(s + 65536 - 24));
  EXPECT_EQ(st.words[9], reinterpret_cast<uint64_t>(&fiber_trampoline));
  EXPECT_EQ(st.words[6], reinterpret_cast<uint64_t>(target));
  EXPECT_EQ(st.words[7], reinterpret_cast<uint64_t>(&arg));
  // Nonzero starting values make the later zeros prove that the slots were really read.
  uint64_t slot16 = 1, slot24 = 1;
  std::memcpy(&slot16, s + 65536 - 16, 8);
  std::memcpy(&slot24, s + 65536 - 24, 8);
  EXPECT_EQ(slot16, 0u);
  EXPECT_EQ(slot24, 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(st.words[i], 0u) << "callee-saved word " << i << " was touched";
}

// Entering a prepared context runs target(arg) on the prepared stack pointer with no return target.
struct EntryProbe {
  fiber_state main{};
  fiber_state fiber{};
  void* arg = nullptr;
  uintptr_t frame = 0;
  // Starts as a non-null value, so the nullptr check can pass only if probeTarget stored its own
  // return address.
  void* returnAddress = reinterpret_cast<void*>(1);
};
// Must be set before the switch, because probeTarget finds both saved states through it.
EntryProbe* g_probe = nullptr;

// Kept out of line so that the frame and return address builtins describe this function's own
// frame.
__attribute__((noinline)) void probeTarget(void* arg) {
  g_probe->arg = arg;
  g_probe->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  g_probe->returnAddress = __builtin_return_address(0);
  fiber_swap(&g_probe->fiber, &g_probe->main);
  // Nothing resumes this fiber after it hands control back, and its return address is zero, so
  // running on must stop here.
  __builtin_trap();
}

TEST(FiberSwap, EntersPreparedContextWithArgumentAndStackPointer) {
#if FIBERS_ASAN || FIBERS_TSAN
  GTEST_SKIP() << "raw switches without sanitizer annotations";
#endif
  Stack stack(65536);
  EntryProbe probe;
  g_probe = &probe;
  int arg = 7;
  fiber_set_target(&probe.fiber, stack.base(), 65536, &probeTarget, &arg);
  fiber_swap(&probe.main, &probe.fiber);
  EXPECT_EQ(probe.arg, &arg);
  // frame address = entry stack pointer - 8 (after pushing the frame pointer)
  EXPECT_EQ(probe.frame + 8, reinterpret_cast<uintptr_t>(stack.base() + 65536 - 24));
  EXPECT_EQ(probe.returnAddress, nullptr);
}

}  // namespace

// Register check: load known values into every callee-saved register, swap to a
// fiber that scribbles over all of them, swap back, and read them out again.
extern "C" {
fiber_state g_regsMain;
fiber_state g_regsFiber;
// Filled by the assembly at byte offsets 0 to 40: rbx, r12, r13, r14, r15, then rsp. C linkage
// keeps the symbol names unmangled, so the assembly can refer to them directly.
uint64_t g_regsAfter[6];
}

namespace {

void scribbleTarget(void*) {
  // The second round resumes after the swap, so the loop is needed to overwrite the registers
  // again before switching back.
  for (;;) {
    __asm__ __volatile__(
        "mov $0xdead01, %%rbx\n\t"
        "mov $0xdead02, %%r12\n\t"
        "mov $0xdead03, %%r13\n\t"
        "mov $0xdead04, %%r14\n\t"
        "mov $0xdead05, %%r15\n\t" ::
            : "rbx", "r12", "r13", "r14", "r15");
    fiber_swap(&g_regsFiber, &g_regsMain);
  }
}

TEST(FiberSwap, KeepsCalleeSavedRegistersAcrossRoundTrip) {
#if FIBERS_ASAN || FIBERS_TSAN
  GTEST_SKIP() << "raw switches without sanitizer annotations";
#endif
  Stack stack(65536);
  g_regsMain = fiber_state{};
  g_regsFiber = fiber_state{};
  fiber_set_target(&g_regsFiber, stack.base(), 65536, &scribbleTarget, nullptr);
  for (int round = 0; round < 2; ++round) {  // first entry via the trampoline, then a resume
    // rbp holds the original stack position while rsp is lowered and aligned, so the closing mov
    // and pop also depend on fiber_swap preserving rbp. rdi names the state to save and rsi the
    // one to load.
    __asm__ __volatile__(
        "push %%rbp\n\t"
        "mov %%rsp, %%rbp\n\t"
        "sub $128, %%rsp\n\t"  // keep clear of the red zone
        "and $-16, %%rsp\n\t"
        "mov $0x1111, %%rbx\n\t"
        "mov $0x2222, %%r12\n\t"
        "mov $0x3333, %%r13\n\t"
        "mov $0x4444, %%r14\n\t"
        "mov $0x5555, %%r15\n\t"
        "lea g_regsMain(%%rip), %%rdi\n\t"
        "lea g_regsFiber(%%rip), %%rsi\n\t"
        "call fiber_swap\n\t"
        "mov %%rbx, g_regsAfter+0(%%rip)\n\t"
        "mov %%r12, g_regsAfter+8(%%rip)\n\t"
        "mov %%r13, g_regsAfter+16(%%rip)\n\t"
        "mov %%r14, g_regsAfter+24(%%rip)\n\t"
        "mov %%r15, g_regsAfter+32(%%rip)\n\t"
        "mov %%rsp, g_regsAfter+40(%%rip)\n\t"
        "mov %%rbp, %%rsp\n\t"
        "pop %%rbp\n\t" ::
            : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "rbx", "r12", "r13", "r14",
              "r15", "memory", "cc");
    EXPECT_EQ(g_regsAfter[0], 0x1111u);
    EXPECT_EQ(g_regsAfter[1], 0x2222u);
    EXPECT_EQ(g_regsAfter[2], 0x3333u);
    EXPECT_EQ(g_regsAfter[3], 0x4444u);
    EXPECT_EQ(g_regsAfter[4], 0x5555u);
    // rsp was a multiple of 16 before the call, and returning removes the pushed address. A
    // leftover 8-byte word would give a remainder of 8.
    EXPECT_EQ(g_regsAfter[5] % 16, 0u) << "stack pointer after return not restored";
  }
}

// Two fibers passing control back and forth keep their own locals.
struct PingPong {
  // The fiber bodies capture this struct before the contexts exist, so these pointers are read
  // only once a body runs.
  fibers::FiberContext* main = nullptr;
  fibers::FiberContext* a = nullptr;
  fibers::FiberContext* b = nullptr;
  std::vector<int> trace;
  int finalA = 0;
  int finalB = 0;
};

TEST(FiberContext, ThousandAlternationsKeepLocals) {
  using fibers::Allocator;
  using fibers::FiberContext;
  PingPong pp;
  FiberContext main(Allocator::Default);
  FiberContext a(Allocator::Default, 65536, [&pp] {
    int mine = 0;
    double scale = 1.5;
    for (int i = 0; i < 1000; ++i) {
      mine += 1;
      scale *= 1.0;
      pp.a->switchTo(*pp.b);
    }
    // With mine at 1000 and scale still 1.5, this is 1000 * 3 / 3 = 1000. A lost or mixed-up local
    // would change the result.
    pp.finalA = mine * static_cast<int>(scale * 2) / 3;
    pp.a->switchTo(*pp.main);
  });
  FiberContext b(Allocator::Default, 65536, [&pp] {
    int mine = 1000;
    // Each of a's 1000 switches lets b subtract one, taking it from 1000 to 0. After that b stays
    // suspended inside its loop.
    for (;;) {
      mine -= 1;
      pp.finalB = mine;
      pp.b->switchTo(*pp.a);
    }
  });
  // All three pointers must be set before the first switch, since the bodies dereference them at
  // once.
  pp.main = &main;
  pp.a = &a;
  pp.b = &b;
  main.switchTo(a);
  EXPECT_EQ(pp.finalA, 1000);
  EXPECT_EQ(pp.finalB, 0);
}

TEST(FiberContext, StackHasGuardPageBelow) {
  using fibers::Allocator;
  using fibers::FiberContext;
  FiberContext ctx(Allocator::Default, 65536, [] {});
  ASSERT_NE(ctx.stackBottom(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.stackBottom()) % fibers::pageSize(), 0u);
  // The bottom is page-aligned, so this byte lies on the page below. volatile keeps the compiler
  // from dropping the store.
  volatile char* below = static_cast<char*>(ctx.stackBottom()) - 1;
  static_cast<char*>(ctx.stackBottom())[0] = 1;  // the stack itself is writable
  // The death test runs the store in a child process, so the fault does not end the test program.
  EXPECT_DEATH(*below = 1, "");
}

// volatile makes the compiler reload the flag on each call, so it cannot treat the recursion as
// endless and optimise on that basis.
volatile bool g_keepRecursing = true;

__attribute__((noinline)) int recurseForever(int depth) {
  if (!g_keepRecursing) return 0;
  // Each level uses at least 512 bytes, so a 65536-byte stack is exhausted within 128 levels.
  // Reading pad after the recursive call keeps the frame alive and prevents a tail call.
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return recurseForever(depth + 1) + pad[0];
}

TEST(FiberContext, StackOverflowFaultsInsteadOfCorruptingMemory) {
  using fibers::Allocator;
  using fibers::FiberContext;
  EXPECT_DEATH(
      {
        FiberContext main(Allocator::Default);
        FiberContext deep(Allocator::Default, 65536, [] { recurseForever(0); });
        main.switchTo(deep);
      },
      "");
}

// Unwinding on a fiber stack: caught exceptions work, back-traces end at the entry frame.
TEST(FiberContext, ExceptionCaughtAndBacktraceEndsOnFiberStack) {
  using fibers::Allocator;
  using fibers::FiberContext;
  FiberContext main(Allocator::Default);
  std::string caught;
  int frames = 0;
  // The lambda needs the context it runs in, which does not exist yet, so it captures this pointer
  // by reference and reads it after the assignment below.
  FiberContext* self = nullptr;
  FiberContext f(Allocator::Default, 256 * 1024, [&] {
    try {
      throw std::runtime_error("on the fiber");
    } catch (const std::exception& e) {
      caught = e.what();
    }
    void* buffer[256];
    // The buffer has room for far more than the 32 frames allowed below, so a walk that runs too
    // far shows up in the count.
    frames = backtrace(buffer, 256);
    self->switchTo(main);
  });
  self = &f;
  main.switchTo(f);
  EXPECT_EQ(caught, "on the fiber");
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 32) << "back-trace walked past the fiber's entry frame";
}

TEST(FiberContext, UncaughtExceptionEndsAtEntryFrameAndTerminates) {
  using fibers::Allocator;
  using fibers::FiberContext;
  // Matching the runtime's termination message tells an orderly std::terminate from a plain crash
  // while unwinding past the entry frame.
  EXPECT_DEATH(
      {
        FiberContext main(Allocator::Default);
        FiberContext f(Allocator::Default, 65536, [] { throw std::runtime_error("escaped"); });
        main.switchTo(f);
      },
      "terminate called");
}

}  // namespace
