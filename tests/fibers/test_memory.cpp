// Default allocator paths (guarded, aligned, plain), typed helpers, the small
// vector and the counting wrapper.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>

#include "fibers/memory.hpp"

namespace {

using fibers::Allocator;
using fibers::MemoryBlock;
using fibers::MemoryPurpose;
using fibers::MemoryRequest;
using fibers::TrackedAllocator;

// mincore fails on an address range with no mapping, so success means the page exists, even if it
// is inaccessible like a guard page. The address must be page-aligned, since a misaligned one also
// fails and would read as unmapped.
bool isMapped(const void* p) {
  unsigned char v;
  return mincore(const_cast<void*>(p), 1, &v) == 0;
}

struct GuardedCase {
  size_t size;
  size_t usablePages;
};

class GuardedAllocation : public ::testing::TestWithParam<GuardedCase> {};

// The pointer handed out is the first usable page, so the lower guard is the page before it and
// the upper guard starts right after the last usable page. For size 0 there is no usable page and
// the pointer itself addresses the upper guard.
TEST_P(GuardedAllocation, MapsGuardPagesAroundUsablePagesAndUnmapsAll) {
  const size_t page = fibers::pageSize();
  const GuardedCase c = GetParam();
  MemoryBlock b = Allocator::Default->allocate(MemoryRequest{c.size, 16, true, MemoryPurpose::FiberStack});
  ASSERT_NE(b.ptr, nullptr);
  char* p = static_cast<char*>(b.ptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  EXPECT_TRUE(isMapped(p - page));
  EXPECT_TRUE(isMapped(p + c.usablePages * page));
  if (c.usablePages > 0) std::memset(p, 0x5A, c.usablePages * page);
  // A death test runs its statement in a child process, so the fault leaves this process and its
  // mapping intact for the deallocate below. The volatile access keeps the store from being
  // optimised away.
  EXPECT_DEATH(*reinterpret_cast<volatile char*>(p - 1) = 1, "");
  EXPECT_DEATH(*reinterpret_cast<volatile char*>(p + c.usablePages * page) = 1, "");
  Allocator::Default->deallocate(b);
  // The two extra rounds cover the guards: i = 0 is the lower one, i = usablePages + 1 the upper
  // one.
  for (size_t i = 0; i < c.usablePages + 2; ++i) {
    EXPECT_FALSE(isMapped(p - page + i * page)) << "page " << i << " still mapped";
  }
}

// The expected counts hold for 4096-byte pages: 4097 bytes spill into a second page, and 65536 /
// 4096 = 16.
INSTANTIATE_TEST_SUITE_P(Sizes, GuardedAllocation,
                         ::testing::Values(GuardedCase{0, 0}, GuardedCase{1, 1}, GuardedCase{4096, 1},
                                           GuardedCase{4097, 2}, GuardedCase{65536, 16}));

TEST(DefaultAllocator, AlignedBlockKeepsMallocAddressRightAfterIt) {
  for (size_t alignment : {2u, 8u, 16u, 64u, 4096u}) {
    MemoryBlock b = Allocator::Default->allocate(MemoryRequest{100, alignment, false, MemoryPurpose::Object});
    const uintptr_t p = reinterpret_cast<uintptr_t>(b.ptr);
    EXPECT_EQ(p % alignment, 0u) << alignment;
    uintptr_t raw = 0;
    // Offset 100 is not a multiple of 8, so the stored address is copied out bytewise rather than
    // read through a misaligned pointer.
    std::memcpy(&raw, static_cast<char*>(b.ptr) + 100, sizeof(raw));
    EXPECT_LE(raw, p);
    EXPECT_LT(p - raw, alignment);
    // Writing exactly the 100 requested bytes must leave the address stored behind them untouched,
    // because deallocate still needs it.
    std::memset(b.ptr, 1, 100);
    Allocator::Default->deallocate(b);  // frees `raw`; a sanitizer run checks the pairing
  }
}

TEST(DefaultAllocator, NoAlignmentGoesStraightToMalloc) {
  for (size_t alignment : {0u, 1u}) {
    MemoryBlock b = Allocator::Default->allocate(MemoryRequest{24, alignment, false, MemoryPurpose::Unspecified});
    ASSERT_NE(b.ptr, nullptr);
    std::memset(b.ptr, 1, 24);
    Allocator::Default->deallocate(b);
  }
}

TEST(DefaultAllocator, ImpossibleRequestsThrowInsteadOfReturningNull) {
  // In the second request, SIZE_MAX - 8 + 64 wraps round to 55, so an unchecked sum would yield a
  // tiny block for a huge request.
  const MemoryRequest requests[] = {
      {size_t{1} << 62, 16, true, MemoryPurpose::FiberStack},   // mapping refused
      {SIZE_MAX - 8, 64, false, MemoryPurpose::Object},         // size + alignment overflows
      {SIZE_MAX - 4096, 16, true, MemoryPurpose::FiberStack},  // page rounding overflows
  };
  for (const MemoryRequest& r : requests) {
    EXPECT_THROW(Allocator::Default->allocate(r), std::bad_alloc) << r.size;
  }
}

TEST(TrackedAllocator, CountsLiveBlocksPerPurpose) {
  TrackedAllocator tracked(Allocator::Default);
  MemoryBlock a = tracked.allocate(MemoryRequest{10, 0, false, MemoryPurpose::Object});
  MemoryBlock b = tracked.allocate(MemoryRequest{20, 0, false, MemoryPurpose::Object});
  tracked.deallocate(a);
  EXPECT_EQ(tracked.usage(MemoryPurpose::Object).liveAllocations, 1u);
  EXPECT_EQ(tracked.usage(MemoryPurpose::Object).liveBytes, 20u);
  for (auto p : {MemoryPurpose::Unspecified, MemoryPurpose::FiberStack, MemoryPurpose::Vector,
                 MemoryPurpose::List, MemoryPurpose::Container}) {
    EXPECT_EQ(tracked.usage(p).liveAllocations, 0u);
    EXPECT_EQ(tracked.usage(p).liveBytes, 0u);
  }
  tracked.deallocate(b);
  EXPECT_EQ(tracked.usage(MemoryPurpose::Object).liveAllocations, 0u);
}

TEST(TypedHelpers, EveryObjectGoesBackToItsAllocator) {
  TrackedAllocator tracked(Allocator::Default);
  {
    auto owned = tracked.make_owned<std::string>("owned text that is long enough to allocate");
    std::shared_ptr<std::string> shared = tracked.make_shared<std::string>("shared");
    auto copy = shared;
    std::string* raw = tracked.make_object<std::string>("raw");
    EXPECT_EQ(tracked.usage(MemoryPurpose::Object).liveAllocations, 3u);
    // Only the string objects count: the heap text of the long string comes from the string's own
    // allocator, and the copied shared_ptr adds no object.
    EXPECT_EQ(tracked.usage(MemoryPurpose::Object).liveBytes, 3 * sizeof(std::string));
    // A raw object has no owner, so it is destroyed by hand; the smart pointers release theirs at
    // the end of the block, while the tracker is still alive.
    tracked.destroy_object(raw);
  }
  EXPECT_EQ(tracked.usage(MemoryPurpose::Object).liveAllocations, 0u);
}

TEST(TypedHelpers, ThrowingConstructorGivesTheBlockBack) {
  struct Throws {
    Throws() { throw std::runtime_error("no"); }
  };
  TrackedAllocator tracked(Allocator::Default);
  EXPECT_THROW(tracked.make_owned<Throws>(), std::runtime_error);
  EXPECT_EQ(tracked.usage(MemoryPurpose::Object).liveAllocations, 0u);
}

TEST(SmallVector, InlineUntilFullThenGrowsToTwiceTheNeed) {
  TrackedAllocator tracked(Allocator::Default);
  fibers::containers::vector<std::string, 16> v(&tracked);
  for (int i = 0; i < 16; ++i) v.push_back(std::to_string(i));
  EXPECT_TRUE(v.usesInlineStorage());
  EXPECT_EQ(tracked.usage(MemoryPurpose::Vector).liveAllocations, 0u);
  v.push_back("16");
  // The 17th element exceeds the 16 inline slots, and 2 * 17 = 34.
  EXPECT_EQ(v.capacity(), 34u);
  EXPECT_EQ(tracked.usage(MemoryPurpose::Vector).liveBytes, 34 * sizeof(std::string));
  for (int i = 0; i < 17; ++i) EXPECT_EQ(v[i], std::to_string(i));
  v.resize(3);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.capacity(), 34u) << "capacity never shrinks";
  // Slots 3 and 4 held "3" and "4" before the shrink, so an empty back() shows that regrowing
  // creates fresh elements instead of reviving old ones.
  v.resize(5);
  EXPECT_EQ(v.back(), "");
}

TEST(SmallVector, SelfReferencingAppendSurvivesGrowth) {
  fibers::containers::vector<std::string, 2> v;
  v.push_back("first element, long enough to live on the heap");
  v.push_back("second");
  v.push_back(v[0]);  // the source lives in the storage being replaced
  EXPECT_EQ(v[2], v[0]);
}

TEST(SmallVector, MoveTakesGivenAllocatorAndEmptiesSource) {
  // Both trackers are declared before the vectors and so outlive them, as the vectors return their
  // storage on destruction.
  TrackedAllocator source(Allocator::Default);
  TrackedAllocator target(Allocator::Default);
  fibers::containers::vector<int, 2> a(&source);
  // Five elements overflow the two inline slots, so the move starts from allocated storage.
  for (int i = 0; i < 5; ++i) a.push_back(i);
  fibers::containers::vector<int, 2> b(std::move(a), &target);
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[4], 4);
  EXPECT_EQ(b.allocator(), &target);
  // A copy also takes the allocator it is given, not the one its source uses.
  fibers::containers::vector<int, 2> c(b, &source);
  EXPECT_EQ(c.size(), 5u);
  EXPECT_EQ(c.allocator(), &source);
}

}  // namespace
