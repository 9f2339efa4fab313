/*
 * Checks the text make_string builds from mixed arguments: where a blank goes between neighbours,
 * how each kind of value prints, and what turns later numbers to hex. Two of the tests gather
 * pairs of built and wanted text and hand them to expectAll, while text that varies from run to
 * run, such as an address or a thread id, is checked only in its fixed parts. The last test runs
 * the two character predicates over the whole range of a signed char.
 */
#include <app_utils/make_string.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using app_utils::make_string;
using namespace std::chrono_literals;

// The virtual destructor makes the type polymorphic, so the dynamic type can be found through an
// Adapter pointer; the pointer test wants UsbAdapter from one.
struct Adapter {
  virtual ~Adapter() = default;
};
struct UsbAdapter : Adapter {};

namespace {

struct Case {
  std::string got;
  std::string want;
};

// EXPECT_EQ carries on after a mismatch, so one run reports each wrong row by its index.
void expectAll(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

namespace colour {
enum class Colour { Red, Green };
// Sits in the enum's own namespace, where argument-dependent lookup finds it from inside a
// template defined elsewhere.
std::ostream& operator<<(std::ostream& os, Colour c) {
  return os << (c == Colour::Red ? "Red" : "Green");
}
}  // namespace colour

}  // namespace

// The edge characters of literals and single chars decide on the blank: '[' takes none after it
// and ']' none before it, so '[', name, ']' gives [sim1]. Text held in a std::string is not looked
// into, so "loc\n" still gets a blank before pos.
TEST(MakeString, SpacingRuleExamples) {
  const std::string name = "sim1";
  const std::string_view abc = "abc";
  const std::vector<std::string> targets{"app", "boot"};
  const std::string_view empty;
  expectAll({
      {make_string('[', name, ']', "<<<   ...done after", 100, "step(s) +", 250ms),
       "[sim1] <<<   ...done after 100 step(s) + 250ms"},
      {make_string("error: failed to parse current device name (", abc, ")"),
       "error: failed to parse current device name (abc)"},
      {make_string("failed: update targets :", targets, ", not current device \"", abc, "\""),
       "failed: update targets : app, boot, not current device \"abc\""},
      {make_string("name cannot exceed", 32, "characters:\n\t", abc, "\nhas", 40, "characters."),
       "name cannot exceed 32 characters:\n\tabc\nhas 40 characters."},
      {make_string("CAN Bus - baudrate discrepancy: frame publish at ", abc, " to ", 7,
                   " working at ", abc),
       "CAN Bus - baudrate discrepancy: frame publish at abc to 7 working at abc"},
      {make_string(std::string("loc\n"), std::string_view("pos"), ": no data left for",
                   std::string_view("float")),
       "loc\n pos: no data left for float"},
  });
}

TEST(MakeString, PieceKindsAndNeighbours) {
  const std::string a = "a\n";
  const std::string b = ")b";
  // An atomic cannot be copied, so its row compiles only as long as make_string does not take
  // arguments by value.
  const std::atomic<std::uint32_t> counter{12};
  const char* null_text = nullptr;
  expectAll({
      {make_string("alone"), "alone"},
      {make_string(a, b), "a\n )b"},                       // owned texts are opaque
      {make_string(b, ":x"), ")b:x"},
      {make_string(b, ",x"), ")b,x"},
      {make_string(b, "x"), ")b x"},
      {make_string("count:", 5), "count: 5"},
      {make_string("f(", 1, ")"), "f(1)"},
      {make_string("a[", "b", "]"), "a[b]"},
      {make_string("x", std::string_view(), "y"), "x y"},  // empty view: blank before only
      {make_string("x ", "y"), "x y"},
      {make_string("x", "\ty"), "x\ty"},
      {make_string("x", "<", "y", ">"), "x < y >"},
      {make_string("\xc3\xa9", "\xc3\xa9"), "\xc3\xa9 \xc3\xa9"},
      {make_string(true, false), "true false"},
      {make_string(std::uint8_t{65}), "65"},
      {make_string(std::int16_t{-3}, std::uint64_t{18446744073709551615ull}),
       "-3 18446744073709551615"},
      {make_string(2.5f, 1e-7f, 123456789.0f), "2.5 1e-07 1.23457e+08"},
      {make_string("counter:", counter), "counter: 12"},
      {make_string(0ns, 1500us, -250ms, 90min), "0ns 1ms500us -250ms 1h30min"},
      // Out of the range of nanoseconds: the nearest end of it, not an overflow.
      {make_string(std::chrono::microseconds::min()), make_string(std::chrono::nanoseconds::min())},
      {make_string(std::chrono::hours::max()), make_string(std::chrono::nanoseconds::max())},
      {make_string("x", std::vector<std::string>{}, "y"), "x  y"},
      {make_string(std::vector<std::uint8_t>{1, 2, 65}), "1, 2, 65"},
      {make_string(colour::Colour::Green, std::vector<colour::Colour>{colour::Colour::Red}),
       "Green Red"},
      {make_string(std::runtime_error("boom"), "!"), "boom !"},
      {make_string("a", null_text, "b", 1), "a "},         // null text fails the stream
  });
}

TEST(MakeString, BytesAndPointersSwitchToHex) {
  // Bytes print without zero padding or separator: 0x0a, 0xff and 0x01 give a, ff and 1, joined as
  // aff1. Hex then stays on, so the 255 after them prints as ff.
  const std::vector<std::byte> bytes{std::byte{0x0a}, std::byte{0xff}, std::byte{0x01}};
  EXPECT_EQ(make_string("for:", bytes, 255), "for: aff1 ff");
  EXPECT_EQ(make_string("for:", std::span<const std::byte>(bytes)), "for: aff1");

  UsbAdapter usb;
  const Adapter* p = &usb;
  const std::string text = make_string(p, 26);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("UsbAdapter 0x", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), " 1a") << text;

  const Adapter* none = nullptr;
  const std::string null_text = make_string(none, 26);
  // A null pointer has no object to ask for its type, so the static type's name is wanted, then 0
  // for the address.
  EXPECT_EQ(null_text.rfind("Adapter", 0), 0u) << null_text;
  EXPECT_EQ(null_text.substr(null_text.size() - 5), " 0 1a") << null_text;
}

TEST(MakeString, ThreadIds) {
  EXPECT_EQ(make_string(std::thread::id()), "thread::id of a non-executing thread");
  EXPECT_FALSE(make_string(std::this_thread::get_id()).empty());
}

TEST(MakeString, SpaceCharacterTests) {
  // The counter is an int because a signed char could not reach 128 and the loop would not end.
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    // The view stops before the literal's closing NUL, so a NUL is not found in it and wants a
    // blank on both sides.
    const bool no_before = std::string_view("\t\n \"')},.:;]}").find(ch) != std::string_view::npos;
    const bool no_after = std::string_view("\t\n \"'([{").find(ch) != std::string_view::npos;
    EXPECT_EQ(app_utils::needs_space_before(ch), !no_before || ch == '\0') << c;
    EXPECT_EQ(app_utils::needs_space_after(ch), !no_after || ch == '\0') << c;
  }
}
