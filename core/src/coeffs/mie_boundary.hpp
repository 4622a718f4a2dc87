// One boundary of a layered sphere's Mie sweep: its 4 x 4 matrix from the
// radial sets of its four arguments, M[b][a] in the pairs of the outer
// helicity b and the inner helicity a, and the parity form of an achiral
// boundary.
#pragma once

#include <array>

#include "lanes.hpp"
#include "mie_scaling.hpp"
#include "nuvrel/coeffs/mie.hpp"
#include "reactance.hpp"

namespace nuvrel::coeffs::mie {

// The four entries of a boundary matrix in one (outer b, inner a) pair, and
// the sign p = +1 for equal helicities, -1 otherwise.
struct Pair {
  int a, b;
  double p;
};

template <class F>
void each_pair(F&& f) {
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) f(Pair{a, b, a == b ? 1.0 : -1.0});
}

inline constexpr Complex kI{0.0, 1.0};

inline Complex scaled(Complex z, double x) { return {z.re * x, z.im * x}; }

// The four arguments of a boundary at size x: inner 0, inner 1, outer 0, outer 1.
inline std::array<Complex, 4> arguments(double x, const Material& in, const Material& out) {
  const Complex n_in = material::index(in), n_out = material::index(out);
  return {scaled(n_in - in.kappa, x), scaled(n_in + in.kappa, x), scaled(n_out - out.kappa, x),
          scaled(n_out + out.kappa, x)};
}

// The factors i (rho + p) z_b^2 / 2 of the pairs (outer b, inner a) at 2 a +
// b, rho = z_out / z_in: what M takes from the layers alone.
using Factors = std::array<Complex, 4>;
inline Factors pair_factors(const std::array<Complex, 4>& z, Complex z_in, Complex z_out) {
  const Complex rho = material::quotient(z_out, z_in);
  Factors f;
  each_pair([&](Pair q) { f[2 * q.a + q.b] = mul_i((rho + q.p) * (z[2 + q.b] * z[2 + q.b]) * 0.5); });
  return f;
}

// The radial sets of a boundary's four arguments.
using Sets = std::array<const RadialSet*, 4>;

// Both sides achiral: each helicity's arguments equal its partner's.
inline bool achiral(const std::array<Complex, 4>& z) { return z[1] == z[0] && z[3] == z[2]; }
inline bool achiral(const BoundaryRecord& r) { return achiral(r.z); }

// The four entries of M in the pair (outer b, inner a).
template <int A, int B>
void matrix_pair(const Sets& s, const Factors& f, Matrix4& m) {
  constexpr double p = A == B ? 1.0 : -1.0;
  const RadialSet& in = *s[A];
  const RadialSet& out = *s[2 + B];
  const Complex pc = f[2 * A + B], mc = -pc;
  m[B + 4 * A] = mc * (in.j * out.hr - p * in.jr * out.h);
  m[2 + B + 4 * A] = pc * (in.j * out.jr - p * in.jr * out.j);
  m[B + 4 * (2 + A)] = mc * (in.h * out.hr - p * in.hr * out.h);
  m[2 + B + 4 * (2 + A)] = pc * (in.h * out.jr - p * in.hr * out.j);
}

// What an achiral boundary's matrix takes from its sets, in N (Complex, or
// Lanes for two degrees): j, (z j)' / z, h, (z h)' / z inside and outside.
template <class N>
struct AchiralSets {
  N j, jr, h, hr, oj, ojr, oh, ohr;
};

// u v - p U w for p = +1 (plus) and p = -1 (minus) from one set of
// products: (p U) w is p (U w) part by part, exactly.
template <class N>
void both_signs(const N& u, const N& v, const N& uu, const N& w, N& plus, N& minus) {
  const N a = u * v;
  const auto rr = uu.re * w.re, ii = uu.im * w.im, ri = uu.re * w.im, ir = uu.im * w.re;
  plus = a - N{rr - ii, ri + ir};
  minus = a - N{(-rr) - (-ii), (-ri) + (-ir)};
}

// The eight distinct entries of an achiral boundary's matrix, 0, 1, 2, 3,
// 8, 9, 10, 11 (the helicities share their sets, so the pairs (0, 0) and (0,
// 1) share their products, and (1, 1) and (1, 0) repeat them bit for bit).
template <class N>
std::array<N, 8> achiral_entries(const AchiralSets<N>& s, const Factors& f) {
  N e0p, e0m, e2p, e2m, e8p, e8m, e10p, e10m;
  both_signs(s.j, s.ohr, s.jr, s.oh, e0p, e0m);
  both_signs(s.j, s.ojr, s.jr, s.oj, e2p, e2m);
  both_signs(s.h, s.ohr, s.hr, s.oh, e8p, e8m);
  both_signs(s.h, s.ojr, s.hr, s.oj, e10p, e10m);
  const Complex pc0 = f[0], mc0 = -pc0, pc1 = f[1], mc1 = -pc1;
  return {mc0 * e0p, mc1 * e0m, pc0 * e2p, pc1 * e2m, mc0 * e8p, mc1 * e8m, pc0 * e10p, pc1 * e10m};
}

inline AchiralSets<Complex> achiral_sets(const RadialSet& in, const RadialSet& out) {
  return {in.j, in.jr, in.h, in.hr, out.j, out.jr, out.h, out.hr};
}

// M of a boundary whose arguments have the sets s (achiral: s[1] and s[3]
// are s[0] and s[2]).
inline void boundary_matrix(const Sets& s, bool achiral, const Factors& f, Matrix4& m) {
  if (!achiral) {
    matrix_pair<0, 0>(s, f, m);
    matrix_pair<0, 1>(s, f, m);
    matrix_pair<1, 0>(s, f, m);
    matrix_pair<1, 1>(s, f, m);
    return;
  }
  const std::array<Complex, 8> e = achiral_entries(achiral_sets(*s[0], *s[2]), f);
  static constexpr int kAt[8][2] = {{0, 5}, {1, 4}, {2, 7}, {3, 6}, {8, 13}, {9, 12}, {10, 15}, {11, 14}};
  for (int k = 0; k < 8; ++k) m[kAt[k][0]] = m[kAt[k][1]] = e[k];
}

// x y + z w, where a zero amplitude contributes nothing (as in small::times);
// the sum starts at +0, so a term left out (or in Lanes, +0 added for it)
// changes no bit.
inline Complex combine(Complex x, Complex y, Complex z, Complex w) {
  const Complex zero{};
  Complex s{};
  if (!(y == zero)) s = s + x * y;
  if (!(w == zero)) s = s + z * w;
  return s;
}
inline Lanes combine(const Lanes& x, const Lanes& y, const Lanes& z, const Lanes& w) {
  const Mask2 ym = (y.re != 0.0) | (y.im != 0.0), wm = (w.re != 0.0) | (w.im != 0.0);
  const Lanes xy = x * y, zw = z * w;
  const Double2 zero{0.0, 0.0};
  const Lanes s{zero + (Double2)((Mask2)xy.re & ym), zero + (Double2)((Mask2)xy.im & ym)};
  return {s.re + (Double2)((Mask2)zw.re & wm), s.im + (Double2)((Mask2)zw.im & wm)};
}

// The parity columns past an achiral boundary with the entries m.
template <class N>
ParityOf<N> through(const std::array<N, 8>& m, const ParityOf<N>& p) {
  return {combine(m[0] + m[1], p.eu, m[4] + m[5], p.el), combine(m[2] + m[3], p.eu, m[6] + m[7], p.el),
          combine(m[0] - m[1], p.ou, m[4] - m[5], p.ol), combine(m[2] - m[3], p.ou, m[6] - m[7], p.ol)};
}
inline Parity through(const Matrix4& m, const Parity& p) {
  return through(std::array<Complex, 8>{m[0], m[1], m[2], m[3], m[8], m[9], m[10], m[11]}, p);
}

// Whether every layer is lossless (real epsilon, mu and kappa) in a host
// where the waves of both helicities propagate, and there the weights |k_h|
// (as |z_h| at the last boundary, arguments z): then the block per unit of
// flux, U = W T W^-1 with W = diag(1 / |k_h|), has I + 2 U unitary
// (reactance.hpp).
struct Flux {
  bool lossless = false;
  small::FluxBasis basis;
};

inline Flux flux(std::span<const Material> materials, const std::array<Complex, 4>& z) {
  Flux f;
  for (const Material& m : materials)
    if (m.epsilon.im != 0.0 || m.mu.im != 0.0 || m.kappa.im != 0.0) return f;
  for (int h = 0; h < 2; ++h) {
    if (z[2 + h].im != 0.0 || z[2 + h].re == 0.0) return f;
    f.basis.w[h] = std::fabs(z[2 + h].re);
  }
  f.lossless = true;
  return f;
}

}  // namespace nuvrel::coeffs::mie
