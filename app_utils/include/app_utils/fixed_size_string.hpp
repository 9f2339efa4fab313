// app_utils/fixed_size_string.hpp
//   fixed_size_string::assign(std::array<char, 32>& field, text)   zero-padded name field
#pragma once

#include <array>
#include <string_view>

namespace fixed_size_string {

// Copies at most 32 characters (no terminator when exactly 32); longer text raises and
// leaves the field unchanged.
void assign(std::array<char, 32>& field, const std::string_view& text);

}  // namespace fixed_size_string
