/*
 * Builds byte vectors from integer lists for tests, keeping the low eight bits of each value.
 */
#pragma once
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace test_bytes {

using bytes = std::vector<std::byte>;

inline bytes hex(std::initializer_list<int> values) {
    bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

}  // namespace test_bytes
