/*
 * Turns floats into trimmed decimal text and splits quantity text back into a number, for the
 * templates in units.hpp.
 */
#include <clocale>
#include <cstdio>
#include <ostream>

#include <app_utils/string_utils.hpp>

#include "units/units.hpp"

namespace units::detail {

std::string to_string(float v) {
  char buf[58];
  const int n = std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
  std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // "%f" writes the locale's decimal point, so the search must use the same one.
  const char point = *std::localeconv()->decimal_point;
  const std::size_t p = s.find_last_not_of('0');
  const std::size_t d = s.find(point);
  if (p == std::string::npos) return s;
  // "1.500000" becomes "1.5"; "2.000000" loses its point too and becomes "2"; "inf" stays whole.
  s.erase(p == d ? p : p + 1);
  return s;
}

bool parse_quantity(std::string_view text, std::string_view abbreviation, float& out) {
  if (text.empty()) return false;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  // All text after the first blank must match, so a doubled blank is refused.
  if (text.substr(space + 1) != abbreviation) return false;
  const std::string number(text.substr(0, space));
  float v = 0;
  // "stof" errors of the number conversion go to the caller.
  if (!app_utils::strutils::from_string(v, number)) return false;
  out = v;
  return true;
}

std::ostream& write(std::ostream& os, const std::string& text) { return os << text; }

}  // namespace units::detail
