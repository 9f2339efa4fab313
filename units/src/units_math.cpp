#include <bit>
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

}  // namespace units
