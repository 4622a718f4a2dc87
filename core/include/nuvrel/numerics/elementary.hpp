// Elementary functions the coordinate transforms call per element, inline so
// that their loops stay free of library calls where one can be avoided.
//
// atan2 is several times faster than glibc's correctly rounded one, which
// dominated the coordinate loops; signs of zeros and infinities as C99.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace nuvrel::numerics {

// sqrt(a^2 + b^2): one fused multiply-add and a square root when the larger
// magnitude lies in [1e-150, 1e150], where no square overflows or loses
// subnormal bits; the library's scaled hypot outside.
inline double hypot_fma(double a, double b) {
  // A NaN magnitude falls through to hypot, which handles it.
  const double fa = std::fabs(a), fb = std::fabs(b), m = fa > fb ? fa : fb;
  if (m >= 1e-150 && m <= 1e150) return std::sqrt(std::fma(a, a, b * b));
  return std::hypot(a, b);
}

namespace detail {

// atan2 at a zero, infinite or NaN argument (C99 Annex F).
inline double atan2_special(double y, double x) {
  constexpr double pi = 3.1415926535897931160e+00, pi_o_2 = 1.5707963267948965580e+00;
  constexpr double pi_o_4 = 7.8539816339744827900e-01;
  if (std::isnan(x) || std::isnan(y)) return x + y;
  const bool neg_x = std::signbit(x);
  if (y == 0.0) return neg_x ? std::copysign(pi, y) : y;
  if (std::isinf(y)) return std::copysign(std::isinf(x) ? (neg_x ? 3.0 * pi_o_4 : pi_o_4) : pi_o_2, y);
  if (x == 0.0) return std::copysign(pi_o_2, y);
  return std::copysign(neg_x ? pi : 0.0, y);  // x infinite, y finite
}

// c ? a : b without a branch (compilers branch on double selections).
inline double pick(bool c, double a, double b) {
  const std::uint64_t m = 0 - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & m) | (std::bit_cast<std::uint64_t>(b) & ~m));
}

}  // namespace detail

// atan2(y, x) in [-pi, pi]. With a <= b the magnitudes of x and y, the
// ratio t = a / b is reduced below 7/16 by atan(t) = atan(1/2) + atan((2t -
// 1) / (2 + t)) or pi/4 + atan((t - 1) / (t + 1)), written with a and b so
// that one division serves; atan of the reduced ratio is fdlibm's odd
// polynomial for |t| < 7/16, and the offsets enter as high and low parts.
// Selections, not branches: random angles cost no mispredictions.
inline double atan2(double y, double x) {
  constexpr double pi_hi = 3.1415926535897931160e+00, pi_lo = 1.2246467991473531772e-16;
  constexpr double pi_o_2_hi = 1.5707963267948965580e+00, pi_o_2_lo = 6.12323399573676603587e-17;
  constexpr double pi_o_4_hi = 7.85398163397448278999e-01, pi_o_4_lo = 3.06161699786838301793e-17;
  constexpr double atan_half_hi = 4.63647609000806093515e-01, atan_half_lo = 2.26987774529616870924e-17;
  static constexpr double aT[] = {3.33333333333329318027e-01,  -1.99999999998764832476e-01,
                                  1.42857142725034663711e-01,  -1.11111104054623557880e-01,
                                  9.09088713343650656196e-02,  -7.69187620504482999495e-02,
                                  6.66107313738753120669e-02,  -5.83357013379057348645e-02,
                                  4.97687799461593236017e-02,  -3.65315727442169155270e-02,
                                  1.62858201153657823623e-02};
  double ax = std::fabs(x), ay = std::fabs(y);
  // Finite and nonzero: the magnitude's bits minus one lie below those of inf minus one.
  constexpr std::uint64_t inf_bits = 0x7ff0000000000000u;
  if (std::bit_cast<std::uint64_t>(ax) - 1 >= inf_bits - 1 || std::bit_cast<std::uint64_t>(ay) - 1 >= inf_bits - 1)
    return detail::atan2_special(y, x);
  if (ax > 0x1p1020 || ay > 0x1p1020) {  // keep a + b finite; the ratio is unchanged
    ax *= 0.25;
    ay *= 0.25;
  }
  using detail::pick;
  const bool swap = ay > ax;
  const double a = pick(swap, ax, ay), b = pick(swap, ay, ax);
  // Past 7/16 about atan(1/2), past 11/16 about atan(1); the numerators are
  // exact (Sterbenz), so the quotient carries one rounding of its denominator.
  const bool half = a >= 0.4375 * b, one = a >= 0.6875 * b;
  const double t = pick(one, a - b, pick(half, 2.0 * a - b, a)) / pick(one, a + b, pick(half, 2.0 * b + a, b));
  const double z = t * t, w = z * z;
  // Odd and even terms in two sums, so the two chains run side by side.
  const double s1 = z * (aT[0] + w * (aT[2] + w * (aT[4] + w * (aT[6] + w * (aT[8] + w * aT[10])))));
  const double s2 = w * (aT[1] + w * (aT[3] + w * (aT[5] + w * (aT[7] + w * aT[9]))));
  const double tail = t * (s1 + s2);
  // atan(a / b) in [0, pi/4].
  const double base_hi = pick(one, pi_o_4_hi, atan_half_hi), base_lo = pick(one, pi_o_4_lo, atan_half_lo);
  double v = pick(half, base_hi - ((tail - base_lo) - t), t - tail);
  v = pick(swap, pi_o_2_hi - (v - pi_o_2_lo), v);
  v = pick(std::signbit(x), pi_hi - (v - pi_lo), v);
  return std::copysign(v, y);
}


namespace detail {

// fdlibm's kernels: sin and cos of x + y for |x + y| <= pi/4, y a tail
// below half a unit of x.
inline double kernel_sin(double x, double y) {
  constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                   S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                   S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
  const double z = x * x, w = z * z, v = z * x;
  const double r = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
  return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

inline double kernel_cos(double x, double y) {
  constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                   C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                   C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
  const double z = x * x, w = z * z;
  const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z, u = 1.0 - hz;
  return u + (((1.0 - u) - hz) + (z * r - x * y));
}

inline double flip_sign(bool c, double v) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ (static_cast<std::uint64_t>(c) << 63));
}

inline int exponent_bits(double x) { return static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff); }

}  // namespace detail

struct SinCos {
  double sin, cos;
};

// sin and cos of one angle. Below 2^20 pi/2 in magnitude: reduction by
// multiples of pi/2 in three parts of 33 bits (a fourth where the remainder
// cancels deeply), fdlibm's kernels, and the quadrant chosen by selection,
// so that an angle just computed (an atan2) costs no misprediction while
// the library's branches wait for it. Beyond, and for inf and NaN, the
// library's sin and cos. Error below one unit in the last place.
inline SinCos sin_cos(double x) {
  if (!(std::fabs(x) < 0x1.921fbp20)) return {std::sin(x), std::cos(x)};
  constexpr double invpio2 = 6.36619772367581382433e-01, toint = 6755399441055744.0;  // 1.5 / DBL_EPSILON
  constexpr double pio2_1 = 1.57079632673412561417e+00;
  constexpr double pio2_2 = 6.07710050630396597660e-11, pio2_2t = 2.02226624879595063154e-21;
  constexpr double pio2_3 = 2.02226624871116645580e-21, pio2_3t = 8.47842766036889956997e-32;
  const double fn = (x * invpio2 + toint) - toint;  // nearest integer
  const int n = static_cast<int>(fn);
  // x - fn pi/2 to about 118 bits: the first product is exact, the first
  // difference exact (Sterbenz).
  double r = x - fn * pio2_1;
  double t = r, w = fn * pio2_2;
  r = t - w;
  w = fn * pio2_2t - ((t - r) - w);
  double y0 = r - w;
  if (detail::exponent_bits(x) - detail::exponent_bits(y0) > 49) {  // x is within 2^-49 x of a multiple
    t = r;
    w = fn * pio2_3;
    r = t - w;
    w = fn * pio2_3t - ((t - r) - w);
    y0 = r - w;
  }
  const double y1 = (r - y0) - w;
  const double s = detail::kernel_sin(y0, y1), c = detail::kernel_cos(y0, y1);
  // Quadrant n: sin is s, c, -s, -c and cos is c, -s, -c, s for n = 0 .. 3 (mod 4).
  const bool odd = n & 1;
  return {detail::flip_sign(n & 2, detail::pick(odd, c, s)), detail::flip_sign((n + 1) & 2, detail::pick(odd, s, c))};
}

}  // namespace nuvrel::numerics
