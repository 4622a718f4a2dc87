// Upper incomplete gamma function Gamma(a, z) of integer and half-integer
// degree and complex argument, principal branch (cut along the negative real
// axis; the sign of a zero imaginary part selects the side), and the tools
// the Kambe integrals reuse.
#pragma once

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::sf {

// Gamma(a, z) for 2a integral. Checks nothing and never fails: the value may
// be infinite or NaN.
Complex incgamma(double a, Complex z);

// The checked element of the incgamma ufunc and incgamma_scalar: the domain
// check, then Gamma(a, z); fails instead of returning a value no method could
// confirm or one outside the double range (also at the pole z = 0, a <= 0).
Result<Complex> incgamma_element(double a, Complex z);

namespace integrals {

inline constexpr const char* kIncgammaDomainText =
    "gamma degree must be an integer or half-integer in [-128, 128], and z finite";
inline constexpr const char* kIncgammaNotConvergedText =
    "incomplete gamma continued fraction did not converge";
// The checked elements of incgamma and intkambe fail with this where the
// value leaves the double range (the text of the Bessel family's overflow).
inline constexpr const char* kOverflowText = "overflow: result magnitude exceeds representable range";

// a finite, |a| <= 128, 2a integral, z finite.
Status check_incgamma_domain(double a, Complex z);

// A value with its error magnitude h: h times the machine epsilon bounds
// the absolute error.
struct SeriesValue {
  Complex value;
  double h = 0.0;
};

// Gamma(a, z) by the power series about z = 0 (DLMF 8.7.3, 8.4.15), any
// real degree.
SeriesValue incgamma_series(double a, Complex z);

struct FractionValue {
  Complex value;
  bool converged = false;
};

// e^z z^(-a) Gamma(a, z) by its continued fraction (DLMF 8.9.2), modified
// Lentz, at most 1000 steps; the flag says whether it met its tolerance.
FractionValue incgamma_continued_fraction(double a, Complex z);

// z^c for integer or half-integer c: repeated squaring, times the principal
// square root for the half.
Complex power_half_integer(Complex z, double c);

// Gamma(a, z) with the report of an unconfirmed value: the same value as
// incgamma, and reliable = false when it rests on a continued fraction that
// did not converge and no other method could replace it.
struct IncgammaValue {
  Complex value;
  bool reliable = true;
};
IncgammaValue incgamma_checked(double a, Complex z);

}  // namespace integrals
}  // namespace nuvrel::sf
