// Debye's expansions of J and H(1) for large orders away from the turning
// point, at zeta in the closed first quadrant (DLMF 10.19.3, 10.19.6 continued
// into the complex plane; 10.41.10 for the polynomials u_k):
//   J_nu(zeta)  ~ e^(nu xi) / sqrt(2 pi S)  sum u_k(p)/nu^k,
//   H1_nu(zeta) ~ -2i e^(-nu xi) / sqrt(2 pi S)  sum (-1)^k u_k(p)/nu^k,
// S = sqrt(nu^2 - zeta^2) (principal; -i sqrt(zeta^2 - nu^2) on the real axis beyond nu),
// p = nu/S, nu xi = S + nu ln(zeta/(nu + S)). The exponent is formed in
// double-double: J changes by |S| times the relative change of zeta, so its
// rounding in double would cost |S| ulps at orders in the thousands.
#pragma once

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::sf::bessel::debye {

// A value m e^L phase with |phase| = 1 and m of moderate size; e^L is applied
// by the caller, which may lie outside the range of doubles.
struct Part {
  Complex m;
  double L;
  Complex phase;
};

struct Values {
  Part j, h1;
  // J = j + h1/2 beyond the Stokes line Im xi = 0 through the turning point
  // (towards the real axis past nu), where H2 = 2j; J = j elsewhere
  bool j_adds_half_h1;
};

// Whether the expansions reach the rounding level within their terms at
// order nu and zeta: nu large and zeta away from the turning point nu.
bool applies(double nu, Complex zeta);

// The orders nu + j, 0 <= j < n, that applies() rejects: those with
// first <= j < last (first = last = n when there are none; they lie in one
// run about the turning point).
struct Rejected {
  long first, last;
};
Rejected rejected(double nu, Complex zeta, long n);

// Whether order nu at real x had better take these expansions (directly or
// through a short recurrence across the turning point) than the real-axis
// recurrences, which run through every order below nu.
bool preferred(double nu, double x);

// J_nu(zeta) and H1_nu(zeta) where applies(nu, zeta), of the order
// nu + nu_lo (|nu_lo| below half an ulp of nu); false when the sums did not
// settle.
bool expand(double nu, Complex zeta, Values& out, double nu_lo = 0.0);

}  // namespace nuvrel::sf::bessel::debye
