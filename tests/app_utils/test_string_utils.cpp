/*
 * Exercises the string helpers: searching, splitting, bracket matching, replacing, number parsing
 * and printing, and copying into fixed char arrays. Much of it is tables of input and wanted
 * result, walked by a loop that names the failing row. Failures are turned into text by messageOf,
 * or by a local lambda where the value left in the target matters too, so they compare like
 * ordinary results. Several checks pin what a target holds after a failed read, since callers can
 * see a partly written one.
 */
#include <app_utils/fixed_size_string.hpp>
#include <app_utils/string_utils.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace su = app_utils::strutils;
using Views = std::vector<std::string_view>;

namespace {

// The message of an app_utils::Exception thrown by f, without its location text.
std::string messageOf(const std::function<void()>& f) {
  // No exception and an exception of another type each give a marker text, so either shows up as a
  // readable mismatch instead of ending the test.
  try {
    f();
  } catch (const app_utils::Exception& e) {
    // The copy into a std::string is made while e still exists, because the text behind what()
    // goes away with it.
    return std::string(app_utils::stripTrace(e.what()));
  } catch (...) {
    return "<other exception>";
  }
  return "<no exception>";
}

// One split of `text` and the pieces it should give.
struct SplitCase {
  std::string_view text;
  bool strip;
  // Counts cuts, not pieces: 1 turns a,b,c into a and b,c, 0 makes no cut, and -1 sets no limit.
  int max;
  Views want;
};

}  // namespace

TEST(StringUtils, SearchesAndStrip) {
  EXPECT_TRUE(su::contains("abc", ""));
  EXPECT_TRUE(su::contains("abc", 'b'));
  EXPECT_FALSE(su::contains("abc", "abcd"));
  EXPECT_TRUE(su::startswith("abc", ""));
  EXPECT_FALSE(su::startswith("", 'a'));
  // A needle longer than the text must give false without a read past the text's end.
  EXPECT_FALSE(su::startswith("ab", "abc"));
  EXPECT_TRUE(su::endswith("", ""));
  EXPECT_FALSE(su::endswith("c", "bc"));
  EXPECT_TRUE(su::endswith("abc", 'c'));
  EXPECT_EQ(su::strip(""), "");
  EXPECT_EQ(su::strip(" \t\r\n "), "");
  EXPECT_EQ(su::strip("abc"), "abc");
  EXPECT_EQ(su::strip(" a b\n"), "a b");
  EXPECT_EQ(su::strip("xxaxx", ""), "xxaxx");
  EXPECT_EQ(su::lastLine("a\nb\ncd"), "cd");
  EXPECT_EQ(su::lastLine("abc"), "abc");
}

TEST(StringUtils, FixedArraySplit) {
  struct Case {
    std::string_view text;
    std::size_t max;
    Views want;
  };
  // What lies beyond the room given is dropped, not joined to the last piece: a|b|c with room for
  // two gives a and b. An empty piece is kept at the front but not at the end, so "|a" gives two
  // pieces and "a|" one.
  const std::vector<Case> cases{
      {"1.2|ts|abc|name|id", 5, {"1.2", "ts", "abc", "name", "id"}},
      {"a|b", 5, {"a", "b"}},
      {"a|", 5, {"a"}},
      {"|a", 5, {"", "a"}},
      {"a|b|c", 2, {"a", "b"}},
      {"", 5, {}},
  };
  for (const auto& c : cases) {
    std::array<std::string_view, 5> out{};
    // The first element stands for the start of the array and c.max for its room, so no row may
    // ask for more than the 5 elements of out. The result is the number of pieces filled.
    const auto n = su::split(c.text, '|', out[0], c.max);
    EXPECT_EQ(Views(out.begin(), out.begin() + static_cast<long>(n)), c.want) << c.text;
  }
}

TEST(StringUtils, VectorSplits) {
  // Empty pieces are dropped before stripping, not after: a,,b gives two pieces, while the blank
  // in "a, ,b" counts as a piece and is then stripped to an empty one. An empty text gives one
  // empty piece, but ",," gives none.
  const std::vector<SplitCase> cases{
      {"a,,b", false, -1, {"a", "b"}},
      {" a , b ", true, -1, {"a", "b"}},
      {"a, ,b", true, -1, {"a", "", "b"}},
      {"a,b,c", false, 1, {"a", "b,c"}},
      {"", false, -1, {""}},
      {",,", false, -1, {}},
      {" a ", true, 0, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(su::split(',', c.text, c.strip, c.max), c.want) << c.text;
  EXPECT_EQ(su::splitNoEmpty(',', " a ,, b"), (Views{"a", "b"}));
  // splitM cuts once, at the first place where the whole separator stands.
  EXPECT_EQ(su::splitM(",", "a,b,c"), (Views{"a", "b,c"}));
  EXPECT_EQ(su::splitM(";", "abc"), (Views{"abc"}));
  // An empty separator is found at position 0, so the first piece is empty and the second is the
  // whole text.
  EXPECT_EQ(su::splitM("", "abc"), (Views{"", "abc"}));
  EXPECT_EQ(su::splitM("abcd", "abc"), (Views{"abc"}));
}

TEST(StringUtils, SplitParse) {
  // A separator inside brackets does not cut, and empty pieces are kept, unlike in split. Angle
  // brackets are treated loosely because they also occur as operators: an open < holds back the
  // cut in "x<y, z" without an error, the > of a->b closes nothing, and in "(<a), b" the round
  // bracket closes over the open <. Quotes give no protection, so a quoted comma still cuts.
  const std::vector<SplitCase> cases{
      {"[1, 2], [3, 4]", true, -1, {"[1, 2]", "[3, 4]"}},
      {"a,", false, -1, {"a", ""}},
      {",a", false, -1, {"", "a"}},
      {"a,,b", false, -1, {"a", "", "b"}},
      {"", true, -1, {""}},
      {"f(a,b),c", false, 0, {"f(a,b),c"}},
      {"f(a,b),c", false, 1, {"f(a,b)", "c"}},
      {"x<y, z", true, -1, {"x<y, z"}},
      {"a->b, c", true, -1, {"a->b", "c"}},
      {"<a, b>, c", true, -1, {"<a, b>", "c"}},
      {"(<a), b", true, -1, {"(<a)", "b"}},
      {"ZELK_B_250:Zelk#1+ZELK_GW", false, -1, {"ZELK_B_250:Zelk#1+ZELK_GW"}},
      {"\"a,b\"", false, -1, {"\"a", "b\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(su::splitParse(c.text, ',', c.strip, c.max), c.want) << c.text;
  }
  EXPECT_EQ(su::splitParse("a<b", '<', false), (Views{"a<b"})) << "bracket separators never cut";
}

TEST(StringUtils, SplitParseErrors) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // The three ways to fail are a bracket still open at the end, a closing one with none open, and
  // a closing one of the wrong kind. Messages are compared letter for letter, so new wording has
  // to be carried over here.
  const std::vector<Case> cases{
      {"[1, 2", "\n Imbalanced brackets in string \"[1, 2\"."},
      {"a), b",
       "\n Inbalanced brackets in string \"a), b\". Found closing bracket) without any "
       "matching opening bracket."},
      {"[a)", "\n Imbalanced brackets in string \"[a)\". Expected closing bracket], but found)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { su::splitParse(c.text, ',', true); }), c.want) << c.text;
  }
}

TEST(StringUtils, BracketsAndBraces) {
  // The second argument is the index of the opening bracket. The inner pair at 3 and 5 is passed
  // over, so the match is at 7.
  EXPECT_EQ(su::findMatchingClose("f(a(b)c)d", 1), 7u);
  EXPECT_EQ(su::findMatchingClose("(a", 0), std::string_view::npos);
  // Only brackets of the kind asked for are counted: the > at 3 matches although a [ is still
  // open.
  EXPECT_EQ(su::findMatchingClose("<a[>]>", 0), 3u);
  EXPECT_EQ(su::findMatchingClose("<a<b>>", 0), 5u);
  EXPECT_EQ(messageOf([] { su::findMatchingClose("ab", 2); }), "\n inconsistent inputs");
  EXPECT_EQ(messageOf([] { su::findMatchingClose("ab", 0); }),
            "\n a is not a supported open symbol in ab");
  EXPECT_EQ(messageOf([] { su::getCloseSymbol('x'); }), "\n no close symbol found for x");
  EXPECT_EQ(su::getCloseSymbol('{'), '}');

  EXPECT_EQ(su::stripBraces("  {a, b}  ", "{}"), "a, b");
  // The text begins and ends with braces, but the first pair closes at index 2, so nothing is
  // stripped; cutting both ends would leave a}{b.
  EXPECT_EQ(su::stripBraces("{a}{b}", "{}"), "{a}{b}");
  EXPECT_EQ(su::stripBraces("{{a}}", "{}"), "{a}");
  EXPECT_EQ(su::stripVectorBraces(" {1} "), "1");
  // A single character cannot be both the opening and the closing brace.
  EXPECT_FALSE(su::enclosedInBraces("{", "{}"));
  EXPECT_FALSE(su::enclosedInBraces("|a|", "||"));
  EXPECT_EQ(messageOf([] { su::enclosedInBraces("{a}", "{"); }),
            "\n invalid braces specification: {");
}

TEST(StringUtils, ReplaceCaseNumbersRegex) {
  std::string text = "aaa";
  // The search goes on behind the inserted text. If it looked there again, each new a would match
  // and the loop would not end.
  su::replaceAll(text, "a", "aa");
  EXPECT_EQ(text, "aaaaaa");
  // An empty pattern is found at any position, so it is taken to mean no change.
  su::replaceAll(text, "", "x");
  EXPECT_EQ(text, "aaaaaa");
  std::string name = "std::vector<std::string>";
  su::replaceAll(name, "std::", "");
  EXPECT_EQ(name, "vector<string>");

  EXPECT_EQ(su::toUpper("usb0-Ab"), "USB0-AB");
  EXPECT_EQ(su::toLower("USB0-Ab"), "usb0-ab");

  struct Case {
    std::string got, want;
  };
  // The float rows match eight significant digits: 0.1f gives 0.1, where nine digits would show
  // 0.100000001. The nearest float to 0.00001 lies just below it and prints as 9.9999997e-06,
  // while the double prints as 1e-05.
  const std::vector<Case> numbers{
      {su::to_string(1.0f), "1"},
      {su::to_string(0.1f), "0.1"},
      {su::to_string(2.5f), "2.5"},
      {su::to_string(100.0f), "100"},
      {su::to_string(123456789.0f), "1.2345679e+08"},
      {su::to_string(0.00001f), "9.9999997e-06"},
      {su::to_string(0.00001), "1e-05"},
  };
  for (const auto& c : numbers) EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(su::splitByRegex("a1b22c", "[0-9]+"), (std::vector<std::string>{"a", "b", "c"}));
  // A match at the very start leaves an empty first piece, but one at the end adds no empty last
  // piece.
  EXPECT_EQ(su::splitByRegex("1a1", "1"), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(su::splitByRegex("abc", "x"), (std::vector<std::string>{"abc"}));
}

TEST(FromString, BoolAndIntegers) {
  struct Case {
    std::function<std::string()> run;  // the value read, or the failure
    std::string want;
  };
  auto read = [](auto value, std::string_view text) {
    // The lambda owns a copy of the starting value and is mutable so that from_string can write to
    // it.
    return [value, text]() mutable -> std::string {
      try {
        app_utils::strutils::from_string(value, text);
        return "=" + std::to_string(+value);
      } catch (const app_utils::Exception& e) {
        // The bracketed number is what the target holds after the failure.
        return std::string(app_utils::stripTrace(e.what())) + " [" + std::to_string(+value) + "]";
      } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument ") + e.what();
      } catch (const std::out_of_range& e) {
        return std::string("out_of_range ") + e.what();
      }
    };
  };
  // A number out of range leaves the target alone: 300 keeps the 9. Trailing text is refused only
  // after the number is stored, so 7abc leaves 7. Text without digits fails inside the standard
  // parser, whose own exception comes through. For uint32_t the limit is exact, 4294967295 passing
  // and 4294967296 failing, and a number too long even for 64 bits gives the same message.
  const std::vector<Case> cases{
      {read(false, "1"), "=1"},
      {read(false, "+1"), "=1"},
      {read(false, " 1"), "=1"},
      {read(true, "0"), "=0"},
      {read(false, "true"), "=1"},
      {read(true, "false"), "=0"},
      {read(false, "2"), "\n [0]"},
      {read(false, "1 "), "\n failed converting 1 to bool [0]"},
      {read(false, "True"), "invalid_argument stoi"},
      {read(std::uint8_t{9}, "255"), "=255"},
      {read(std::uint8_t{9}, "300"), "\n failed converting 300 to uint8_t [9]"},
      {read(std::uint8_t{9}, "-1"), "\n failed converting -1 to uint8_t [9]"},
      {read(std::uint8_t{9}, "7abc"), "\n failed converting 7abc to uint8_t [7]"},
      {read(std::uint8_t{9}, ""), "invalid_argument stoi"},
      {read(std::int16_t{0}, "-32768"), "=-32768"},
      {read(std::int16_t{0}, "32768"), "\n failed converting 32768 to int16_t [0]"},
      {read(std::uint16_t{0}, "65535"), "=65535"},
      {read(std::uint32_t{0}, "3000000000"), "=3000000000"},
      {read(std::uint32_t{0}, "4294967295"), "=4294967295"},
      {read(std::uint32_t{0}, "4294967296"), "\n failed converting 4294967296 to uint32_t [0]"},
      {read(std::uint32_t{0}, "-1"), "\n failed converting -1 to uint32_t [0]"},
      {read(std::uint32_t{0}, "99999999999999999999"),
       "\n failed converting 99999999999999999999 to uint32_t [0]"},
      {read(char{0}, "97"), "=97"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].run(), cases[i].want) << i;
}

TEST(FromString, FailureNamesTheHeaderThrowSite) {
  std::uint8_t v = 0;
  try {
    su::from_string(v, "7abc");
    FAIL();
  } catch (const app_utils::Exception& e) {
    const std::string text = e.what();
    // The search stops at the colon before the line number, so edits that move the throw within
    // the header do not break the test.
    const auto pos = text.rfind("\nthrown from app_utils/include/app_utils/string_utils.hpp:");
    ASSERT_NE(pos, std::string::npos) << text;
    // Starting at pos + 1 skips the newline that begins the match, so this finds the end of that
    // same line.
    const auto line_end = text.find('\n', pos + 1);
    EXPECT_EQ(text.substr(line_end - 15, 15), " from_string():");
    EXPECT_EQ(text.substr(line_end), "\n failed converting 7abc to uint8_t");
  }
}

TEST(FromString, FloatsAndArrays) {
  float f = 0;
  EXPECT_TRUE(su::from_string(f, std::string_view("1e3")));
  EXPECT_EQ(f, 1000.0f);
  EXPECT_TRUE(su::from_string(f, std::string_view("0x10")));
  EXPECT_EQ(f, 16.0f);
  try {
    su::from_string(f, std::string_view("1.5 "));
    FAIL();
  } catch (const app_utils::Exception& e) {
    EXPECT_EQ(app_utils::stripTrace(e.what()), "\n failed converting 1.5 to float");
    // The number is stored before the trailing blank is refused.
    EXPECT_EQ(f, 1.5f);
  }
  EXPECT_THROW(su::from_string(f, std::string_view("")), std::invalid_argument);
  EXPECT_THROW(su::from_string(f, std::string_view("1e99")), std::out_of_range);
  // 1e39 would fit a double but is past the largest float, about 3.4e38, so the limit is the
  // float's own.
  EXPECT_THROW(su::from_string(f, std::string("-1e39")), std::out_of_range);
  // Subnormals are printed by the writer and must read back to the same bits.
  for (float tiny : {2.49e-43f, -1.0e-45f, 1.1754942e-38f}) {
    float back = 0;
    EXPECT_TRUE(su::from_string(back, std::string_view(su::to_string(tiny))));
    EXPECT_EQ(back, tiny) << su::to_string(tiny);
  }
  // Smaller than the least subnormal float, about 1.4e-45, so it becomes 0; only overflow throws.
  EXPECT_TRUE(su::from_string(f, std::string_view("1e-50")));
  EXPECT_EQ(f, 0.0f);

  // Given a std::string, trailing text makes the call return false, where the string_view form
  // throws. The number is stored in both cases.
  EXPECT_FALSE(su::from_string(f, std::string("2.5x")));
  EXPECT_EQ(f, 2.5f);
  EXPECT_TRUE(su::from_string(f, std::string("-3")));
  EXPECT_THROW(su::from_string(f, std::string("x")), std::invalid_argument);

  std::array<std::uint8_t, 3> a{9, 9, 9};
  EXPECT_TRUE(su::from_string(a, " [1, 2,3] "));
  EXPECT_EQ(a, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(su::from_string(a, "4,5,6"));
  EXPECT_EQ(a, (std::array<std::uint8_t, 3>{4, 5, 6}));
  // The count is checked before any element is written, so the array keeps 4, 5, 6.
  EXPECT_EQ(messageOf([&] { su::from_string(a, "[1, 2]"); }), "\n");
  EXPECT_EQ(a, (std::array<std::uint8_t, 3>{4, 5, 6}));
  EXPECT_EQ(messageOf([&] { su::from_string(a, "[7, 256, 1]"); }),
            "\n failed converting 256 to uint8_t");
  // Elements are converted straight into the array in order, so the 7 was already stored when 256
  // failed. A caller that needs all or nothing has to parse into a copy.
  EXPECT_EQ(a[0], 7);
  EXPECT_THROW(su::from_string(a, "[1, x, 3]"), std::invalid_argument);
}

TEST(FixedSizeString, Assign) {
  std::array<char, 32> field{};
  fixed_size_string::assign(field, "ab");
  EXPECT_EQ(std::string(field.data()), "ab");
  EXPECT_EQ(field[2], '\0');
  const std::string full(32, 'x');
  fixed_size_string::assign(field, full);
  // Text of exactly 32 characters fills the field and leaves no room for a NUL, so it is read by
  // its range; reading it as a C string would run past the end.
  EXPECT_EQ(std::string(field.begin(), field.end()), full);
  fixed_size_string::assign(field, "name");
  EXPECT_EQ(messageOf([&] { fixed_size_string::assign(field, std::string(33, 'y')); }),
            "\n string size must be smaller than 32");
  // The refused assignment wrote nothing, so the earlier text and its closing NUL are still there.
  EXPECT_EQ(std::string(field.data()), "name");
}
