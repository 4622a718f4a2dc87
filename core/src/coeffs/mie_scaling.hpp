// The scaling of a Mie sweep over many boundaries: each boundary's matrix
// within a bound, and the transfer columns kept within the range of doubles
// and their parities within reach of each other.
//
// In scaled bases each boundary matrix carries a factor common to all its
// entries (of the size (2l + 1) |z| at high degrees) that leaves T alone,
// and a hundred boundaries multiply those. Where the largest part of the
// columns before a boundary lies beyond 2^(+-64), that boundary's matrix
// (and the inner radial sets it is made of, which its derivatives read)
// takes the power of two 2^s that brings them back to order one: T, which
// depends on the span of the columns alone, keeps its bits, and the final
// columns keep L = T U within the doubles wherever T is. The band is narrow
// for the cotangents' sake, which scale as the columns' inverse and span as
// many binades: a band to 2^300 would drop their smaller parts among the
// subnormals after many boundaries. Before the last boundary (one step of
// the cotangents) it reaches 2^600, so that a strongly absorbing shell,
// whose columns pass 2^500 past one boundary, needs no shift at all.
//
// The parities of an achiral sweep part ways in size through many
// boundaries (TE and TM fall off at different rates through metal films):
// once their regular amplitudes lie more than 2^10 apart, the helicity
// columns that the record holds ((e + o) / 2, (e - o) / 2) would keep the
// smaller one only to the rounding of the larger one, and the derivatives,
// which read them, would lose its digits. There each parity is divided by
// its regular amplitude, the columns taking the form [I; R] that the
// derivatives carry their tangents across (small::carry_tangent); beyond
// 2^24 apart (past one boundary) they are left as they are, the new basis
// being then too close to singular for the derivatives to take it.
//
// The paired sweep runs two degrees side by side in lanes: every decision
// here is written once for a Complex and for Lanes (masks in place of
// bools), so that each lane takes the steps of its degree alone.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "lanes.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs::mie {

using small::Columns;
using small::Matrix4;

// Parities this far apart in their regular amplitudes are each divided by
// theirs; beyond the second bound they are left as they are.
inline constexpr double kParitiesApart = 0x1p10, kParitiesTooFar = 0x1p24;
// The band of the columns' largest part, and its top before the last boundary.
inline constexpr double kColumnsLow = 0x1p-64, kColumnsHigh = 0x1p64, kLastColumnsHigh = 0x1p600;

// The band's top before boundary i of n.
inline double columns_top(std::size_t i, std::size_t n) { return i + 1 == n ? kLastColumnsHigh : kColumnsHigh; }

// 2^s for |s| <= 1022, exactly.
inline double power_of_two(int s) { return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + s) << 52); }

// The power of two that brings a largest part outside the band back to
// order one, 1 inside it (or for 0 or a part not finite).
inline double band_factor(double largest, double top) {
  if (largest >= kColumnsLow && largest <= top) return 1.0;
  if (!(largest > 0.0 && largest <= DBL_MAX)) return 1.0;
  return power_of_two(std::clamp(-std::ilogb(largest), -1022, 1022));
}

// The operations a decision takes, on a Complex (bool decisions) or on Lanes
// (a mask a lane): the larger magnitude of the parts (largest_part), the
// larger of two such (std::fmax), whether any lane holds, a choice per lane.
inline double part_size(Complex z) { return largest_part(z); }
inline Double2 part_size(const Lanes& z) { return numerics::fmax<2>(numerics::fabs<2>(z.re), numerics::fabs<2>(z.im)); }
inline double larger_size(double a, double b) { return std::fmax(a, b); }
inline Double2 larger_size(Double2 a, Double2 b) { return numerics::fmax<2>(a, b); }
inline bool any(bool m) { return m; }
inline bool any(Mask2 m) { return (m[0] | m[1]) != 0; }
inline Complex pick(bool m, Complex a, Complex b) { return m ? a : b; }
inline Lanes pick(Mask2 m, const Lanes& a, const Lanes& b) {
  return {(Double2)(((Mask2)a.re & m) | ((Mask2)b.re & ~m)), (Double2)(((Mask2)a.im & m) | ((Mask2)b.im & ~m))};
}
inline double band_factors(double largest, double top) { return band_factor(largest, top); }
inline Double2 band_factors(Double2 largest, double top) {
  return Double2{band_factor(largest[0], top), band_factor(largest[1], top)};
}
template <class N>
N unit();
template <>
inline Complex unit<Complex>() {
  return Complex(1.0);
}
template <>
inline Lanes unit<Lanes>() {
  return {Double2{1.0, 1.0}, Double2{0.0, 0.0}};
}

// 1 / z for a z whose largest part is s (finite, nonzero), as conj(z / s) /
// |z / s|^2 / s, in N.
template <class N, class D>
N reciprocal(const N& z, D s) {
  const D rs = 1.0 / s;
  const N zs{z.re * rs, z.im * rs};
  const D k = (1.0 / (zs.re * zs.re + zs.im * zs.im)) * rs;
  return N{zs.re * k, (-zs.im) * k};
}

// 1 / a and 1 / b side by side (each takes two divisions in a row, which
// alone would wait for each other); false for a zero or non-finite one.
inline bool reciprocals(Complex a, Complex b, Complex& ra, Complex& rb) {
  const double sa = small::larger(std::fabs(a.re), std::fabs(a.im));
  const double sb = small::larger(std::fabs(b.re), std::fabs(b.im));
  if (!(sa <= DBL_MAX) || sa == 0.0 || !(sb <= DBL_MAX) || sb == 0.0) return false;
  const Lanes r = reciprocal(lanes(a, b), Double2{sa, sb});
  ra = lane(r, 0);
  rb = lane(r, 1);
  return true;
}

// The transfer columns of an achiral sweep: the helicity columns are [u0,
// u1, l0, l1] and [u1, u0, l1, l0] there, and the boundary matrices map the
// sums (e) and differences (o) of the helicity pairs apart: the two parities
// (TE and TM) of the achiral sphere, 2 x 2 each; in N, one degree or two.
template <class N>
struct ParityOf {
  N eu = unit<N>(), el{}, ou = unit<N>(), ol{};
};
using Parity = ParityOf<Complex>;

// The helicity columns of parity columns.
inline Columns helicity(const Parity& p) {
  const Complex u0 = (p.eu + p.ou) * 0.5, u1 = (p.eu - p.ou) * 0.5;
  const Complex l0 = (p.el + p.ol) * 0.5, l1 = (p.el - p.ol) * 0.5;
  return {u0, u1, l0, l1, u1, u0, l1, l0};
}

// The parities balanced where they lie apart, then the factor 2^s that the
// next boundary's matrix takes (1 where none), per lane.
template <class N>
auto parity_scaling(ParityOf<N>& p, double top) {
  const auto e = part_size(p.eu), o = part_size(p.ou);
  const auto uneven = (e > kParitiesApart * o) | (o > kParitiesApart * e);
  if (any(uneven)) [[unlikely]] {
    const auto take = uneven & (e <= kParitiesTooFar * o) & (o <= kParitiesTooFar * e) & (e <= DBL_MAX) &
                      (o <= DBL_MAX) & (e != 0.0) & (o != 0.0);
    if (any(take)) {
      const N el = p.el * reciprocal(p.eu, e), ol = p.ol * reciprocal(p.ou, o);
      p = {pick(take, unit<N>(), p.eu), pick(take, el, p.el), pick(take, unit<N>(), p.ou), pick(take, ol, p.ol)};
    }
  }
  const auto big = larger_size(larger_size(part_size(p.eu), part_size(p.ou)), larger_size(part_size(p.el), part_size(p.ol)));
  using D = std::remove_cvref_t<decltype(big)>;
  if (!any((big < kColumnsLow) | (big > top))) [[likely]]
    return D{} + 1.0;
  return band_factors(big, top);
}

// The chiral columns in a new basis where one helicity's path outgrows the
// other's (small::rebase), then the factor of the next boundary's matrix.
inline double columns_scaling(Columns& a, const Matrix4& m, double top) {
  small::rebase(a, m);
  double s = 0.0;
  for (Complex z : a) s = small::larger(s, part_size(z));
  return band_factor(s, top);
}

// Past the first boundary the plain radial functions at high degrees and
// small sizes make matrices whose regular-from-outgoing entries (h h z^2)
// overflow while the outgoing amplitudes they meet underflow: the product
// is lost as 0 in the value, but not in its derivatives. A matrix whose
// parts' magnitudes sum beyond 2^735 / f (or not finite, matrix_size) there
// is refused as singular, and the degree is made in scaled bases; f = 129 /
// min |z| (1 to 2^135 where the plain functions serve) bounds the
// derivatives' factors l / z, and the margin keeps them within the doubles.
// least: the smallest |z|^2 of the boundary's arguments that take radial
// functions.
inline double sweep_bound(double least) {
  int bits = 0;  // >= log2(129 / |z|), rounded up
  if (least < 129.0 * 129.0) bits = least > 0.0 ? std::min(135, (std::ilogb(129.0 * 129.0 / least) + 2) / 2) : 135;
  return std::ldexp(1.0, 735 - bits);
}

// The sum of the magnitudes of a matrix's parts, the real parts' and the
// imaginary parts' apart and then added; not finite where a part is not. Of
// an achiral matrix its eight distinct entries (0, 1, 2, 3, 8, 9, 10, 11:
// the others repeat them), of a chiral one all 16; the eight of two degrees'
// achiral matrices side by side.
inline double matrix_size(const Matrix4& m, bool achiral) {
  Double2 sum{0.0, 0.0};
  for (int k : {0, 1, 2, 3, 8, 9, 10, 11}) sum += numerics::fabs<2>(Double2{m[k].re, m[k].im});
  if (!achiral)
    for (int k : {4, 5, 6, 7, 12, 13, 14, 15}) sum += numerics::fabs<2>(Double2{m[k].re, m[k].im});
  return sum[0] + sum[1];
}
inline Double2 matrix_size(const std::array<Lanes, 8>& m) {
  Double2 re{0.0, 0.0}, im{0.0, 0.0};
  for (const Lanes& z : m) {
    re += numerics::fabs<2>(z.re);
    im += numerics::fabs<2>(z.im);
  }
  return re + im;
}

}  // namespace nuvrel::coeffs::mie
