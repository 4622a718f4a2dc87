// The light-line threshold of layered particles and stacks: a layer whose
// normal wavenumber a (a sphere shell's helicity wavenumber, in units of
// the vacuum's; a cylinder shell's k_rho; a planar layer's kz) lies within
// 1/16 of its reference wavenumber b is crossed by the transfer of its
// tangential fields, built from solutions entire in a^2, rather than by its
// amplitudes, whose bases degenerate there.
#pragma once

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::numerics {

// |a| * 16 <= |b|, as the two hypot decide it: settled from the squared
// moduli where both lie in range and apart by more than their rounding (a
// few ulps, and absolute errors of subnormal squares far below 2^-40 |b|^2),
// so that only near ties and values out of range pay for the hypot.
inline bool near_light_line(Complex a, Complex b) {
  const double x = 256.0 * (a.re * a.re + a.im * a.im), y = b.re * b.re + b.im * b.im;
  if (y >= 0x1p-900 && y <= 0x1p900 && x <= 0x1p900) {
    if (x <= y * (1.0 - 0x1p-40)) return true;
    if (x >= y * (1.0 + 0x1p-40)) return false;
  }
  return abs(a) * 16.0 <= abs(b);
}

}  // namespace nuvrel::numerics
