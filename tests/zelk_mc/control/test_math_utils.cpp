// Control math: the tables of clamping, ramps and interpolation, the angle reductions (which
// must end for every input), fast trigonometry accuracy, Fourier bins and modulation.
#include "zelk_mc/control/math_utils.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// The step is a plain magnitude and the goal gives the direction, so 2.0 towards 1.0 with a step
// of 0.25 gives 1.75. A step that covers the remaining distance ends exactly on the goal and does
// not overshoot it.
TEST(StepTowards, Table) {
  struct Case {
    float value, goal, step, expect;
    bool reached;
  } cases[] = {
      {1.0f, 1.25f, 0.5f, 1.25f, true},  // would pass the goal: lands on it
      {1.0f, 1.25f, 0.1f, 1.1f, false},
      {1.25f, 1.25f, 0.1f, 1.25f, true},  // already there
      {2.0f, 1.0f, 0.25f, 1.75f, false},  // downwards
      {2.0f, 1.0f, 5.0f, 1.0f, true},
  };
  for (const auto& c : cases) {
    float v = c.value;
    // The call moves v in place and returns whether the goal is reached, so the flag and the new
    // value are checked separately.
    EXPECT_EQ(utils::step_towards(v, c.goal, c.step), c.reached) << c.value << "->" << c.goal;
    EXPECT_FLOAT_EQ(v, c.expect);
  }
}

// The clamps write the limited value back into their argument and return whether they had to
// change it. A caller can use the result as a saturation flag, so 0.5 inside [-1, 2] must give
// false and keep its exact value.
TEST(Clamping, TruncateAndRatio) {
  float x = 5.0f;
  EXPECT_TRUE(utils::truncate_number(x, -1.0f, 2.0f));
  EXPECT_EQ(x, 2.0f);
  x = -5.0f;
  EXPECT_TRUE(utils::truncate_number(x, -1.0f, 2.0f));
  EXPECT_EQ(x, -1.0f);
  x = 0.5f;
  EXPECT_FALSE(utils::truncate_number(x, -1.0f, 2.0f));
  EXPECT_EQ(x, 0.5f);
  int i = 12;
  EXPECT_TRUE(utils::truncate_number(i, 0, 10));
  EXPECT_EQ(i, 10);
  // The symmetric form takes one limit for both signs: -3 with limit 2 becomes -2, not 2.
  x = -3.0f;
  EXPECT_TRUE(utils::truncate_number_abs(x, 2.0f));
  EXPECT_EQ(x, -2.0f);
  // The ratio is the position of the third argument between the first two: (15 - 10) / (20 - 10) =
  // 0.5.
  EXPECT_FLOAT_EQ(utils::calc_ratio(10.0f, 20.0f, 15.0f), 0.5f);
}

// Inside the range the result is a straight line: 5000 of 10000 gives 0.01 + 0.5 * (1.0 - 0.01) =
// 0.505. Outside it the nearer end value is held, so -5 gives 0.01 and 15000 gives 1.0.
TEST(Interpolation, FlatExtrapolationTable) {
  struct Case {
    float x, expect;
  } cases[] = {{15000.0f, 1.0f}, {10000.0f, 1.0f}, {5000.0f, 0.505f}, {0.0f, 0.01f}, {-5.0f, 0.01f}};
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(utils::linear_interp_flat_extrap(c.x, 0.0f, 10000.0f, 0.01f, 1.0f), c.expect) << c.x;
  // the plain form extrapolates
  EXPECT_FLOAT_EQ(utils::linear_interp(20000.0f, 0.0f, 10000.0f, 0.0f, 1.0f), 2.0f);
}

// The range beyond the band is stretched, so the output starts at zero at the band edge and still
// reaches the maximum. With a band of 0.1 and a maximum of 1.0, 0.55 becomes (0.55 - 0.1) / (1.0 -
// 0.1) = 0.5. Merely zeroing the band would leave 0.55 and make a jump at the edge.
TEST(Deadband, Table) {
  struct Case {
    float value, expect;
  } cases[] = {{0.05f, 0.0f}, {-0.05f, 0.0f}, {1.0f, 1.0f}, {-1.0f, -1.0f}, {0.1f, 0.0f}, {0.55f, 0.5f}};
  for (const auto& c : cases) {
    float v = c.value;
    utils::deadband(v, 0.1f, 1.0f);
    EXPECT_NEAR(v, c.expect, 1e-6f) << c.value;
  }
}

TEST(Selection, MedianAndMagnitude) {
  EXPECT_EQ(utils::middle_of_3(3.0f, 1.0f, 2.0f), 2.0f);
  EXPECT_EQ(utils::middle_of_3(1.0f, 3.0f, 2.0f), 2.0f);
  EXPECT_EQ(utils::middle_of_3(2.0f, 2.0f, 1.0f), 2.0f);
  EXPECT_EQ(utils::middle_of_3_int(7, 9, 8), 8);
  EXPECT_EQ(utils::middle_of_3_int(-1, -5, -3), -3);
  // The comparison is by magnitude but the argument comes back with its sign, so the result here
  // is -1 and not 1.
  EXPECT_EQ(utils::min_abs(-1.0f, 2.0f), -1.0f);
  EXPECT_EQ(utils::max_abs(-3.0f, 2.0f), -3.0f);
  // ties give the second argument
  EXPECT_EQ(std::signbit(utils::min_abs(1.0f, -1.0f)), true);
  EXPECT_EQ(std::signbit(utils::max_abs(-1.0f, 1.0f)), false);
}

TEST(Bits, FastInvSqrtFollowsTheBitEstimate) {
  for (float x : {0.25f, 1.0f, 2.0f, 100.0f, 12345.0f}) {
    // The expected value is rebuilt step by step: an integer estimate from the halved bit pattern,
    // then one Newton step that refines it.
    float y = std::bit_cast<float>(1597463007u - (std::bit_cast<std::uint32_t>(x) >> 1));
    y = y * (1.5f - 0.5f * x * y * y);
    // Equal bits are demanded so that a change in the order of the float operations shows up. The
    // check after it is independent of the recipe: the result times the real square root must be 1
    // within 0.2 %.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(utils::fast_inv_sqrt(x)), std::bit_cast<std::uint32_t>(y));
    EXPECT_NEAR(utils::fast_inv_sqrt(x) * std::sqrt(x), 1.0f, 2e-3f) << x;
  }
}

TEST(Bits, ByteToBinary) {
  // Eight digits and the terminating zero.
  char buf[9];
  // 0x1A5 is 1 1010 0101 in binary; the ninth bit is dropped and the rest is printed with the
  // highest bit first.
  EXPECT_EQ(std::string(utils::byte_to_binary(0x1A5, buf)), "10100101");  // low 8 bits only
  EXPECT_EQ(std::string(utils::byte_to_binary(0, buf)), "00000000");
}

TEST(SaturateVector, ScalesOnlyWhenLonger) {
  float x = 3.0f, y = 4.0f;
  // The vector (3, 4) has length 5, so a limit of 2.5 scales both parts by 0.5 and keeps the
  // direction. The return value tells that scaling took place.
  EXPECT_TRUE(utils::saturate_vector_2d(x, y, -2.5f));  // the limit's magnitude counts
  EXPECT_FLOAT_EQ(x, 1.5f);
  EXPECT_FLOAT_EQ(y, 2.0f);
  x = 0.3f, y = 0.4f;
  EXPECT_FALSE(utils::saturate_vector_2d(x, y, 1.0f));
  EXPECT_EQ(x, 0.3f);
  x = 0.0f, y = 0.0f;
  // The floored length is above a limit of zero, so even the zero vector counts as too long and
  // the call returns true.
  EXPECT_TRUE(utils::saturate_vector_2d(x, y, 0.0f));  // the floor of 1e-10 keeps this finite
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
}

// Positive throttle uses the acceleration curve and negative throttle the brake curve; the curve
// works on the magnitude and the sign is put back. In mode 2 with acc 1, an input of 0.5 gives 1 -
// 0.5 / (1 + 0.5) = 0.667, and with brake -1, an input of -0.5 gives -0.5 / 1.5 = -0.333.
TEST(ThrottleCurve, Table) {
  struct Case {
    float value, acc, brake;
    int mode;
    float expect;
  } cases[] = {
      {-2.0f, 0.5f, -0.5f, 0, -1.0f},  // clamped to -1, brake curve: 1^(1.5)
      {0.5f, 0.0f, 0.0f, 0, 0.5f},     // power curve 1 - (1 - a)^1
      {0.5f, 1.0f, 0.0f, 0, 0.75f},    // 1 - 0.5^2
      {-0.5f, 0.0f, -1.0f, 0, -0.25f}, // a^(1 - c) = 0.5^2
      {0.5f, 0.0f, 0.0f, 1, 0.5f},     // exponential with c = 0 is linear
      {0.5f, 1.0f, 0.0f, 1, 1.0f - (std::exp(0.5f) - 1.0f) / (std::exp(1.0f) - 1.0f)},
      {0.5f, 1.0f, 0.0f, 2, 1.0f - 0.5f / 1.5f},
      {-0.5f, 0.0f, -1.0f, 2, -(0.5f / 1.5f)},
      {0.3f, 5.0f, 5.0f, 7, 0.3f},  // unknown mode: linear
  };
  for (const auto& c : cases)
    EXPECT_NEAR(utils::throttle_curve(c.value, c.acc, c.brake, c.mode), c.expect, 1e-6f)
        << c.value << " mode " << c.mode;
}

TEST(PortableExp, CloseToLibraryAndExactAtZero) {
  EXPECT_EQ(utils::portable_expf(0.0f), 1.0f);
  for (float x : {-100.0f, -20.0f, -1.0f, -0.0063f, -1e-6f, 1e-6f, 0.5f, 1.0f, 10.0f, 88.0f}) {
    // The reference is computed in double and rounded once to float, so its own error hardly adds
    // to the one measured.
    const float want = static_cast<float>(std::exp(static_cast<double>(x)));
    // The tolerance is relative, about one float step at 1.0. At -100 the result is subnormal and
    // the tolerance itself underflows to zero, so only an exact match passes there; this needs
    // "less or equal", not "less".
    EXPECT_LE(std::fabs(utils::portable_expf(x) - want), std::fabs(want) * 1.2e-7f) << x;
  }
  EXPECT_EQ(utils::portable_expf(-inf), 0.0f);
  EXPECT_EQ(utils::portable_expf(inf), inf);
  EXPECT_TRUE(std::isnan(utils::portable_expf(nan_f)));
}

// ---- library replacements: the same bits as the library for every input ----

// The same float, NaNs alike whatever their payload.
bool same_bits(float a, float b) {
  // NaN has to be handled before the bits are compared, since two NaNs may differ in payload. For
  // the rest the bits are stricter than ==, which would accept -0.0 in place of 0.0.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Fixed-seed bit patterns: every exponent, sign and mantissa region, subnormals and NaNs too.
struct bit_patterns_t {
  // The state must not start at zero: shifts and exclusive-ors of zero stay zero and the sequence
  // would never move. The fixed start repeats the same inputs in every run, so a failure can be
  // reproduced.
  std::uint64_t s = 0x9E3779B97F4A7C15u;
  float next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return std::bit_cast<float>(static_cast<std::uint32_t>(s >> 16));
  }
};

// Around x: x itself and its three neighbours on either side.
template <class F>
void around(float x, F&& check) {
  // One bound walks down and the other up, so the check runs seven times in all. Around zero the
  // neighbours are the smallest subnormals of either sign.
  float lo = x, hi = x;
  check(x);
  for (int i = 0; i < 3; ++i) {
    lo = std::nextafter(lo, -inf);
    hi = std::nextafter(hi, inf);
    check(lo);
    check(hi);
  }
}

TEST(LibraryReplacements, RoundHalfAwayIsStdRoundForEveryFloat) {
  int wrong = 0;
  const auto check = [&](float x) {
    // The counter rises only on a mismatch, and the first nine are printed. The total is judged at
    // the end, so a broken function fails without flooding the log.
    if (!same_bits(utils::round_half_away(x), std::round(x)) && ++wrong < 10)
      ADD_FAILURE() << "round of " << x << " (0x" << std::hex << std::bit_cast<std::uint32_t>(x) << ")";
  };
  // The decisions sit at the halves: every half up to 2^16, then a stride up to 2^23 where
  // halves end, both signs, with their neighbours.
  for (std::int64_t k = 0; k < (std::int64_t{1} << 23); k += k < 65536 ? 1 : 997) {
    // Below 2^23 a float still resolves steps of 0.5, so this sum is exact and lands on the half
    // itself. The negative halves are tested as well because rounding goes away from zero: 2.5 to
    // 3, -2.5 to -3.
    around(static_cast<float>(k) + 0.5f, check);
    around(-static_cast<float>(k) - 0.5f, check);
    around(static_cast<float>(k), check);
    around(-static_cast<float>(k), check);
  }
  // 0.49999997 is the largest float below one half: adding 0.5 in float rounds up to 1.0, so a
  // plain floor(x + 0.5) would give 1 instead of 0. 8388607.5 is the last float with a fraction;
  // from 8388608 on every float is whole and must come back unchanged.
  for (float x : {0.0f, -0.0f, 0.49999997f, -0.49999997f, 1e-45f, -1e-45f, 8388607.5f, 8388608.0f,
                  -8388608.0f, 16777217.0f, 3.4e38f, -3.4e38f, inf, -inf, nan_f})
    check(x);
  bit_patterns_t bits;
  for (int i = 0; i < 1000000; ++i) check(bits.next());
  EXPECT_EQ(wrong, 0);
}

TEST(LibraryReplacements, FmodExactIsStdFmodForEveryFloat) {
  // The counter is shared by all periods, so at most nine mismatches are printed for the whole
  // set.
  int wrong = 0;
  for (const float period : {360.0f, utils::two_pi_f, 180.0f, 1.0f, 0.1f, 7.3e-3f, 1e30f}) {
    const auto check = [&](float x) {
      if (!same_bits(utils::fmod_exact(x, period), std::fmod(x, period)) && ++wrong < 10)
        ADD_FAILURE() << "fmod(" << x << ", " << period << ")";
    };
    // The remainder jumps at the multiples of the period, also near the 2^20 periods where
    // the library takes over again.
    for (int k = -5000; k <= 5000; ++k) around(static_cast<float>(k) * period, check);
    for (float k : {1048575.0f, 1048576.0f, 1048577.0f}) {
      around(k * period, check);
      around(-k * period, check);
    }
    for (float x : {0.0f, -0.0f, 1e-45f, -1e-45f, period, -period, 2.0f * period, 3.4e38f, inf,
                    -inf, nan_f})
      check(x);
    bit_patterns_t bits;
    for (int i = 0; i < 300000; ++i) check(bits.next());
    // Magnitudes of the order of the period, where the controller's angles lie.
    for (int i = 0; i < 300000; ++i) {
      const float f = bits.next();
      // Raw bit patterns are spread over all exponents and seldom fall near the period. The
      // library remainder folds them to within 64 periods, for 360 to within 23040 degrees.
      // Infinities and NaNs are left out because their remainder is NaN and would test nothing
      // here.
      if (std::isfinite(f)) check(std::fmod(f, 64.0f * period));
    }
  }
  // Periods the library is left with.
  for (float period : {0.0f, -360.0f, inf, nan_f})
    for (float x : {1.0f, -720.0f, 0.0f})
      EXPECT_TRUE(same_bits(utils::fmod_exact(x, period), std::fmod(x, period))) << x << " " << period;
  EXPECT_EQ(wrong, 0);
}

TEST(LibraryReplacements, LdexpNormalIsStdLdexpForNormalResults) {
  bit_patterns_t bits;
  int wrong = 0;
  // These are the exponents of normal doubles, so a mantissa in [1, 2) scaled by any of them stays
  // normal.
  for (int k = -1022; k <= 1023; ++k) {
    for (int i = 0; i < 200; ++i) {
      // Mantissas of every kind in [1, 2), halved or not, either sign: the result stays normal.
      const auto m = std::bit_cast<std::uint32_t>(bits.next());
      // At k = -1022 a halved mantissa would give a subnormal result, outside what the function
      // promises, so halving is left out there.
      const double half = (m & 1u) && k > -1022 ? 0.5 : 1.0;
      const double sign = (m & 2u) ? -1.0 : 1.0;
      // The exponent field 1023 stands for a factor of 1, and the 32 random bits fill the top of
      // the 52-bit mantissa. With m = 3 and k = 0 both flags are set and x = -(1 + 3 * 2^-32) / 2.
      const double x = std::bit_cast<double>((std::uint64_t{1023} << 52) | (std::uint64_t{m} << 20)) * half * sign;
      if (std::bit_cast<std::uint64_t>(utils::ldexp_normal(x, k)) != std::bit_cast<std::uint64_t>(std::ldexp(x, k)) &&
          ++wrong < 10)
        ADD_FAILURE() << "ldexp(" << x << ", " << k << ")";
    }
  }
  EXPECT_EQ(wrong, 0);
}

// ---- angles ----

TEST(Angles, RadianReductionTable) {
  const float pi = utils::pi_f;
  struct Case {
    float in, expect;
  } cases[] = {
      {pi, -pi},  // the upper end is open
      {-pi, -pi},
      {0.5f, 0.5f},
      {pi + 0.5f, -pi + 0.5f},
      {-pi - 0.5f, pi - 0.5f},
      {3.0f * pi + 0.25f, -pi + 0.25f},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(utils::normalized_angle(radian_t(c.in)).value(), c.expect, 2e-6f) << c.in;
  // The table above allows a tolerance, but at the seam a value just under +pi would be a
  // different answer, so equality is required.
  EXPECT_EQ(utils::normalized_angle(radian_t(pi)).value(), -pi);  // exactly
  radian_t a(2.0f * pi + 1.0f);
  // This form changes its argument in place, while normalized_angle returns the result.
  utils::normalize_angle(a);
  EXPECT_NEAR(a.value(), 1.0f, 1e-6f);
}

TEST(Angles, ReductionKeepsExactSubtractionWithinTwoTurns) {
  // within +-4 pi the result is the one of subtracting 2 pi step by step
  for (float x : {7.0f, 9.5f, 12.5f, -7.0f, -12.5f}) {
    float want = x;
    while (want >= utils::pi_f) want -= utils::two_pi_f;
    while (want < -utils::pi_f) want += utils::two_pi_f;
    // The comparison is exact, so the function has to round the way repeated float subtraction
    // does. For 12.5 that takes two steps: 12.5 to 6.217 to -0.066.
    EXPECT_EQ(utils::normalized_angle(radian_t(x)).value(), want) << x;
  }
}

// Degrees into [0, 360) by their definition (the library remainder, one turn up when negative,
// 360 itself as 0) for angles within the turn, around it and of every kind.
TEST(Angles, DegreesFollowTheirDefinition) {
  const auto reference = [](float x) {
    if (!std::isfinite(x)) return nan_f;
    // The library remainder keeps the sign of x, so -360 gives -0.0. That is not below zero, no
    // turn is added, and the function must return -0.0 too because the bits are compared.
    float r = std::fmod(x, 360.0f);
    if (r < 0) r += 360.0f;
    // A tiny negative angle such as -1e-30 plus 360 rounds to 360 itself, which is outside the
    // half-open range, hence the second test after the addition.
    return r >= 360.0f ? 0.0f : r;
  };
  const auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (a != a && b != b); };
  std::uint32_t s = 4242u;
  for (int i = 0; i < 1000000; ++i) {
    // Unsigned arithmetic wraps at 2^32, which keeps the sequence defined and repeatable. The
    // upper 24 bits used below fit a float without rounding.
    s = s * 1664525u + 1013904223u;
    const float near = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 1440.0f;  // (-720, 720)
    for (float x : {near, std::bit_cast<float>(s), 0.0f, -0.0f, 360.0f, -360.0f, std::nextafter(360.0f, 0.0f),
                    -1e-30f, 1e-45f, 720.0f}) {
      const float got = utils::normalized_angle(degree_t(x)).value();
      // The assertion stops at the first mismatch, so a million iterations can't produce a million
      // messages.
      ASSERT_TRUE(same(got, reference(x))) << x << " gives " << got;
    }
  }
}

// Radians into [-pi, pi) and differences into [-pi, pi] (degrees [-180, 180]) by their
// definition (non-finite: NaN; far angles: the remainder first; then whole turns one at a
// time) over angles within, at the bounds of and around one turn, and of every kind.
TEST(Angles, WrapsFollowTheirDefinition) {
  // The flag decides which end of the range is kept: closed leaves +half as it is, open turns it
  // into -half. With half = 180, an input of 180 stays 180 when closed and becomes -180 when open.
  const auto reference = [](float x, float half, float period, bool closed) {
    if (!std::isfinite(x)) return nan_f;
    // The remainder is taken only beyond two periods. Nearer angles go through the subtraction
    // loops alone, whose rounding the function has to match, and farther ones are cut down so that
    // the loops end.
    if (x > 2.0f * period || x < -2.0f * period) x = std::fmod(x, period);
    while (closed ? x > half : x >= half) x -= period;
    while (x < -half) x += period;
    return x;
  };
  const auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (a != a && b != b); };
  const float pi = utils::pi_f;
  std::uint32_t s = 99u;
  for (int i = 0; i < 1000000; ++i) {
    s = s * 1664525u + 1013904223u;
    const float u = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;  // [-0.5, 0.5)
    // The same numbers are used as radians and as degrees. A value spread over two turns in
    // degrees is therefore many turns in radians and exercises the remainder path there.
    for (float x : {u * 8.0f * pi, u * 1440.0f, std::bit_cast<float>(s), pi, -pi, std::nextafter(pi, 0.0f),
                    std::nextafter(-pi, -4.0f), 180.0f, -180.0f, std::nextafter(180.0f, 200.0f), -0.0f}) {
      ASSERT_TRUE(same(utils::normalized_angle(radian_t(x)).value(), reference(x, pi, utils::two_pi_f, false))) << x;
      // Subtracting zero leaves x unchanged, so this tests the wrap of the difference by itself.
      ASSERT_TRUE(same(utils::angle_difference(radian_t(x), radian_t(0.0f)).value(),
                       reference(x, pi, utils::two_pi_f, true))) << x;
      ASSERT_TRUE(same(utils::angle_difference(degree_t(x), degree_t(0.0f)).value(), reference(x, 180.0f, 360.0f, true)))
          << x;
    }
  }
}

TEST(Angles, EveryReductionEndsForHugeAndNonFiniteAngles) {
  // subtracting 2 pi no longer changes these floats: a plain loop never ends
  for (float x : {1.3e8f, 1e10f, 1e30f, -1e30f, 3.4e38f, -3.4e38f}) {
    // For these inputs only the range is checked, not the value. At 1e10 neighbouring floats lie
    // 1024 apart, so the position within a turn carries no information.
    const float r = utils::normalized_angle(radian_t(x)).value();
    EXPECT_GE(r, -utils::pi_f) << x;
    EXPECT_LT(r, utils::pi_f) << x;
    const float d = utils::angle_difference(radian_t(x), radian_t(0.0f)).value();
    // The difference may reach both +pi and -pi, unlike the normalized angle above, whose upper
    // end is excluded.
    EXPECT_LE(std::fabs(d), utils::pi_f) << x;
    const float dd = utils::angle_difference(degree_t(x), degree_t(0.0f)).value();
    EXPECT_LE(std::fabs(dd), 180.0f) << x;
    const float deg = utils::normalized_angle(degree_t(x)).value();
    EXPECT_GE(deg, 0.0f);
    EXPECT_LT(deg, 360.0f);
    float s, c;
    utils::fast_sincos(radian_t(x), s, c);
    EXPECT_LE(std::fabs(s), 1.0f);
    // The fast version is a coarse approximation, so the point lies only roughly on the unit
    // circle; the wide tolerance allows for that.
    EXPECT_NEAR(s * s + c * c, 1.0f, 0.15f);
  }
  for (float x : {inf, -inf, nan_f}) {
    // A non-finite angle has no place in the turn, and NaN makes that visible to the caller where
    // a number would look like a valid angle.
    EXPECT_TRUE(std::isnan(utils::normalized_angle(radian_t(x)).value()));
    EXPECT_TRUE(std::isnan(utils::normalized_angle(degree_t(x)).value()));
    EXPECT_TRUE(std::isnan(utils::angle_difference(radian_t(x), radian_t(1.0f)).value()));
    EXPECT_TRUE(std::isnan(utils::angle_difference(degree_t(x), degree_t(1.0f)).value()));
    float s, c;
    utils::fast_sincos_better(radian_t(x), s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));
    radian_t ph(0.0f);
    radians_per_second_t w(0.0f);
    // Phase and speed are the loop's state and are updated in place, so a single bad sample is
    // enough to turn the stored phase into NaN.
    utils::pll_run(radian_t(x), second_t(1e-3f), ph, w, hertz_t(100.0f), inv_secs_2_t(1000.0f));
    EXPECT_TRUE(std::isnan(ph.value()));
  }
}

TEST(Angles, DifferenceKeepsHalfTurnPositive) {
  // Both half turns keep their sign here, whereas normalized_angle maps +pi to -pi.
  EXPECT_EQ(utils::angle_difference(radian_t(utils::pi_f), radian_t(0.0f)).value(), utils::pi_f);
  EXPECT_EQ(utils::angle_difference(radian_t(-utils::pi_f), radian_t(0.0f)).value(), -utils::pi_f);
  EXPECT_NEAR(utils::angle_difference(radian_t(3.0f), radian_t(-3.0f)).value(), 6.0f - utils::two_pi_f, 1e-6f);
  EXPECT_EQ(utils::angle_difference(degree_t(180.0f), degree_t(0.0f)).value(), 180.0f);
  // 10 - 350 = -340, and one turn up gives 20: the short way round, with a positive sign when the
  // first angle is ahead.
  EXPECT_EQ(utils::angle_difference(degree_t(10.0f), degree_t(350.0f)).value(), 20.0f);
  EXPECT_EQ(utils::angle_difference(degree_t(350.0f), degree_t(10.0f)).value(), -20.0f);
}

TEST(Angles, DegreeReductionTable) {
  struct Case {
    float in, expect;
  } cases[] = {{0.0f, 0.0f}, {360.0f, 0.0f}, {-90.0f, 270.0f}, {725.0f, 5.0f}, {-1e-6f, 0.0f}};
  for (const auto& c : cases) {
    degree_t a(c.in);
    utils::normalize_angle(a);
    // Closeness is not measured around the circle: a result just under 360 for -1e-6 fails
    // although it is nearly the same direction.
    EXPECT_NEAR(a.value(), c.expect, 1e-4f) << c.in;
    EXPECT_LT(a.value(), 360.0f) << c.in;  // a tiny negative angle must not give 360
  }
}

TEST(Angles, NormalizeSumUnwraps) {
  // The second argument is what gets added; the third only decides whether a whole turn goes with
  // it. Here 5 - 355 = -350, so the sum grows by 5 + 360, from 350 to 715.
  degree_t sum(350.0f);
  utils::normalize_sum(sum, degree_t(5.0f), degree_t(355.0f));  // x - y < -180: one turn up
  EXPECT_FLOAT_EQ(sum.value(), 715.0f);
  sum = degree_t(0.0f);
  utils::normalize_sum(sum, degree_t(355.0f), degree_t(5.0f));  // x - y > 180: one turn down
  EXPECT_FLOAT_EQ(sum.value(), -5.0f);
  sum = degree_t(10.0f);
  utils::normalize_sum(sum, degree_t(20.0f), degree_t(10.0f));
  EXPECT_FLOAT_EQ(sum.value(), 30.0f);
}

TEST(Trig, FastAtan2) {
  // The standard atan2 gives pi for this input. Callers that need the half turn on the negative x
  // axis can't rely on this function when y is exactly zero.
  EXPECT_EQ(utils::fast_atan2(0.0f, -1.0f), 0.0f);  // the zero test comes first
  EXPECT_EQ(utils::fast_atan2(0.0f, 0.0f), 0.0f);
  // Steps of 7 from -179 never hit 0 degrees, so the special case of y = 0 stays out of the
  // accuracy check.
  for (int i = -179; i < 180; i += 7) {
    const double a = i * M_PI / 180.0;
    const float y = static_cast<float>(3.0 * std::sin(a)), x = static_cast<float>(3.0 * std::cos(a));
    EXPECT_NEAR(utils::fast_atan2(y, x), a, 0.011) << i;
  }
}

TEST(Trig, FastSinCosAccuracy) {
  float worst = 0.0f, worst_better = 0.0f;
  // The sweep runs from -7.2 to 7.2 rad, a little more than one turn each way, so the reduction of
  // the angle is measured along with the approximation.
  for (int i = -720; i <= 720; ++i) {
    const float a = static_cast<float>(i) * 0.01f;
    float s, c, sb, cb;
    utils::fast_sincos(radian_t(a), s, c);
    utils::fast_sincos_better(radian_t(a), sb, cb);
    worst = std::max({worst, std::fabs(s - std::sin(a)), std::fabs(c - std::cos(a))});
    worst_better = std::max({worst_better, std::fabs(sb - std::sin(a)), std::fabs(cb - std::cos(a))});
  }
  EXPECT_LT(worst, 0.06f);
  // The better version has to be fifty times closer than the bound of the fast one.
  EXPECT_LT(worst_better, 0.0012f);
  std::complex<float> z;
  // The complex overload puts the cosine in the real part and the sine in the imaginary part.
  utils::fast_sincos_better(radian_t(0.0f), z);
  EXPECT_NEAR(z.real(), 1.0f, 1e-6f);
  EXPECT_EQ(z.imag(), 0.0f);
}

TEST(Trig, AverageOfAngles) {
  const radian_t angles[] = {radian_t(2.9f), radian_t(-3.0f)};  // around the seam
  const float w[] = {1.0f, 1.0f};
  // A plain mean of 2.9 and -3.0 is -0.05, which points the opposite way. Taken across the seam,
  // -3.0 is the same direction as 3.283 and the mean is 3.092.
  EXPECT_NEAR(utils::avg_angles_rad_fast(angles, w, 2).value(), (2.9f + (utils::two_pi_f - 3.0f)) / 2, 0.02f);
  // A weight of zero removes the second angle completely, and the first one comes back within the
  // error of the fast trigonometry.
  const float w2[] = {1.0f, 0.0f};
  EXPECT_NEAR(utils::avg_angles_rad_fast(angles, w2, 2).value(), 2.9f, 0.02f);
}

TEST(Pll, TracksAConstantSpeed) {
  radian_t ph(0.0f);
  radians_per_second_t w(0.0f);
  const float dt = 1e-4f, speed = 200.0f;
  float truth = 0.0f;
  // Two seconds of samples at 0.02 rad each are about 63 turns, so the loop crosses the seam many
  // times and has time to settle from a speed of zero.
  for (int i = 0; i < 20000; ++i) {
    // The true angle is wrapped at every step, which feeds the loop the jumps it must cope with
    // and keeps the float from losing resolution as it grows.
    truth = utils::normalized_angle(radian_t(truth + speed * dt)).value();
    utils::pll_run(radian_t(truth), second_t(dt), ph, w, hertz_t(2000.0f), inv_secs_2_t(40000.0f));
    ASSERT_GE(ph.value(), -utils::pi_f);
    ASSERT_LT(ph.value(), utils::pi_f);
  }
  EXPECT_NEAR(w.value(), speed, 0.5f);
  // the loop's phase is its prediction for the next sample
  EXPECT_NEAR(utils::angle_difference(ph, radian_t(truth + speed * dt)).value(), 0.0f, 1e-3f);
}

// ---- Fourier bins ----

TEST(Fourier, ImpulseAndTones) {
  float x8[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  float re, im;
  utils::fft8_bin1(x8, re, im);
  // A single one at index 0 contributes equally to every bin, so this shows the scaling by 1/N:
  // 1/8 is exact in binary and can be compared for equality.
  EXPECT_EQ(re, 0.125f);
  EXPECT_EQ(im, 0.0f);

  using bin_fn = void (*)(const float*, float&, float&);
  struct Case {
    int n, k;
    bin_fn fn;
  } cases[] = {{8, 0, utils::fft8_bin0},   {8, 1, utils::fft8_bin1},   {8, 2, utils::fft8_bin2},
               {16, 0, utils::fft16_bin0}, {16, 1, utils::fft16_bin1}, {16, 2, utils::fft16_bin2},
               {32, 0, utils::fft32_bin0}, {32, 1, utils::fft32_bin1}, {32, 2, utils::fft32_bin2}};
  for (const auto& c : cases) {
    // 0.5 + 0.75 cos(2 pi k n / N + 0.3): bin k > 0 reads 0.75/2 at 0.3 rad, bin 0 the mean
    float x[32];
    for (int n = 0; n < c.n; ++n)
      x[n] = static_cast<float>(0.5 + 0.75 * std::cos(2.0 * M_PI * c.k * n / c.n + 0.3));
    c.fn(x, re, im);
    if (c.k == 0) {
      // For k = 0 the cosine doesn't vary with n, so the mean of the samples is 0.5 + 0.75 *
      // cos(0.3) = 1.2165.
      EXPECT_NEAR(re, 0.5f + 0.75f * std::cos(0.3f), 1e-5f) << c.n;
      EXPECT_EQ(im, 0.0f);
    } else {
      // The constant 0.5 in the samples must not leak into this bin, or the magnitude would move
      // away from 0.375.
      EXPECT_NEAR(std::hypot(re, im), 0.375f, 1e-5f) << c.n << " bin " << c.k;
      // The positive phase also fixes the sign convention: with the imaginary part negated it
      // would read -0.3.
      EXPECT_NEAR(std::atan2(im, re), 0.3f, 1e-4f) << c.n << " bin " << c.k;
    }
  }
}

TEST(Fourier, TableHoldsSixDigitValues) {
  for (int i = 0; i < 32; ++i) {
    const double want = std::cos(2.0 * M_PI * i / 32.0);
    EXPECT_NEAR(utils::dft32_cos[i], want, 1e-6) << i;
  }
  // Equality with the six-digit literal means that a table with more digits fails here, even
  // though it passes the loop above.
  EXPECT_EQ(utils::dft32_cos[1], 0.980785f);
  // The computed cosine of a quarter turn is a tiny non-zero number in floating point; the table
  // has to hold a true zero.
  EXPECT_EQ(utils::dft32_cos[8], 0.0f);
}

// ---- modulation ----

TEST(Modulation, ZeroVectorIsHalfPeriodInSectorOne) {
  unsigned a, b, c, sector;
  // A zero vector has no direction, so its sector is a matter of convention. The odd period shows
  // that half of it is rounded down: 9167 / 2 = 4583.
  space_vector_modulation(0.0f, 0.0f, 9167, a, b, c, sector);
  EXPECT_EQ(sector, 1u);
  EXPECT_EQ(a, 9167u / 2);
  EXPECT_EQ(b, 9167u / 2);
  EXPECT_EQ(c, 9167u / 2);
}

// A modulation that is not a number drives no voltage; one far beyond the hexagon stays
// within the period instead of overflowing into a garbage compare value.
TEST(Modulation, NonFiniteAndHugeVectorsStayWithinThePeriod) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const unsigned period = 9166;
  struct case_t {
    float alpha, beta;
    bool zero;
  } cases[] = {{nan, 0.0f, true}, {0.0f, nan, true}, {inf, -inf, true}, {nan, nan, true},
               {1e30f, 0.0f, false}, {-1e30f, 0.0f, false}, {0.0f, 1e30f, false}};
  for (const case_t& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.alpha << " " << k.beta);
    unsigned a = 0, b = 0, c = 0, sector = 0;
    space_vector_modulation(k.alpha, k.beta, period, a, b, c, sector);
    // The times are unsigned, so one that went below zero would appear as a huge number and is
    // caught by this upper bound as well.
    for (unsigned t : {a, b, c}) EXPECT_LE(t, period);
    if (k.zero) {
      EXPECT_TRUE(a == period / 2 && b == period / 2 && c == period / 2);
    }
  }
}

TEST(Modulation, OneVectorPerSectorRoundTrips) {
  const unsigned period = 10000;
  for (int s = 1; s <= 6; ++s) {
    // a vector in the middle of sector s: 30 degrees + 60 degrees per sector
    const double ang = (30.0 + 60.0 * (s - 1)) * M_PI / 180.0;
    const float alpha = static_cast<float>(0.5 * std::cos(ang)), beta = static_cast<float>(0.5 * std::sin(ang));
    unsigned a, b, c, sector;
    space_vector_modulation(alpha, beta, period, a, b, c, sector);
    EXPECT_EQ(sector, static_cast<unsigned>(s));
    for (unsigned t : {a, b, c}) EXPECT_LE(t, period) << s;

    unsigned back_sector;
    float back_alpha, back_beta;
    // Dividing by the period turns the compare times back into duty cycles from 0 to 1. An offset
    // common to all three phases cancels in the demodulation, so the centring of the pulses
    // doesn't disturb the round trip.
    space_vector_demodulation(a / float(period), b / float(period), c / float(period), back_sector, back_alpha,
                              back_beta);
    EXPECT_EQ(back_sector, static_cast<unsigned>(s));
    // The times are whole counts out of 10000, so each duty cycle is off by up to about 1e-4, and
    // the tolerance leaves room for that.
    EXPECT_NEAR(back_alpha, alpha, 2e-4f) << s;
    EXPECT_NEAR(back_beta, beta, 2e-4f) << s;
  }
}

TEST(Modulation, DemodulationSectorsAndFormula) {
  // The sector follows from the order of the three duty cycles, with a > b > c as sector 1. That
  // first row gives alpha = 0.6 - 0.45 = 0.15 and beta = 0.1 / 1.1547 = 0.0866, an angle of 30
  // degrees. Three equal duties are a zero vector and fall into sector 1, as in the modulation.
  struct Case {
    float a, b, c;
    unsigned sector;
  } cases[] = {{0.6f, 0.5f, 0.4f, 1}, {0.5f, 0.6f, 0.4f, 2}, {0.4f, 0.6f, 0.5f, 3},
               {0.4f, 0.5f, 0.6f, 4}, {0.5f, 0.4f, 0.6f, 5}, {0.6f, 0.4f, 0.5f, 6},
               {0.5f, 0.5f, 0.5f, 1}};
  for (const auto& c : cases) {
    unsigned sector;
    float alpha, beta;
    space_vector_demodulation(c.a, c.b, c.c, sector, alpha, beta);
    EXPECT_EQ(sector, c.sector) << c.a << " " << c.b << " " << c.c;
    // These are exact comparisons, so the function has to evaluate the formula in this order of
    // float operations.
    EXPECT_EQ(alpha, c.a - (c.b + c.c) / 2.0f);
    EXPECT_EQ(beta, (c.b - c.c) / 1.1547005f);
  }
}

}  // namespace
