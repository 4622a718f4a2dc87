/*
 * Computes eigenvalues and eigenvectors of a dense complex matrix and carries derivatives through
 * them, forward and backward. eig scales the matrix, calls the kernel and normalizes each
 * eigenvector to unit norm with its largest entry, the anchor, real and positive; eigvals sorts
 * that result. The derivative functions take the EigState and rely on these conventions. They
 * share an LU factor of the eigenvectors, which is built on first need and kept in the state.
 * Cases without a defined derivative, such as the modes of repeated eigenvalues, are refused.
 */
#include "nuvrel/linalg/eig.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

#include "nuvrel/linalg/kernels.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::linalg {

namespace {

constexpr std::uint64_t kParallelEig = 128;  // orders this large reduce on the pool
constexpr const char* kRequireSquare = "eigensystem requires a finite nonempty square matrix";

Error copy_error(const Error& e) { return e; }

double column_norm(const ComplexMatrix& m, std::uint64_t j) {
  double s = 0.0;
  for (std::uint64_t i = 0; i < m.rows; ++i) s += norm(m(i, j));
  return std::sqrt(s);
}

}  // namespace

// Gives the divisor that eig applies to the matrix and that the derivative functions use to scale
// their tolerances. A zero matrix gives 1, which keeps the division defined.
double entry_scale(const ComplexMatrix& m) {
  double s = 0.0;
  for (const Complex& z : m.data) s = std::max(s, abs(z));
  if (std::isinf(s)) {
    // |z| beyond the largest double: dividing by the larger part keeps every
    // scaled entry within sqrt(2).
    s = 0.0;
    for (const Complex& z : m.data) s = std::max({s, std::fabs(z.re), std::fabs(z.im)});
  }
  return s == 0.0 ? 1.0 : s;
}

// Tells whether another entry of column j matches the anchor in magnitude within a relative
// kResolution. A tiny change of the matrix could then move the anchor to that entry and make the
// phase jump, so the normalized eigenvector would have no derivative.
template <>
bool EigState::anchor_is_ambiguous(std::uint64_t j) const {
  const std::uint64_t nj = anchors[j];
  const double a = abs(eigenvectors(nj, j));
  for (std::uint64_t i = 0; i < order(); ++i) {
    if (i == nj) continue;
    if (std::fabs(a - abs(eigenvectors(i, j))) <= kResolution * a) return true;
  }
  return false;
}

Result<EigState> eig(ComplexMatrix op) {
  const std::uint64_t n = op.rows;
  if (n == 0 || op.cols != n || !all_finite(op)) return Error::invalid(kRequireSquare);
  const double s = entry_scale(op);
  for (std::uint64_t i = 0; i < op.data.size(); ++i) op.data[i] = op.data[i] / s;
  std::vector<Complex> mu;
  ComplexMatrix x;
  const std::uint64_t parts = n < kParallelEig ? 1 : threads::current_num_threads();
  if (!kernel::eig(op, mu, x, parts)) return Error::not_converged("eigendecomposition: NoConvergence");
  EigState st;
  st.eigenvalues.resize(n);
  // Scaling a matrix scales its eigenvalues and leaves its eigenvectors alone, so the values alone
  // are multiplied back.
  for (std::uint64_t j = 0; j < n; ++j) st.eigenvalues[j] = mu[j] * s;
  st.anchors.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t anchor = 0;
    double best = norm(x(0, j));
    for (std::uint64_t i = 1; i < n; ++i) {
      const double q = norm(x(i, j));
      // Taking entries that are not less lets the last of equal ones win: squared magnitudes 1, 4,
      // 4 give anchor 2. strong_order also ranks NaN, so the choice does not depend on how NaN
      // compares.
      if (std::strong_order(q, best) != std::strong_ordering::less) {
        best = q;
        anchor = i;
      }
    }
    const Complex vn = x(anchor, j);
    const double vabs = abs(vn);
    const Complex phase{vn.re / vabs, vn.im / vabs};
    const double r = column_norm(x, j);
    // Dividing the column by z sets its norm to 1 and turns its anchor onto the positive real
    // axis. For the column (3i, 4i) the phase is i and r = 5, so z = 5i and the result is (0.6,
    // 0.8).
    const Complex z = phase * r;
    const double z2 = norm(z);
    for (std::uint64_t i = 0; i < n; ++i) {
      const Complex w = x(i, j) * conj(z);
      x(i, j) = Complex{w.re / z2, w.im / z2};
    }
    st.anchors[j] = anchor;
  }
  // Checked last because multiplying back by s can overflow and normalizing a zero column gives
  // NaN.
  if (!all_finite(st.eigenvalues) || !all_finite(x)) return Error::non_finite("non-finite eigensystem");
  st.eigenvectors = std::move(x);
  st.scale = s;
  return st;
}

// Runs eig and reorders the pairs by ascending real part, then imaginary part. The columns and
// anchors move with their eigenvalues, since the derivative functions index all three alike.
Result<EigState> eigvals(ComplexMatrix op) {
  NUVREL_ASSIGN(EigState st, eig(std::move(op)));
  const std::uint64_t n = st.order();
  if (n == 1) return st;
  std::vector<std::uint64_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  std::stable_sort(perm.begin(), perm.end(), [&](std::uint64_t a, std::uint64_t b) {
    const Complex x = st.eigenvalues[a], y = st.eigenvalues[b];
    const auto re = std::strong_order(x.re, y.re);
    if (re != 0) return re < 0;
    return std::strong_order(x.im, y.im) < 0;
  });
  // A fresh state has no factor yet, so the one built later belongs to the permuted columns.
  EigState out;
  out.eigenvalues.resize(n);
  out.anchors.resize(n);
  NUVREL_ASSIGN(out.eigenvectors, numerics::alloc_complex(n, n));
  for (std::uint64_t k = 0; k < n; ++k) {
    out.eigenvalues[k] = st.eigenvalues[perm[k]];
    out.anchors[k] = st.anchors[perm[k]];
    for (std::uint64_t i = 0; i < n; ++i) out.eigenvectors(i, k) = st.eigenvectors(i, perm[k]);
  }
  out.scale = st.scale;
  return out;
}

// Returns a pointer into the state, valid only while the state lives. The factorization consumes
// its argument, hence the copy of the eigenvectors.
Result<const LuFactor*> eig_factor(const EigState& state) {
  const Result<LuFactor>& r = state.factor.get([&]() -> Result<LuFactor> {
    NUVREL_ASSIGN(ComplexMatrix copy, numerics::alloc_complex(state.order(), state.order()));
    std::copy(state.eigenvectors.data.begin(), state.eigenvectors.data.end(), copy.data.begin());
    return lu_factor(std::move(copy));
  });
  if (!r.ok()) return copy_error(r.error());
  return &r.value();
}

// Forms P = V^-1 dA V by a product and an LU solve. The diagonal of P holds the eigenvalue
// derivatives, the rest tells how the modes mix. Pairs of eigenvalues closer than the tolerance
// are refused before the costly steps.
Result<ComplexMatrix> eig_tangent_projection(const EigState& state, const ComplexMatrix& da) {
  const std::uint64_t n = state.order();
  if (da.rows != n || da.cols != n || !all_finite(da)) return Error::invalid("invalid eigensystem tangent");
  const double tol = kResolution * state.scale;
  for (std::uint64_t k = 1; k < n; ++k)
    for (std::uint64_t i = 0; i < k; ++i)
      if (abs(state.eigenvalues[k] - state.eigenvalues[i]) <= tol)
        return Error::invalid("individual eigenmodes have no pushforward at repeated eigenvalues");
  ComplexMatrix p = matmul(view(da), view(state.eigenvectors));
  NUVREL_ASSIGN(const LuFactor* f, eig_factor(state));
  NUVREL_TRY(lu_solve_in_place(*f, view_mut(p), false));
  if (!all_finite(p)) return Error::singular();
  return p;
}

Result<std::pair<std::vector<Complex>, ComplexMatrix>> eig_pushforward(const EigState& state, const ComplexMatrix& da) {
  NUVREL_ASSIGN(ComplexMatrix p, eig_tangent_projection(state, da));
  const std::uint64_t n = state.order();
  for (std::uint64_t j = 0; j < n; ++j)
    if (state.anchor_is_ambiguous(j))
      return Error::invalid(
          "eigenvector pushforward requires a unique largest component; use eigvals for eigenvalues alone");
  std::vector<Complex> dl(n);
  // The derivatives have to be read here, as the next loop overwrites P and clears its diagonal.
  for (std::uint64_t j = 0; j < n; ++j) dl[j] = p(j, j);
  // C_kj = P_kj / (λ_j - λ_k), zero on the diagonal; P becomes C.
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t k = 0; k < n; ++k)
      p(k, j) = k == j ? Complex{} : numerics::complex_div(p(k, j), state.eigenvalues[j] - state.eigenvalues[k]);
  const ComplexMatrix& v = state.eigenvectors;
  ComplexMatrix w = matmul(view(v), view(p));
  // Keep each column's norm and its anchor entry real.
  for (std::uint64_t j = 0; j < n; ++j) {
    // An eigenvector is free to move along itself, so subtracting v_j (h + i phi) is allowed. As
    // v_j has unit norm, h cancels the change of the norm; as the anchor entry of v_j is real, phi
    // cancels the imaginary part of its derivative.
    double h = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) h += (conj(v(k, j)) * w(k, j)).re;
    const std::uint64_t a = state.anchors[j];
    const double phi = w(a, j).im / v(a, j).re;
    const Complex c{h, phi};
    for (std::uint64_t k = 0; k < n; ++k) w(k, j) -= v(k, j) * c;
  }
  if (!all_finite(dl) || !all_finite(w)) return Error::singular();
  return std::pair<std::vector<Complex>, ComplexMatrix>(std::move(dl), std::move(w));
}

Result<std::vector<Complex>> eigvals_pushforward(const EigState& state, const ComplexMatrix& da) {
  NUVREL_ASSIGN(ComplexMatrix p, eig_tangent_projection(state, da));
  const std::uint64_t n = state.order();
  const double tol = kResolution * state.scale;
  // The sort goes by real part first, so 1 + 2i and 1 - 2i, though distinct, may swap places under
  // a tiny change. Their derivatives exist, but their positions in the list do not hold.
  for (std::uint64_t i = 1; i < n; ++i)
    for (std::uint64_t j = 0; j < i; ++j)
      if (std::fabs(state.eigenvalues[i].re - state.eigenvalues[j].re) <= tol)
        return Error::invalid(
            "ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties");
  std::vector<Complex> dl(n);
  for (std::uint64_t j = 0; j < n; ++j) dl[j] = p(j, j);
  return dl;
}

// Turns cotangents of the eigenvalues (gbar) and eigenvectors (wbar) into the cotangent of the
// matrix. It runs eig_pushforward in reverse: first the normalization, then the division by
// eigenvalue gaps, and last the solve, now with the adjoint factor.
Result<ComplexMatrix> eig_pullback(const EigState& state, const std::vector<Complex>& gbar, ComplexMatrix wbar) {
  const std::uint64_t n = state.order();
  if (gbar.size() != n || wbar.rows != n || wbar.cols != n || !all_finite(gbar) || !all_finite(wbar))
    return Error::invalid("invalid eigensystem cotangent");
  // Marks the eigenvectors the loss depends on. This must be read from wbar before the
  // normalization loop below changes it.
  std::vector<bool> active(n, false);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n && !active[j]; ++i) active[j] = wbar(i, j).re != 0.0 || wbar(i, j).im != 0.0;
  const bool any_active = std::find(active.begin(), active.end(), true) != active.end();
  if (!any_active && std::all_of(gbar.begin(), gbar.end(), [&](Complex g) { return g == gbar[0]; })) {
    // A multiple of the trace: no factor needed, also at repeated eigenvalues.
    NUVREL_ASSIGN(ComplexMatrix a, numerics::alloc_complex(n, n));
    for (std::uint64_t i = 0; i < n; ++i) a(i, i) = gbar[0];
    return a;
  }
  const ComplexMatrix& v = state.eigenvectors;
  for (std::uint64_t j = 0; j < n; ++j) {
    Complex q{};
    for (std::uint64_t k = 0; k < n; ++k) q += conj(wbar(k, j)) * v(k, j);
    // The imaginary part of q measures how far the loss depends on the phase of the eigenvector.
    // Where it is negligible the anchor does not matter, and columns with tied largest entries are
    // accepted.
    if (std::fabs(q.im) > kResolution * column_norm(wbar, j) && state.anchor_is_ambiguous(j))
      return Error::invalid("phase-dependent eigenvector pullback requires a unique largest component");
    for (std::uint64_t k = 0; k < n; ++k) wbar(k, j) -= v(k, j) * q.re;
    const std::uint64_t a = state.anchors[j];
    wbar(a, j) += Complex{0.0, q.im / v(a, j).re};
  }
  ComplexMatrix g = matmul_b(transposed(view(v)), view(wbar));
  const double tol = kResolution * state.scale;
  for (std::uint64_t p = 0; p < n; ++p) {
    for (std::uint64_t r = 0; r < n; ++r) {
      if (r == p) {
        g(p, p) = gbar[p];
        continue;
      }
      const Complex delta = state.eigenvalues[p] - state.eigenvalues[r];
      if (abs(delta) <= tol) {
        // A repeated pair passes only if the loss uses neither eigenvector and weights both
        // eigenvalues alike: it then sees just their sum, and the mixing entry can be zero.
        // Weights 2 and 2 pass, 2 and 3 do not.
        if (active[r] || active[p] || abs(gbar[r] - gbar[p]) > kResolution * std::max(abs(gbar[r]), abs(gbar[p])))
          return Error::invalid("individual eigenmodes have no pullback at repeated eigenvalues");
        g(r, p) = Complex{};
      } else {
        g(r, p) = numerics::complex_div(g(r, p), conj(delta));
      }
    }
  }
  ComplexMatrix y = matmul_adjoint(g, v);
  NUVREL_ASSIGN(const LuFactor* f, eig_factor(state));
  NUVREL_TRY(lu_solve_in_place(*f, view_mut(y), true));
  if (!all_finite(y)) return Error::singular();
  return y;
}

// Uses eig_pullback with a zero eigenvector cotangent, so tied anchors cannot fail it. Eigenvalues
// with equal real parts may trade places in the sort, so their weights must agree: for 1 + 2i and
// 1 - 2i, weights (1, 1) pass and (1, 0) are refused.
Result<ComplexMatrix> eigvals_pullback(const EigState& state, const std::vector<Complex>& gbar) {
  const std::uint64_t n = state.order();
  if (gbar.size() != n || !all_finite(gbar)) return Error::invalid("invalid eigensystem cotangent");
  NUVREL_ASSIGN(ComplexMatrix zero, numerics::alloc_complex(n, n));
  NUVREL_ASSIGN(ComplexMatrix a, eig_pullback(state, gbar, std::move(zero)));
  const double tol = kResolution * state.scale;
  for (std::uint64_t i = 1; i < n; ++i)
    for (std::uint64_t j = 0; j < i; ++j)
      if (std::fabs(state.eigenvalues[i].re - state.eigenvalues[j].re) <= tol &&
          abs(gbar[i] - gbar[j]) > kResolution * std::max(abs(gbar[i]), abs(gbar[j])))
        return Error::invalid(
            "ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties");
  return a;
}

}  // namespace nuvrel::linalg
