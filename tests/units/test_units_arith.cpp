#include <cxxabi.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>

#include "units/units.hpp"

namespace {

template <class U>
using q = units::unit<U, float, units::linear_scale>;
using seconds = q<units::time::seconds_>;
using milliseconds = q<units::time::milliseconds_>;
using microseconds = q<units::time::microseconds_>;
using radians = q<units::angle::radians_>;
using degrees = q<units::angle::degrees_>;
using rad_per_s = q<units::angular_velocity::radians_per_second_>;
using kelvin = q<units::temperature::kelvin_>;
using celsius = q<units::temperature::celsius_>;
using amperes = q<units::current::amperes_>;
using ampere_hours = q<units::charge::ampere_hours_>;
using ohms = q<units::impedance::ohms_>;
using milliohms = q<units::impedance::milliohms_>;
using henries = q<units::inductance::henries_>;
using millihenries = q<units::inductance::millihenries_>;
using microhenries = q<units::inductance::microhenries_>;
using hertz = q<units::frequency::hertz_>;
using kilohertz = q<units::frequency::kilohertz_>;
using scalar = q<units::dimensionless_unit>;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

std::string demangled(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 ? std::string(p.get()) : t.name();
}

// Product, quotient and root units, and the type names that messages and Python classes use.
static_assert(std::is_same_v<decltype(hertz(2) * hertz(3)), q<units::angular_velocity::inv_secs_2_>>);
static_assert(std::is_same_v<decltype(radians(1) * radians(1)), q<units::solid_angle::steradians_>>);
static_assert(std::is_same_v<decltype(degrees(1) * degrees(1)), q<units::solid_angle::degrees_squared_>>);
static_assert(std::is_same_v<decltype(8 / ohms(2)), q<units::conductance::siemens_>>);
static_assert(std::is_same_v<decltype(1 / q<units::observer::ohms_per_second_>(2)), q<units::capacitance::farads_>>);
static_assert(std::is_same_v<decltype(2 / hertz(4)), seconds>);
static_assert(std::is_same_v<decltype(1.0f / seconds(4)), hertz>);
static_assert(std::is_same_v<decltype(seconds(6) / seconds(3)), scalar>);
static_assert(std::is_same_v<decltype(radians(2) / radians(4)), scalar>);
static_assert(!std::is_same_v<decltype(1 / kilohertz(1)), milliseconds>);
static_assert(std::is_same_v<decltype(units::sqrt(q<units::angular_velocity::inv_secs_2_>(4))), hertz>);
static_assert(std::is_same_v<decltype(milliohms(1) * scalar(2)), milliohms>);
static_assert(std::is_same_v<decltype(dutycycle_t(1) * scalar(2)), scalar>);
static_assert(std::is_same_v<decltype(dutycycle_t(1) * 2), dutycycle_t>);
static_assert(std::is_same_v<decltype(seconds(1) + milliseconds(1)), milliseconds>);
static_assert(std::is_same_v<decltype(radians(1) + degrees(1)), degrees>);
static_assert(std::is_convertible_v<q<units::concentration::parts_per_million_>, dutycycle_t>);
static_assert(!std::is_convertible_v<radians, scalar> && !std::is_constructible_v<scalar, radians>);
static_assert(!std::is_convertible_v<amperes, seconds>);
// Torque times speed converts to power explicitly; a named angular unit never drops its angle.
static_assert(std::is_constructible_v<q<units::power::watts_>, decltype(newton_meter_t(1) * rpm_t(1))>);
static_assert(!std::is_convertible_v<decltype(newton_meter_t(1) * rpm_t(1)), q<units::power::watts_>>);
static_assert(!std::is_constructible_v<hertz, rad_per_s>);
static_assert(sizeof(amperes) == sizeof(float) && std::is_trivially_copyable_v<amperes>);

TEST(UnitTypes, NamesAndAbbreviations) {
  struct Row {
    std::string type_name, name, abbreviation;
  };
  const Row rows[] = {
      {demangled(typeid(amperes)), amperes::name, amperes::abbreviation},
      {demangled(typeid(rpm_t)), rpm_t::name, rpm_t::abbreviation},
      {demangled(typeid(dutycycle_t)), dutycycle_t::name, dutycycle_t::abbreviation},
      {demangled(typeid(q<units::mechanics::grams_cm2_>)), q<units::mechanics::grams_cm2_>::name,
       q<units::mechanics::grams_cm2_>::abbreviation},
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
  EXPECT_EQ(demangled(typeid(1 / amperes(2))),
            "units::unit<units::conversion_factor<std::ratio<1l, 1l>, units::dimension_t<units::dim<units::"
            "dimension::current_tag, std::ratio<-1l, 1l> > >, std::ratio<0l, 1l>, std::ratio<0l, 1l> >, float, "
            "units::linear_scale>");
  EXPECT_EQ(demangled(typeid(radians(1) * radians(1))),
            "units::unit<units::solid_angle::steradians_, float, units::linear_scale>");
  EXPECT_EQ(demangled(typeid(scalar)), "units::unit<units::dimensionless_unit, float, units::linear_scale>");
}

// Every conversion is a fixed sequence of single-precision operations.
TEST(UnitConversion, BitExactAgainstSpelledOutFloatOperations) {
  constexpr float pi = 3.14159274f;
  struct Row {
    const char* what;
    std::function<float(float)> actual, expected;
  };
  const Row rows[] = {
      {"rpm -> rad/s", [](float x) { return rad_per_s(rpm_t(x)).value(); }, [&](float x) { return pi * x / 30.0f; }},
      {"rad/s -> rpm", [](float x) { return rpm_t(rad_per_s(x)).value(); }, [&](float x) { return x / pi * 30.0f; }},
      {"deg -> rad", [](float x) { return radians(degree_t(x)).value(); }, [&](float x) { return pi * x / 180.0f; }},
      {"rad -> deg", [](float x) { return degree_t(radians(x)).value(); }, [&](float x) { return x / pi * 180.0f; }},
      {"K -> degC", [](float x) { return celsius(kelvin(x)).value(); }, [](float x) { return x - 273.15f; }},
      {"degC -> K", [](float x) { return kelvin(celsius(x)).value(); }, [](float x) { return x + 273.15f; }},
      {"A*us -> Ah",
       [](float x) { return ampere_hours(amperes(x) * microseconds(1)).value(); },
       [](float x) { return x / 3600000000.0f; }},
      {"uJ -> Wh",
       [](float x) { return q<units::energy::watt_hours_>(q<units::energy::microjoules_>(x)).value(); },
       [](float x) { return x / 3600000000.0f; }},
      {"urad -> deg",
       [](float x) { return degree_t(q<units::angle::microradians_>(x)).value(); },
       [&](float x) { return x / pi * 9.0f / 50000.0f; }},
      {"Nm*rpm -> W",
       [](float x) { return q<units::power::watts_>(newton_meter_t(x) * rpm_t(1)).value(); },
       [&](float x) { return pi * x / 30.0f; }},
      {"kg m2 -> g cm2",
       [](float x) { return q<units::mechanics::grams_cm2_>(q<units::mechanics::inertia_>(x)).value(); },
       [](float x) { return x * 10000000.0f; }},
      {"s -> ms", [](float x) { return milliseconds(seconds(x)).value(); }, [](float x) { return x * 1000.0f; }},
      {"us -> s", [](float x) { return seconds(microseconds(x)).value(); }, [](float x) { return x / 1000000.0f; }},
      {"kHz -> Hz", [](float x) { return hertz(kilohertz(x)).value(); }, [](float x) { return x * 1000.0f; }},
      {"uH -> mH", [](float x) { return millihenries(microhenries(x)).value(); }, [](float x) { return x / 1000.0f; }},
      {"H -> uH", [](float x) { return microhenries(henries(x)).value(); }, [](float x) { return x * 1000000.0f; }},
      {"ppm -> duty",
       [](float x) { return dutycycle_t(q<units::concentration::parts_per_million_>(x)).value(); },
       [](float x) { return x / 1000000.0f; }},
      {"scalar -> duty", [](float x) { return dutycycle_t(scalar(x)).value(); }, [](float x) { return x; }},
      {"1/1000 ohm -> mOhm", [](float x) { return milliohms(ohms(x) / 1000 * 1000 * scalar(1)).value(); },
       [](float x) { return x / 1000.0f * 1000.0f * 1000.0f; }},
      {"chrono us -> s",
       [](float x) { return seconds(std::chrono::microseconds(static_cast<long>(x))).value(); },
       [](float x) { return static_cast<float>(static_cast<long>(x)) / 1000000.0f; }},
      {"chrono ns -> s",
       [](float x) { return seconds(std::chrono::nanoseconds(static_cast<long>(x))).value(); },
       [](float x) { return static_cast<float>(static_cast<long>(x)) / 1000000000.0f; }},
      {"chrono ms -> ms",
       [](float x) { return milliseconds(std::chrono::milliseconds(static_cast<long>(x))).value(); },
       [](float x) { return static_cast<float>(static_cast<long>(x)); }},
  };
  const float inputs[] = {1.0f, 90.0f, -3.3f, 1234.567f, 0.001f, 359.9f, 3e5f, 7e-20f};
  for (const Row& r : rows)
    for (float x : inputs) EXPECT_EQ(bits(r.actual(x)), bits(r.expected(x))) << r.what << " of " << x;
  EXPECT_EQ(radians(degree_t(90)).value(), 1.57079637f);
  EXPECT_EQ(hertz(kilohertz(20)).value(), 20000.0f);
  EXPECT_EQ(millihenries(microhenries(494)).value(), 0.494f);
  EXPECT_EQ(seconds(milliseconds(20)).value(), 0.02f);
}

TEST(UnitArithmetic, MixedUnitsUseTheFinerUnit) {
  EXPECT_EQ((seconds(1) + milliseconds(1)).value(), 1001.0f);
  EXPECT_EQ((milliseconds(1) - seconds(1)).value(), -999.0f);
  EXPECT_EQ((radians(2) + degree_t(10)).value(), 2.0f / 3.14159274f * 180.0f + 10.0f);
  EXPECT_EQ((microseconds(3) / seconds(7)).value(), 3.0f / (7.0f * 1000000.0f));
  EXPECT_EQ((seconds(7) / microseconds(3)).value(), 7.0f * 1000000.0f / 3.0f);
  // Ordering after conversion: 1000.0001 mOhm is above 1 Ohm, NaN orders nothing.
  EXPECT_TRUE(milliohms(1000.0001f) > ohms(1));
  EXPECT_TRUE(milliohms(1000) >= ohms(1) && milliohms(1000) <= ohms(1));
  EXPECT_FALSE(milliohms(999.9f) >= ohms(1));
  EXPECT_TRUE(rad_per_s(1) < rpm_t(9.6f));
  EXPECT_FALSE(rad_per_s(1) < rpm_t(9.5f));
  const amperes nan(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(nan < amperes(0) || nan > amperes(0) || nan <= nan || nan >= nan);
}

TEST(UnitArithmetic, NumbersAndCompoundAssignment) {
  amperes a(3);
  EXPECT_EQ((a * 2).value(), 6.0f);
  EXPECT_EQ((2u * a).value(), 6.0f);
  EXPECT_EQ((a / std::uint8_t{2}).value(), 1.5f);
  EXPECT_EQ((a * scalar(2.5f)).value(), 7.5f);
  EXPECT_EQ((8 / ohms(2)).value(), 4.0f);
  // An integer is rounded to float before use: 2^24 + 1 becomes 2^24.
  EXPECT_EQ((scalar(1) * 16777217).value(), 16777216.0f);
  a += amperes(1);
  a -= amperes(0.5f);
  a *= 4;
  a /= 2.0;
  EXPECT_EQ(a.value(), 7.0f);
  milliseconds ms(5);
  ms += seconds(1);  // converted to the left unit
  EXPECT_EQ(ms.value(), 1005.0f);
  EXPECT_TRUE(std::signbit((-amperes(0)).value()));
  EXPECT_EQ((amperes(1) / amperes(0)).value(), std::numeric_limits<float>::infinity());
}

TEST(UnitArithmetic, ConversionToNumbersTruncates) {
  EXPECT_EQ(static_cast<long>(amperes(-2.9f)), -2);
  EXPECT_EQ(static_cast<int>(amperes(2.9f)), 2);
  EXPECT_EQ(static_cast<unsigned int>(amperes(7.99f)), 7u);
  EXPECT_EQ(static_cast<double>(amperes(0.1f)), static_cast<double>(0.1f));
  EXPECT_EQ(static_cast<unsigned long>(amperes(9.3e18f)), static_cast<unsigned long>(9.3e18f));
  EXPECT_GE(static_cast<unsigned long>(amperes(9.3e18f)), 1ul << 63);
  float f = scalar(2.5f);  // dimensionless values read as plain numbers
  EXPECT_EQ(f, 2.5f);
}

// Approximate equality, including the overflow of |a + b| for large values of one sign.
TEST(UnitEquality, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto up = [](float x, int n) {
    while (n-- > 0) x = std::nextafter(x, INFINITY);
    return x;
  };
  struct Row {
    float a, b;
    bool equal;
  };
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
    EXPECT_EQ(amperes(r.a) == amperes(r.b), r.equal) << r.a << " vs " << r.b;
    EXPECT_EQ(amperes(r.a) != amperes(r.b), !r.equal) << r.a << " vs " << r.b;
    EXPECT_EQ(amperes(r.b) == amperes(r.a), r.equal) << r.b << " vs " << r.a;
  }
  // Different units compare after conversion.
  EXPECT_TRUE(seconds(1) == milliseconds(1000));
  EXPECT_TRUE(seconds(1) != milliseconds(1001));
}

TEST(UnitMath, SquareRootValues) {
  struct Row {
    float x;
    std::uint32_t expected;
  };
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
  for (const Row& r : rows) EXPECT_EQ(bits(units::sqrt(amperes(r.x) * amperes(1)).value()), r.expected) << r.x;
  EXPECT_NE(bits(units::sqrt_newton(3.0f)), bits(std::sqrt(3.0f)));  // the iteration, not sqrtf
}

// The iteration ends for every magnitude (a strided sweep over all positive floats and the
// whole of [1, 4)) within one unit in the last place of the correctly rounded root.
TEST(UnitMath, SquareRootTerminatesOverFloats) {
  auto check = [](std::uint32_t b) {
    const float x = std::bit_cast<float>(b);
    const float r = units::sqrt_newton(x);
    const float e = std::sqrt(x);
    const auto diff = static_cast<std::int64_t>(bits(r)) - static_cast<std::int64_t>(bits(e));
    return diff >= -1 && diff <= 1;
  };
  std::uint64_t bad = 0;
  for (std::uint32_t b = 1; b < 0x7F800000u; b += 997) bad += !check(b);
  for (std::uint32_t b = bits(1.0f); b < bits(4.0f); b += 3) bad += !check(b);
  bad += !check(1) + !check(0x007FFFFFu) + !check(0x7F7FFFFFu);
  EXPECT_EQ(bad, 0u);
}

TEST(UnitMath, Helpers) {
  EXPECT_EQ(units::fmod(amperes(-7), amperes(3)).value(), -1.0f);
  EXPECT_EQ(units::fmod(amperes(7), amperes(-3)).value(), 1.0f);
  EXPECT_EQ(units::round(amperes(2.5f)).value(), 3.0f);
  EXPECT_EQ(units::round(amperes(-2.5f)).value(), -3.0f);
  EXPECT_EQ(units::floor(amperes(-1.5f)).value(), -2.0f);
  EXPECT_EQ(units::ceil(amperes(-1.5f)).value(), -1.0f);
  EXPECT_EQ(units::abs(amperes(-2)).value(), 2.0f);
  EXPECT_TRUE(std::signbit(units::abs(amperes(-0.0f)).value()));  // -0 >= 0 keeps it
  EXPECT_FALSE(std::signbit(units::abs(amperes(-std::numeric_limits<float>::quiet_NaN())).value()));
  // max returns the second operand on equality: visible with +0 and -0.
  EXPECT_TRUE(std::signbit(units::max(amperes(0.0f), amperes(-0.0f)).value()));
  EXPECT_EQ(units::max(amperes(1), amperes(2)).value(), 2.0f);
  EXPECT_EQ(units::min(amperes(1), amperes(2)).value(), 1.0f);
  EXPECT_EQ(fminf(amperes(std::numeric_limits<float>::quiet_NaN()), amperes(2)).value(), 2.0f);
  EXPECT_EQ(units::sin(radians(0)).value(), 0.0f);
  EXPECT_EQ(units::cos(radians(0)).value(), 1.0f);
}

TEST(UnitTypes, ByteDegree) {
  EXPECT_EQ(byte_degree_t::degree_to_byte(degree_t(359.9f)), 249);
  EXPECT_EQ(byte_degree_t::degree_to_byte(degree_t(0)), 0);
  EXPECT_EQ(byte_degree_t(std::uint8_t{125}).value(), 180.0f);
  EXPECT_EQ(byte_degree_t(std::uint8_t{255}).value(), 367.2f);
  EXPECT_EQ(units::to_string(byte_degree_t(std::uint8_t{125})), "180 deg");
}

}  // namespace
