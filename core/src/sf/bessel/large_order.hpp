// Debye's exponent nu xi on the real axis at large orders and arguments,
// where debye.cpp's double-double form no longer holds it. Beyond the turning
// point its phase psi = w - nu arccos(nu/x), w = sqrt(x^2 - nu^2) (DLMF
// 10.19.6 with nu sec beta = x), grows to about x, and its terms to nu pi/2,
// beyond what double-double keeps to the rounding level: x and the quarter
// turns of nu go through exact reductions, only the rest (below nu in size)
// is formed in double-double. Below it the real exponent is formed from atanh.
#pragma once

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/double_double.hpp"

namespace nuvrel::sf::bessel::large_order {

// Orders from which the real-axis phase is formed here, and from which the
// paths for lower orders (recurrences through every order from 0) are closed.
constexpr double kFrom = 1e6;
// Below this x (or phase, off the axis) debye.cpp's own phase keeps every
// digit: its trailing part, under half an ulp, enters to first order, whose
// error stays below 3e-17.
constexpr double kPhaseFrom = 0x1p26;

// Whether order nu at zeta (closed first quadrant) takes this phase.
inline bool takes_phase(double nu, Complex zeta) {
  return zeta.im == 0.0 && zeta.re > nu && (nu > kFrom || zeta.re > kPhaseFrom);
}

// e^(i psi) at the order nu + nu_lo (|nu_lo| below half an ulp of nu) and
// real x > nu + nu_lo.
Complex debye_phase(double nu, double nu_lo, double x);

// Below the turning point the exponent nu (tanh alpha - alpha), nu sech alpha = x,
// of J's e^(nu xi) (DLMF 10.19.3) suffers alike at large orders: it is S - nu
// atanh(S/nu), S = sqrt(nu^2 - x^2), whose terms near nu^(2/3) in size cancel
// to some hundreds, where a logarithm to 1e-22 would cost nu 1e-22.
inline bool takes_exponent(double nu, Complex zeta) { return nu > kFrom && zeta.im == 0.0 && zeta.re < nu; }

// That exponent in double-double, order nu + nu_lo, 0 < x < nu + nu_lo.
numerics::DD debye_exponent(double nu, double nu_lo, double x);

}  // namespace nuvrel::sf::bessel::large_order
