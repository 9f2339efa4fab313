// YAML text form of records and the YAML helpers.
#include "sample_record.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/reflexio_impl.hpp>
#include <app_utils/reflexio_view.hpp>
#include <app_utils/yaml_utils.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace {

using sample::inner_t;
using sample::outer_t;
using sample::record_t;

// Puts the separator before each element but the first, so zeros(3) gives "[0, 0, 0]" and zeros(0)
// gives "[]".
std::string zeros(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ", 0" : "0";
  return s + "]";
}

// The exact text of a default record, used both as expected output and as reader input. The line
// order is the member order, which also numbers the mask bits from 0: ratio is bit 0, u8 bit 1,
// inner bit 12. The space after "inner:" is part of the written form.
const std::string kDefaultText = "ratio: 0.25\n"
                                 "u8: 200\n"
                                 "u16: 60000\n"
                                 "u32: 4000000000\n"
                                 "i16: -1234\n"
                                 "enabled: true\n"
                                 "supply: 24 V\n"
                                 "mode: Run\n"
                                 "wide: 2K\n"
                                 "angle: 90 deg\n"
                                 "label: " + zeros(32) + "\n"
                                 "table: " + zeros(15) + "\n"
                                 "inner: \n"
                                 "  gain: 1.5\n"
                                 "  count: 7\n"
                                 "  limit: 2 A\n"
                                 "measured: nan\n";

// Reads into a default record, so a member the text does not give keeps its default. A set mask
// bit leaves that member out, and the empty default mask reads them all.
record_t read(const std::string& text, const record_t::mask_t& mask = {}) {
  record_t r;
  std::istringstream in(text);
  reflexio::from_yaml(r, in, mask);
  return r;
}

// Only app_utils::Exception is turned into text; an exception of another type passes through and
// fails the calling test.
std::string error_of(const std::string& text, const record_t::mask_t& mask = {}) {
  try {
    read(text, mask);
  } catch (const app_utils::Exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(Yaml, WriterTopLevelAndNested) {
  EXPECT_EQ(reflexio::to_yaml_string(record_t{}), kDefaultText);
  EXPECT_EQ(reflexio::to_yaml_string(outer_t{}),
            "head: 1\nbody: \n  gain: 1.5\n  count: 7\n  limit: 2 A\ntail: false\n");
  // -1 is the depth at rest. Writing a nested record has to bring the counter back there, since it
  // outlives the call.
  EXPECT_EQ(yaml_utils::_indent_depth, -1);
}

TEST(Yaml, WriterLeavesOutMaskedMembers) {
  record_t r;
  // The members named here are the ones written; make_vars_mask leaves their bits clear and sets
  // the others.
  reflexio::reflexio_view<const record_t> v(r, record_t::make_vars_mask(&record_t::u8, &record_t::inner));
  EXPECT_EQ(reflexio::to_yaml_string(v), "u8: 200\ninner: \n  gain: 1.5\n  count: 7\n  limit: 2 A\n");
  std::ostringstream out;
  reflexio::to_yaml(v, out);
  EXPECT_EQ(out.str(), reflexio::to_yaml_string(v));
  // With every bit set nothing is left to write, so the text is empty rather than a list of bare
  // names.
  v.mask.set();
  EXPECT_EQ(reflexio::to_yaml_string(v), "");
  EXPECT_EQ(v.populated(), 0u);
}

TEST(Yaml, RoundTrip) {
  record_t a = sample::changed();
  // The same byte is written in two ways. As a char, 0xE9 is 233 - 256 = -23 where char is signed,
  // while the unsigned table element below is written as 233.
  a.label = {'a', 'b', static_cast<char>(0xE9)};
  a.table[3] = 233;
  const std::string text = reflexio::to_yaml_string(a);
  EXPECT_NE(text.find("label: [97, 98, -23, 0"), std::string::npos);
  const record_t b = read(text);
  EXPECT_EQ(a.differences(b), "");
  // Compares the changes themselves as text, which also needs the default text to load as a
  // default record.
  EXPECT_EQ(b.differences(read(kDefaultText)), a.differences(record_t{}));
}

TEST(Yaml, FloatsLoadBackBitForBit) {
  // Display texts keep six decimals (units) or eight digits (floats); a file must not round.
  struct Row {
    float ratio, supply;
  };
  // The values are picked to lose bits in a short decimal form: at six decimals 1e-7 becomes
  // 0.000000 and 0.0105015 loses its last digit. The nextafter values lie one float step from 0.1
  // and 24, and 1.17549435e-38 is the smallest normal float.
  for (const Row row : {Row{0.0105015f, 0.0105015f}, Row{1e-7f, 1e-7f}, Row{0.1f, 24.0f},
                        Row{std::nextafter(0.1f, 1.0f), std::nextafter(24.0f, 0.0f)}, Row{-0.0f, 51.99999f},
                        Row{1.17549435e-38f, 23.456001f}}) {
    record_t a;
    a.ratio = row.ratio;
    a.supply = sample::volt_t(row.supply);
    const std::string text = reflexio::to_yaml_string(a);
    const record_t b = read(text);
    // Compares bytes because == takes -0.0f and 0.0f as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&a.ratio, &b.ratio, sizeof(float)), 0) << text;
    EXPECT_EQ(std::memcmp(&a.supply, &b.supply, sizeof(float)), 0) << text;
  }
  // What already reads back exactly keeps its display text.
  record_t plain;
  plain.supply = sample::volt_t(0.494f);
  EXPECT_NE(reflexio::to_yaml_string(plain).find("supply: 0.494 V\n"), std::string::npos);
}

TEST(Yaml, ReaderAcceptsOrderMarksAndComments) {
  const record_t r = read("# saved configuration\n"
                          "---\n"
                          "u16: 5   # trailing comment\n"
                          "   # indented comment\n"
                          "inner:\n"
                          "  # comment in a block\n"
                          "  count: 3\n"
                          "u8: 9\n"
                          "u8: 10\n"
                          "...\n"
                          "u8: 11\n");
  EXPECT_EQ(r.u16, 5);
  EXPECT_EQ(r.inner.count, 3);
  // The block gives only count, so gain keeps its default instead of being cleared.
  EXPECT_EQ(r.inner.gain, 1.5f);
  EXPECT_EQ(r.u8, 10);  // the last value given counts; nothing after "..." is read

  std::istringstream in("u8: 1\n---\nu8: 2\n");
  record_t s;
  reflexio::from_yaml(s, in);
  // A "---" after content ends the document, and its line is consumed, whereas the one that opens
  // the first text above is passed over.
  EXPECT_EQ(s.u8, 1);
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "u8: 2");  // a second document is left in the stream
}

// The reader of body must stop at "tail" without using it up, because the outer reader still has
// to read that line as its own member.
TEST(Yaml, NestedBlockEndsAtALessIndentedLine) {
  std::istringstream in("head: 4\nbody:\n  gain: 2\n  limit: 3 A\ntail: true\n");
  outer_t o;
  reflexio::from_yaml(o, in);
  EXPECT_EQ(o.head, 4);
  EXPECT_EQ(o.body.gain, 2.0f);
  EXPECT_EQ(o.body.limit.value(), 3.0f);
  EXPECT_TRUE(o.tail);
}

// message is a part to be found anywhere in the error text, not the whole of it.
struct ErrorRow {
  std::string text;
  std::string message;
};

TEST(Yaml, ReaderErrorsCarryLineNumbers) {
  const ErrorRow rows[] = {
      {"u8: 1\n\nu16: 2\n", "unexpected empty line found at line 2"},
      {"u8: 1\n   \n", "unexpected empty line found at line 2"},
      {"u8 1\n", "cannot parse a 'name: value' pair at line 1: u8 1"},
      {"u8 : 1\n", "unrecognized member name u8 at line 1: u8 : 1"},
      {"# c\nbogus: 1\n", "unrecognized member name bogus at line 2: bogus: 1"},
      {"mode: Bogus\n", "Failed parsing line 1: mode: Bogus"},
      {"mode: Bogus\n", "failed converting to yaml:  Bogus"},
      {"ratio: 0.5 more\n", "Failed parsing line 1: ratio: 0.5 more"},
      {"u8: 1\ninner:\n  gain: x\n", "\nwhen parsing inner at line 2"},
      {"u8: 1\ninner:\n  count: 2\n  gain: 1x\n", "Failed parsing line 2:   gain: 1x"},
      {"inner:\n  gain: 2\n  count: 1\nu8: 1x\n", "Failed parsing line 4: u8: 1x"},
      {"inner:\n  gain: 2\n  count: 1\n# c\nlimit: 1\n", "unrecognized member name limit at line 5"},
      {"angle: 45\n", "failed converting to yaml:  45"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string what = error_of(row.text);
    EXPECT_NE(what.find(row.message), std::string::npos) << what;
  }
  // An indented "---" is no document mark and must throw. The text "no error" has no "():", so
  // this check also fails if nothing is thrown.
  EXPECT_NE(error_of("  ---\nu8: 1\n").find("():\n"), std::string::npos);
}

TEST(Yaml, LineNumbersStartAfterTheGivenFirstLine) {
  record_t r;
  std::istringstream in("u8: 1\nu8 1\n");
  try {
    reflexio::from_yaml(r, in, {}, 10);
    ADD_FAILURE() << "no error";
  } catch (const app_utils::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("at line 12"), std::string::npos) << e.what();
  }
  EXPECT_EQ(r.u8, 1);  // read before the error: kept
}

TEST(Yaml, EmptyScalarValueIsItsOwnLine) {
  // The next line is not taken as the value.
  const record_t r = read("angle:\nu8: 5\n");
  EXPECT_EQ(r.angle.value(), 90.0f);
  EXPECT_EQ(r.u8, 5);
  // Unlike the unit member above, which keeps its value when the text is empty, a number or an
  // enum refuses an empty value.
  const std::string what = error_of("u8:\nu16: 5\n");
  EXPECT_NE(what.find("Failed parsing line 1: u8:"), std::string::npos) << what;
  const std::string enum_what = error_of("mode:   \nu16: 5\n");
  EXPECT_NE(enum_what.find("failed converting to yaml:"), std::string::npos) << enum_what;
}

TEST(Yaml, LeftOutMembersAreAcceptedAndNotRead) {
  record_t::mask_t mask;
  // Bits are set by position, so a member inserted into the record before these would shift them.
  mask.set(1);   // u8
  mask.set(12);  // inner
  // "limit" is indented deeper than its siblings, yet the whole block is skipped up to "u16", the
  // next line at the outer level.
  const record_t r = read("u8: 77\ninner:\n  gain: 9\n  count: 9\n    limit: 9 A\nu16: 5\n", mask);
  EXPECT_EQ(r.u8, 200);
  EXPECT_EQ(r.inner, inner_t{});
  EXPECT_EQ(r.u16, 5);
  // A malformed block under a left-out member is not looked at; the next member still counts lines.
  const std::string what = error_of("inner:\n  gain: ?\n  junk\nu16: x\n", mask);
  EXPECT_NE(what.find("Failed parsing line 4"), std::string::npos) << what;
}

TEST(Yaml, SetValueFromYamlOfANestedMemberStopsAtTheEnclosingLevel) {
  std::istringstream in("  gain: 4\n  count: 5\nu8: 1\n");
  record_t r;
  // The stream starts at the first line of the block, after the "inner:" line. The line that ends
  // the block must stay whole in the stream for the enclosing reader.
  record_t::__inner_descr.set_value_from_yaml(&r, in);
  EXPECT_EQ(r.inner.gain, 4.0f);
  EXPECT_EQ(r.inner.count, 5);
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "u8: 1");
}

TEST(YamlUtils, ArrayText) {
  std::array<char, 32> name{'a', 'b'};
  name[2] = static_cast<char>(0xE9);
  std::ostringstream out;
  yaml_utils::to_yaml(name, out);
  // Chars are written as numbers, not as letters, so 'a' appears as 97. The 18 characters compared
  // reach to the second zero.
  EXPECT_EQ(out.str().substr(0, 18), "[97, 98, -23, 0, 0");
  std::array<std::uint8_t, 15> table{};
  table[0] = 233;
  EXPECT_EQ(yaml_utils::array_to_string(table), "[233, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  std::ostringstream t;
  yaml_utils::to_yaml(std::array<std::uint8_t, 15>{}, t);
  EXPECT_EQ(t.str(), zeros(15));
}

// line is the input up to the newline, as it was read; text is the same line without its comment
// and surrounding blanks.
struct LineRow {
  std::string input;
  std::string line;
  std::string text;
};

// A carriage return stays in line but is dropped from text, so files with CRLF endings give the
// same value. An empty stream gives two empty strings and no exception.
TEST(YamlUtils, ValueLine) {
  const LineRow rows[] = {
      {" 5   # comment\nnext", " 5   # comment", "5"},
      {"#5\n", "#5", ""},
      {"\t7\r\n", "\t7\r", "7"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    std::istringstream in(row.input);
    const auto v = yaml_utils::read_value_line(in);
    EXPECT_EQ(v.line, row.line);
    EXPECT_EQ(v.text, row.text);
  }
  std::istringstream in(" 5   # comment\n");
  std::uint8_t value = 0;
  EXPECT_TRUE(yaml_utils::from_yaml(value, in));
  EXPECT_EQ(value, 5);
  std::istringstream bad("#5\n");
  // A line holding only a comment leaves an empty text, which is no number.
  EXPECT_THROW(yaml_utils::from_yaml(value, bad), std::invalid_argument);
}

TEST(YamlUtils, DepthIsPerThread) {
  int seen = 0;
  // The new thread starts with its own counter at -1; join makes its write to seen visible before
  // the check.
  std::thread([&] { seen = yaml_utils::_indent_depth; }).join();
  EXPECT_EQ(seen, -1);
}

}  // namespace

namespace {

// A refused value line names from_yaml, the function the failure is reported from.
TEST(Yaml, RefusedValueLineNamesFromYaml) {
  std::istringstream in(" 7x # note\n");
  int v = 0;
  try {
    // A converter that returns false refuses the value, and from_yaml turns that into the
    // exception.
    yaml_utils::from_yaml(v, in, [](int&, const std::string&) { return false; });
    FAIL() << "nothing thrown";
  } catch (const app_utils::Exception& e) {
    const std::string text = e.what();
    const auto from = text.rfind("\nthrown from ");
    ASSERT_NE(from, std::string::npos) << text;
    const auto line_end = text.find('\n', from + 1);
    // 13 is the length of " from_yaml():". The leading space makes sure the whole function name is
    // matched, not the end of a longer one.
    EXPECT_EQ(text.substr(line_end - 13, 13), " from_yaml():") << text;
    // The message quotes the raw line, with its comment and leading blank, hence the two spaces
    // before 7x. Nothing may follow it.
    EXPECT_EQ(text.substr(line_end), "\n failed converting to yaml:  7x # note");
  }
}

}  // namespace
