// The steps of the Cartesian solid harmonics R_l^m and their gradients, for
// any number type: C is Complex or numerics::ComplexLanes<W>, R the matching
// real type (double or RealLanes<W>), S anything with `value` and a three-entry
// `gradient` of C. harmonics.cpp builds its values (and, around these steps,
// the Hessians) from them, and the lane form runs the same operations on
// several points at once.
#pragma once

#include <array>
#include <cstdint>

#include "nuvrel/numerics/lanes.hpp"

namespace nuvrel::sf::harmonics {

template <class C>
struct SolidGradient {
  C value;
  std::array<C, 3> gradient;
};

// R <- w c R with c = x + i y (dc = (1, i, 0)), by the product rule.
template <class S, class C>
NUVREL_LANES void sectoral_gradient_step(S& r, const S& o, double w, const C& c) {
  r.value = w * (c * o.value);
  r.gradient[0] = w * (o.value + c * o.gradient[0]);
  r.gradient[1] = w * (mul_i(o.value) + c * o.gradient[1]);
  r.gradient[2] = w * (c * o.gradient[2]);
}

// R_j = K z R_(j-1) - L r2 R_(j-2) (DLMF 14.10.3 in solid form) and its
// gradient, into n; cur holds R_(j-1), prev R_(j-2).
template <class S, class R>
NUVREL_LANES void degree_gradient_step(S& n, const S& prev, const S& cur, double K, double L, const std::array<R, 3>& p,
                                       const R& r2) {
  const R z = p[2];
  n.value = K * (z * cur.value) - L * (r2 * prev.value);
  for (int a = 0; a < 3; ++a) {
    auto kt = z * cur.gradient[a];
    if (a == 2) kt += cur.value;
    n.gradient[a] = K * kt - L * (2.0 * p[a] * prev.value + r2 * prev.gradient[a]);
  }
}

// The recurrence coefficients of degree j at order a.
inline void degree_coefficients(std::uint32_t j, std::uint32_t a, double& K, double& L) {
  const double den = static_cast<double>(j - a);
  K = (2.0 * j - 1.0) / den;
  L = (static_cast<double>(a) + j - 1.0) / den;
}

// R_l^(-a) = (-1)^a (l-a)!/(l+a)! conj(R_l^a): every entry e becomes
// conj(e) f, then (split) e f2. The ratio alone underflows for large l + a
// (1/256! ~ 1e-507) while the product is representable: there it is applied
// in two halves.
struct Reflection {
  double f = 1.0, f2 = 1.0;
  bool split = false;
};
Reflection reflection(std::int32_t l, std::uint32_t a);

template <class C>
NUVREL_LANES C reflect_entry(const C& e, const Reflection& r) {
  C out = conj(e) * r.f;
  if (r.split) out = out * r.f2;
  return out;
}

}  // namespace nuvrel::sf::harmonics
