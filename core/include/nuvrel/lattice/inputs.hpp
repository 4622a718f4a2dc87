// The number types of the lattice sums and the small vector kernels they
// share: lattice points, the lattice-entry partials of a jet, and the dot
// product and bilinear square of 3-vectors of jets. One template serves
// every number type.
#pragma once

#include <array>
#include <cstdint>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/jet.hpp"

namespace nuvrel::lattice {

// A value and one derivative (by k, or by the split).
using LatticeSumDual = numerics::Jet<1>;
// The jet of a d-dimensional lattice: partials d/dk, d/dr_x, d/dr_y, d/dr_z,
// d/dkpar_1 .. d/dkpar_d, d/da_11 .. d/da_dd (row-major).
template <int D>
using LatticeSumJet = numerics::Jet<4 + D + D * D>;

template <class T>
using Vec3Of = std::array<T, 3>;

namespace inputs {

namespace detail {
// Real factor times each part of each component; no product rule.
inline Complex real_scale(Complex z, double x) { return {x * z.re, x * z.im}; }
template <int N>
numerics::Jet<N> real_scale(const numerics::Jet<N>& u, double x) {
  numerics::Jet<N> r;
  r.v = real_scale(u.v, x);
  for (int i = 0; i < N; ++i) r.d[i] = real_scale(u.d[i], x);
  return r;
}
inline Complex zero_of(Complex) { return {}; }
template <int N>
numerics::Jet<N> zero_of(const numerics::Jet<N>&) { return {}; }
}  // namespace detail

// sum_{i < d} x_i v_i, from +0 in ascending i: lattice points from the rows,
// reciprocal points from the reciprocal rows, reduced bases from the rows of
// a transform.
template <class T>
Vec3Of<T> lattice_point(std::uint64_t d, const double* x, const Vec3Of<T>* v) {
  Vec3Of<T> p;
  for (std::size_t c = 0; c < 3; ++c) {
    p[c] = detail::zero_of(T{});
    for (std::uint64_t i = 0; i < d; ++i) p[c] = p[c] + detail::real_scale(v[i][c], x[i]);
  }
  return p;
}

// The P partials of a lattice-sum jet whose lattice-entry block (slots
// 4 + d onward, row-major) holds f(row, col); every other slot is zero.
template <int P, class F>
std::array<Complex, P> lattice_partials(std::uint64_t d, F&& f) {
  std::array<Complex, P> out{};
  for (std::uint64_t j = 4 + d; j < static_cast<std::uint64_t>(P); ++j) {
    const std::uint64_t t = j - 4 - d, row = t / d, col = t % d;
    if (row < d) out[j] = Complex{f(row, col), 0.0};
  }
  return out;
}

// sum_{c = start}^{end - 1} a_c b_c by the jet product rule; empty: zero.
template <int N>
numerics::Jet<N> dot_range(const Vec3Of<numerics::Jet<N>>& a, const Vec3Of<numerics::Jet<N>>& b, std::size_t start,
                           std::size_t end) {
  numerics::Jet<N> s{};
  for (std::size_t c = start; c < end; ++c) s = s + a[c] * b[c];
  return s;
}

template <int N>
numerics::Jet<N> dot(const Vec3Of<numerics::Jet<N>>& a, const Vec3Of<numerics::Jet<N>>& b) {
  return dot_range(a, b, 0, 3);
}

// The bilinear square a . a: nothing is conjugated.
template <int N>
numerics::Jet<N> norm_sqr(const Vec3Of<numerics::Jet<N>>& a) {
  return dot_range(a, a, 0, 3);
}

}  // namespace inputs

}  // namespace nuvrel::lattice
