// One-byte angle codes (250 per turn): every angle maps to the code of its own point of
// the circle, and no float input leaves the code range.
#include <units/units.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

struct Case {
  float degrees;
  int record_code;   // times 250, then / 360
  int sampler_code;  // / 360, then times 250
};

const Case kCases[] = {
    {0.f, 0, 0},       {90.f, 62, 62},      {359.f, 249, 249},  {359.9f, 249, 249}, {360.f, 0, 0},
    {400.f, 27, 27},   {-10.f, 243, 243},   {-90.f, 187, 187},  {-360.f, 0, 0},     {720.5f, 0, 0},
    {-1e-6f, 0, 0},    {1e30f, -1, -1},     {-1e30f, -1, -1},   {NAN, 0, 0},        {INFINITY, 0, 0},
    {-INFINITY, 0, 0},
};

TEST(ByteAngle, CodesStayOnOneTurn) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.degrees);
    const int record = byte_degree_t(degree_t(c.degrees)).to_code();
    const int sampler = byte_degree_t::degree_to_byte(degree_t(c.degrees));
    EXPECT_LT(record, 250);
    EXPECT_LT(sampler, 250);
    if (c.record_code >= 0) {
      EXPECT_EQ(record, c.record_code);
      EXPECT_EQ(sampler, c.sampler_code);
    }
  }
}

TEST(ByteAngle, CodeReadsBackNearTheSamePointOfTheTurn) {
  for (float deg : {-10.f, -90.f, 400.f, 90.f, 12345.6f, -0.5f}) {
    SCOPED_TRACE(deg);
    const float back = byte_degree_t(byte_degree_t(degree_t(deg)).to_code()).value();
    float expected = std::fmod(deg, 360.f);
    if (expected < 0) expected += 360.f;
    EXPECT_GE(back, 0.f);
    EXPECT_LT(back, 360.f);
    EXPECT_LE(expected - back, 360.f / 250.f + 1e-3f);
    EXPECT_GE(expected - back, -1e-3f);
  }
}

// The code by its definition (the remainder of one turn, scaled, truncated, 250 wrapping to
// 0) for every kind of angle, the ones within a turn either way most of all.
TEST(ByteAngle, SamplerCodeFollowsItsDefinition) {
  const auto reference = [](float deg) {
    if (!std::isfinite(deg)) return 0;
    float turn = std::fmod(deg, 360.0f);
    if (turn < 0.0f) turn += 360.0f;
    const int code = static_cast<int>(turn / 360.0f * 250.0f);
    return code >= 250 ? code - 250 : code;
  };
  std::uint32_t s = 12345u;
  for (int i = 0; i < 200000; ++i) {
    s = s * 1664525u + 1013904223u;
    const float within = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 720.0f;  // (-360, 360)
    const float any = std::bit_cast<float>(s);
    for (float deg : {within, any, std::nextafter(360.0f, 0.0f), -std::nextafter(360.0f, 0.0f), -0.0f,
                      -1e-45f, 360.0f, -360.0f}) {
      ASSERT_EQ(byte_degree_t::degree_to_byte(degree_t(deg)), reference(deg)) << deg;
    }
  }
}

}  // namespace

// Numbers other than a code byte must not build an angle from a code by accident.
static_assert(!std::is_constructible_v<byte_degree_t, float>);
static_assert(!std::is_constructible_v<byte_degree_t, int>);
static_assert(std::is_constructible_v<byte_degree_t, std::uint8_t>);
static_assert(std::is_constructible_v<byte_degree_t, degree_t>);
