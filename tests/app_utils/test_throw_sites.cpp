// Every error names the function that throws it: the "thrown from" line of the failure
// tables' cases ends with that function's bare name.
#include <app_utils/circular_vector.hpp>
#include <app_utils/durations.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/fixed_size_string.hpp>
#include <app_utils/string_utils.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

namespace {

namespace su = app_utils::strutils;
using namespace std::chrono;

// The function text keeps its "():" ending, as in "next():", because the last word of the trace
// line is taken whole. The message still begins with a newline after stripTrace, which is why the
// table's texts start with "\n".
struct ThrowSite {
  std::string function;
  std::string message;
};

// The function named on the last "thrown from" line and the message after it.
ThrowSite throw_site(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const app_utils::Exception& e) {
    const std::string text = e.what();
    // Without the marker, from is npos and from + 1 wraps to 0, so the next search still starts at
    // a valid position; the check after it then rejects the result.
    const auto from = text.rfind("\nthrown from ");
    const auto line_end = text.find('\n', from + 1);
    if (from == std::string::npos || line_end == std::string::npos) return {"<no position>", text};
    const std::string line = text.substr(from + 1, line_end - from - 1);
    // The line starts with "thrown from ", so there is a blank to find; what follows the last one
    // is the function.
    const auto blank = line.rfind(' ');
    return {line.substr(blank + 1), std::string(app_utils::stripTrace(text))};
  }
  // A case that throws nothing gets a placeholder no function can have, so it fails at the name
  // comparison. Exceptions of other types are not caught here and reach GoogleTest.
  return {"<nothing thrown>", ""};
}

template <class D>
std::function<void()> read_duration(std::string text) {
  // The text is captured by value because the returned function runs after this call and its
  // parameter are gone.
  return [text] {
    D d{};
    app_utils::time::durationFromString<D>(text, d);
  };
}

TEST(ThrowSites, FailureTablesNameTheirFunctions) {
  // The ring stays empty throughout, so back() and a dereferenced begin() have nothing to return.
  // The const reference selects the const overload of back().
  circular_vector_t<int> ring(2);
  const circular_vector_t<int>& const_ring = ring;
  struct Case {
    const char* what;
    std::function<void()> fn;
    std::string function;
    // Only the beginning is given, since messages such as "failed converting ms to" go on with
    // more text.
    std::string message_start;
  } cases[] = {
      // durations
      {"no integer", read_duration<milliseconds>("ms"), "operator()():", "\n failed converting ms to"},
      {"integer only", read_duration<milliseconds>("10"), "durationFromString():",
       "\n missing duration units for value: 10"},
      {"unknown unit", read_duration<milliseconds>("10MS"), "durationFromString():",
       "\n unsupported duration units: MS"},
      {"unknown second unit", read_duration<seconds>("1s2x"), "durationFromString():",
       "\n unsupported duration units: x"},
      {"lossy", read_duration<milliseconds>("1500us"), "durationCastNoLoss():",
       "\n lossy conversion of 1ms500us to milliseconds"},
      // string utilities
      {"close symbol", [] { su::getCloseSymbol('a'); }, "getCloseSymbol():",
       "\n no close symbol found for a"},
      {"matching close, position", [] { su::findMatchingClose("abc", 3); }, "findMatchingClose():",
       "\n inconsistent inputs"},
      {"matching close, symbol", [] { su::findMatchingClose("abc", 0); }, "findMatchingClose():",
       "\n a is not a supported open symbol in abc"},
      {"braces", [] { su::enclosedInBraces("[x]", "["); }, "enclosedInBraces():",
       "\n invalid braces specification: ["},
      {"braces through strip", [] { su::stripBraces("[x]", "[]]"); }, "enclosedInBraces():",
       "\n invalid braces specification: []]"},
      {"unopened bracket", [] { su::splitParse("a), b", ',', true); }, "next():",
       "\n Inbalanced brackets in string \"a), b\"."},
      {"wrong bracket", [] { su::splitParse("[a)", ',', true); }, "next():",
       "\n Imbalanced brackets in string \"[a)\". Expected closing bracket"},
      {"unclosed bracket", [] { su::splitParse("[1, 2", ',', true); }, "next():",
       "\n Imbalanced brackets in string \"[1, 2\"."},
      {"fixed-size string", [] {
         // 33 characters are one more than the 32-byte field has room for.
         std::array<char, 32> field{};
         fixed_size_string::assign(field, std::string(33, 'x'));
       }, "assign():", "\n string size must be smaller than 32"},
      {"integer text", [] {
         int v = 0;
         su::from_string(v, "7abc");
       }, "from_string():", "\n failed converting 7abc to"},
      // circular vector
      {"back", [&] { ring.back(); }, "back():", "\n empty buffer"},
      {"back const", [&] { const_ring.back(); }, "back():", "\n empty buffer"},
      {"dereference", [&] { *ring.begin(); }, "operator*():", "\n out of range access"},
      {"as vector", [] {
         // The third push exceeds the capacity of 2, and as_vector refuses the ring in that state.
         circular_vector_t<int> r(2);
         for (int i = 0; i < 3; ++i) r.push_back(i);
         r.as_vector();
       }, "as_vector():", "\n circular vector cannot be interpreted as a vector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ThrowSite site = throw_site(c.fn);
    EXPECT_EQ(site.function, c.function);
    // substr clamps to the message's length, so a message that is too short compares unequal
    // instead of throwing.
    EXPECT_EQ(site.message.substr(0, c.message_start.size()), c.message_start) << site.message;
  }
}

}  // namespace
