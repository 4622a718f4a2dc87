// The pieces of a spherical wave shared by the per-point kernels (waves.cpp)
// and the point blocks (blocks.cpp): scaled coordinates, the radial factors
// of a group and the values of the pair (N, -M). The templates take double
// and Complex, or numerics::RealLanes<W> and ComplexLanes<W> (the same
// operations on W points at once, bit for bit those of one point).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "nuvrel/fields/field.hpp"
#include "nuvrel/fields/jets.hpp"
#include "nuvrel/numerics/lanes.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace nuvrel::fields {

// A displacement in scaled coordinates: the value of a wave does not depend
// on the scale e, point derivatives are divided by it and k derivatives
// multiplied by it.
template <class R, class C>
struct ScaledAt {
  std::array<R, 3> x;
  R rho2, r, e;
  C kappa;
  numerics::Divisor<R> by_kappa;  // kappa taken apart for the divisions by it
};
using Scaled = ScaledAt<double, Complex>;

namespace parts {

inline double abs_of(double v) { return std::fabs(v); }
template <numerics::RealLanesType V>
NUVREL_LANES V abs_of(const V& v) {
  return numerics::fabs<sizeof(V) / 8>(v);
}
inline double max_of(double a, double b) { return std::fmax(a, b); }
template <numerics::RealLanesType V>
NUVREL_LANES V max_of(const V& a, const V& b) {
  return numerics::fmax<sizeof(V) / 8>(a, b);
}
inline double sqrt_of(double v) { return std::sqrt(v); }
template <numerics::RealLanesType V>
NUVREL_LANES V sqrt_of(const V& v) {
  return numerics::sqrt<sizeof(V) / 8>(v);
}
// The scale: the largest coordinate, and for regular waves (or at the
// origin) at least 1 / |k|.
inline double scale_of(double s0, double inv_k, bool singular) {
  return (!singular || s0 == 0.0) ? std::fmax(s0, inv_k) : s0;
}
template <numerics::RealLanesType V>
NUVREL_LANES V scale_of(const V& s0, double inv_k, bool singular) {
  const V big = numerics::fmax<sizeof(V) / 8>(s0, numerics::splat<sizeof(V) / 8>(inv_k));
  if (!singular) return big;
  return s0 == 0.0 ? big : s0;
}

}  // namespace parts

template <class R, class C>
NUVREL_LANES ScaledAt<R, C> scaled(const std::array<R, 3>& d, Complex k, bool singular) {
  using parts::abs_of;
  using parts::max_of;
  const R s0 = max_of(abs_of(d[0]), max_of(abs_of(d[1]), abs_of(d[2])));
  const R e = parts::scale_of(s0, 1.0 / std::fmax(std::fabs(k.re), std::fabs(k.im)), singular);
  ScaledAt<R, C> s;
  s.e = e;
  for (int i = 0; i < 3; ++i) s.x[i] = d[i] / e;
  s.rho2 = s.x[0] * s.x[0] + s.x[1] * s.x[1] + s.x[2] * s.x[2];
  s.r = parts::sqrt_of(s.rho2);
  s.kappa = C{k.re * e, k.im * e};
  s.by_kappa = numerics::divisor(s.kappa);
  return s;
}

// x cross v.
template <class R, class C>
NUVREL_LANES std::array<C, 3> cross(const std::array<R, 3>& x, const std::array<C, 3>& v) {
  return {x[1] * v[2] - x[2] * v[1], x[2] * v[0] - x[0] * v[2], x[0] * v[1] - x[1] * v[0]};
}

// numerics::divide by a divisor whose den is exactly 1 (a real kappa): the
// two divisions by it return their operands.
template <class R, class C>
NUVREL_LANES C divide_unit_den(const C& a, const numerics::Divisor<R>& d) {
  const R a1 = a.re / d.f, b1 = a.im / d.f;
  return C{a1 * d.c1 + b1 * d.d1, b1 * d.c1 - a1 * d.d1};
}

// first = N and second = -M, values only, from the radial factors g_l, g_(l+1)
// and the solid harmonic h (anything with `value` and `gradient`); unit_den
// when s.by_kappa.den is 1 in every lane.
template <class R, class C, class H>
NUVREL_LANES void pair_values(std::uint32_t l, const ScaledAt<R, C>& s, const H& h, const C& gl, const C& gl1,
                              std::array<C, 3>& first, std::array<C, 3>& second, bool unit_den = false) {
  const C a = static_cast<double>(l + 1) * gl;
  const C W = (unit_den ? divide_unit_den(a, s.by_kappa) : numerics::divide(a, s.by_kappa)) - s.rho2 * gl1;
  const C lg = static_cast<double>(l) * gl1 * h.value;
  const std::array<C, 3> xg = cross(s.x, h.gradient);
  for (int i = 0; i < 3; ++i) {
    first[i] = W * h.gradient[i] + lg * s.x[i];
    second[i] = gl * xg[i];
  }
}

// Polarization weights: the wave is prefactor (f first - g second), first = N,
// second = -M.
struct Weights {
  double f, g;
};
inline Weights weights(bool helicity, std::uint8_t pol) {
  if (helicity) return {kSqrtHalf, (2.0 * pol - 1.0) * kSqrtHalf};
  return pol == 1 ? Weights{1.0, 0.0} : Weights{0.0, 1.0};
}

template <class C>
NUVREL_LANES std::array<C, 3> wave_value(Complex c, Weights w, const std::array<C, 3>& first,
                                         const std::array<C, 3>& second) {
  std::array<C, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = c * (w.f * first[i] - w.g * second[i]);
  return out;
}

// g_n = z_n(kappa r) / r^n at the scaled radius, one degree.
Result<Complex> radial_function(std::uint32_t n, Complex kappa, double r, bool singular);

// An outgoing group whose degrees lie close together takes its radial
// factors from one Hankel sequence (degrees group_low ... group_high + 2)
// wherever k r is finite and nonzero.
bool radial_sequence(const FieldTable& t, std::size_t group, const Scaled& s);
// Fills values[n] for n in that range, or fails with the sequence's error or
// "non-finite Bessel result". powers, if given, keeps r^n by degree (NaN: not
// yet computed) for later calls at the same point.
Status sequence_radial(const FieldTable& t, std::size_t group, const Scaled& s, Complex* values,
                       double* powers = nullptr);

}  // namespace nuvrel::fields

#pragma GCC diagnostic pop
