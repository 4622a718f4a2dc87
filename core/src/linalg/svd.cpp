/*
 * Computes singular values with thin left and right factors and carries derivatives through them
 * in both directions. svdvals fills the state; the pushforward and pullback read its factors
 * instead of decomposing again. Both take the values in descending order and measure zeros and
 * ties against a resolution relative to the first one.
 */
#include "nuvrel/linalg/svd.hpp"

#include <algorithm>
#include <cmath>

#include "nuvrel/linalg/eig.hpp"
#include "nuvrel/linalg/kernels.hpp"
#include "nuvrel/linalg/solve.hpp"

namespace nuvrel::linalg {

namespace {

// Singular vectors restored from a state are taken as saved (finite, not
// checked for orthonormality), so their products can leave the range.
constexpr const char* kNonFiniteTangent = "non-finite singular-value tangent";
constexpr const char* kNonFiniteCotangent = "non-finite singular-value cotangent";

}  // namespace

Result<SvdvalsState> svdvals(const ComplexMatrix& op) {
  if (op.rows == 0 || op.cols == 0 || !all_finite(op)) return Error::invalid("SVD requires a finite nonempty matrix");
  const double s = entry_scale(op);
  NUVREL_ASSIGN(ComplexMatrix b, numerics::alloc_complex(op.rows, op.cols));
  // Scaling the entries leaves the singular vectors unchanged and divides the singular values by
  // s, which the loop below multiplies back.
  for (std::uint64_t i = 0; i < op.data.size(); ++i) b.data[i] = op.data[i] / s;
  SvdvalsState st;
  if (!kernel::svd_thin(view(b), st.singular_values, st.left, st.right))
    return Error::not_converged("singular-value decomposition: NoConvergence");
  for (double& v : st.singular_values) {
    v *= s;
    // Finite entries can still have a singular value out of range: a 2 by 2 matrix filled with
    // 1e308 has 2e308, above the largest double.
    if (!std::isfinite(v)) return Error::non_finite("non-finite singular values");
  }
  return st;
}

Result<std::vector<double>> svdvals_pushforward(const SvdvalsState& state, const ComplexMatrix& da) {
  const std::uint64_t m = state.left.rows, n = state.right.rows, p = state.singular_values.size();
  if (da.rows != m || da.cols != n || !all_finite(da)) return Error::invalid("invalid singular-value operator tangent");
  const std::vector<double>& s = state.singular_values;
  // For a zero matrix eps is 0, and the test below still rejects it because 0 <= 0.
  const double eps = kResolution * s[0];
  for (std::uint64_t i = 0; i < p; ++i)
    if (s[i] <= eps) return Error::invalid("singular values at zero or below numerical resolution have no pushforward");
  for (std::uint64_t i = 1; i < p; ++i)
    if (s[i - 1] - s[i] <= eps) return Error::invalid("individual repeated singular values have no pushforward");
  // Column i of t is dA v_i, so the loop below gets ds_i as the real part of u_i^H dA v_i.
  const ComplexMatrix t = matmul(view(da), view(state.right));
  std::vector<double> ds(p);
  for (std::uint64_t i = 0; i < p; ++i) {
    double acc = 0.0;
    for (std::uint64_t k = 0; k < m; ++k) acc += (conj(state.left(k, i)) * t(k, i)).re;
    if (!std::isfinite(acc)) return Error::non_finite(kNonFiniteTangent);
    ds[i] = acc;
  }
  return ds;
}

Result<ComplexMatrix> svdvals_pullback(const SvdvalsState& state, const std::vector<double>& sbar) {
  const std::uint64_t p = state.singular_values.size();
  if (sbar.size() != p || !std::all_of(sbar.begin(), sbar.end(), [](double v) { return std::isfinite(v); }))
    return Error::invalid("invalid singular-value cotangent");
  const std::vector<double>& s = state.singular_values;
  const double eps = kResolution * s[0];
  double a = 0.0;
  for (double v : sbar) a = std::max(a, std::fabs(v));
  // Weights up to this size count as zero, so a vanishing singular value is accepted when its
  // weight is negligible. If all weights are 0, w is 0 and no weight exceeds it.
  const double w = kResolution * a;
  constexpr const char* kZeroWeight = "nonzero singular-value weight at zero or below numerical resolution is not supported";
  if (s[0] <= eps && std::fabs(sbar[0]) > w) return Error::invalid(kZeroWeight);
  for (std::uint64_t k = 0; k + 1 < p; ++k) {
    if (s[k + 1] <= eps && std::fabs(sbar[k + 1]) > w) return Error::invalid(kZeroWeight);
    // The vectors of a tied group are not unique, but their weighted sum is when the weights
    // agree. Values (2, 2, 1) therefore accept weights (1, 1, 0) and reject (1, 0, 0), while the
    // pushforward refuses the tie outright.
    if (s[k] > eps && std::fabs(s[k] - s[k + 1]) <= eps &&
        std::fabs(sbar[k] - sbar[k + 1]) > kResolution * std::max(std::fabs(sbar[k]), std::fabs(sbar[k + 1])))
      return Error::invalid("repeated singular values require equal cotangent weights");
  }
  // Holds U diag(sbar), the left factor with each column scaled by its weight, so no diagonal
  // matrix is built.
  NUVREL_ASSIGN(ComplexMatrix mu, numerics::alloc_complex(state.left.rows, p));
  for (std::uint64_t i = 0; i < p; ++i)
    for (std::uint64_t k = 0; k < state.left.rows; ++k) mu(k, i) = state.left(k, i) * sbar[i];
  ComplexMatrix abar = matmul_c(view(mu), transposed(view(state.right)));
  if (!all_finite(abar)) return Error::non_finite(kNonFiniteCotangent);
  return abar;
}

}  // namespace nuvrel::linalg
