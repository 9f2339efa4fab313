/*
 * Checks how quantities turn into text and back. Printing writes the number, a blank and the
 * abbreviation; parsing demands that same shape, reports a wrong unit or layout by returning
 * false, and lets errors from the number itself escape as exceptions. The last test follows a late
 * include, so its calls are resolved with the generic conversions visible too.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

#include "units/units.hpp"

namespace {

TEST(UnitText, NumberText) {
  struct Row {
    float v;
    const char* text;
  };
  // Numbers get six decimals, then lose trailing zeros and a bare point, while zeros before the
  // point stay, as in 100. The float nearest 123.456 therefore shows its error as 123.456001, and
  // -1e-7 shrinks to -0 with its sign kept.
  const Row rows[] = {
      {1.5f, "1.5"},        {2.0f, "2"},
      {100.0f, "100"},      {0.0f, "0"},
      {-0.0f, "-0"},        {0.1f, "0.1"},
      {0.494f, "0.494"},    {123.456f, "123.456001"},
      {1e-7f, "0"},         {-1e-7f, "-0"},
      {1e-6f, "0.000001"},  {1.00000012f, "1"},
      {1e30f, "1000000015047466219876688855040"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {3.4028235e38f, "340282346638528859811704183484516925440"},
  };
  for (const Row& r : rows) EXPECT_EQ(units::detail::to_string(r.v), r.text) << r.v;
}

TEST(UnitText, QuantityText) {
  EXPECT_EQ(units::to_string(units::unit<units::time::milliseconds_>(20)), "20 ms");
  const units::unit<units::inductance::microhenries_> uh(494);
  EXPECT_EQ(units::to_string(units::unit<units::inductance::millihenries_>(uh)), "0.494 mH");
  EXPECT_EQ(units::to_string(ampere_t(0.1f)), "0.1 A");
  EXPECT_EQ(units::to_string(degree_t(-90)), "-90 deg");
  // Without an abbreviation there is no trailing blank either.
  EXPECT_EQ(units::to_string(units::unit<units::dimensionless_unit>(2.5f)), "2.5");
  std::ostringstream os;
  os << units::unit<units::impedance::milliohms_>(1.5f);
  EXPECT_EQ(os.str(), "1.5 mOhm");
}

template <class U>
void expect_parse(const char* text, bool ok, float expected) {
  // The start value marks an untouched quantity: after a refusal it must still be there, and no
  // accepted case expects it.
  units::unit<U> v(-123.0f);
  EXPECT_EQ(app_utils::strutils::from_string(v, text), ok) << text;
  EXPECT_EQ(v.value(), ok ? expected : -123.0f) << text;
}

TEST(UnitText, ParseAcceptsExactlyNumberBlankAbbreviation) {
  using A = units::current::amperes_;
  using MS = units::time::milliseconds_;
  expect_parse<MS>("20 ms", true, 20.0f);
  expect_parse<units::inductance::millihenries_>("0.494 mH", true, 0.494f);
  expect_parse<A>("1.5 A", true, 1.5f);
  expect_parse<units::angle::degrees_>("-90 deg", true, -90.0f);
  // Exponents, leading whitespace and hexadecimal are accepted in the number, so 0x10 reads as 16.
  expect_parse<MS>("1e3 ms", true, 1000.0f);
  expect_parse<units::voltage::volts_>("\t2 V", true, 2.0f);
  expect_parse<A>("0x10 A", true, 16.0f);
  expect_parse<units::magnetic_flux::milliwebers_>("123.456001 mWb", true, 123.456f);
  // Refused: the quantity keeps its value.
  for (const char* text : {"1.5 A ", "1.5  A", "1.5A", "1.5 a", "1.5 mA", "", "1.5\tA", "1 s"})
    expect_parse<A>(text, false, 0);
  expect_parse<MS>("1.5x ms", false, 0);
  // A different unit of the same dimension is refused, not converted to 1000 ms.
  expect_parse<MS>("1 s", false, 0);
}

TEST(UnitText, ParseLetsNumberConversionErrorsThrough) {
  units::unit<units::time::milliseconds_> v(7);
  // Text without a leading number throws, and so does 1e50, which exceeds the float maximum of
  // about 3.4e38.
  EXPECT_THROW(app_utils::strutils::from_string(v, "abc ms"), std::invalid_argument);
  EXPECT_THROW(app_utils::strutils::from_string(v, " ms"), std::invalid_argument);
  EXPECT_THROW(app_utils::strutils::from_string(v, "1e50 ms"), std::out_of_range);
  EXPECT_EQ(v.value(), 7.0f);
}

TEST(UnitText, PrintedValuesWithSixDecimalsReadBack) {
  // Six decimals suffice to recover these floats; 1e-7 would print as 0 and be lost.
  for (float x : {123.456f, -0.25f, 0.494f, 20.0f, 1e6f}) {
    second_t v(x), back;
    ASSERT_TRUE(app_utils::strutils::from_string(back, units::to_string(v)));
    EXPECT_EQ(back.value(), x);
  }
}

}  // namespace

#include <app_utils/string_utils.hpp>

namespace {
// With the generic conversions in scope the unit overloads still win.
TEST(UnitText, ParseNextToGenericConversions) {
  units::unit<units::time::milliseconds_> ms;
  EXPECT_TRUE(app_utils::strutils::from_string(ms, "20 ms"));
  EXPECT_EQ(ms.value(), 20.0f);
  byte_degree_t deg;
  EXPECT_TRUE(app_utils::strutils::from_string(deg, "-90 deg"));
  // The parsed angle stays at -90, neither wrapped to 270 nor reduced to a byte code.
  EXPECT_EQ(deg.value(), -90.0f);
  EXPECT_FALSE(app_utils::strutils::from_string(deg, "90 rad"));
}
}  // namespace
