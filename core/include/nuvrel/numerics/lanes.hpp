// W doubles or W complex values side by side (GCC vector types), one value a
// lane: every operation runs the IEEE operations of its scalar form (Complex,
// complex_div, std::fmax) lane by lane in the same order, so each lane holds
// bit for bit what the scalar code computes; there is no fused multiply-add
// (-ffp-contract=off). Templates over the number type take double and Complex
// or RealLanes<W> and ComplexLanes<W> alike.
//
// The helpers are always inlined: a kernel compiled for a wider instruction
// set (a target attribute) then runs them in its own registers.
#pragma once

#include <cmath>
#include <cstring>
#include <type_traits>

#include "nuvrel/numerics/complex.hpp"

#define NUVREL_LANES [[gnu::always_inline]] inline

// Lane values are taken by reference: a vector wider than 16 bytes taken by
// value draws GCC's note on its passing ABI, which no pragma silences. No
// value crosses a function boundary (everything here is inlined), so the
// warnings on returning them do not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace nuvrel::numerics {

// The widest lanes the processor runs (8 with AVX-512F, 4 with AVX2, else 2),
// read once; NUVREL_RS_LANES=2 or 4 in the environment narrows it (the
// results are the same bits at every width).
int lane_width();

template <int W>
struct LaneTypes {
  typedef double Real __attribute__((vector_size(8 * W)));
  typedef long long Mask __attribute__((vector_size(8 * W)));
};
template <int W>
using RealLanes = typename LaneTypes<W>::Real;

template <int W>
struct ComplexLanes {
  RealLanes<W> re, im;
};

// A RealLanes type, its width deduced.
template <class V>
concept RealLanesType = std::is_same_v<V, RealLanes<static_cast<int>(sizeof(V) / 8)>>;

template <int W>
NUVREL_LANES RealLanes<W> splat(double v) {
  return RealLanes<W>{} + v;
}
template <int W>
NUVREL_LANES RealLanes<W> load(const double* p) {
  RealLanes<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <int W>
NUVREL_LANES void store(double* p, const RealLanes<W>& v) {
  std::memcpy(p, &v, sizeof v);
}
template <int W>
NUVREL_LANES ComplexLanes<W> load(const double* re, const double* im) {
  return {load<W>(re), load<W>(im)};
}
template <int W>
NUVREL_LANES ComplexLanes<W> splat(Complex z) {
  return {splat<W>(z.re), splat<W>(z.im)};
}

template <int W>
NUVREL_LANES ComplexLanes<W> operator+(const ComplexLanes<W>& a, const ComplexLanes<W>& b) {
  return {a.re + b.re, a.im + b.im};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator-(const ComplexLanes<W>& a, const ComplexLanes<W>& b) {
  return {a.re - b.re, a.im - b.im};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator-(const ComplexLanes<W>& a) {
  return {-a.re, -a.im};
}
template <int W>
NUVREL_LANES ComplexLanes<W>& operator+=(ComplexLanes<W>& a, const ComplexLanes<W>& b) {
  return a = a + b;
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator*(const ComplexLanes<W>& a, const ComplexLanes<W>& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator*(Complex a, const ComplexLanes<W>& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator*(const ComplexLanes<W>& a, Complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator*(const RealLanes<W>& s, const ComplexLanes<W>& a) {
  return {s * a.re, s * a.im};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator*(const ComplexLanes<W>& a, const RealLanes<W>& s) {
  return {a.re * s, a.im * s};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator*(double s, const ComplexLanes<W>& a) {
  return {s * a.re, s * a.im};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator*(const ComplexLanes<W>& a, double s) {
  return {a.re * s, a.im * s};
}
template <int W>
NUVREL_LANES ComplexLanes<W> conj(const ComplexLanes<W>& z) {
  return {z.re, -z.im};
}
template <int W>
NUVREL_LANES ComplexLanes<W> mul_i(const ComplexLanes<W>& z) {
  return {-z.im, z.re};
}

template <int W>
NUVREL_LANES RealLanes<W> fabs(const RealLanes<W>& v) {
  typename LaneTypes<W>::Mask bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= ~(typename LaneTypes<W>::Mask{} + static_cast<long long>(1ULL << 63));
  RealLanes<W> out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}
// std::fmax: a NaN operand gives the other one.
template <int W>
NUVREL_LANES RealLanes<W> fmax(const RealLanes<W>& a, const RealLanes<W>& b) {
  return ((a >= b) | (b != b)) ? a : b;
}
template <int W>
NUVREL_LANES RealLanes<W> sqrt(const RealLanes<W>& v) {
  RealLanes<W> out;
  for (int i = 0; i < W; ++i) out[i] = __builtin_sqrt(v[i]);
  return out;
}

// divisor and complex_div lane by lane.
template <int W>
NUVREL_LANES Divisor<RealLanes<W>> divisor(const ComplexLanes<W>& b) {
  const RealLanes<W> f = fmax<W>(fabs<W>(b.re), fabs<W>(b.im));
  const RealLanes<W> c1 = b.re / f, d1 = b.im / f;
  return {f, c1, d1, c1 * c1 + d1 * d1};
}
template <int W>
NUVREL_LANES ComplexLanes<W> operator/(const ComplexLanes<W>& a, const ComplexLanes<W>& b) {
  return divide(a, divisor(b));
}

}  // namespace nuvrel::numerics

#pragma GCC diagnostic pop
