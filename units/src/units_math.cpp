#include <bit>
#include <cmath>
#include <cstdint>

#include "units/core.hpp"

namespace units {

float sqrt_newton(float x) noexcept {
  if (x < 0 || x != x || x > detail::flt_max) return std::bit_cast<float>(std::uint32_t{0x7FC00000});
  if (x == 0) return x;
  float c = x;
  float p = x;
  for (;;) {
    const float pp = p;
    p = c;
    c = (x / p + p) * 0.5f;
    if (c == p) return c;
    // c equal to the value two steps back would repeat forever.
    if (c == pp) return c < p ? c : p;
  }
}

namespace {
// The angle as a point of one turn, in [0, 360); 0 for NaN and infinities.
float one_turn(float degrees) noexcept {
  // Within one turn either way the remainder is the angle itself (the sampler's angles all
  // are): no division.
  if (degrees >= 0.0f && degrees < 360.0f) return degrees;
  if (degrees < 0.0f && degrees > -360.0f) return degrees + 360.0f;
  if (!std::isfinite(degrees)) return 0.0f;
  float turn = std::fmod(degrees, 360.0f);
  if (turn < 0.0f) turn += 360.0f;
  return turn;
}
}  // namespace

std::uint8_t byte_degree_t::degree_to_byte_far(base deg) noexcept {
  return wrap_code(one_turn(deg.value()) / 360.0f * 250.0f);
}

std::uint8_t byte_degree_t::to_code() const noexcept {
  return wrap_code(one_turn(value()) * 250.0f / 360.0f);
}

}  // namespace units
