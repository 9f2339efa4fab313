/*
 * Translates between enum values and their names by linear search through a table of rows, where
 * the first match wins.
 */
#include <app_utils/smart_enum.hpp>

namespace enumatic::details {

std::string_view name_of(std::span<const enum_value_detail_t> rows, std::int32_t value) noexcept {
  for (const auto& row : rows) {
    if (row.value == value) return row.name;
  }
  return invalid_name;
}

// Accepts "Red", "Color::Red" and "Color.Red" for the short name "Color". The match is
// case-sensitive, and value stays untouched when the result is false.
bool value_of(std::span<const enum_value_detail_t> rows, std::string_view short_name,
              std::string_view text, std::int32_t& value) noexcept {
  if (text.empty()) return false;
  auto drop = [&](std::string_view separator) {
    if (text.size() >= short_name.size() + separator.size() &&
        text.substr(0, short_name.size()) == short_name &&
        text.substr(short_name.size(), separator.size()) == separator) {
      text.remove_prefix(short_name.size() + separator.size());
    }
  };
  drop("::");
  if (text.empty()) return false;
  drop(".");
  if (text.empty()) return false;
  for (const auto& row : rows) {
    if (row.name == text) {
      value = row.value;
      return true;
    }
  }
  return false;
}

}  // namespace enumatic::details
