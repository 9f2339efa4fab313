// app_utils/smart_enum.hpp
//   ZELK_SMART_ENUM(X, storage, list...) declares, in the current namespace:
//     struct X_wrapper_t { enum EnumType : storage { list... }; to_string, from_string,
//                          names(), values(), short_name, list_text, details };
//     using X = X_wrapper_t::EnumType;   plus operator<< writing the name.
//   Enumatic<E>::enum_value_details   the table of {name, value} rows in list order
//   enumatic::details::enum_value_detail_t
//   enumatic::is_smart_enum_v<E>, enumatic::wrapper_t<E>
// Names: one leading '_' is not part of a name ("_125K" reads "125K"); unknown values read
// "<INVALID ENUM VALUE>"; from_string accepts "X::name" and "X.name".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <type_traits>

namespace enumatic {
namespace details {

// Turns the text of an enumerator list into a table of names and numbers while compiling, then
// converts between values and names through that table. The macro uses one list twice: the
// compiler reads it as enumerators and the parser reads its stringized text, so both must arrive
// at the same numbers. One pass counts the items to fix the array length, a second fills the rows,
// and the name and value lists are derived from those rows. Generic code gets from an enum type to
// its table through a friend function found by argument-dependent lookup.
struct enum_value_detail_t {
  // A view into the macro's stringized list, a literal that lives as long as the program, so rows
  // own no text.
  std::string_view name;
  // One width for every storage type lets all enums share the out-of-line lookups. The macro casts
  // both ways: 4294967295 in an unsigned 32-bit enum is held as -1 and casts back unchanged.
  std::int32_t value;
};

inline constexpr std::string_view invalid_name = "<INVALID ENUM VALUE>";

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a narrower view of the same characters; text of blanks alone gives an empty view.
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Must skip the same items as parse_list, because its result becomes that function's N.
constexpr std::size_t count_items(std::string_view list) {
  std::size_t n = 0;
  while (true) {
    const auto comma = list.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. The empty item after a trailing comma
    // is not counted: "A, B," gives 2.
    if (!trim(list.substr(0, comma)).empty()) ++n;
    if (comma == std::string_view::npos) return n;
    list.remove_prefix(comma + 1);
  }
}

// Decimal value after '='; anything else stops compilation (a constexpr throw).
constexpr std::int32_t parse_value(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // Reached by "A =" and by a lone minus sign.
  if (s.empty()) throw "smart enum value is not a decimal number";
  std::int64_t v = 0;
  for (char c : s) {
    // Expressions, hex numbers and names of other enumerators end here too: "1 << 2" stops at the
    // blank after the 1.
    if (c < '0' || c > '9') throw "smart enum value is not a decimal number";
    v = v * 10 + (c - '0');
  }
  return static_cast<std::int32_t>(negative ? -v : v);
}

template <std::size_t N>
constexpr std::array<enum_value_detail_t, N> parse_list(std::string_view list) {
  std::array<enum_value_detail_t, N> rows{};
  std::size_t i = 0;
  // Follows the language's own numbering: "A, B = 5, _125K" gives A 0, B 5 and 125K 6.
  std::int32_t counter = 0;
  while (true) {
    const auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      std::string_view name = item;
      if (eq != std::string_view::npos) {
        name = trim(item.substr(0, eq));
        counter = parse_value(item.substr(eq + 1));
      }
      // Done on the table's name only; the C++ enumerator keeps its underscore, which it needs
      // because an identifier cannot begin with a digit.
      if (!name.empty() && name.front() == '_') name.remove_prefix(1);
      rows[i++] = {name, counter};
      ++counter;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return rows;
}

// Shared by every enum, out of line.
std::string_view name_of(std::span<const enum_value_detail_t> rows, std::int32_t value) noexcept;
// from_string passes a local as `value` and assigns its own output only on true, so a failed parse
// leaves the caller's enum as it was.
bool value_of(std::span<const enum_value_detail_t> rows, std::string_view short_name,
              std::string_view text, std::int32_t& value) noexcept;

}  // namespace details

// Maps EnumType to its wrapper through a declaration found by argument-dependent lookup.
template <class E>
using wrapper_t = decltype(enumatic_wrapper_of(E{}));

template <class E, class = void>
struct is_smart_enum : std::false_type {};
// Chosen when lookup finds the friend that the macro declares. The call stands only inside
// decltype, so that friend needs no definition. For int or a plain enum without such a function,
// substitution fails and the primary template answers false.
template <class E>
struct is_smart_enum<E, std::void_t<decltype(enumatic_wrapper_of(E{}))>> : std::true_type {};
template <class E>
inline constexpr bool is_smart_enum_v = is_smart_enum<E>::value;

}  // namespace enumatic

template <class E>
struct Enumatic {
  // A reference to the wrapper's own table, not a copy. Instantiating this for a type without a
  // wrapper does not compile.
  static constexpr const auto& enum_value_details = enumatic::wrapper_t<E>::details;
};

// Member order matters: `size` is computed from `list_text`, `details` needs `size`, and both
// lists are filled from `details`, so index i means the same enumerator in names() and values().
// The static data members rule out use inside a function, where local classes may not have them.
// The operator<< makes these enums streamable, so make_string prints their names instead of
// reaching its numeric enum branch.
#define ZELK_SMART_ENUM(X, Storage, ...)                                                       \
  struct X##_wrapper_t {                                                                       \
    enum EnumType : Storage { __VA_ARGS__ };                                                   \
    static constexpr std::string_view short_name = #X;                                         \
    static constexpr std::string_view list_text = #__VA_ARGS__;                                \
    static constexpr std::size_t size = ::enumatic::details::count_items(list_text);           \
    static constexpr std::array<::enumatic::details::enum_value_detail_t, size> details =      \
        ::enumatic::details::parse_list<size>(list_text);                                      \
    static constexpr std::array<std::string_view, size> name_list = [] {                       \
      std::array<std::string_view, size> a{};                                                  \
      for (std::size_t i = 0; i < size; ++i) a[i] = details[i].name;                           \
      return a;                                                                                \
    }();                                                                                       \
    static constexpr std::array<EnumType, size> value_list = [] {                              \
      std::array<EnumType, size> a{};                                                          \
      for (std::size_t i = 0; i < size; ++i) a[i] = static_cast<EnumType>(details[i].value);   \
      return a;                                                                                \
    }();                                                                                       \
    static std::string_view to_string(EnumType v) noexcept {                                   \
      return ::enumatic::details::name_of(details, static_cast<std::int32_t>(v));              \
    }                                                                                          \
    static bool from_string(EnumType& out, std::string_view text) noexcept {                   \
      std::int32_t v = 0;                                                                      \
      if (!::enumatic::details::value_of(details, short_name, text, v)) return false;          \
      out = static_cast<EnumType>(v);                                                          \
      return true;                                                                             \
    }                                                                                          \
    static constexpr std::span<const std::string_view> names() noexcept { return name_list; }  \
    static constexpr std::span<const EnumType> values() noexcept { return value_list; }        \
    friend X##_wrapper_t enumatic_wrapper_of(EnumType);                                        \
    friend std::ostream& operator<<(std::ostream& os, EnumType v) { return os << to_string(v); } \
  };                                                                                           \
  using X = X##_wrapper_t::EnumType
