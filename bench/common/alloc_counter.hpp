#pragma once
#include <cstdint>

namespace zelk::bench {
// Heap allocations made so far by this process (global operator new is replaced).
std::uint64_t allocation_count();
}  // namespace zelk::bench
