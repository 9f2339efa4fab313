// app_utils/yaml_utils.hpp
//   yaml_utils::_indent_depth            per-thread nesting depth of the record YAML writer (-1 idle)
//   yaml_utils::to_yaml(array, os)       "[a, b, c]" text of a fixed array of small integers
//   yaml_utils::array_to_string(array)   the same text as a string
//   yaml_utils::read_value_line(in)      one value line: {line as read, stripped value text}
//   yaml_utils::from_yaml(value, in, convert)  reads one value line into a scalar member
//   (the two-argument from_yaml for member kinds is in reflexio_impl.hpp)
#pragma once

#include <app_utils/exception.hpp>

#include <array>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace yaml_utils {

// One per thread for the whole program; the record writer raises it for each nested call.
extern thread_local int _indent_depth;

template <class T, std::size_t N>
std::ostream& to_yaml(const std::array<T, N>& value, std::ostream& out) {
  static_assert(std::is_integral_v<T> && sizeof(T) == 1, "array text is for byte-sized elements");
  out << '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out << ", ";
    out << static_cast<int>(value[i]);
  }
  return out << ']';
}

template <class T, std::size_t N>
std::string array_to_string(const std::array<T, N>& value) {
  static_assert(std::is_integral_v<T> && sizeof(T) == 1, "array text is for byte-sized elements");
  std::string s(1, '[');
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(static_cast<int>(value[i]));
  }
  s += ']';
  return s;
}

struct value_line {
  std::string line;  // as read, comment included, without the line feed
  std::string text;  // comment cut, blanks stripped
};

// Reads up to the next line feed (consumed); an exhausted stream gives an empty line.
value_line read_value_line(std::istream& in);

// `location` is the throw site's location text, so that the error names from_yaml.
[[noreturn]] void throw_conversion_failure(std::string location, std::string_view line);

// `convert(value, text)` returns false for a text it refuses; errors it raises pass through.
template <class T, class Convert>
bool from_yaml(T& value, std::istream& in, Convert&& convert) {
  const value_line v = read_value_line(in);
  if (!convert(value, v.text)) throw_conversion_failure(ZELK_STACK_INFO(), v.line);
  return true;
}

}  // namespace yaml_utils
