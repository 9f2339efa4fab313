/*
 * Supplies the default allocator and the counting wrapper around another one. The default
 * allocator picks one of three layouts from the request: mapped pages between two inaccessible
 * ones, malloc with alignment done by hand, or plain malloc. Deallocation reads the request again
 * to choose the matching way back, so a block must return with the same request it was allocated
 * with.
 */
#include "fibers/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace fibers {
namespace {
size_t readPageSize();
}

size_t pageSize() {
  static const size_t size = readPageSize();
  return size;
}

namespace {

size_t readPageSize() {
  const long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

// Read before main; the local static also covers allocations made by earlier initialisers.
[[maybe_unused]] const size_t g_pageSizeAtStart = pageSize();

// Rounds up: with 4096-byte pages, 4097 bytes take 2 pages and 0 bytes take none.
size_t pagesFor(size_t size) { return (size + pageSize() - 1) / pageSize(); }

class DefaultAllocator final : public Allocator {
 public:
  MemoryBlock allocate(const MemoryRequest& request) override {
    MemoryBlock block{nullptr, request};
    if (request.guarded) {
      if (request.size > SIZE_MAX - 3 * pageSize()) throw std::bad_alloc();
      const size_t usable = pagesFor(request.size) * pageSize();
      // One guard page on each side: a 10000-byte request on 4096-byte pages has 3 usable pages
      // and maps 5.
      const size_t total = usable + 2 * pageSize();
      void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      char* start = static_cast<char*>(base);
      if (mprotect(start, pageSize(), PROT_NONE) != 0 ||
          mprotect(start + pageSize() + usable, pageSize(), PROT_NONE) != 0) {
        munmap(base, total);
        throw std::bad_alloc();
      }
      block.ptr = start + pageSize();
    } else if (request.alignment > 1) {
      const size_t a = request.alignment;
      if (request.size > SIZE_MAX - a - sizeof(void*)) throw std::bad_alloc();
      void* raw = std::malloc(request.size + a + sizeof(void*));
      if (raw == nullptr) throw std::bad_alloc();
      const uintptr_t addr = reinterpret_cast<uintptr_t>(raw);
      // Rounds up to a multiple of a: with a = 16, address 1000 becomes 1008. The extra a bytes in
      // the malloc cover this shift, and the extra pointer-sized room keeps raw for deallocate.
      char* p = reinterpret_cast<char*>(a * ((addr + a - 1) / a));
      // the slot after the block may be unaligned
      std::memcpy(p + request.size, &raw, sizeof(raw));
      block.ptr = p;
    } else {
      block.ptr = std::malloc(request.size);
      if (block.ptr == nullptr && request.size != 0) throw std::bad_alloc();
    }
    return block;
  }

  void deallocate(const MemoryBlock& block) override {
    const MemoryRequest& r = block.request;
    if (r.guarded) {
      if (block.ptr == nullptr) return;
      // Rebuilds the mapping from the request: its base is one page below the block, and its
      // length adds both guard pages to the usable ones.
      munmap(static_cast<char*>(block.ptr) - pageSize(), (pagesFor(r.size) + 2) * pageSize());
    } else if (r.alignment > 1) {
      if (block.ptr == nullptr) return;
      void* raw = nullptr;
      std::memcpy(&raw, static_cast<char*>(block.ptr) + r.size, sizeof(raw));
      std::free(raw);
    } else {
      std::free(block.ptr);
    }
  }
};

// Never destroyed: a thread that ends while the process exits (a simulation's carrier) may
// still give its stacks back.
union ImmortalDefault {
  DefaultAllocator allocator;
  constexpr ImmortalDefault() : allocator() {}
  ~ImmortalDefault() {}
};
// constinit rules out a run-time constructor, so initialisers in other translation units can
// already allocate from it.
constinit ImmortalDefault g_defaultAllocator;

}  // namespace


Allocator* Allocator::Default = &g_defaultAllocator.allocator;

MemoryBlock TrackedAllocator::allocate(const MemoryRequest& request) {
  {
    // Counted before the allocation and taken back if that throws; the mutex is not held while the
    // wrapped allocator runs.
    std::lock_guard<std::mutex> lk(mutex_);
    auto& s = stats_[static_cast<size_t>(request.purpose) % kMemoryPurposeCount];
    s.liveAllocations += 1;
    s.liveBytes += request.size;
  }
  try {
    return wrapped_->allocate(request);
  } catch (...) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto& s = stats_[static_cast<size_t>(request.purpose) % kMemoryPurposeCount];
    s.liveAllocations -= 1;
    s.liveBytes -= request.size;
    throw;
  }
}

void TrackedAllocator::deallocate(const MemoryBlock& block) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto& s = stats_[static_cast<size_t>(block.request.purpose) % kMemoryPurposeCount];
    s.liveAllocations -= 1;
    s.liveBytes -= block.request.size;
  }
  wrapped_->deallocate(block);
}

TrackedAllocator::UsageStats TrackedAllocator::usage(MemoryPurpose purpose) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return stats_[static_cast<size_t>(purpose) % kMemoryPurposeCount];
}

}  // namespace fibers
