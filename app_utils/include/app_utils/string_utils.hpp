// app_utils/string_utils.hpp   namespace app_utils::strutils
//   contains, startswith, endswith, strip, strip_in_place, lastLine, split (array / vector),
//   splitNoEmpty, splitM, splitParse (bracket-aware), findMatchingClose, enclosedInBraces,
//   stripBraces, stripVectorBraces, replaceAll, to_string(float|double), toLower, toUpper,
//   splitByRegex, isOpenSymbol, isCloseSymbol, getCloseSymbol
//   from_string(out, text): bool, integers (range-checked), float, std::array<int, N>
//   kBlanks: the blank set " \n\t\r"
#pragma once

#include <app_utils/exception.hpp>
#include <app_utils/type_name.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace app_utils::strutils {

inline constexpr std::string_view kBlanks = " \n\t\r";
extern const std::string open_symbols;   // "<({["
extern const std::string close_symbols;  // ">)}]"

bool isOpenSymbol(char c);
bool isCloseSymbol(char c);
char getCloseSymbol(char open);

bool contains(std::string_view text, std::string_view part);
bool contains(std::string_view text, char c);
bool startswith(std::string_view text, std::string_view prefix);
bool startswith(std::string_view text, char c);
bool endswith(std::string_view text, std::string_view suffix);
bool endswith(std::string_view text, char c);

void strip_in_place(std::string_view& text, std::string_view chars = kBlanks);
std::string_view strip(std::string_view text, std::string_view chars = kBlanks);
std::string_view lastLine(std::string_view text);

// Writes at most max pieces into the array that starts at out; returns their number.
std::size_t split(std::string_view text, char sep, std::string_view& out, std::size_t max);
std::vector<std::string_view> split(char sep, std::string_view text, bool strip = false,
                                    int max_splits = -1);
std::vector<std::string_view> splitNoEmpty(char sep, std::string_view text);
std::vector<std::string_view> splitM(std::string_view separator, std::string_view text);
// Cuts only at separators outside brackets; raises on unbalanced brackets.
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip,
                                         int max_splits);
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip);

std::size_t findMatchingClose(std::string_view text, std::size_t pos);
bool enclosedInBraces(std::string_view text, std::string_view braces);
std::string_view stripBraces(std::string_view text, std::string_view braces);
std::string_view stripVectorBraces(std::string_view text);

void replaceAll(std::string& text, std::string_view from, std::string_view to);
std::string to_string(double value);
std::string to_string(float value);
std::string toLower(std::string text);
std::string toUpper(std::string text);
std::vector<std::string> splitByRegex(const std::string& text, const char* pattern);

namespace detail {
// Integer text by the stoi rules (leading blanks, sign, digits), read wide.
// in_range: the number fits 64 signed bits; used: characters consumed.
struct IntParse {
  long long value = 0;
  std::size_t used = 0;
  bool in_range = true;
};
IntParse parseInteger(std::string_view text);  // no digits: std::invalid_argument("stoi")
float parseFloat(std::string_view text, std::size_t& used);  // std::stof errors
}  // namespace detail

// Plain float form for the unit parsers: false when characters are left over.
bool from_string(float& out, const std::string& text);

template <class T>
struct is_std_array : std::false_type {};
template <class E, std::size_t N>
struct is_std_array<std::array<E, N>> : std::true_type {};

template <class T>
concept from_string_scalar = std::is_same_v<T, bool> || std::is_integral_v<T> ||
                             std::is_same_v<T, float>;

template <class T>
concept from_string_target =
    from_string_scalar<T> ||
    (is_std_array<T>::value && std::is_integral_v<typename T::value_type> &&
     !std::is_same_v<typename T::value_type, bool>);

template <from_string_target T>
bool from_string(T& out, std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    if (text == "true") { out = true; return true; }
    if (text == "false") { out = false; return true; }
    const auto r = detail::parseInteger(text);
    if (r.used != text.size()) ZELK_THROW("failed converting", text, "to bool");
    if (!r.in_range || (r.value != 0 && r.value != 1)) ZELK_THROW();
    out = r.value == 1;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    const auto r = detail::parseInteger(text);
    bool fits = r.in_range;
    if constexpr (std::is_signed_v<T>) {
      fits = fits && r.value >= static_cast<long long>(std::numeric_limits<T>::min()) &&
             r.value <= static_cast<long long>(std::numeric_limits<T>::max());
    } else {
      fits = fits && r.value >= 0 &&
             static_cast<unsigned long long>(r.value) <=
                 static_cast<unsigned long long>(std::numeric_limits<T>::max());
    }
    if (fits) out = static_cast<T>(r.value);
    if (!fits || r.used != text.size()) {
      ZELK_THROW("failed converting", text, "to", typeName<T>());
    }
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    std::size_t used = 0;
    out = detail::parseFloat(text, used);
    if (used != text.size()) ZELK_THROW("failed converting", text, "to float");
    return true;
  } else {
    const auto pieces = splitParse(stripBraces(text, "[]"), ',', true);
    if (pieces.size() != std::tuple_size_v<T>) ZELK_THROW();
    for (std::size_t i = 0; i < pieces.size(); ++i) from_string(out[i], pieces[i]);
    return true;
  }
}

}  // namespace app_utils::strutils
