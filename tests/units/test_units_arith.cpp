/*
 * Pins down the unit quantity types at compile time and at run time. The static assertions fix
 * which type a product, quotient, root or sum has and which conversions exist, so a broken rule
 * stops the build before a test can run. The tests then check float results, mostly for exact
 * equality, and go down to bit patterns or the sign bit where a rounding step, a signed zero or a
 * NaN matters. They share only the aliases and one bit helper, no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <typeinfo>

#include <app_utils/type_name.hpp>

#include "units/units.hpp"

namespace {

using milliseconds = units::unit<units::time::milliseconds_>;
using microseconds = units::unit<units::time::microseconds_>;
using radians = units::unit<units::angle::radians_>;
using rad_per_s = units::unit<units::angular_velocity::radians_per_second_>;
using kelvin = units::unit<units::temperature::kelvin_>;
using celsius = units::unit<units::temperature::celsius_>;
using ampere_hours = units::unit<units::charge::ampere_hours_>;
using ohms = units::unit<units::impedance::ohms_>;
using milliohms = units::unit<units::impedance::milliohms_>;
using henries = units::unit<units::inductance::henries_>;
using millihenries = units::unit<units::inductance::millihenries_>;
using microhenries = units::unit<units::inductance::microhenries_>;
using kilohertz = units::unit<units::frequency::kilohertz_>;
using scalar = units::unit<units::dimensionless_unit>;
using inv_secs_2 = units::unit<units::angular_velocity::inv_secs_2_>;
using watts = units::unit<units::power::watts_>;
using grams_cm2 = units::unit<units::mechanics::grams_cm2_>;
using ppm = units::unit<units::concentration::parts_per_million_>;

// Float comparison treats -0 and +0 as equal and a NaN as unequal to itself; comparing bit
// patterns tells the zeros apart and lets a NaN match.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Product, quotient and root units, and the type names that messages and Python classes use.
static_assert(std::is_same_v<decltype(hertz_t(2) * hertz_t(3)), inv_secs_2>);
static_assert(
    std::is_same_v<decltype(radians(1) * radians(1)), units::unit<units::solid_angle::steradians_>>);
static_assert(
    std::is_same_v<decltype(degree_t(1) * degree_t(1)), units::unit<units::solid_angle::degrees_squared_>>);
static_assert(std::is_same_v<decltype(8 / ohms(2)), units::unit<units::conductance::siemens_>>);
static_assert(std::is_same_v<decltype(1 / units::unit<units::observer::ohms_per_second_>(2)),
                             units::unit<units::capacitance::farads_>>);
static_assert(std::is_same_v<decltype(2 / hertz_t(4)), second_t>);
static_assert(std::is_same_v<decltype(1.0f / second_t(4)), hertz_t>);
static_assert(std::is_same_v<decltype(second_t(6) / second_t(3)), scalar>);
static_assert(std::is_same_v<decltype(radians(2) / radians(4)), scalar>);
// The reciprocal of a kilohertz has the size of a millisecond, yet its type is not the named one,
// unlike the reciprocal of hertz above, which is second_t itself.
static_assert(!std::is_same_v<decltype(1 / kilohertz(1)), milliseconds>);
static_assert(std::is_same_v<decltype(units::sqrt(inv_secs_2(4))), hertz_t>);
static_assert(std::is_same_v<decltype(milliohms(1) * scalar(2)), milliohms>);
// Multiplying by a dimensionless quantity gives up the duty cycle unit, while multiplying by a
// plain number, as in the next assertion, keeps it.
static_assert(std::is_same_v<decltype(dutycycle_t(1) * scalar(2)), scalar>);
static_assert(std::is_same_v<decltype(dutycycle_t(1) * 2), dutycycle_t>);
static_assert(std::is_same_v<decltype(second_t(1) + milliseconds(1)), milliseconds>);
// A sum takes the smaller of the two units whichever side it stands on: degrees win over radians
// here, as milliseconds win over seconds above.
static_assert(std::is_same_v<decltype(radians(1) + degree_t(1)), degree_t>);
// Parts per million and duty cycle are both pure ratios, so they convert implicitly; an angle does
// not become a plain scalar even when the conversion is spelled out.
static_assert(std::is_convertible_v<ppm, dutycycle_t>);
static_assert(!std::is_convertible_v<radians, scalar> && !std::is_constructible_v<scalar, radians>);
static_assert(!std::is_convertible_v<ampere_t, second_t>);
// Torque times speed converts to power explicitly; a named angular unit never drops its angle.
static_assert(std::is_constructible_v<watts, decltype(newton_meter_t(1) * rpm_t(1))>);
static_assert(!std::is_convertible_v<decltype(newton_meter_t(1) * rpm_t(1)), watts>);
static_assert(!std::is_constructible_v<hertz_t, rad_per_s>);
// A quantity costs no more than its float and can be copied bytewise.
static_assert(sizeof(ampere_t) == sizeof(float) && std::is_trivially_copyable_v<ampere_t>);

TEST(UnitTypes, NamesAndAbbreviations) {
  struct Row {
    std::string_view type_name;
    std::string name, abbreviation;
  };
  const Row rows[] = {
      {app_utils::parseTypeName(typeid(ampere_t).name(), false), ampere_t::name, ampere_t::abbreviation},
      {app_utils::parseTypeName(typeid(rpm_t).name(), false), rpm_t::name, rpm_t::abbreviation},
      {app_utils::parseTypeName(typeid(dutycycle_t).name(), false), dutycycle_t::name,
       dutycycle_t::abbreviation},
      {app_utils::parseTypeName(typeid(grams_cm2).name(), false), grams_cm2::name, grams_cm2::abbreviation},
  };
  EXPECT_EQ(rows[0].type_name, "units::unit<units::current::amperes_, float, units::linear_scale>");
  EXPECT_EQ(rows[0].name, "amperes");
  EXPECT_EQ(rows[0].abbreviation, "A");
  EXPECT_EQ(rows[1].type_name,
            "units::unit<units::angular_velocity::revolutions_per_minute_, float, units::linear_scale>");
  EXPECT_EQ(rows[1].name, "revolutions_per_minute");
  EXPECT_EQ(rows[1].abbreviation, "rpm");
  EXPECT_EQ(rows[2].name, "dutycycles");
  EXPECT_EQ(rows[2].abbreviation, "duty");
  EXPECT_EQ(rows[3].abbreviation, "g_cm2");
  // The reciprocal of an ampere prints as its full conversion factor, with current to the power
  // -1. The spelling of typeid names is up to the implementation, so this text holds only for a
  // toolchain that writes ratios and brackets this way.
  EXPECT_EQ(app_utils::parseTypeName(typeid(1 / ampere_t(2)).name(), false),
            "units::unit<units::conversion_factor<std::ratio<1l, 1l>, units::dimension_t<units::dim<units::"
            "dimension::current_tag, std::ratio<-1l, 1l> > >, std::ratio<0l, 1l>, std::ratio<0l, 1l> >, float, "
            "units::linear_scale>");
  EXPECT_EQ(app_utils::parseTypeName(typeid(radians(1) * radians(1)).name(), false),
            "units::unit<units::solid_angle::steradians_, float, units::linear_scale>");
  EXPECT_EQ(app_utils::parseTypeName(typeid(scalar).name(), false),
            "units::unit<units::dimensionless_unit, float, units::linear_scale>");
}

// Every conversion is a fixed sequence of single-precision operations.
TEST(UnitConversion, BitExactAgainstSpelledOutFloatOperations) {
  // The float nearest to pi. The expected formulas need it in single precision, since a double
  // constant would promote the whole expression and round differently.
  constexpr float pi = 3.14159274f;
  struct Row {
    const char* what;
    // Both sides take and return bare floats, so each row can build its own pair of units inside
    // the lambda.
    std::function<float(float)> actual, expected;
  };
  // The order of operations is part of the expectation, because each float step rounds: pi * x /
  // 30 may differ in the last bit from x * (pi / 30). Factors appear in reduced form: one rpm is 2
  // pi / 60, so pi / 30, and a microradian takes 180 / 1000000, so 9 / 50000.
  const Row rows[] = {
      {"rpm -> rad/s", [](float x) { return rad_per_s(rpm_t(x)).value(); }, [&](float x) { return pi * x / 30.0f; }},
      {"rad/s -> rpm", [](float x) { return rpm_t(rad_per_s(x)).value(); }, [&](float x) { return x / pi * 30.0f; }},
      {"deg -> rad", [](float x) { return radians(degree_t(x)).value(); }, [&](float x) { return pi * x / 180.0f; }},
      {"rad -> deg", [](float x) { return degree_t(radians(x)).value(); }, [&](float x) { return x / pi * 180.0f; }},
      {"K -> degC", [](float x) { return celsius(kelvin(x)).value(); }, [](float x) { return x - 273.15f; }},
      {"degC -> K", [](float x) { return kelvin(celsius(x)).value(); }, [](float x) { return x + 273.15f; }},
      {"A*us -> Ah",
       [](float x) { return ampere_hours(ampere_t(x) * microseconds(1)).value(); },
       [](float x) { return x / 3600000000.0f; }},
      {"uJ -> Wh",
       [](float x) {
         // A watt hour is 3600 J, or 3.6e9 microjoules, and the expected side divides by that in
         // one step.
         return units::unit<units::energy::watt_hours_>(units::unit<units::energy::microjoules_>(x)).value();
       },
       [](float x) { return x / 3600000000.0f; }},
      {"urad -> deg",
       [](float x) { return degree_t(units::unit<units::angle::microradians_>(x)).value(); },
       [&](float x) { return x / pi * 9.0f / 50000.0f; }},
      {"Nm*rpm -> W",
       [](float x) { return watts(newton_meter_t(x) * rpm_t(1)).value(); },
       [&](float x) { return pi * x / 30.0f; }},
      {"kg m2 -> g cm2",
       [](float x) { return grams_cm2(units::unit<units::mechanics::inertia_>(x)).value(); },
       [](float x) { return x * 10000000.0f; }},
      {"s -> ms", [](float x) { return milliseconds(second_t(x)).value(); }, [](float x) { return x * 1000.0f; }},
      {"us -> s", [](float x) { return second_t(microseconds(x)).value(); }, [](float x) { return x / 1000000.0f; }},
      {"kHz -> Hz", [](float x) { return hertz_t(kilohertz(x)).value(); }, [](float x) { return x * 1000.0f; }},
      {"uH -> mH", [](float x) { return millihenries(microhenries(x)).value(); }, [](float x) { return x / 1000.0f; }},
      {"H -> uH", [](float x) { return microhenries(henries(x)).value(); }, [](float x) { return x * 1000000.0f; }},
      {"ppm -> duty",
       [](float x) { return dutycycle_t(ppm(x)).value(); },
       [](float x) { return x / 1000000.0f; }},
      {"scalar -> duty", [](float x) { return dutycycle_t(scalar(x)).value(); }, [](float x) { return x; }},
      {"1/1000 ohm -> mOhm", [](float x) { return milliohms(ohms(x) / 1000 * 1000 * scalar(1)).value(); },
       [](float x) { return x / 1000.0f * 1000.0f * 1000.0f; }},
      {"chrono us -> s",
       [](float x) { return second_t(std::chrono::microseconds(static_cast<long>(x))).value(); },
       [](float x) { return static_cast<float>(static_cast<long>(x)) / 1000000.0f; }},
      {"chrono ns -> s",
       [](float x) { return second_t(std::chrono::nanoseconds(static_cast<long>(x))).value(); },
       [](float x) { return static_cast<float>(static_cast<long>(x)) / 1000000000.0f; }},
      {"chrono ms -> ms",
       [](float x) { return milliseconds(std::chrono::milliseconds(static_cast<long>(x))).value(); },
       [](float x) { return static_cast<float>(static_cast<long>(x)); }},
  };
  // The chrono rows first cut these to whole ticks, so -3.3 becomes -3 and 0.001 becomes 0. The
  // smallest input, 7e-20, divided by 3.6e9 is still about 2e-29, well inside the normal float
  // range.
  const float inputs[] = {1.0f, 90.0f, -3.3f, 1234.567f, 0.001f, 359.9f, 3e5f, 7e-20f};
  for (const Row& r : rows)
    for (float x : inputs) EXPECT_EQ(bits(r.actual(x)), bits(r.expected(x))) << r.what << " of " << x;
  // These literals do not pass through the expected lambdas, so an error made alike on both sides
  // of a row would still show here.
  EXPECT_EQ(radians(degree_t(90)).value(), 1.57079637f);
  EXPECT_EQ(hertz_t(kilohertz(20)).value(), 20000.0f);
  EXPECT_EQ(millihenries(microhenries(494)).value(), 0.494f);
  EXPECT_EQ(second_t(milliseconds(20)).value(), 0.02f);
}

TEST(UnitArithmetic, MixedUnitsUseTheFinerUnit) {
  EXPECT_EQ((second_t(1) + milliseconds(1)).value(), 1001.0f);
  EXPECT_EQ((milliseconds(1) - second_t(1)).value(), -999.0f);
  // The radians are converted first: 2 rad is about 114.59 deg, and adding 10 gives about 124.59
  // deg.
  EXPECT_EQ((radians(2) + degree_t(10)).value(), 2.0f / 3.14159274f * 180.0f + 10.0f);
  // The seconds become 7000000 us before the division, so the ratio is free of units, about
  // 4.3e-7.
  EXPECT_EQ((microseconds(3) / second_t(7)).value(), 3.0f / (7.0f * 1000000.0f));
  EXPECT_EQ((second_t(7) / microseconds(3)).value(), 7.0f * 1000000.0f / 3.0f);
  // Ordering after conversion: 1000.0001 mOhm is above 1 Ohm, NaN orders nothing.
  EXPECT_TRUE(milliohms(1000.0001f) > ohms(1));
  EXPECT_TRUE(milliohms(1000) >= ohms(1) && milliohms(1000) <= ohms(1));
  EXPECT_FALSE(milliohms(999.9f) >= ohms(1));
  // 1 rad/s is about 9.549 rpm, so the limits 9.6 and 9.5 enclose it and show that the comparison
  // converts before ordering.
  EXPECT_TRUE(rad_per_s(1) < rpm_t(9.6f));
  EXPECT_FALSE(rad_per_s(1) < rpm_t(9.5f));
  const ampere_t nan(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(nan < ampere_t(0) || nan > ampere_t(0) || nan <= nan || nan >= nan);
}

TEST(UnitArithmetic, NumbersAndCompoundAssignment) {
  ampere_t a(3);
  EXPECT_EQ((a * 2).value(), 6.0f);
  EXPECT_EQ((2u * a).value(), 6.0f);
  // The small integer acts as a number, not as a character or an integer divisor: 3 / 2 gives 1.5.
  EXPECT_EQ((a / std::uint8_t{2}).value(), 1.5f);
  EXPECT_EQ((a * scalar(2.5f)).value(), 7.5f);
  EXPECT_EQ((8 / ohms(2)).value(), 4.0f);
  // An integer is rounded to float before use: 2^24 + 1 becomes 2^24.
  EXPECT_EQ((scalar(1) * 16777217).value(), 16777216.0f);
  // Starting from 3, the value runs through 4, 3.5 and 14 to end at 7, each step being exact in
  // float.
  a += ampere_t(1);
  a -= ampere_t(0.5f);
  a *= 4;
  a /= 2.0;
  EXPECT_EQ(a.value(), 7.0f);
  milliseconds ms(5);
  ms += second_t(1);  // converted to the left unit
  EXPECT_EQ(ms.value(), 1005.0f);
  // Negation has to flip the sign bit; computing 0 - x would give +0, which an equality check
  // could not tell from -0.
  EXPECT_TRUE(std::signbit((-ampere_t(0)).value()));
  EXPECT_EQ((ampere_t(1) / ampere_t(0)).value(), std::numeric_limits<float>::infinity());
}

TEST(UnitArithmetic, ConversionToNumbersTruncates) {
  // The cut goes toward zero, so -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(static_cast<long>(ampere_t(-2.9f)), -2);
  EXPECT_EQ(static_cast<int>(ampere_t(2.9f)), 2);
  EXPECT_EQ(static_cast<unsigned int>(ampere_t(7.99f)), 7u);
  // Widening keeps the float's own value, which is not the double 0.1.
  EXPECT_EQ(static_cast<double>(ampere_t(0.1f)), static_cast<double>(0.1f));
  // 9.3e18 lies above 2^63, about 9.22e18, but below 2^64. A detour through a signed 64-bit
  // integer could not hold it, hence the check on the top bit as well.
  EXPECT_EQ(static_cast<unsigned long>(ampere_t(9.3e18f)), static_cast<unsigned long>(9.3e18f));
  EXPECT_GE(static_cast<unsigned long>(ampere_t(9.3e18f)), 1ul << 63);
  float f = scalar(2.5f);  // dimensionless values read as plain numbers
  EXPECT_EQ(f, 2.5f);
}

// Approximate equality, including the overflow of |a + b| for large values of one sign.
TEST(UnitEquality, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Moves x up by n adjacent floats, so the rows can state distances in steps rather than in
  // decimals.
  auto up = [](float x, int n) {
    while (n-- > 0) x = std::nextafter(x, INFINITY);
    return x;
  };
  struct Row {
    float a, b;
    bool equal;
  };
  // Around 1 the limit falls between two and three steps upward. Steps below 1 are half as wide,
  // so 0.9999998, three steps down, still counts as equal. Zero equals subnormals such as 1e-38
  // but not the smallest normal float, 1.1754944e-38. An infinity is unequal even to itself. The
  // pair 3e38 and 2e38 guards the overflow case: a tolerance scaled by an infinite sum would
  // accept it.
  const Row rows[] = {
      {1.0f, up(1.0f, 1), true},
      {1.0f, up(1.0f, 2), true},
      {1.0f, 0.9999998f, true},
      {1.0f, up(1.0f, 3), false},
      {1.0f, 1.001f, false},
      {0.0f, -0.0f, true},
      {0.0f, 1e-38f, true},
      {0.0f, 1e-39f, true},
      {0.0f, 1.1754944e-38f, false},
      {1.0f, -1.0f, false},
      {inf, inf, false},
      {-inf, -inf, false},
      {inf, 3e38f, false},
      {nan, nan, false},
      {nan, 1.0f, false},
      {3e38f, 2e38f, false},
      {-3e38f, -2e38f, false},
      {3e38f, 3e38f, true},
      {3e38f, up(3e38f, 2), true},
      {0x1p127f, up(0x1p127f, 2), true},  // a + b overflows: compared on halves
      {0x1p127f, up(0x1p127f, 3), false},
      {3.4028235e38f, std::nextafter(3.4028235e38f, 0.0f), true},
      {3e38f, -3e38f, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ampere_t(r.a) == ampere_t(r.b), r.equal) << r.a << " vs " << r.b;
    // Inequality must be the exact opposite of equality, also for NaN and infinity, and the next
    // check swaps the operands to show that order does not matter.
    EXPECT_EQ(ampere_t(r.a) != ampere_t(r.b), !r.equal) << r.a << " vs " << r.b;
    EXPECT_EQ(ampere_t(r.b) == ampere_t(r.a), r.equal) << r.b << " vs " << r.a;
  }
  // Different units compare after conversion.
  EXPECT_TRUE(second_t(1) == milliseconds(1000));
  EXPECT_TRUE(second_t(1) != milliseconds(1001));
}

TEST(UnitMath, SquareRootValues) {
  struct Row {
    float x;
    std::uint32_t expected;
  };
  // Expected values are bit patterns so that -0 keeps its sign and a negative number, +infinity
  // and a NaN with its sign bit set all give the same positive quiet NaN. For +infinity this
  // differs from std::sqrt, which returns infinity.
  const Row rows[] = {
      {4.0f, bits(2.0f)},
      {2.0f, bits(1.41421354f)},
      {3.0f, bits(1.73205090f)},
      {-0.0f, bits(-0.0f)},
      {0.0f, bits(0.0f)},
      {-1.0f, 0x7FC00000u},
      {std::numeric_limits<float>::infinity(), 0x7FC00000u},
      {-std::numeric_limits<float>::quiet_NaN(), 0x7FC00000u},
  };
  // Multiplying by one ampere leaves the number alone and only supplies the squared unit, whose
  // root is amperes again.
  for (const Row& r : rows) EXPECT_EQ(bits(units::sqrt(ampere_t(r.x) * ampere_t(1)).value()), r.expected) << r.x;
  // For 3 the iteration ends on 1.73205090, one step above the correctly rounded 1.73205078.
  EXPECT_NE(bits(units::sqrt_newton(3.0f)), bits(std::sqrt(3.0f)));  // the iteration, not sqrtf
}

// The iteration ends for every magnitude (a strided sweep over all positive floats and the
// whole of [1, 4)) within one unit in the last place of the correctly rounded root.
TEST(UnitMath, SquareRootTerminatesOverFloats) {
  // Neighbouring positive floats have consecutive bit patterns, so the difference of patterns
  // counts steps between the two roots. The signed 64-bit type keeps a negative difference from
  // wrapping.
  auto check = [](std::uint32_t b) {
    const float x = std::bit_cast<float>(b);
    const float r = units::sqrt_newton(x);
    const float e = std::sqrt(x);
    const auto diff = static_cast<std::int64_t>(bits(r)) - static_cast<std::int64_t>(bits(e));
    return diff >= -1 && diff <= 1;
  };
  std::uint64_t bad = 0;
  // Runs from the smallest subnormal up to just below infinity, about 2.1 million values; the
  // prime stride varies the low mantissa bits.
  for (std::uint32_t b = 1; b < 0x7F800000u; b += 997) bad += !check(b);
  // The range from 1 to 4 spans two powers of two, so it meets both an even and an odd exponent,
  // the two cases a square root distinguishes.
  for (std::uint32_t b = bits(1.0f); b < bits(4.0f); b += 3) bad += !check(b);
  // Adds the ends of the subnormal range and the largest finite float; the stride of 997 steps
  // over the latter two values.
  bad += !check(1) + !check(0x007FFFFFu) + !check(0x7F7FFFFFu);
  EXPECT_EQ(bad, 0u);
}

TEST(UnitMath, Helpers) {
  // The remainder takes the sign of the dividend: -7 is -2 * 3 - 1, and the sign of the divisor
  // has no effect.
  EXPECT_EQ(units::fmod(ampere_t(-7), ampere_t(3)).value(), -1.0f);
  EXPECT_EQ(units::fmod(ampere_t(7), ampere_t(-3)).value(), 1.0f);
  // Halves round away from zero, not to the even neighbour, which would give 2 and -2.
  EXPECT_EQ(units::round(ampere_t(2.5f)).value(), 3.0f);
  EXPECT_EQ(units::round(ampere_t(-2.5f)).value(), -3.0f);
  EXPECT_EQ(units::floor(ampere_t(-1.5f)).value(), -2.0f);
  EXPECT_EQ(units::ceil(ampere_t(-1.5f)).value(), -1.0f);
  EXPECT_EQ(units::abs(ampere_t(-2)).value(), 2.0f);
  EXPECT_TRUE(std::signbit(units::abs(ampere_t(-0.0f)).value()));  // -0 >= 0 keeps it
  // A NaN fails the >= 0 test, so it is negated and its set sign bit is cleared.
  EXPECT_FALSE(std::signbit(units::abs(ampere_t(-std::numeric_limits<float>::quiet_NaN())).value()));
  // max returns the second operand on equality: visible with +0 and -0.
  EXPECT_TRUE(std::signbit(units::max(ampere_t(0.0f), ampere_t(-0.0f)).value()));
  EXPECT_EQ(units::max(ampere_t(1), ampere_t(2)).value(), 2.0f);
  EXPECT_EQ(units::min(ampere_t(1), ampere_t(2)).value(), 1.0f);
  // With one NaN operand the other one is returned.
  EXPECT_EQ(fminf(ampere_t(std::numeric_limits<float>::quiet_NaN()), ampere_t(2)).value(), 2.0f);
  EXPECT_EQ(units::sin(radians(0)).value(), 0.0f);
  EXPECT_EQ(units::cos(radians(0)).value(), 1.0f);
}

TEST(UnitTypes, ByteDegree) {
  // 359.9 / 360 * 250 is about 249.9 and is truncated to 249, the highest code of a turn.
  EXPECT_EQ(byte_degree_t::degree_to_byte(degree_t(359.9f)), 249);
  EXPECT_EQ(byte_degree_t::degree_to_byte(degree_t(0)), 0);
  EXPECT_EQ(byte_degree_t(std::uint8_t{125}).value(), 180.0f);
  // A code above 249 is not wrapped when read: 255 * 360 / 250 gives 367.2, more than a full turn.
  EXPECT_EQ(byte_degree_t(std::uint8_t{255}).value(), 367.2f);
  EXPECT_EQ(units::to_string(byte_degree_t(std::uint8_t{125})), "180 deg");
}

}  // namespace
