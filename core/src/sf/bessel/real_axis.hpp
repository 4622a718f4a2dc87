// Bessel functions of integer and half-integer order on the real axis where
// they oscillate (order up to a little beyond |x|), in double-double arithmetic from sine and
// cosine of an exactly reduced argument: absolute errors of about half an
// ulp of the local envelope |H|, so that relative accuracy near the zeros is
// limited only by their conditioning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/double_double.hpp"

namespace nuvrel::sf::bessel::real_axis {

using numerics::DD;

struct SinCosDD {
  DD s, c;
};
// sin x and cos x, |x| < 2^52, to about 1e-22 absolute.
SinCosDD sin_cos(double x);

// ln v for a normal v > 0, to about 1e-22 absolute.
DD log_dd(double v);

// The largest real |x| of these forms; beyond it no digit of the phase is left.
constexpr double kMaxArg = 4503599627370496.0;  // 2^52

// Whether the spherical functions of integer order n >= 0 at real x take
// these forms: 0.5 <= |x| < 2^52 and n <= spherical_top(x).
bool spherical_applies(double order, double x);
// The largest such order, floor(|x| + 2 cbrt|x|).
double spherical_top(double x);
// Whether y_n takes these forms, also beyond spherical_top(x) and below
// |x| = 1/2: y_n grows with n there and its upward recurrence stays stable
// (integer orders 0 .. 199, 2^-60 <= |x| < 2^52).
bool spherical_y_applies(double order, double x);

// j_n at integer orders spherical_top(x) < n <= 199 and 1/2 <= |x| < 2^52,
// where j_n decays with n: from y_n, y_(n+1), the ratio j_(n+1)/j_n by
// Miller's backward recurrence and the Wronskian. False where y_(n+1) nears
// the largest double (j_n then nears the smallest).
bool spherical_j_beyond(std::uint32_t n, double x, double& j);

// The spherical function of the kind (0 J, 1 Y, 2 H1, 3 H2) and integer
// orders first .. first + count - 1 at real x (all of them with
// spherical_applies), values into f[], and when given, first and second
// derivatives into df[] and d2f[].
void spherical(std::uint8_t kind, std::uint32_t first, std::size_t count, double x, Complex* f, Complex* df,
               Complex* d2f);

// value(n[i], x[i] + 0i, kind, true, derivative) for 8 elements at once
// where 0 <= n[i] <= 32 is an integer and 0 < x[i] < 2^20 takes value()'s
// real-axis forms: spherical() (spherical_applies, and for y_n also
// spherical_y_applies), and for j_n (also in h_n) beyond the oscillating
// region at x >= 1/2 spherical_j_beyond, lane by lane; its value or (with
// derivative) its first derivative into f[i] where finite: bit i of the result
// is set for each element so computed (the same bits); none where the
// processor lacks the vector forms.
std::uint32_t spherical_lanes(std::uint8_t kind, bool derivative, const double* n, const double* x, Complex* f);

// Cylindrical J_n and Y_n, first <= n < first + count, at real x >= 1/2 with
// the orders up to spherical_top(x); y[] holds no values unless want_y.
// Y_n also beyond that order and at 0 < x < 1/2, where its upward
// recurrence stays stable (the j[] values there are not J_n).
void integer(std::uint32_t first, std::size_t count, double x, bool want_y, double* j, double* y);

// C_n' = (C_(n-1) - C_(n+1))/2 of J and Y (Y only when want_y) of integer
// order n (else n + 1/2), n >= 1, where integer (half_integer) gives the
// orders n - 1 .. n + 1: formed before the neighbours are rounded, so that
// near a zero of the derivative it keeps its own digits.
void derivative(bool integral, std::uint32_t n, double x, bool want_y, double& dj, double& dy);

// J_n at integer orders spherical_top(x) < n <= 199 and 1/2 <= x < 2^52,
// where J_n decays with n: as spherical_j_beyond, from Y_n, Y_(n+1), the
// ratio J_(n+1)/J_n and the Wronskian. False where Y_(n+1) nears the largest
// double (J_n then nears the smallest).
bool cylindrical_j_beyond(std::uint32_t n, double x, double& j);

// Cylindrical J and Y of the orders n + 1/2, first <= n < first + count, at
// x >= 1/2 with the orders up to spherical_top(x): J_(n+1/2)(x) = sqrt(2x/pi) j_n(x).
void half_integer(std::uint32_t first, std::size_t count, double x, bool want_y, double* j, double* y);

// J_nu and Y_nu at real x >= 25 (below 2^1000) and any order nu >= 0 with nu^2 <= 10 x from
// Hankel's expansions (DLMF 10.17.3, 10.17.4) in double-double: the terms above 2^-4 (as large
// as 2 at nu^2 = 4x, 26 at 10x), whose roundings in double would cost some ulps, and the phase;
// false when the terms do not fall below a quarter ulp.
bool hankel_any(double nu, double x, double& j, double& y);
// From this x on Hankel's phase takes x reduced modulo 2 pi exactly: below it
// the rounding of x - (nu/2 + 1/4) pi to a double leaves a remainder under
// 2^-33, whose square a first-order correction may drop.
constexpr double kReduceFrom = 0x1p20;
// Hankel's phase x - (nu/2 + 1/4) pi at real x >= 0 in double-double, also for
// the complex path's Re zeta; nu/2 + 1/4 in double-double,
// past a power of two its last bit would drop; nu mod 4 at the large orders,
// whose products by pi would not fit.
DD hankel_chi(double nu, double x);
// Just above the axis, x >= 1/2 and 0 < h <= near_limit(x): J and Y of the
// orders nu = first + i (+ 1/2 unless integral), i < count, all up to
// spherical_top(x), at x + i h from the Taylor series about x; y[] holds no
// values unless want_y. False where the series does not settle.
double near_limit(double x);
bool near_axis(bool integral, std::uint32_t first, std::size_t count, Complex zeta, bool want_y, Complex* j,
               Complex* y);

}  // namespace nuvrel::sf::bessel::real_axis
