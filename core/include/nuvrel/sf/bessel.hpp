// Bessel and Hankel functions of real order and complex argument, their
// spherical forms f_n(z) = sqrt(pi/(2z)) F_(n+1/2)(z), first and second
// derivatives, order sequences and the radial functions of the waves.
//
// Naming: the single-value entry that other code calls "sf::bessel" is
// sf::bessel::value here (a function cannot share the namespace's name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>
#include <utility>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::sf {

// The refusal of an outgoing spherical wave at k r = 0.
inline constexpr const char* kSphericalAtZero = "outgoing spherical waves are singular at zero";

namespace bessel {

// Function codes: 0 = J, 1 = Y, 2 = H(1), 3 = H(2).
enum Kind : std::uint8_t { kJ = 0, kY = 1, kH1 = 2, kH2 = 3 };

// z with a zero imaginary part made +0 on the negative real axis: a zero of
// either sign there takes the principal branch, arg z = pi (NumPy writes a
// negated real as -x - 0j). Every entry below reads z through it.
inline Complex principal_side(Complex z) {
  if (z.im == 0.0 && z.re < 0.0) z.im = 0.0;
  return z;
}

// ---------------------------------------------------------------------------
// The evaluator of non-negative order.

enum class RoutineError : std::uint8_t { Invalid, Overflow, TotalLoss, NoConvergence };

struct RoutineStatus {
  bool ok = true;
  bool reduced = false;  // more than half the digits may be lost (|z| or nu above 1/sqrt(eps))
  RoutineError error = RoutineError::Invalid;
};

// F_(nu+j)(z) for j = 0..n-1 of kind 0..3 into out[0..n-1]; nu >= 0 finite.
// On the negative real axis the upper side of the cut (arg z = pi).
// Values below the smallest double come out as (possibly signed) zeros; a
// value above the largest is the Overflow error. Invalid: non-finite or
// negative order, non-finite z, n = 0, z = 0 for Y and the Hankel functions.
RoutineStatus routine(std::uint8_t kind, double nu, Complex z, std::size_t n, Complex* out);

// The same values times 2^-scale (scale >= 0): for callers that multiply by a
// factor below 1 where the values alone pass the largest double.
RoutineStatus routine_scaled(std::uint8_t kind, double nu, Complex z, std::size_t n, long scale, Complex* out);

// j_nu(z) = sqrt(pi/(2z)) J_(nu+1/2)(z) (derivative 0) or its first or second
// derivative at 0 < |z| < 2 and nu > -1/2, from the power series
// (sqrt(pi)/2) (z/2)^nu / Gamma(nu + 3/2) sum_k (-z^2/4)^k / (k! (nu + 3/2)_k)
// (DLMF 10.2.2 with 10.47.3) carried with its own binary exponent and rounded
// once: also where J_(nu+1/2) alone lies below the smallest double or nu/z
// above the largest. 0 from order 300 on; false where the result passes the
// largest double.
bool spherical_j_small(double nu, Complex z, std::uint8_t derivative, Complex& out);

// The error of a failed routine call with its text.
Error package_error(RoutineError e);
inline constexpr const char* kOverflowText = "overflow: result magnitude exceeds representable range";
inline constexpr const char* kNoConvergenceText = "convergence failure: algorithm did not meet termination criteria";

// sin(pi u), cos(pi u) for u >= 0, exact at the integers and half-integers.
struct SinCos {
  double s;
  double c;
};
SinCos sin_cos_pi(double u);

// sqrt(pi/(2z)), principal; -i sqrt(pi/(2|z|)) on the negative real axis
// (arg z = pi), so that f_n of integer n is continuous across it.
Complex spherical_factor(Complex z);

using Sequence = numerics::Buffer<Complex>;
using Pair = std::pair<Complex, Complex>;

// ---------------------------------------------------------------------------
// Per-element functions (any real order).

// F_(order + halves/2)(z), cylindrical; the reflections to negative orders
// take the sine and cosine of pi (order + halves/2) from the exact order.
// With scale > 0 the value times 2^-scale.
Result<Complex> shifted_order(double order, int halves, Complex z, std::uint8_t kind, long scale = 0);

// sqrt(pi/(2z)) F_(order + halves/2)(z), also where F alone passes the
// largest double and the product does not.
Result<Complex> spherical_shifted(double order, int halves, Complex z, std::uint8_t kind);

// F_order(z) (spherical: f_order(z)).
Result<Complex> single_order(double order, Complex z, std::uint8_t kind, bool spherical);

// The value (derivative 0) or the first or second derivative in z.
Result<Complex> value(double order, Complex z, std::uint8_t kind, bool spherical, std::uint8_t derivative);
// value(n[i], x[i] + 0i, kind, true, derivative) of 8 elements at real
// arguments x[i], for those of small integer order at moderate x > 0, where
// several run side by side: bit i of the result is set for each element so
// computed (out[i] the same bits as value's); the others are left.
// Derivatives 0 and 1.
std::uint32_t spherical_block(std::uint8_t kind, std::uint8_t derivative, const double* n, const double* x,
                              Complex* out);

// Orders order, order + 1, ..., order + n - 1 (any sign), exactly n values.
Result<Sequence> sequence(std::uint8_t kind, double order, Complex z, std::size_t n);

// A two-value sequence as a pair.
Result<Pair> sequence_length_error(Result<Sequence> seq);

// (H(1)_(n-1)(z), H(1)_n(z)).
Result<Pair> hankel1_pair(std::int32_t n, Complex z);

// j_l(x) or j_l'(x) at 0 < x < 1/2, l <= 256, from the power series of
// spherical_radial in real arithmetic: the real part of its value at x + 0i,
// bit for bit (its imaginary part is +0 there).
Complex spherical_j_series(std::uint32_t l, double x, bool derivative);
// j_l(z) at |z| < 1/2, l <= 256, from the same series in complex arithmetic.
Complex spherical_j_series(std::uint32_t l, Complex z);

// (f_nu(z), f_(nu+1)(z)) of the spherical function of the kind.
Result<Pair> spherical_pair(std::uint8_t kind, double order, Complex z);

// h_first(z), ..., h_last(z) (first-kind spherical Hankel; one value when last < first).
Result<Sequence> spherical_hankel_sequence(std::uint32_t first, std::uint32_t last, Complex z);
// Whether the values of that sequence at this z do not depend on `first`
// for any first satisfying this test: then the value of each degree is the
// same bits whichever such first (and the same last) a sequence starts from.
bool spherical_hankel_start_free(std::uint32_t first, Complex z);
// The same for sequences ending at `last`: also true for the starts whose
// values all come from one upward recurrence of K from the lowest order.
bool spherical_hankel_start_free(std::uint32_t first, std::uint32_t last, Complex z);

// (h_(l-1)(x), h_l(x)) at real x, 1 <= l <= |x| and 1/2 <= |x| < 2^52, from
// the upward recurrence in double: within a few ulps of |h_l|, which does not
// vanish on the real axis; j_l and y_l share that envelope there, so each part
// has that absolute accuracy (near their zeros not rounded once, as the other
// forms give them). For callers that use the complex values only; empty
// elsewhere.
std::optional<Pair> spherical_hankel_pair_double(std::uint32_t l, double x);

}  // namespace bessel

// A radial function with its first and second derivative in z.
struct Radial {
  Complex f;
  Complex df;
  Complex d2f;
};

// j_l (or h_l = j_l + i y_l when singular), 0 <= l <= 256; d2f is left 0
// unless second (f and df are the same either way).
Result<Radial> spherical_radial(std::uint32_t l, Complex z, bool singular, bool second = true);

// The radial functions of degrees 1 ... lmax at one argument, entry l - 1 for
// degree l: one recurrence for all degrees where spherical_radial would run
// one per degree, its own result where it fails (or takes a per-degree form).
std::vector<Result<Radial>> spherical_radial_sequence(std::uint32_t lmax, Complex z, bool singular);

// J_m (or H(1)_m when singular), |m| <= 256.
Result<Radial> cylindrical_radial(std::int32_t m, Complex z, bool singular);

}  // namespace nuvrel::sf
