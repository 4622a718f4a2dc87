// Complementary error function of complex argument and its scaled forms, at
// full double precision (libcerf underneath; measured against mpmath to a
// relative error below 1e-13 for |z| <= 25 and 5e-13 for |z| <= 100, where
// the conditioning of exp(-z^2) itself dominates).
#pragma once

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::sf {

// erfc(z) = 1 - erf(z) (DLMF 7.2.2).
Complex erfc(Complex z);

// erfcx(z) = exp(z^2) erfc(z) (DLMF 7.2.3 scaled).
Complex erfcx(Complex z);

// Faddeeva w(z) = exp(-z^2) erfc(-iz) (DLMF 7.2.3).
Complex faddeeva_w(Complex z);

}  // namespace nuvrel::sf
