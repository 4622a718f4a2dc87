// Forward-mode derivative numbers: a complex value with N complex partials.
// Every operation works on values held by the caller; loops have fixed
// length N and unroll.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::numerics {

template <int N>
struct Jet {
  static_assert(N >= 1, "a jet carries at least one partial");
  Complex v;
  std::array<Complex, N> d{};

  static Jet constant(Complex c) {
    Jet j;
    j.v = c;
    return j;
  }
  // The independent variable along direction i.
  static Jet variable(Complex c, int i) {
    Jet j;
    j.v = c;
    j.d[i] = Complex{1.0, 0.0};
    return j;
  }
};

// The per-N instances named elsewhere as jet::mul_16, jet::div_10, jet::powi_7,
// jet::exp_5, jet::sqrt_4 and so on are these templates: jet::mul<16>, ...
namespace jet {

namespace detail {
// p / b, with p and b already divided by the divisor's larger part f:
// (p * conj(h)) / |h|^2.
inline Complex scaled_quotient(Complex p, double f, Complex h) {
  const Complex ps{p.re / f, p.im / f};
  const Complex num = ps * conj(h);
  const double n2 = h.re * h.re + h.im * h.im;
  return {num.re / n2, num.im / n2};
}
}  // namespace detail

template <int N>
Jet<N> mul(const Jet<N>& u, const Jet<N>& w) {
  Jet<N> r;
  r.v = u.v * w.v;
  for (int i = 0; i < N; ++i) r.d[i] = u.d[i] * w.v + u.v * w.d[i];
  return r;
}

template <int N>
Jet<N> div(const Jet<N>& u, const Jet<N>& w) {
  const double f = largest_part(w.v);
  const Complex h{w.v.re / f, w.v.im / f};
  Jet<N> r;
  r.v = detail::scaled_quotient(u.v, f, h);
  for (int i = 0; i < N; ++i) r.d[i] = detail::scaled_quotient(u.d[i] - r.v * w.d[i], f, h);
  return r;
}

template <int N>
Jet<N> exp(const Jet<N>& u) {
  Jet<N> r;
  r.v = cexp(u.v);
  for (int i = 0; i < N; ++i) r.d[i] = r.v * u.d[i];
  return r;
}

template <int N>
Jet<N> sqrt(const Jet<N>& u) {
  Jet<N> r;
  r.v = csqrt(u.v);
  const double g = r.v.im * r.v.im + r.v.re * r.v.re;
  const Complex factor{(r.v.re * 0.5) / g, 0.0 - (0.5 * r.v.im) / g};
  for (int i = 0; i < N; ++i) r.d[i] = u.d[i] * factor;
  return r;
}

template <int N>
Jet<N> powi(const Jet<N>& u, std::int32_t n) {
  Jet<N> r;
  if (n == 0) {
    r.v = Complex{1.0, 0.0};
    return r;
  }
  r.v = cpowi(u.v, n);
  const Complex q = cpowi(u.v, static_cast<std::int64_t>(n) - 1);
  const double dn = static_cast<double>(n);
  const Complex factor{dn * q.re, dn * q.im};
  for (int i = 0; i < N; ++i) r.d[i] = u.d[i] * factor;
  return r;
}

template <int N>
Jet<N> scale(const Jet<N>& u, Complex c) {
  Jet<N> r;
  r.v = u.v * c;
  for (int i = 0; i < N; ++i) r.d[i] = u.d[i] * c;
  return r;
}

// Partials times c; the value is left for the caller to write.
template <int N>
Jet<N> scale_partials(const Jet<N>& u, Complex c) {
  Jet<N> r;
  r.v = u.v;
  for (int i = 0; i < N; ++i) r.d[i] = u.d[i] * c;
  return r;
}

// Every component times i x, by the plain product (an infinite part gives NaN).
template <int N>
Jet<N> mul_i(const Jet<N>& u, double x) {
  const Complex ix{0.0, x};
  Jet<N> r;
  r.v = ix * u.v;
  for (int i = 0; i < N; ++i) r.d[i] = ix * u.d[i];
  return r;
}

template <int N>
Jet<N> div_complex(const Jet<N>& u, Complex c) {
  const double f = largest_part(c);
  const double g = c.re / f, k = c.im / f;
  const double den = g * g + k * k;
  auto q = [&](Complex p) {
    const double a = p.re / f, b = p.im / f;
    return Complex{(a * g + b * k) / den, (b * g - a * k) / den};
  };
  Jet<N> r;
  r.v = q(u.v);
  for (int i = 0; i < N; ++i) r.d[i] = q(u.d[i]);
  return r;
}

template <int N>
bool is_finite(const Jet<N>& u) {
  bool ok = isfinite(u.v);
  for (int i = 0; i < N; ++i) ok = ok && isfinite(u.d[i]);
  return ok;
}

template <int N>
bool is_zero(const Jet<N>& u) {
  bool z = u.v.re == 0.0 && u.v.im == 0.0;
  for (int i = 0; i < N; ++i) z = z && u.d[i].re == 0.0 && u.d[i].im == 0.0;
  return z;
}

// A jet of one partial (a directional derivative): value v, partial d.
inline Jet<1> dual(Complex v, Complex d = {}) {
  Jet<1> j;
  j.v = v;
  j.d[0] = d;
  return j;
}

// Whether a series' term t no longer moves its sum s: within 2^-60 of it in
// the 1-norm, in the value and (for a jet) in every partial.
inline bool settled(Complex t, Complex s) { return norm1(t) <= 0x1p-60 * norm1(s); }
template <int N>
bool settled(const Jet<N>& t, const Jet<N>& s) {
  bool ok = settled(t.v, s.v);
  for (int i = 0; i < N; ++i) ok = ok && settled(t.d[i], s.d[i]);
  return ok;
}

// Largest modulus over value and partials; NaN only when every one is NaN.
template <int N>
double max_modulus(const Jet<N>& u) {
  double m = std::hypot(u.v.re, u.v.im);
  for (int i = 0; i < N; ++i) m = std::fmax(m, std::hypot(u.d[i].re, u.d[i].im));
  return m;
}

}  // namespace jet

template <int N> Jet<N> operator*(const Jet<N>& a, const Jet<N>& b) { return jet::mul(a, b); }
template <int N> Jet<N> operator/(const Jet<N>& a, const Jet<N>& b) { return jet::div(a, b); }
template <int N> Jet<N> operator*(const Jet<N>& a, Complex c) { return jet::scale(a, c); }
template <int N> Jet<N> operator*(Complex c, const Jet<N>& a) { return jet::scale(a, c); }
template <int N> Jet<N> operator*(double x, const Jet<N>& a) { return jet::scale(a, Complex{x, 0.0}); }
template <int N> Jet<N> operator+(const Jet<N>& a, const Jet<N>& b) {
  Jet<N> r;
  r.v = a.v + b.v;
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] + b.d[i];
  return r;
}
template <int N> Jet<N> operator-(const Jet<N>& a, const Jet<N>& b) {
  Jet<N> r;
  r.v = a.v - b.v;
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] - b.d[i];
  return r;
}
template <int N> Jet<N> operator-(const Jet<N>& a) {
  Jet<N> r;
  r.v = -a.v;
  for (int i = 0; i < N; ++i) r.d[i] = -a.d[i];
  return r;
}

// numerics::root_on_side of the value of r, its partials negated with it.
template <int N> Jet<N> root_on_side(const Jet<N>& r, Complex k) {
  if (!negates_to_normal_root(r.v, k)) return r;
  Jet<N> out = -r;
  out.v = root_on_side(r.v, k);
  return out;
}

}  // namespace nuvrel::numerics
