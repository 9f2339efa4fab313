#pragma once
// Unit quantity types with their text form: "<number> <abbreviation>".
#include <iosfwd>
#include <string>
#include <string_view>

#include "units/core.hpp"

namespace units {
namespace detail {
// "%f", then trailing zeros and a bare decimal point stripped.
std::string to_string(float v);
// Strict parser of "<number> <abbreviation>": false on a malformed text; the number
// conversion's own errors (std::invalid_argument / std::out_of_range "stof") propagate.
bool parse_quantity(std::string_view text, std::string_view abbreviation, float& out);
std::ostream& write(std::ostream& os, const std::string& text);

template <class U>
concept has_abbreviation = requires { U::abbreviation; };
}  // namespace detail

// Number text, a blank and the abbreviation; a unit without abbreviation prints the number.
template <class U>
std::string to_string(const unit<U, float, linear_scale>& q) {
  std::string s = detail::to_string(q.template to<float>());
  if constexpr (detail::has_abbreviation<U>) {
    s += ' ';
    s += U::abbreviation;
  }
  return s;
}

template <class U>
std::ostream& operator<<(std::ostream& os, const unit<U, float, linear_scale>& q) {
  return detail::write(os, to_string(q));
}

}  // namespace units

namespace app_utils::strutils {
// Reads "<number> <abbreviation>" of exactly this unit; the quantity is left unchanged
// when the text is refused.
template <class U>
  requires units::detail::has_abbreviation<U>
bool from_string(units::unit<U, float, units::linear_scale>& q, std::string_view text) {
  float v = 0;
  if (!units::detail::parse_quantity(text, U::abbreviation, v)) return false;
  q.as_underlying_ref() = v;
  return true;
}
inline bool from_string(units::byte_degree_t& q, std::string_view text) {
  return from_string(static_cast<units::byte_degree_t::base&>(q), text);
}
}  // namespace app_utils::strutils
