/*
 * Text helpers for searching, trimming, splitting, bracket matching and number conversion.
 * Functions that return string_view hand out parts of the caller's text without copying, so that
 * text must outlive the results. The bracket functions share one pair of symbol tables, and
 * splitParse builds on them to leave separators inside brackets alone. Malformed brackets or
 * unsuitable arguments are reported by throwing, while a search that finds nothing returns npos or
 * the unchanged text.
 */
#include <app_utils/string_utils.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace app_utils::strutils {

// The two strings run in parallel: getCloseSymbol takes the character at the same index, so a new
// pair must be added at the same place in both.
const std::string open_symbols = "<({[";
const std::string close_symbols = ">)}]";

bool isOpenSymbol(char c) { return open_symbols.find(c) != std::string::npos; }
bool isCloseSymbol(char c) { return close_symbols.find(c) != std::string::npos; }

char getCloseSymbol(char open) {
  const auto pos = open_symbols.find(open);
  if (pos == std::string::npos) ZELK_THROW("no close symbol found for", open);
  return close_symbols[pos];
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }
bool startswith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool startswith(std::string_view text, char c) { return !text.empty() && text.front() == c; }
bool endswith(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the text.
  return suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool endswith(std::string_view text, char c) { return !text.empty() && text.back() == c; }

void strip_in_place(std::string_view& text, std::string_view chars) {
  if (text.empty() || chars.empty()) return;
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) {
    // An empty view that still points into the original text, unlike a default-constructed one.
    text = text.substr(0, 0);
    return;
  }
  const auto last = text.find_last_not_of(chars);
  text = text.substr(first, last - first + 1);
}

std::string_view strip(std::string_view text, std::string_view chars) {
  strip_in_place(text, chars);
  return text;
}

std::string_view lastLine(std::string_view text) {
  const auto pos = text.rfind('\n');
  return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

// Treats out as the first element of an array, which must have room for max pieces. Empty pieces
// between separators are kept but one after a trailing separator is not: "a,,b," gives "a", "" and
// "b". Once max pieces are written, the rest of the text is dropped.
std::size_t split(std::string_view text, char sep, std::string_view& out, std::size_t max) {
  if (text.empty() || max == 0) return 0;
  std::string_view* slots = &out;
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != sep) continue;
    slots[count++] = text.substr(start, i - start);
    if (count == max) return count;
    start = i + 1;
  }
  if (start < text.size()) slots[count++] = text.substr(start);
  return count;
}

// Leaves out empty pieces, so "a,,b" gives "a" and "b", though an empty text gives one empty
// piece. A positive max_splits limits the pieces cut off and the remainder follows whole: "a,b,c"
// with 1 gives "a" and "b,c". A negative one means no limit.
std::vector<std::string_view> split(char sep, std::string_view text, bool do_strip,
                                    int max_splits) {
  if (text.empty()) return {text};
  auto finish = [&](std::string_view piece) { return do_strip ? strip(piece) : piece; };
  if (max_splits == 0) return {finish(text)};
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != sep) continue;
    if (i > start) out.push_back(finish(text.substr(start, i - start)));
    start = i + 1;
    if (max_splits > 0 && out.size() >= static_cast<std::size_t>(max_splits)) break;
  }
  if (start < text.size()) out.push_back(finish(text.substr(start)));
  return out;
}

std::vector<std::string_view> splitNoEmpty(char sep, std::string_view text) {
  return split(sep, text, true, -1);
}

// Splits at the first occurrence only, so the result has one or two pieces: "a::b::c" at "::"
// gives "a" and "b::c".
std::vector<std::string_view> splitM(std::string_view separator, std::string_view text) {
  const auto pos = text.find(separator);
  if (pos == std::string_view::npos) return {text};
  return {text.substr(0, pos), text.substr(pos + separator.size())};
}

// Splits only where no bracket is open: "f<a,b>,c" at ',' gives "f<a,b>" and "c". Empty pieces are
// kept, also the one after a trailing separator. A negative max_splits means no limit.
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool do_strip,
                                         int max_splits) {
  if (text.empty()) return {text};
  if (text.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    ZELK_THROW("text too long to split:", text.size());
  }
  const int size = static_cast<int>(text.size());
  // A named reader rather than a lambda: its errors name the function "next".
  struct Splitter {
    std::string_view text;
    char sep;
    int max_splits;
    int size;
    bool sep_is_bracket;
    std::vector<char> expected{};
    // Index of the separator that ended the previous piece. It starts at -1 so that the increment
    // in next() lands on the first character.
    int scan = -1;
    int count = 0;

    std::string_view next() {
      ++scan;
      const int start = scan;
      expected.clear();
      // Reached after a trailing separator: the scan is now at size, which ends the caller's loop
      // after this one empty piece.
      if (start >= size) return text.substr(text.size(), 0);
      // The remainder is returned as it stands, without a look at its brackets.
      if (max_splits >= 0 && count >= max_splits) {
        scan = size;
        return text.substr(static_cast<std::size_t>(start));
      }
      for (; scan < size; ++scan) {
        const char c = text[static_cast<std::size_t>(scan)];
        if (isOpenSymbol(c)) {
          expected.push_back(getCloseSymbol(c));
        } else if (c == '>') {
          // Angle brackets are matched leniently since '<' and '>' may also be operators. A '>'
          // with no open '<' is ignored, and a closing bracket of another kind discards the '<'
          // opened inside it, so "(a<b),c" still splits into "(a<b)" and "c".
          if (!expected.empty() && expected.back() == '>') expected.pop_back();
        } else if (c == ')' || c == ']' || c == '}') {
          while (!expected.empty() && expected.back() == '>') expected.pop_back();
          if (expected.empty()) {
            ZELK_THROW("Inbalanced brackets in string \"", text, "\".", "Found closing bracket", c,
                       "without any matching opening bracket.");
          }
          if (expected.back() != c) {
            ZELK_THROW("Imbalanced brackets in string \"", text, "\".", "Expected closing bracket",
                       expected.back(), ", but found", c);
          }
          expected.pop_back();
        } else if (c == sep && !sep_is_bracket && expected.empty()) {
          break;
        }
      }
      // Only an unclosed '<' is tolerated at the end. It still hid the separators after it:
      // "a<b,c" stays one piece.
      for (char e : expected) {
        if (e != '>') ZELK_THROW("Imbalanced brackets in string \"", text, "\".");
      }
      ++count;
      return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(scan - start));
    }
  } splitter{text, sep, max_splits, size, isOpenSymbol(sep) || isCloseSymbol(sep)};

  std::vector<std::string_view> out;
  while (splitter.scan < size) {
    std::string_view piece = splitter.next();
    out.push_back(do_strip ? strip(piece) : piece);
  }
  return out;
}

std::vector<std::string_view> splitParse(std::string_view text, char sep, bool do_strip) {
  return splitParse(text, sep, do_strip, -1);
}

// Counts only brackets of the kind found at pos and ignores the others. In "a<b<c>>" with pos 1
// the depth goes to 2 and back to 0 at index 6. Returns npos when the bracket is never closed.
std::size_t findMatchingClose(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) ZELK_THROW("inconsistent inputs");
  const char open = text[pos];
  if (!isOpenSymbol(open)) ZELK_THROW(open, "is not a supported open symbol in", text);
  const char close = getCloseSymbol(open);
  int depth = 1;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == close) {
      if (--depth == 0) return i;
    } else if (text[i] == open) {
      ++depth;
    }
  }
  return std::string_view::npos;
}

bool enclosedInBraces(std::string_view text, std::string_view braces) {
  if (braces.size() != 2) ZELK_THROW("invalid braces specification:", braces);
  const char open = braces[0];
  const char close = braces[1];
  if (text.size() < 2 || text.front() != open || open == close) return false;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close) {
      // The first brace must be closed by the very last character: "{a}{b}" reaches depth 0 at
      // index 2 and is therefore not enclosed.
      if (--depth == 0) return i == text.size() - 1;
    }
  }
  return false;
}

// Removes one pair at most, so "{{a}}" becomes "{a}". Blanks inside the removed braces remain.
std::string_view stripBraces(std::string_view text, std::string_view braces) {
  text = strip(text);
  if (enclosedInBraces(text, braces)) return text.substr(1, text.size() - 2);
  return text;
}

std::string_view stripVectorBraces(std::string_view text) { return stripBraces(text, "{}"); }

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find(from, pos);
    if (pos == std::string::npos) break;
    text.replace(pos, from.size(), to);
    // Continuing behind the inserted text keeps it from being searched again; replacing "a" by
    // "aa" would otherwise never end.
    pos += to.size();
  }
}

std::string to_string(double value) {
  std::ostringstream out;
  // Eight significant digits hide the noise of a widened float: 0.1f prints as "0.1".
  out.precision(8);
  out << value;
  return out.str();
}

std::string to_string(float value) { return to_string(static_cast<double>(value)); }

std::string toLower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a signed
  // char above 127 would give.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string toUpper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> splitByRegex(const std::string& text, const char* pattern) {
  const std::regex re(pattern, std::regex::ECMAScript);
  std::vector<std::string> out;
  // Submatch -1 selects the stretches between the matches. Splitting "a,,b" at "," therefore gives
  // "a", "" and "b".
  std::sregex_token_iterator it(text.begin(), text.end(), re, -1), end;
  for (; it != end; ++it) out.push_back(it->str());
  return out;
}

namespace detail {

// Reads a leading decimal number and reports in used how many characters it took, including blanks
// before it: "12ab" gives 12 and 2. Overflow does not throw; it clears in_range and leaves value
// at the limit strtoll returns.
IntParse parseInteger(std::string_view text) {
  // strtoll needs a terminated text; the view may be part of a longer one.
  const std::string copy(text);
  // strtoll sets errno only on an error, so an old ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (end == copy.c_str()) throw std::invalid_argument("stoi");
  IntParse r;
  r.value = value;
  r.used = static_cast<std::size_t>(end - copy.c_str());
  r.in_range = errno != ERANGE;
  return r;
}

float parseFloat(std::string_view text, std::size_t& used) {
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(copy.c_str(), &end);
  if (end == copy.c_str()) throw std::invalid_argument("stof");
  // Underflow still yields the nearest subnormal (or zero), which is what the writer
  // printed; refusing it would make such a stored value unreadable. Overflow is refused.
  if (errno == ERANGE && std::fabs(value) > std::numeric_limits<float>::min()) {
    throw std::out_of_range("stof");
  }
  used = static_cast<std::size_t>(end - copy.c_str());
  return value;
}

}  // namespace detail

// False means that characters follow the number, as in "1.5x"; out has been set to 1.5 even then.
// A text without a leading number throws.
bool from_string(float& out, const std::string& text) {
  std::size_t used = 0;
  out = detail::parseFloat(text, used);
  return used == text.size();
}

}  // namespace app_utils::strutils

namespace fixed_size_string {

// A text of exactly 32 characters fits but leaves no terminating NUL, so readers must limit
// themselves to the field's size. The fill removes the rest of a longer earlier value; as it
// precedes the copy, text must not be a view into field.
void assign(std::array<char, 32>& field, const std::string_view& text) {
  if (text.size() > field.size()) ZELK_THROW("string size must be smaller than", field.size());
  field.fill('\0');
  std::copy(text.begin(), text.end(), field.begin());
}

}  // namespace fixed_size_string
