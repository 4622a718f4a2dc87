#include "scaled_radial.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "nuvrel/numerics/scaled.hpp"

namespace nuvrel::coeffs::scaled {

namespace {

using numerics::complex_div;
using numerics::exponent_gap;
using numerics::is_exponent_end;

// e + k, k not at the other end: an exponent at an end of the range (a
// factor e^(+-y) beyond it) stays there, and a sum beyond it saturates, as
// in the scaled complex numbers.
std::int64_t plus(std::int64_t e, std::int64_t k) { return *numerics::add_exponents(e, k); }

// The binary exponent k of the larger part a of z, a = f 2^k with 1/2 <= f
// < 1 (0 for zero or non-finite z): read from the bits of normal numbers.
int exponent_of(Complex z) {
  const double a = std::fmax(std::fabs(z.re), std::fabs(z.im));
  if (a == 0.0 || !std::isfinite(a)) return 0;
  const auto biased = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52);
  return biased > 0 ? biased - 1022 : std::ilogb(a) + 1;
}

// A positive m 2^e (m within the range of doubles).
struct Size {
  double m;
  std::int64_t e;
};

// |a 2^ea|^2 + |b 2^eb|^2.
Size squares(Complex a, std::int64_t ea, Complex b, std::int64_t eb) {
  const std::int64_t e = std::max(ea, eb);
  return {norm(shifted(a, exponent_gap(ea, e))) + norm(shifted(b, exponent_gap(eb, e))), plus(e, e)};
}
// Between two sizes at the same end the mantissas decide.
std::int64_t difference(std::int64_t a, std::int64_t b) { return numerics::subtract_exponents(a, b).value_or(0); }
Size ratio(Size a, Size b) { return {a.m / b.m, difference(a.e, b.e)}; }

// a <= f b, for f within a few powers of two of 1.
bool at_most(Size a, double f, Size b) {
  if (!(a.m > 0.0)) return true;
  const std::int64_t d = difference(a.e, b.e);
  if (d > 64) return false;
  if (d < -64) return true;
  return (a.m / b.m) * std::bit_cast<double>(static_cast<std::uint64_t>(1023 + d) << 52) <= f;
}

// |m 2^e| on a logarithmic scale, for the larger of two values.
double log_size(Complex m, std::int64_t e) { return std::log2(abs(m)) + static_cast<double>(e); }

// The values at two neighbouring orders, f_(n-1) = a 2^e and f_n = b 2^e.
struct Pair {
  Complex a, b;
  std::int64_t e;
};

// One step f_(n+1) = (w2/z) f_n - f_(n-1), with inv = 1/z: rescaled first
// so that the product stays in range (|w2 inv| < 2^409 for |z| >= 2^-400).
// A run whose exponent is at an end keeps its mantissas as they are: every
// order shares that exponent, and their mantissas keep the ratios (|z| is
// then beyond 2^62, where the orders change slowly).
inline void step(Pair& p, double w2, Complex inv) {
  const double s = norm1(p.b);
  if (!is_exponent_end(p.e) && (s > 0x1p500 || (s < 0x1p-500 && s > 0.0))) {
    const int k = exponent_of(p.b);
    p.a = shifted(p.a, -k);
    p.b = shifted(p.b, -k);
    p.e = plus(p.e, k);
  }
  const Complex c = w2 * (inv * p.b) - p.a;
  p.a = p.b;
  p.b = c;
}

void normalise(Complex& m, std::int64_t& e) {
  if (is_exponent_end(e)) return;
  const int k = exponent_of(m);
  m = shifted(m, -k);
  e = plus(e, k);
}

// f_0 = f0 2^e, f_1 = f1 2^e.
struct Seeds {
  Complex f0, f1;
  std::int64_t e;
};

bool finite_run(const Run& r, std::uint32_t count) {
  for (std::uint32_t n = 0; n < count; ++n)
    if (!isfinite(r.m[n])) return false;
  return true;
}

// Both runs of the recurrence f_(n+1) = (2 (n + nu0)/w) f_n - f_(n-1) at w
// with Im w >= 0 from their seeds, then at conj(w) when lower is set. h
// (the first Hankel function) goes upwards, its stable direction above the
// real axis; so does j while h does not gain on it, and past that (the
// turning point, or where absorption makes j fall off) j comes from the
// ratios j_n / j_(n-1) = w / (2 (n + nu0) - w j_(n+1) / j_n) recurred
// downwards from far enough above both the top order and |w| that the start
// is forgotten, anchored at the larger of the last two upward values.
bool finish(Complex w, double nu0, std::uint32_t count, const Seeds& js, const Seeds& hs, bool lower, Run& j,
            Run& h) {
  const Complex inv = complex_div(Complex(1.0), w);
  h.m[0] = hs.f0;
  h.m[1] = hs.f1;
  h.e[0] = h.e[1] = hs.e;
  Pair ph{hs.f0, hs.f1, hs.e};
  for (std::uint32_t n = 1; n + 1 < count; ++n) {
    step(ph, 2.0 * (n + nu0), inv);
    h.m[n + 1] = ph.b;
    h.e[n + 1] = ph.e;
  }
  j.m[0] = js.f0;
  j.m[1] = js.f1;
  j.e[0] = j.e[1] = js.e;
  Pair pj{js.f0, js.f1, js.e};
  // |f_n|^2 + |f_(n+1)|^2 of h over that of j, and its least value
  Size least = ratio(squares(hs.f0, hs.e, hs.f1, hs.e), squares(js.f0, js.e, js.f1, js.e));
  std::uint32_t up = 1;
  for (std::uint32_t n = 1; n + 1 < count; ++n) {
    Pair next = pj;
    step(next, 2.0 * (n + nu0), inv);
    const Size gain = ratio(squares(h.m[n], h.e[n], h.m[n + 1], h.e[n + 1]), squares(next.a, next.e, next.b, next.e));
    if (!at_most(gain, 4.0, least)) break;
    if (at_most(gain, 1.0, least)) least = gain;
    pj = next;
    j.m[n + 1] = pj.b;
    j.e[n + 1] = pj.e;
    up = n + 1;
  }
  if (up + 1 < count) {
    const double az = abs(w), top = count;
    double above = std::max(top, az + 4.0 * std::cbrt(az)) + 24.0;
    // Off the real axis the start is forgotten well before |w|: below the
    // turning point |h_n / j_n|^2 grows as exp(2 n^2 Im w / |w|^2) (the
    // phases of Hankel's expansions), by e^60 from the top order to
    // sqrt(top^2 + 30 |w|^2 / Im w).
    if (w.im > 0.0) above = std::min(above, std::sqrt(top * top + 30.0 * (az / w.im) * az) + 24.0);
    if (!(above <= 1e6)) return false;
    Complex r[kOrders];
    Complex ratio{};
    for (auto l = static_cast<std::uint32_t>(above); l >= up; --l) {
      ratio = complex_div(w, Complex(2.0 * (l + nu0)) - w * ratio);
      if (l < count) r[l] = ratio;
    }
    if (log_size(j.m[up - 1], j.e[up - 1]) > log_size(j.m[up], j.e[up])) {
      j.m[up] = r[up] * j.m[up - 1];
      j.e[up] = j.e[up - 1];
    }
    for (std::uint32_t l = up + 1; l < count; ++l) {
      j.m[l] = r[l] * j.m[l - 1];
      j.e[l] = j.e[l - 1];
      normalise(j.m[l], j.e[l]);
    }
  }
  for (std::uint32_t n = 0; n < count; ++n) {
    normalise(j.m[n], j.e[n]);
    normalise(h.m[n], h.e[n]);
  }
  if (lower) {
    // f(conj w) = conj(f(w)) for j, and h(conj w) = conj(2 j(w) - h(w)), the
    // second Hankel function at w, whose terms never cancel there (DLMF 10.11.9)
    for (std::uint32_t n = 0; n < count; ++n) {
      const std::int64_t e = log_size(j.m[n], j.e[n]) + 1.0 >= log_size(h.m[n], h.e[n]) ? j.e[n] : h.e[n];
      h.m[n] = conj(shifted(2.0 * j.m[n], exponent_gap(j.e[n], e)) - shifted(h.m[n], exponent_gap(h.e[n], e)));
      h.e[n] = e;
      normalise(h.m[n], h.e[n]);
      j.m[n] = conj(j.m[n]);
    }
  }
  return finite_run(j, count) && finite_run(h, count);
}

// The argument's half plane and the checks common to both kinds.
bool upper(std::uint32_t count, Complex z, Complex& w) {
  if (count < 2 || count > kOrders || !isfinite(z)) return false;
  const double az = abs(z);
  if (!(az >= 0x1p-400 && az <= 0x1p400)) return false;
  w = z.im < 0.0 ? conj(z) : z;
  return true;
}

// e^(+-y) as a mantissa and a binary exponent.
numerics::ScaledComplex exp_of(double y) { return numerics::scaled_exp(Complex{y, 0.0}); }

Seeds seeds(Complex f0, Complex f1, const numerics::ScaledComplex& factor) {
  Seeds s{f0 * factor.mantissa, f1 * factor.mantissa, factor.exponent};
  const int k = std::max(exponent_of(s.f0), exponent_of(s.f1));
  s.f0 = shifted(s.f0, -k);
  s.f1 = shifted(s.f1, -k);
  s.e = plus(s.e, k);
  return s;
}

// J_0, J_1, H1_0, H1_1 at |w| > 600 from Hankel's expansions (DLMF 10.17.5,
// 10.17.6; their terms fall by about k/(2|w|) each), with e^(-+y) apart.
void hankel_seeds(Complex w, Seeds& js, Seeds& hs) {
  const Complex iw = mul_i(complex_div(Complex(1.0), w));
  const Complex k = complex_div(Complex(0.79788456080286535588), numerics::csqrt(w));  // sqrt(2/(pi w))
  const Complex e1{std::cos(w.re), std::sin(w.re)};
  // e^(-i pi/4), e^(-3 i pi/4)
  const Complex turn[2] = {{0.70710678118654752440, -0.70710678118654752440},
                           {-0.70710678118654752440, -0.70710678118654752440}};
  Complex jv[2], hv[2];
  for (int nu = 0; nu < 2; ++nu) {
    const double mu4 = 4.0 * nu * nu;
    Complex s1 = 1.0, s2 = 1.0, t = 1.0;
    for (int n = 1; n < 60; ++n) {
      const double odd = 2.0 * n - 1.0;
      t = t * iw * ((mu4 - odd * odd) / (8.0 * n));
      s1 += t;
      s2 += (n & 1) ? -t : t;
      if (norm1(t) < 1e-17 * norm1(s1)) break;
    }
    // H1 = k e^(i(w - nu pi/2 - pi/4)) s1, H2 the conjugate phase with s2;
    // J = (H1 + H2)/2, where H1 is below e^(-1200) of H2 and drops out
    const Complex p = e1 * turn[nu];
    hv[nu] = k * p * s1;
    jv[nu] = 0.5 * (k * conj(p) * s2);
  }
  js = seeds(jv[0], jv[1], exp_of(w.im));
  hs = seeds(hv[0], hv[1], exp_of(-w.im));
}

}  // namespace


bool spherical_runs(std::uint32_t count, Complex z, Run& j, Run& h) {
  Complex w;
  if (!upper(count, z, w)) return false;
  const Complex inv = complex_div(Complex(1.0), w), inv2 = inv * inv;
  const double y = w.im, c = std::cos(w.re), s = std::sin(w.re);
  // sin w e^-y and cos w e^-y, with cosh y e^-y = (1 + e^-2y)/2 and sinh y e^-y = (1 - e^-2y)/2
  const double q = std::exp(-2.0 * y), d = -std::expm1(-2.0 * y);
  const Complex sw{s * (1.0 + q) * 0.5, c * d * 0.5}, cw{c * (1.0 + q) * 0.5, -s * d * 0.5};
  // j_0 = sin w / w, j_1 = (sin w / w - cos w)/w (DLMF 10.49.3); h_0 = -i e^(iw)/w,
  // h_1 = -e^(iw) (1/w + i/w^2) (DLMF 10.49.6), with e^(iw) = e^(i Re w) e^-y
  const Complex j0 = sw * inv;
  const Complex j1 = abs(w) < kSeriesLimit ? sf::bessel::spherical_j_series(1, w) * std::exp(-y) : (j0 - cw) * inv;
  const Complex e1{c, s};
  const Complex h0 = mul_i(-(e1 * inv)), h1 = -(e1 * (inv + mul_i(inv2)));
  return finish(w, 0.5, count, seeds(j0, j1, exp_of(y)), seeds(h0, h1, exp_of(-y)), z.im < 0.0, j, h);
}

bool cylindrical_runs(std::uint32_t count, Complex z, Run& j, Run& h) {
  Complex w;
  if (!upper(count, z, w)) return false;
  Seeds js, hs;
  if (w.im <= 600.0) {
    // in range: the evaluator's own values
    Complex jv[2], hv[2];
    if (!sf::bessel::routine(sf::bessel::kJ, 0.0, w, 2, jv).ok ||
        !sf::bessel::routine(sf::bessel::kH1, 0.0, w, 2, hv).ok)
      return false;
    js = seeds(jv[0], jv[1], numerics::ScaledComplex{});
    hs = seeds(hv[0], hv[1], numerics::ScaledComplex{});
  } else {
    hankel_seeds(w, js, hs);
  }
  return finish(w, 0.0, count, js, hs, z.im < 0.0, j, h);
}

bool cylindrical_jets(std::int32_t m, Complex z, Jet& regular, Jet& outgoing, Complex* next) {
  const std::uint32_t am = m < 0 ? 0u - static_cast<std::uint32_t>(m) : static_cast<std::uint32_t>(m);
  if (am > 128) return false;
  Run j, h;
  if (!cylindrical_runs(am + 2, z, j, h)) return false;
  // C_(-m) = (-1)^m C_m (DLMF 10.4.1, 10.4.2); f' = m f/z - C_(m+1),
  // f'' = (m^2/z^2 - 1) f - f'/z (DLMF 10.6.2, 10.2.1), as cylindrical_radial forms them
  const double s = (m < 0 && (am & 1u)) ? -1.0 : 1.0, mf = am;
  auto jet = [&](const Run& r, Jet& out) {
    const Complex f = s * r.m[am], next = s * shifted(r.m[am + 1], exponent_gap(r.e[am + 1], r.e[am]));
    out.m.f = f;
    out.m.df = mf * complex_div(f, z) - next;
    out.m.d2f = (complex_div(complex_div(Complex(mf * mf), z), z) - 1.0) * f - complex_div(out.m.df, z);
    out.e = r.e[am];
    return isfinite(out.m.f) && isfinite(out.m.df) && isfinite(out.m.d2f);
  };
  if (!(jet(j, regular) && jet(h, outgoing))) return false;
  if (next != nullptr) {
    // C_(|m|+1) of J and C_(|m|-1) of H(1) (C_(-1) = -C_1), each at its jet's scale
    const std::uint32_t below = am == 0 ? 1 : am - 1;
    next[0] = s * shifted(j.m[am + 1], exponent_gap(j.e[am + 1], j.e[am]));
    next[1] = (am == 0 ? -s : s) * shifted(h.m[below], exponent_gap(h.e[below], h.e[am]));
  }
  return true;
}

}  // namespace nuvrel::coeffs::scaled
