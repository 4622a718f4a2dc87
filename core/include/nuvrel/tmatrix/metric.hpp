// Helicity metrics of a T-matrix: circular dichroism of absorption (cd), the
// weight of helicity-changing scattering (db) and electromagnetic chirality
// from the singular values of the helicity blocks (chi). The gradient is
// formed when the value is, so the derivatives are one pass over it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::tmatrix {

inline constexpr const char* kMetricInputs =
    "require a finite square helicity matrix, matching polarizations and positive real wavenumbers";

// The recorded metric in its saved form. status 0: `gradient` holds G, with
// dvalue = Re sum conj(G_ij) dT_ij + g_0 dk_0 + g_1 dk_1; status 1 ... 4: the
// value has no derivative (metric::deferred_text), and G is zero. Status 5
// (the gradient overflows) lives in memory only: such a context cannot be saved.
template <class L>
struct MetricState {
  std::uint64_t dimension = 0;
  std::uint8_t status = 0;
  double ks_gradient0 = 0.0, ks_gradient1 = 0.0;
  typename L::Matrix gradient;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.dimension);
    v.value(s.status);
    v.value(s.ks_gradient0);
    v.value(s.ks_gradient1);
    v.matrix(s.gradient, s.dimension, s.dimension);
  }
  static Status check(const MetricState& s);
};
using TMatrixMetricContext = MetricState<saved::Data>;

// kind 0 cd, 1 db, 2 chi; polarizations 0 or 1 per row and column; ks the
// wavenumbers of helicities 0 and 1.
Result<std::pair<double, TMatrixMetricContext>> metric(const numerics::ComplexMatrix& op,
                                                      std::span<const std::uint8_t> polarizations,
                                                      const double (&ks)[2], std::uint8_t kind);

namespace metric_ops {

// The message of a deferred derivative (status 1 ... 5).
const char* deferred_text(std::uint8_t status);

// Both derivatives give status 5's text where the gradient times a finite
// tangent or cotangent leaves the double range.
Result<double> pushforward(const TMatrixMetricContext& c, const numerics::ComplexMatrix& dop, double dk0, double dk1);

struct MetricCotangents {
  numerics::ComplexMatrix op;
  double ks[2] = {0.0, 0.0};
};
Result<MetricCotangents> pullback(const TMatrixMetricContext& c, double cotangent);

}  // namespace metric_ops

}  // namespace nuvrel::tmatrix

// 25 + 16 n^2 bytes: n, status, g_0, g_1, then G column-major.
template <>
struct nuvrel::saved::Codec<nuvrel::tmatrix::TMatrixMetricContext> : FieldCodec<tmatrix::MetricState> {
  static Result<std::uint64_t> size(std::uint64_t dimension);
  static Result<numerics::Buffer<std::uint8_t>> save(const tmatrix::TMatrixMetricContext& c);
};
