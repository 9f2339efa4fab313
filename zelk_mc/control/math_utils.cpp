/*
 * Does the out-of-line arithmetic of a motor control step: it shapes set-points, averages and
 * tracks angles, extracts Fourier bins and converts a voltage vector to PWM compare values and
 * back. Results go to the caller by return value or reference, and nothing is remembered between
 * calls. The tracking loop therefore needs the caller to hand back the phase and speed it wrote
 * last time. Modulation rounds and saturates two active times before it derives the three compare
 * values from them, which keeps its unsigned subtractions from wrapping.
 */
#include "zelk_mc/control/math_utils.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace utils {

// Needs max > tres, since their difference is the divisor. The offset makes the output start at 0
// on the band's edge: with tres 0.1 and max 1, k is 1.111, so 0.1 gives 0 and 0.55 gives 0.5.
// Inputs beyond max are extrapolated, not clamped.
void deadband(float& value, float tres, float max) noexcept {
  if (std::fabs(value) < tres) {
    value = 0.0f;
    return;
  }
  const float k = max / (max - tres);
  if (value > 0.0f) {
    value = k * value + max * (1.0f - k);
  } else {
    value = k * value - max * (1.0f - k);
  }
}

// With a NaN among the arguments every deciding comparison fails and c is returned.
float middle_of_3(float a, float b, float c) noexcept {
  if ((a <= b && b <= c) || (c <= b && b <= a)) return b;
  if ((b <= a && a <= c) || (c <= a && a <= b)) return a;
  return c;
}

int middle_of_3_int(int a, int b, int c) noexcept {
  if ((a <= b && b <= c) || (c <= b && b <= a)) return b;
  if ((b <= a && a <= c) || (c <= a && a <= b)) return a;
  return c;
}

float fast_inv_sqrt(float x) noexcept {
  // Shifting the bits right halves the exponent and the subtraction negates it, which gives the
  // first estimate. Meaningful for positive x; zero yields a large finite number, not infinity.
  const std::uint32_t bits = 1597463007u - (std::bit_cast<std::uint32_t>(x) >> 1);
  float y = std::bit_cast<float>(bits);
  y = y * (1.5f - 0.5f * x * y * y);
  return y;
}

bool saturate_vector_2d(float& x, float& y, float max) noexcept {
  float mag = std::sqrt(x * x + y * y);
  // Keeps the divisor above zero. With max 0 even a zero vector counts as scaled and returns true.
  // Otherwise (3, 4) with max 2.5 has magnitude 5 and becomes (1.5, 2).
  if (mag < 1e-10f) mag = 1e-10f;
  const float limit = std::fabs(max);
  if (mag > limit) {
    const float f = limit / mag;
    x *= f;
    y *= f;
    return true;
  }
  return false;
}

char* byte_to_binary(int x, char* buf) noexcept {
  for (int bit = 0; bit < 8; ++bit) buf[bit] = (x & (0x80 >> bit)) ? '1' : '0';
  buf[8] = '\0';
  return buf;
}

float throttle_curve(float value, float curve_acc, float curve_brake, int mode) noexcept {
  float v = value;
  truncate_number_abs(v, 1.0f);
  // The sign picks the curve, the shaping works on the magnitude and the sign returns at the end.
  // Modes 0 to 2 keep 0 at 0 and 1 at 1; positive c lifts the values between and negative c lowers
  // them. In mode 0, 0.5 becomes 0.75 for c = 1 and 0.25 for c = -1.
  const float c = v >= 0.0f ? curve_acc : curve_brake;
  const float a = std::fabs(v);
  float r;
  switch (mode) {
    case 0:
      r = c >= 0.0f ? 1.0f - std::pow(1.0f - a, 1.0f + c) : std::pow(a, 1.0f - c);
      break;
    case 1:
      // Near c = 0 both exponential forms approach 0/0, so their linear limit is used.
      if (std::fabs(c) < 1e-10f) r = a;
      else if (c >= 0.0f) r = 1.0f - (std::exp((1.0f - a) * c) - 1.0f) / (std::exp(c) - 1.0f);
      else r = (std::exp(-c * a) - 1.0f) / (std::exp(-c) - 1.0f);
      break;
    case 2:
      // Both denominators are at least 1 because a lies in [0, 1].
      r = c >= 0.0f ? 1.0f - (1.0f - a) / (c * a + 1.0f) : a / (1.0f - c * (1.0f - a));
      break;
    default:
      r = a;
      break;
  }
  return v < 0.0f ? -r : r;
}

float portable_expf(float x) noexcept {
  if (x != x) return x;
  // These two exits also bound k, which ldexp_normal needs to build a valid exponent.
  if (x > 88.8f) return std::numeric_limits<float>::infinity();
  if (x < -104.0f) return 0.0f;
  // x = k ln2 + r with |r| <= ln2 / 2; e^r by its Taylor series to the 13th term, which is
  // far below float resolution there. Only +, -, * and exact scaling by 2^k are used.
  constexpr double ln2_hi = 0.693147180369123816490;   // 32 significant bits: k * ln2_hi is exact
  constexpr double ln2_lo = 1.90821492927058770002e-10;
  constexpr double inv_ln2 = 1.44269504088896338700;
  const double xd = x;
  // Rounds to the nearest integer: x = 1 gives k = 1 and r = 0.3069, and e^r = 1.3591 doubled is
  // 2.7183.
  const double kd = std::floor(xd * inv_ln2 + 0.5);
  // The high part must go first: that product is exact, and the low part then restores the digits
  // of ln2 it lacks.
  const double r = (xd - kd * ln2_hi) - kd * ln2_lo;
  double p = 1.0 / 479001600.0;  // 1/12!
  constexpr double inv_fact[] = {1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
                                 1.0 / 5040.0,     1.0 / 720.0,     1.0 / 120.0,    1.0 / 24.0,
                                 1.0 / 6.0,        0.5,             1.0,            1.0};
  for (double f : inv_fact) p = p * r + f;
  // k lies within -150..128 here: 2^k and p x 2^k are normal doubles.
  return static_cast<float>(ldexp_normal(p, static_cast<int>(kd)));
}

// Summing vectors handles the wrap at pi: 3.0 and -3.1 with equal weights give about 3.1, not
// -0.05. Only the ratio of the sums matters, so the weights need not add up to 1.
radian_t avg_angles_rad_fast(const radian_t* angles, const float* weights, int n) noexcept {
  float s_sum = 0.0f, c_sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    float s, c;
    fast_sincos_better(angles[i], s, c);
    s_sum += weights[i] * s;
    c_sum += weights[i] * c;
  }
  return radian_t(fast_atan2(s_sum, c_sum));
}

void pll_run(radian_t phase, second_t dt, radian_t& pll_phase, radians_per_second_t& pll_speed, hertz_t kp,
             inv_secs_2_t ki) noexcept {
  // Wrapping the error makes the loop follow the shorter way round. The phase must be finite, or
  // NaN enters both tracked values and stays there.
  const float delta = normalized_angle(radian_t(phase.value() - pll_phase.value())).value();
  const float dts = dt.value();
  // Uses the speed from before this step, so it must precede the speed update.
  pll_phase = normalized_angle(radian_t(pll_phase.value() + (pll_speed.value() + kp.value() * delta) * dts));
  pll_speed = radians_per_second_t(pll_speed.value() + ki.value() * delta * dts);
}

namespace {
// Bin K of an N-point transform from the 32-entry table, terms summed in sample order.
template <int N, int K>
void dft_bin(const float* x, float& re, float& im) noexcept {
  constexpr float inv_n = 1.0f / N;
  if constexpr (K == 0) {
    float sum = 0.0f;
    for (int n = 0; n < N; ++n) sum += x[n];
    re = sum * inv_n;
    im = 0.0f;
  } else {
    constexpr int stride = 32 / N;
    float sum_re = 0.0f, sum_im = 0.0f;
    for (int n = 0; n < N; ++n) {
      // The stride spreads N samples over the 32-entry turn, so N must divide 32. For N = 8, K =
      // 1, n = 2 the index is 8: cosine 0, and sine from entry 0, which is 1.
      const int idx = (K * n * stride) % 32;
      sum_re += x[n] * dft32_cos[idx];
      sum_im += x[n] * dft32_cos[(idx + 24) % 32];
    }
    re = sum_re * inv_n;
    im = -(sum_im * inv_n);
  }
}
}  // namespace

// For this and the wrappers below, x must hold as many samples as the transform length.
void fft8_bin0(const float* x, float& re, float& im) noexcept { dft_bin<8, 0>(x, re, im); }
void fft8_bin1(const float* x, float& re, float& im) noexcept { dft_bin<8, 1>(x, re, im); }
void fft8_bin2(const float* x, float& re, float& im) noexcept { dft_bin<8, 2>(x, re, im); }
void fft16_bin0(const float* x, float& re, float& im) noexcept { dft_bin<16, 0>(x, re, im); }
void fft16_bin1(const float* x, float& re, float& im) noexcept { dft_bin<16, 1>(x, re, im); }
void fft16_bin2(const float* x, float& re, float& im) noexcept { dft_bin<16, 2>(x, re, im); }
void fft32_bin0(const float* x, float& re, float& im) noexcept { dft_bin<32, 0>(x, re, im); }
void fft32_bin1(const float* x, float& re, float& im) noexcept { dft_bin<32, 1>(x, re, im); }
void fft32_bin2(const float* x, float& re, float& im) noexcept { dft_bin<32, 2>(x, re, im); }

}  // namespace utils

namespace {
unsigned active_time(float value, unsigned period) noexcept {
  // Within one period: a modulation beyond the hexagon saturates instead of overflowing.
  const float t = value * static_cast<float>(period) + 0.5f;
  // Written as a negation so that NaN also ends here, before the integer conversion.
  if (!(t > 0.0f)) return 0;
  if (t >= static_cast<float>(period)) return period;
  return static_cast<unsigned>(static_cast<int>(t));
}

// Two active times beyond the period (a vector outside the hexagon) shrink to it, keeping
// their ratio: the compare values stay within 0 and the period.
void fit_period(unsigned& x, unsigned& y, unsigned period) noexcept {
  // Summed in 64 bits so it cannot wrap. With period 1000, 800 and 400 become 666 and 334; taking
  // y as the remainder makes the sum exact.
  const std::uint64_t sum = static_cast<std::uint64_t>(x) + y;
  if (sum <= period) return;
  x = static_cast<unsigned>(static_cast<std::uint64_t>(x) * period / sum);
  y = period - x;
}
}  // namespace

void space_vector_modulation(float alpha, float beta, unsigned period, unsigned& t_a, unsigned& t_b,
                             unsigned& t_c, unsigned& sector) noexcept {
  // A modulation that is not a number drives no voltage (all legs at half the period).
  if (!std::isfinite(alpha) || !std::isfinite(beta)) alpha = beta = 0.0f;
  // The sector borders are the lines alpha = s and alpha = -s, together with beta = 0.
  const float s = 0.57735026f * beta;
  const unsigned p = period;
  if (beta >= 0.0f) {
    if (alpha >= s) {
      sector = 1;
      unsigned t1 = active_time(alpha - s, p), t2 = active_time(2.0f * s, p);
      fit_period(t1, t2, p);
      // Centres the pulses: the highest compare value is half of period plus active times, and
      // each active time is the gap to the next leg. As the times sum to at most p, the lowest
      // stays at or above 0. With period 1000, (0.5, 0) gives 750, 250, 250.
      t_a = (p + t1 + t2) >> 1;
      t_b = t_a - t1;
      t_c = t_b - t2;
    } else if (alpha >= -s) {
      sector = 2;
      unsigned t2 = active_time(s - alpha, p), t3 = active_time(alpha + s, p);
      fit_period(t2, t3, p);
      t_b = (p + t2 + t3) >> 1;
      t_a = t_b - t2;
      t_c = t_a - t3;
    } else {
      sector = 3;
      unsigned t3 = active_time(2.0f * s, p), t4 = active_time(-alpha - s, p);
      fit_period(t3, t4, p);
      t_b = (p + t3 + t4) >> 1;
      t_c = t_b - t3;
      t_a = t_c - t4;
    }
  } else {
    // Here s is negative, so -s is the right-hand border and is tested first.
    if (alpha >= -s) {
      sector = 6;
      unsigned t6 = active_time(-2.0f * s, p), t1 = active_time(alpha + s, p);
      fit_period(t6, t1, p);
      t_a = (p + t6 + t1) >> 1;
      t_c = t_a - t1;
      t_b = t_c - t6;
    } else if (alpha >= s) {
      sector = 5;
      unsigned t5 = active_time(alpha - s, p), t6 = active_time(-alpha - s, p);
      fit_period(t5, t6, p);
      t_c = (p + t5 + t6) >> 1;
      t_a = t_c - t6;
      t_b = t_a - t5;
    } else {
      sector = 4;
      unsigned t4 = active_time(s - alpha, p), t5 = active_time(-2.0f * s, p);
      fit_period(t4, t5, p);
      t_c = (p + t4 + t5) >> 1;
      t_b = t_c - t5;
      t_a = t_b - t4;
    }
  }
}

void space_vector_demodulation(float d_a, float d_b, float d_c, unsigned& sector, float& alpha,
                               float& beta) noexcept {
  // An offset common to all three duties cancels: 0.75, 0.25, 0.25 gives (0.5, 0).
  alpha = d_a - (d_b + d_c) / 2.0f;
  beta = (d_b - d_c) / 1.1547005f;
  // Equal duties fall in the same sector that modulation picks on that border; three equal ones
  // give 1.
  if (d_a >= d_b && d_b >= d_c) sector = 1;
  else if (d_b > d_a && d_a >= d_c) sector = 2;
  else if (d_b >= d_c && d_c > d_a) sector = 3;
  else if (d_c > d_b && d_b > d_a) sector = 4;
  else if (d_c > d_a && d_a >= d_b) sector = 5;
  else sector = 6;
}
