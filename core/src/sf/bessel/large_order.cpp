// Debye's real-axis exponent at large orders (see large_order.hpp).
#include "large_order.hpp"

#include <cmath>

#include "nuvrel/numerics/double_double.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::sf::bessel::large_order {

namespace {

using numerics::DD;

// atan t (sign -1) or atanh t (sign +1) for 0 <= t <= 1 (t < 1 for atanh)
// to about 2^-104 relative: halvings f(t) = 2 f(t/(1 + sqrt(1 - sign t^2)))
// bring t below tan(pi/32) < 0.0985, where the Taylor series
// t + sign t^3/3 + ... reaches 2^-106 of t by t^33.
DD inverse_tangent(DD t, double sign) {
  double scale = 1.0;
  while (t.hi > 0.0985) {
    t = t / (DD(1.0) + numerics::dd_sqrt(DD(1.0) - (t * t) * sign));
    scale *= 2.0;
  }
  const DD t2 = (t * t) * sign;
  DD s = DD(1.0) / 35.0;
  for (int k = 16; k >= 0; --k) s = DD(1.0) / static_cast<double>(2 * k + 1) + t2 * s;
  return (t * s) * scale;
}
DD atan_dd(DD t) { return inverse_tangent(t, -1.0); }

// e^(i v) of a double-double v of any size: the leading part reduced
// exactly, the trailing one (below half an ulp of it) directly.
Complex expi_dd(DD v) {
  const double one = 1.0;
  return numerics::expi_exact_dot({&v.hi, 1}, {&one, 1}) * Complex{std::cos(v.lo), std::sin(v.lo)};
}

}  // namespace

Complex debye_phase(double nu, double nu_lo, double x) {
  const DD o{nu, nu_lo};
  // w^2 = (x - nu)(x + nu), both factors exact in double-double
  const DD w = numerics::dd_sqrt((DD(x) - o) * (DD(x) + o));
  if (w.hi <= nu) {
    // psi = w - nu atan(w/nu), below w in size
    return expi_dd(w - o * atan_dd(w / o));
  }
  // arccos(nu/x) = pi/2 - atan(nu/w) and w = x - nu^2/(x + w):
  // psi = x - nu pi/2 + delta, delta = nu atan(nu/w) - nu^2/(x + w) in (0, 0.38 nu)
  const DD delta = o * atan_dd(o / w) - o * (o / (DD(x) + w));
  // e^(-i nu pi/2) exact at integer and half-integer nu; its low part apart
  const SinCos q = sin_cos_pi(0.5 * nu);
  const double ql = 1.5707963267948966 * nu_lo;
  const Complex quarter = Complex{q.c, -q.s} * Complex{std::cos(ql), -std::sin(ql)};
  const double one = 1.0;
  return numerics::expi_exact_dot({&x, 1}, {&one, 1}) * quarter * expi_dd(delta);
}

DD debye_exponent(double nu, double nu_lo, double x) {
  const DD o{nu, nu_lo};
  const DD S = numerics::dd_sqrt((o - DD(x)) * (o + DD(x)));
  return S - o * inverse_tangent(S / o, 1.0);
}

}  // namespace nuvrel::sf::bessel::large_order
