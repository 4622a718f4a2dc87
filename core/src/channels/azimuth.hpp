// The pieces of a channel that cancel near its axial cutoff or a diffraction
// threshold, shared by the values and their derivatives.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/jet.hpp"

namespace nuvrel::channels::detail {

// z^n by repeated squaring; a negative n powers conj(z) / |z|^2; z^0 = 1.
inline Complex powi(Complex z, std::int64_t n) {
  if (n < 0) {
    const double d = norm(z);
    z = Complex{z.re / d, -z.im / d};
    n = -n;
  }
  Complex r{1.0, 0.0};
  while (n > 0) {
    if (n & 1) r = r * z;
    z = z * z;
    n >>= 1;
  }
  return r;
}

// k^2 - kz^2, its real part as (Re k - kz)(Re k + kz) - (Im k)^2: toward the
// cutoff kz -> k the difference of the rounded squares is off by 1e-16 k^2 /
// krho^2 of itself.
inline Complex axial_radicand(Complex k, double kz) {
  return {(k.re - kz) * (k.re + kz) - k.im * k.im, (k * k).im};
}

// The size of the terms a channel's k^2 - kx^2 - ky^2 is formed from, and
// of those of a cylinder channel's k^2 - kz^2 - kx^2: the radicand of
// axial_radicand, exact to rounding, and kx^2 (numerics::normal_radicand).
inline double sphere_terms(Complex k, double kx, double ky) { return norm(k) + kx * kx + ky * ky; }
inline double cylinder_terms(Complex radicand, double kx) { return std::fabs(radicand.re) + kx * kx; }

inline Complex times_i(Complex z) { return mul_i(z); }
template <int N>
numerics::Jet<N> times_i(const numerics::Jet<N>& u) {
  return numerics::jet::mul_i(u, 1.0);
}
inline Complex power(Complex z, std::int32_t m) { return powi(z, m); }
template <int N>
numerics::Jet<N> power(const numerics::Jet<N>& u, std::int32_t m) {
  return numerics::jet::powi(u, m);
}
inline Complex value_of(Complex z) { return z; }
template <int N>
Complex value_of(const numerics::Jet<N>& u) {
  return u.v;
}

// A^m and B^m, A = (ky + i kx) / krho and B = (ky - i kx) / krho, for a real
// kx and krho != 0. The numerators multiply to ky^2 + kx^2 = krho^2, so B =
// 1 / A, and |ky + i kx|^2 - |ky - i kx|^2 = 4 kx Im ky: where both are
// nonzero the smaller numerator is a difference, which near the cutoff (ky ->
// +-i kx as krho -> 0) is off by 1e-16 kx^2 / krho^2 of itself. Its ratio is
// formed as krho over the larger numerator instead, and a negative order
// powers the other ratio, so no reciprocal leaves the double range.
template <class T>
std::pair<T, T> azimuth_powers(const T& kx, const T& ky, const T& krho, std::int32_t m) {
  const double s = value_of(ky).im, x = value_of(kx).re;
  if (s == 0.0 || x == 0.0) return {power((ky + times_i(kx)) / krho, m), power((ky - times_i(kx)) / krho, m)};
  const bool a_large = (s > 0.0) == (x > 0.0);
  const T large = a_large ? ky + times_i(kx) : ky - times_i(kx);
  const T up = large / krho, down = krho / large;
  const T& a = a_large ? up : down;
  const T& b = a_large ? down : up;
  if (m >= 0) return {power(a, m), power(b, m)};
  return {power(b, -m), power(a, -m)};
}

}  // namespace nuvrel::channels::detail
