// The core's complex double: two doubles in NumPy's complex128 layout, with
// the plain product formula (std::complex calls __muldc3/__divdc3 and its
// pow goes through exp/log, which the numerics here must not do).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <span>
#include <type_traits>

#include "nuvrel/numerics/error.hpp"

namespace nuvrel {

// Two doubles in one SSE register (a GCC vector type), for code that runs
// two lanes of the same operations.
using Double2 = double __attribute__((vector_size(16)));

struct Complex {
  double re = 0.0;
  double im = 0.0;

  constexpr Complex() = default;
  constexpr Complex(double r) : re(r), im(0.0) {}  // NOLINT(implicit)
  constexpr Complex(double r, double i) : re(r), im(i) {}

  constexpr Complex operator-() const { return {-re, -im}; }
  constexpr Complex& operator+=(Complex o) { re += o.re; im += o.im; return *this; }
  constexpr Complex& operator-=(Complex o) { re -= o.re; im -= o.im; return *this; }
  constexpr Complex& operator*=(Complex o) {
    const double r = re * o.re - im * o.im;
    im = re * o.im + im * o.re;
    re = r;
    return *this;
  }
  constexpr Complex& operator*=(double s) { re *= s; im *= s; return *this; }
  constexpr Complex& operator/=(double s) { re /= s; im /= s; return *this; }
  inline Complex& operator/=(Complex o);
};

static_assert(sizeof(Complex) == 16, "Complex must match complex128");

constexpr Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
constexpr Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
constexpr Complex operator*(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
constexpr Complex operator*(Complex a, double s) { return {a.re * s, a.im * s}; }
constexpr Complex operator*(double s, Complex a) { return {s * a.re, s * a.im}; }
constexpr Complex operator/(Complex a, double s) { return {a.re / s, a.im / s}; }
constexpr Complex operator+(Complex a, double s) { return {a.re + s, a.im}; }
constexpr Complex operator+(double s, Complex a) { return {s + a.re, a.im}; }
constexpr Complex operator-(Complex a, double s) { return {a.re - s, a.im}; }
constexpr Complex operator-(double s, Complex a) { return {s - a.re, -a.im}; }
constexpr bool operator==(Complex a, Complex b) { return a.re == b.re && a.im == b.im; }

constexpr Complex conj(Complex z) { return {z.re, -z.im}; }
constexpr double real(Complex z) { return z.re; }
constexpr double imag(Complex z) { return z.im; }
// |z|^2 without scaling.
constexpr double norm(Complex z) { return z.re * z.re + z.im * z.im; }
inline double abs(Complex z) { return std::hypot(z.re, z.im); }
// |re| + |im|: a cheap magnitude for error sums and tests of size.
inline double norm1(Complex z) { return std::fabs(z.re) + std::fabs(z.im); }
// max(|re|, |im|): a scale to divide by; a NaN part leaves the other one (fmax).
inline double largest_part(Complex z) { return std::fmax(std::fabs(z.re), std::fabs(z.im)); }
inline double arg(Complex z) { return std::atan2(z.im, z.re); }
inline bool isfinite(Complex z) { return std::isfinite(z.re) && std::isfinite(z.im); }
inline bool isnan(Complex z) { return std::isnan(z.re) || std::isnan(z.im); }
// Both parts zero, of either sign.
constexpr bool is_zero(Complex z) { return z.re == 0.0 && z.im == 0.0; }
// Whether the three entries of a point or of a complex vector are finite (an
// object, so that it passes to the algorithms as it is).
inline constexpr struct {
  bool operator()(const std::array<double, 3>& p) const {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  }
  bool operator()(const std::array<Complex, 3>& v) const { return isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2]); }
} finite3{};
// Whether every entry of a run is finite (both parts of a complex one).
inline bool all_finite(std::span<const double> xs) noexcept {
  for (double x : xs)
    if (!std::isfinite(x)) return false;
  return true;
}
inline bool all_finite(std::span<const Complex> zs) noexcept {
  for (const Complex& z : zs)
    if (!isfinite(z)) return false;
  return true;
}
// Whether a number (a double, a complex number, a point or a complex
// vector) is finite: the one test every finiteness check uses.
inline constexpr struct {
  template <class T>
  bool operator()(const T& x) const {
    if constexpr (std::is_same_v<T, Complex>) return isfinite(x);
    else if constexpr (std::is_same_v<T, double>) return std::isfinite(x);
    else return finite3(x);
  }
} finite_number{};
// Whether every number in the lists is finite.
template <class... Lists>
bool all_finite_in(const Lists&... lists) {
  return (std::all_of(std::begin(lists), std::end(lists), finite_number) && ...);
}
// `text` as a non-finite-result error unless every number in the lists is
// finite: a derivative of finite inputs that leaves the double range.
template <class... Lists>
Status finite_or(const char* text, const Lists&... lists) {
  if (!all_finite_in(lists...)) return Error::non_finite(text);
  return ok_status();
}
// i * z
constexpr Complex mul_i(Complex z) { return {-z.im, z.re}; }
constexpr Complex polar1(double c, double s) { return {c, s}; }
inline Complex expi(double t) { return {std::cos(t), std::sin(t)}; }
namespace numerics {
// Phases of exact products of doubles: exp(i (x_1 y_1 + ... + x_n y_n)) of
// the exact products and their exact sum, where they leave the double range
// and the angle cannot be formed as a double but still has a value. Each
// product is reduced modulo 2 pi in integer arithmetic (Payne and Hanek's
// method with 2304 bits of 1/(2 pi)) to a 128-bit fraction of a turn; the
// fractions add modulo one turn, and only the final angle in [-pi, pi) is
// rounded. Accurate to about an ulp of the result. A non-finite factor gives
// NaN parts.
Complex expi_exact_dot(std::span<const double> x, std::span<const double> y);
}  // namespace numerics

// exp(i x y), also where the product x y of finite factors overflows: then
// the phase of the exact product.
inline Complex expi_product(double x, double y) {
  const double t = x * y;
  if (std::isfinite(t) || !std::isfinite(x) || !std::isfinite(y)) return expi(t);
  return numerics::expi_exact_dot({&x, 1}, {&y, 1});
}

namespace numerics {

// a / b scaled by the larger part of the divisor; a zero divisor gives
// non-finite parts and nothing else. The divisor taken apart (Divisor) serves
// many divisions by one b with the same operations; R is double or a lane
// type (lanes.hpp).
template <class R>
struct Divisor {
  R f, c1, d1, den;
};
inline Divisor<double> divisor(Complex b) {
  // fmax: a NaN part of the divisor leaves the other part as the scale.
  const double f = std::fmax(std::fabs(b.re), std::fabs(b.im));
  const double c1 = b.re / f, d1 = b.im / f;
  return {f, c1, d1, c1 * c1 + d1 * d1};
}
template <class R, class C>
[[gnu::always_inline]] inline C divide(const C& a, const Divisor<R>& d) {
  const R a1 = a.re / d.f, b1 = a.im / d.f;
  return C{(a1 * d.c1 + b1 * d.d1) / d.den, (b1 * d.c1 - a1 * d.d1) / d.den};
}
inline Complex complex_div(Complex a, Complex b) { return divide(a, divisor(b)); }

// Principal square root; the branch cut lies on the negative real axis and
// the sign of a zero imaginary part selects its side.
inline Complex csqrt(Complex z) {
  const double x = z.re, y = z.im;
  if (y == 0.0) {
    if (!std::signbit(x)) return {std::sqrt(x), y};
    const double s = std::sqrt(-x);
    return {0.0, std::signbit(y) ? -s : s};
  }
  if (!std::isfinite(x) || !std::isfinite(y)) {
    if (x == 0.0) {
      const double r = std::sqrt(std::fabs(y) * 0.5);
      return {r, std::signbit(y) ? -r : r};
    }
    const double h = std::hypot(x, y), th = std::atan2(y, x), s = std::sqrt(h);
    return {std::cos(th * 0.5) * s, std::sin(th * 0.5) * s};
  }
  const double m = std::fmax(std::fabs(x), std::fabs(y));
  if (m >= 1e-150 && m <= 1e150) {
    const double r = std::sqrt(std::fma(x, x, y * y));
    const double t = (std::fabs(x) + r) * 0.5;
    const double s = std::sqrt(t);
    if (x >= 0.0) return {s, y / (2.0 * s)};
    return {std::fabs(y) / (2.0 * s), std::copysign(s, y)};
  }
  const Complex w = csqrt(Complex{x / m, y / m});
  const double sm = std::sqrt(m);
  return {w.re * sm, w.im * sm};
}

// z with a zero imaginary part of either sign read as +0. A lossless
// medium (epsilon, mu, kappa or a wavenumber with Im 0) is lossless whatever
// the sign of its zero, which negating or conjugating a +0 flips: its roots
// are those of +0, the limit from the absorbing side. Every other z (also
// -1 - 1e-300i, which gains) comes back bit for bit.
inline Complex absorbing_side(Complex z) { return {z.re, z.im == 0.0 ? 0.0 : z.im}; }

// A radicand w of k^2 - kz^2 (or of 1 - kz^2 / k^2) with a zero imaginary
// part on the negative real axis, where that zero's sign picks the root, is
// given the sign of Im k^2 = 2 Re k Im k: at a real k the root is then the
// limit from k's absorbing side, Im k -> +0, for either sign of its zero.
// Arithmetic such as 1 - c c or a sum of signed zeros need not leave that
// sign. Every other w comes back bit for bit.
inline Complex on_side_of(Complex w, Complex k) {
  k = absorbing_side(k);
  if (w.im == 0.0 && w.re < 0.0) w.im = std::signbit(k.re) == std::signbit(k.im) ? 0.0 : -0.0;
  return w;
}

// Whether a root r of k^2 (or of k.k) lies opposite k, Re(k conj r) < 0, so
// that -r is the root on k's side. The principal root is a medium's signed
// wavenumber only where Re k > 0: double-negative media, and chiral ones
// with kappa > Re n, have Re k < 0.
inline bool opposite(Complex r, Complex k) { return k.re * r.re + k.im * r.im < 0.0; }

// Whether -r, not r, is the normal (axial) root that a medium of wavenumber
// k takes, r either root of k^2 - q^2: the one with Im >= 0, and where it is
// real and nonzero the one with the sign of Re k (Re >= 0 for Re k >= 0).
// That is the limit from an absorbing medium: a lossless medium of Re k < 0
// carries energy against the phase, so its up-going wave has kz < 0.
inline bool negates_to_normal_root(Complex r, Complex k) {
  const bool below = r.im < 0.0 || (r.im == 0.0 && r.re < 0.0);
  return below != (r.im == 0.0 && r.re != 0.0 && k.re < 0.0);
}

// That normal root from r, either root of k^2 - q^2: a negated real root
// keeps Im +0, the side of the negative axis that k_rho r approaches as Im k
// -> +0, where the Hankel functions of a negative argument take their cut.
inline Complex root_on_side(Complex r, Complex k) {
  if (!negates_to_normal_root(r, k)) return r;
  return {-r.re, r.im == 0.0 ? 0.0 : -r.im};
}

// The radial root of the medium embedding a cylinder, from its principal
// root r of k^2 - kz^2: a passive medium (Im k >= 0) takes the normal root,
// so that its outgoing waves decay away from the axis; an active one keeps r.
inline Complex embedding_root(Complex r, Complex k) { return k.im >= 0.0 ? root_on_side(r, k) : r; }

// z^e for e >= 1 by repeated squaring, one order of products for a real or
// a complex z.
template <class T>
T powu(T z, unsigned long long e) {
  while ((e & 1ULL) == 0) {
    z = z * z;
    e >>= 1;
  }
  if (e == 1) return z;
  T acc = z;
  while (e > 1) {
    e >>= 1;
    z = z * z;
    if (e & 1ULL) acc = acc * z;
  }
  return acc;
}

// z^k by repeated squaring; k < 0 raises the reciprocal.
inline Complex cpowi(Complex z, long long k) {
  if (k == 0) return {1.0, 0.0};
  if (k > 0) return powu(z, static_cast<unsigned long long>(k));
  const double n2 = norm(z);
  return powu(Complex{z.re / n2, -z.im / n2}, 0ULL - static_cast<unsigned long long>(k));
}

// exp with the corner cases of C99 Annex G that the jets rely on.
inline Complex cexp(Complex z) {
  const double x = z.re, y = z.im;
  if (std::isinf(x) && x > 0) {
    if (y == 0.0) return {x, y};
    if (!std::isfinite(y)) return {x, std::nan("")};
  } else if (std::isinf(x)) {
    if (!std::isfinite(y)) return {0.0, 0.0};
  } else if (std::isnan(x) && y == 0.0) {
    return z;
  }
  const double e = std::exp(x);
  return {e * std::cos(y), e * std::sin(y)};
}

// Principal logarithm.
inline Complex clog(Complex z) { return {std::log(std::hypot(z.re, z.im)), std::atan2(z.im, z.re)}; }

}  // namespace numerics

inline Complex exp(Complex z) { return numerics::cexp(z); }
inline Complex log(Complex z) { return numerics::clog(z); }

inline Complex operator/(Complex a, Complex b) { return numerics::complex_div(a, b); }
inline Complex& Complex::operator/=(Complex o) { return *this = numerics::complex_div(*this, o); }
inline Complex operator/(double s, Complex b) { return numerics::complex_div(Complex{s, 0.0}, b); }
inline Complex sqrt(Complex z) { return numerics::csqrt(z); }

}  // namespace nuvrel
