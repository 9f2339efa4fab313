// zelk_mc/control/math_utils.hpp  small numeric helpers of the motor control code (namespace utils)
//   clamping and ramps: step_towards, calc_ratio, truncate_number, truncate_number_abs, deadband,
//     middle_of_3, middle_of_3_int, min_abs, max_abs, saturate_vector_2d, throttle_curve
//   interpolation: linear_interp, linear_interp_flat_extrap
//   bits: fast_inv_sqrt, byte_to_binary; portable_expf (same bits on every machine)
//   angles: normalized_angle, normalize_angle, angle_difference, normalize_sum, fast_atan2,
//     fast_sincos, fast_sincos_better, avg_angles_rad_fast, pll_run
//   Fourier bins fft8/16/32_bin0/1/2 and their coefficient table dft32_cos
//   global: space_vector_modulation, space_vector_demodulation
// None of them allocates, throws or keeps state. Every angle reduction ends for any input
// (non-finite angles give NaN), so a wild set-point cannot hang a control step.
#pragma once

#include <units/core.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

namespace utils {

inline constexpr float pi_f = 3.14159265358979f;
inline constexpr float two_pi_f = 6.28318530717959f;
inline constexpr float half_pi_f = 1.57079632679490f;

namespace detail {
inline constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();
}  // namespace detail

// std::fmod(x, period), the same value for every input, without the library's bit loop.
// The remainder of two floats is exact and itself a float. Within 2^20 periods the quotient
// truncated from a double division is the true one or one off (corrected below), q * period
// is exact in a double (at most 44 significant bits), and so are both differences; the sign
// of x is the sign of the result, zero included. Elsewhere (and for NaN, infinities and
// periods that are not positive and finite) the library answers.
inline float fmod_exact(float x, float period) noexcept {
  const float bound = period * 1048576.0f;  // infinite for an infinite or huge period
  if (!(period > 0.0f) || !(bound <= std::numeric_limits<float>::max()) || !(std::fabs(x) < bound))
      [[unlikely]]
    return std::fmod(x, period);
  const double p = period, xd = x;
  const auto q = static_cast<std::int64_t>(xd / p);
  double r = xd - static_cast<double>(q) * p;
  if (x >= 0.0f) {
    if (r < 0.0) r += p;
    else if (r >= p) r -= p;
  } else {
    if (r > 0.0) r -= p;
    else if (r <= -p) r += p;
  }
  return std::copysign(static_cast<float>(r), x);
}

namespace detail {
// Beyond two periods from zero the remainder is taken first: there subtracting a period one
// at a time may take 10^8 rounds, or never end once the period is below one ulp of x.
inline float pre_reduce(float x, float period) noexcept {
  const float far = 2.0f * period;
  return (x > far || x < -far) ? fmod_exact(x, period) : x;
}

// x into [-half, half) by whole periods.
inline float wrap_half_open(float x, float half, float period) noexcept {
  if (x >= -half && x < half) [[likely]]
    return x;  // most angles are reduced already
  if (!std::isfinite(x)) return quiet_nan;
  x = pre_reduce(x, period);
  while (x >= half) x -= period;
  while (x < -half) x += period;
  return x;
}

// x into [-half, half] by whole periods.
inline float wrap_closed(float x, float half, float period) noexcept {
  if (x >= -half && x <= half) [[likely]]
    return x;
  if (!std::isfinite(x)) return quiet_nan;
  x = pre_reduce(x, period);
  while (x > half) x -= period;
  while (x < -half) x += period;
  return x;
}

inline float sincos_parabola(float a) noexcept { return 1.2732395f * a - 0.40528473f * a * std::fabs(a); }
inline float sincos_refine(float p) noexcept { return 0.225f * (p * std::fabs(p) - p) + p; }
}  // namespace detail

// ---- clamping, ramps, selection ----

// Moves value towards goal by at most step, landing exactly on goal; true once it is there.
inline bool step_towards(float& value, float goal, float step) noexcept {
  if (value < goal) {
    if (goal - value > step) value += step;
    else value = goal;
  } else if (value > goal) {
    if (value - goal > step) value -= step;
    else value = goal;
  }
  return value == goal;
}

inline float calc_ratio(float low, float high, float value) noexcept { return (value - low) / (high - low); }

inline bool truncate_number(float& x, float min, float max) noexcept {
  if (x > max) {
    x = max;
    return true;
  }
  if (x < min) {
    x = min;
    return true;
  }
  return false;
}

inline bool truncate_number(int& x, int min, int max) noexcept {
  if (x > max) {
    x = max;
    return true;
  }
  if (x < min) {
    x = min;
    return true;
  }
  return false;
}

inline bool truncate_number_abs(float& x, float max) noexcept { return truncate_number(x, -max, max); }

// std::round (halves away from zero) without the library call, the same value for every
// float: below 2^23 the integer conversion truncates exactly and the fraction x - trunc(x)
// is itself a float; from 2^23 on (and for NaN and infinities) the library answers. The
// step away from zero is added as the comparisons' 0 or 1, not by branches: readings round
// either way at random, which a branch would mispredict half of the time.
inline float round_half_away(float x) noexcept {
  if (!(std::fabs(x) < 8388608.0f)) [[unlikely]] return std::round(x);
  const auto t = static_cast<std::int32_t>(x);
  const float f = x - static_cast<float>(t);
  const std::int32_t r = t + static_cast<std::int32_t>(f >= 0.5f) - static_cast<std::int32_t>(f <= -0.5f);
  return std::copysign(static_cast<float>(r), x);  // -0.4 rounds to -0
}

inline float linear_interp(float x, float x1, float x2, float y1, float y2) noexcept {
  return (x - x1) * (y2 - y1) / (x2 - x1) + y1;
}

inline float linear_interp_flat_extrap(float x, float x1, float x2, float y1, float y2) noexcept {
  if (x <= x1) return y1;
  if (x >= x2) return y2;
  return linear_interp(x, x1, x2, y1, y2);
}

// Removes the band |value| < tres and stretches the rest so that max still maps to max.
void deadband(float& value, float tres, float max) noexcept;

float middle_of_3(float a, float b, float c) noexcept;
int middle_of_3_int(int a, int b, int c) noexcept;

// Bit-level estimate of 1/sqrt(x) refined by one Newton step.
float fast_inv_sqrt(float x) noexcept;

// Scales (x, y) down to magnitude |max| when longer; true when scaled.
bool saturate_vector_2d(float& x, float& y, float max) noexcept;

// The argument with the smaller (larger) magnitude, sign kept; ties give b.
inline float min_abs(float a, float b) noexcept { return std::fabs(a) < std::fabs(b) ? a : b; }
inline float max_abs(float a, float b) noexcept { return std::fabs(a) > std::fabs(b) ? a : b; }

// The low 8 bits of x as '0'/'1', most significant first, zero-terminated (9 chars); returns buf.
char* byte_to_binary(int x, char* buf) noexcept;

// Throttle shaping of value in [-1, 1]: mode 0 power, 1 exponential, 2 polynomial, else linear.
float throttle_curve(float value, float curve_acc, float curve_brake, int mode) noexcept;

// std::ldexp(x, k) for a result that is a normal double (and x normal): a multiplication by
// 2^k, which is exact there, without the library call.
inline double ldexp_normal(double x, int k) noexcept {
  return x * std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// e^x computed from basic double operations only, so that it gives the same bits on every
// machine and library (the simulation depends on it); NaN stays NaN.
float portable_expf(float x) noexcept;

// ---- angles ----

// Radians into [-pi, pi); NaN for non-finite input.
inline radian_t normalized_angle(radian_t a) noexcept {
  return radian_t(detail::wrap_half_open(a.value(), pi_f, two_pi_f));
}
inline void normalize_angle(radian_t& a) noexcept { a = normalized_angle(a); }

// Degrees into [0, 360); NaN for non-finite input.
inline degree_t normalized_angle(degree_t a) noexcept {
  float x = a.value();
  // Within the turn the remainder is the angle itself (-0 included): no division.
  if (x >= 0.0f && x < 360.0f) [[likely]]
    return degree_t(x);
  x = fmod_exact(x, 360.0f);
  if (x < 0) x += 360.0f;
  // a tiny negative remainder rounds up to 360 itself, which is 0 of the next turn
  if (x >= 360.0f) x = 0.0f;
  return degree_t(x);
}
inline void normalize_angle(degree_t& a) noexcept { a = normalized_angle(a); }

// a - b into [-pi, pi] (an exact half turn stays +pi).
inline radian_t angle_difference(radian_t a, radian_t b) noexcept {
  return radian_t(detail::wrap_closed(a.value() - b.value(), pi_f, two_pi_f));
}
// a - b into [-180, 180].
inline degree_t angle_difference(degree_t a, degree_t b) noexcept {
  return degree_t(detail::wrap_closed(a.value() - b.value(), 180.0f, 360.0f));
}

// Unwraps an accumulated angle: sum += x, then one turn back or forth when x jumped from y.
inline void normalize_sum(degree_t& sum, degree_t x, degree_t y) noexcept {
  float s = sum.value() + x.value();
  const float jump = x.value() - y.value();
  if (jump > 180.0f) s -= 360.0f;
  else if (jump < -180.0f) s += 360.0f;
  sum = degree_t(s);
}

// Polynomial arctangent of y/x (about 0.01 rad error); exactly 0 when y is 0.
inline float fast_atan2(float y, float x) noexcept {
  if (y == 0.0f) return 0.0f;
  const float abs_y = std::fabs(y) + 1e-20f;
  float angle;
  if (x >= 0) {
    const float r = (x - abs_y) / (x + abs_y);
    angle = 0.7853982f + r * (0.1963f * (r * r) - 0.9817f);
  } else {
    const float r = (x + abs_y) / (abs_y - x);
    angle = 2.3561945f + r * (0.1963f * (r * r) - 0.9817f);
  }
  return y < 0 ? -angle : angle;
}

// Parabolic sine and cosine (about 0.06 error); NaN for a non-finite angle.
inline void fast_sincos(radian_t angle, float& sin, float& cos) noexcept {
  const float a = detail::wrap_closed(angle.value(), pi_f, two_pi_f);
  sin = detail::sincos_parabola(a);
  float b = a + half_pi_f;
  if (b > pi_f) b -= two_pi_f;
  cos = detail::sincos_parabola(b);
}

// The parabola refined once (about 0.001 error).
inline void fast_sincos_better(radian_t angle, float& sin, float& cos) noexcept {
  fast_sincos(angle, sin, cos);
  sin = detail::sincos_refine(sin);
  cos = detail::sincos_refine(cos);
}
inline void fast_sincos_better(radian_t angle, std::complex<float>& z) noexcept {
  float s, c;
  fast_sincos_better(angle, s, c);
  z = std::complex<float>(c, s);
}

// Weighted mean direction of n angles.
radian_t avg_angles_rad_fast(const radian_t* angles, const float* weights, int n) noexcept;

// Phase-locked loop step: pulls pll_phase and pll_speed towards phase.
void pll_run(radian_t phase, second_t dt, radian_t& pll_phase, radians_per_second_t& pll_speed, hertz_t kp,
             inv_secs_2_t ki) noexcept;

// ---- Fourier bins ----

// cos(2*pi*i/32) rounded to six significant digits; sin(2*pi*i/32) is entry (i + 24) % 32.
inline constexpr std::array<float, 32> dft32_cos = {
    1.0f,       0.980785f,  0.92388f,   0.83147f,   0.707107f,  0.55557f,   0.382683f,  0.19509f,
    0.0f,       -0.19509f,  -0.382683f, -0.55557f,  -0.707107f, -0.83147f,  -0.92388f,  -0.980785f,
    -1.0f,      -0.980785f, -0.92388f,  -0.83147f,  -0.707107f, -0.55557f,  -0.382683f, -0.19509f,
    0.0f,       0.19509f,   0.382683f,  0.55557f,   0.707107f,  0.83147f,   0.92388f,   0.980785f};

// Bin k of an N-point discrete Fourier transform scaled by 1/N:
// re = mean of x_n cos(2 pi k n / N), im = -mean of x_n sin(2 pi k n / N).
void fft8_bin0(const float* x, float& re, float& im) noexcept;
void fft8_bin1(const float* x, float& re, float& im) noexcept;
void fft8_bin2(const float* x, float& re, float& im) noexcept;
void fft16_bin0(const float* x, float& re, float& im) noexcept;
void fft16_bin1(const float* x, float& re, float& im) noexcept;
void fft16_bin2(const float* x, float& re, float& im) noexcept;
void fft32_bin0(const float* x, float& re, float& im) noexcept;
void fft32_bin1(const float* x, float& re, float& im) noexcept;
void fft32_bin2(const float* x, float& re, float& im) noexcept;

}  // namespace utils

// Centre-aligned space-vector modulation of (alpha, beta) into three compare values of a
// PWM period, with the sector 1..6. The caller limits the vector beforehand.
void space_vector_modulation(float alpha, float beta, unsigned period, unsigned& t_a, unsigned& t_b,
                             unsigned& t_c, unsigned& sector) noexcept;

// The inverse for three duty fractions: the modulation vector and its sector.
void space_vector_demodulation(float d_a, float d_b, float d_c, unsigned& sector, float& alpha,
                               float& beta) noexcept;
