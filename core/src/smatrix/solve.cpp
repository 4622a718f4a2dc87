// GMRES and dense solves of the internal-field system of two stacked
// S-matrices, built on the restarted GMRES steps of the linear algebra.
#include "nuvrel/smatrix/solve.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "nuvrel/linalg/gmres.hpp"
#include "nuvrel/linalg/solve.hpp"

namespace nuvrel::smatrix::solve {

namespace la = nuvrel::linalg;
namespace gm = nuvrel::linalg::gmres;
using la::MatrixView;

namespace {

using Operator = std::function<ComplexMatrix(MatrixView)>;

// NaN compares unequal to zero, so a block holding one does not pass as zero.
bool all_zero(const ComplexMatrix& m) {
  for (const Complex& z : m.data)
    if (z.re != 0.0 || z.im != 0.0) return false;
  return true;
}

// At least the modulus and free of a square root, hence usable in upper bounds: 3 + 4i gives 7,
// not 5.
double abs1(Complex z) { return std::fabs(z.re) + std::fabs(z.im); }

bool all_below_one(const std::vector<double>& s) {
  // Negated so that a NaN bound fails the test.
  for (double x : s)
    if (!(x < 1.0)) return false;
  return true;
}

// The smallest positive column norm, +inf when there is none.
double smallest_column_norm(const ComplexMatrix& r) {
  // The block is iterated as one long vector with a single tolerance, so the smallest column sets
  // it; a larger one could leave that column unresolved. Norms 1, 0 and 1e-6 give 1e-6, the zero
  // column being skipped.
  double tau = std::numeric_limits<double>::infinity();
  for (std::uint64_t j = 0; j < r.cols; ++j) {
    const double nu = gm::norm({r.data.data() + j * r.rows, static_cast<std::size_t>(r.rows)});
    if (nu > 0.0 && nu < tau) tau = nu;
  }
  return tau;
}

std::vector<Complex> flat(const ComplexMatrix& m) { return std::vector<Complex>(m.data.begin(), m.data.end()); }

// GMRES on the whole block as one vector of n p entries (column-major):
// at most kIterationCap Arnoldi steps, cycles of min(n p, 16). Any failure
// (no convergence, a non-finite residual, a breakdown) is none: the caller
// falls back to the dense solve.
std::optional<ComplexMatrix> iterate(const Operator& op, const ComplexMatrix& b, double tol) {
  const std::uint64_t n = b.rows, p = b.cols;
  const std::vector<Complex> rhs = flat(b);
  const std::uint64_t kmax = std::min<std::uint64_t>(n * p, 16);
  gm::GmresState st = gm::init(rhs, 0.0, tol);
  auto apply = [&](std::span<const Complex> v) { return flat(op(la::view_run(v, n, p))); };
  for (;;) {
    const Result<bool> done = gm::check_convergence(st, kIterationCap);
    if (!done.ok()) return std::nullopt;
    if (done.value()) break;
    if (!gm::begin_cycle(st, kmax).ok()) return std::nullopt;
    for (std::uint64_t k = 0; k < kmax; ++k) {
      const Result<bool> go = gm::arnoldi_step(st, apply(st.basis[k]), k, kIterationCap);
      if (!go.ok()) return std::nullopt;
      // False ends the cycle early without an error; the steps taken so far still go into the
      // solution below.
      if (!go.value()) break;
    }
    gm::update_solution(st);
    const std::vector<Complex> ax = apply(st.x);
    // The residual is formed afresh from b and the current x, so the next convergence test judges
    // the real error of the equation and not an estimate carried through the cycle.
    for (std::size_t i = 0; i < rhs.size(); ++i) st.residual[i] = rhs[i] - ax[i];
  }
  ComplexMatrix x = la::zero_matrix(n, p);
  for (std::size_t i = 0; i < st.x.size(); ++i) x.data[i] = st.x[i];
  return x;
}

Result<ComplexMatrix> factored_solve(const la::LuFactor& factor, ComplexMatrix f, bool adjoint) {
  NUVREL_TRY(la::lu_solve_in_place(factor, la::view_mut(f), adjoint));
  // A non-finite solution is reported as a singular system.
  if (!la::all_finite(f)) return Error::singular();
  return f;
}

// The iterative kinds of the tangent solve: zero, iterate, else factor the
// system made by `system` and solve densely (that factor is dropped).
Result<ComplexMatrix> iterated_tangent(const Operator& op, const std::function<ComplexMatrix()>& system,
                                       ComplexMatrix f, bool adjoint) {
  if (all_zero(f)) return la::zero_matrix(f.rows, f.cols);
  const double tau = smallest_column_norm(f);
  // tau is infinite when no column has a positive finite norm, as with NaN or overflowing input;
  // the dense solve then decides.
  if (std::isfinite(tau)) {
    std::optional<ComplexMatrix> z = iterate(op, f, tau * kToleranceFactor);
    if (z) return std::move(*z);
  }
  // The plain system is factored even for an adjoint solve; the flag is applied in the triangular
  // solves.
  NUVREL_ASSIGN(const la::LuFactor factor, la::lu_factor(system()));
  return factored_solve(factor, std::move(f), adjoint);
}

// The operator holds m by reference, so the matrix must outlive it.
Operator assembled_operator(const ComplexMatrix& m, bool adjoint) {
  return [&m, adjoint](MatrixView v) {
    return adjoint ? la::matmul_b(la::transposed(la::view(m)), v) : la::matmul(la::view(m), v);
  };
}

SolverState recorded(ComplexMatrix x, SolverKind kind, std::optional<ComplexMatrix> assembled) {
  SolverState st;
  st.solution = std::move(x);
  st.kind = kind;
  if (assembled) st.assembled = std::move(*assembled);
  return st;
}

}  // namespace

// One step towards +inf exceeds the half-step error of a correctly rounded operation, so the
// result is not below the exact value.
double round_up(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

// An upper bound on |m| v for non-negative v, with each product and each sum rounded up.
std::vector<double> abs_product_bound(MatrixView m, std::span<const double> v) {
  std::vector<double> y(m.rows, 0.0);
  const std::uint64_t cols = std::min<std::uint64_t>(m.cols, v.size());
  for (std::uint64_t i = 0; i < cols; ++i) {
    if (v[i] == 0.0) continue;
    for (std::uint64_t j = 0; j < m.rows; ++j) {
      const Complex z = m(j, i);
      // Zero terms are skipped because rounding up would turn them into tiny positive numbers.
      if (z.re == 0.0 && z.im == 0.0) continue;
      const double p = round_up(v[i] * round_up(abs1(z)));
      y[j] = round_up(y[j] + p);
    }
  }
  return y;
}

ComplexMatrix apply_operator(MatrixView a, MatrixView b, MatrixView x, bool adjoint) {
  // Computes x - A B x as two products in turn, without ever forming A B. The adjoint reverses the
  // order: A's adjoint acts first, then B's.
  ComplexMatrix u = adjoint ? la::matmul_b(la::transposed(b), la::view(la::matmul_b(la::transposed(a), x)))
                            : la::matmul(a, la::view(la::matmul(b, x)));
  for (std::uint64_t j = 0; j < u.cols; ++j)
    for (std::uint64_t i = 0; i < u.rows; ++i) u(i, j) = x(i, j) - u(i, j);
  return u;
}

Result<SolverState> gmres_value(MatrixView a, MatrixView b, ComplexMatrix r) {
  if (!la::all_finite(r)) return Error::singular();
  const std::uint64_t n = r.rows, m = r.cols;
  std::optional<ComplexMatrix> system;
  if (n >= kSmallestIterated && m <= kMostColumns) {
    std::optional<SolverKind> kind;
    const std::vector<double> ones(b.cols, 1.0);
    // Applying |B| and then |A| to ones bounds every absolute row sum of A B. Below 1, I - A B is
    // invertible and suits iteration. With 2 x 2 blocks full of 0.4 the steps give 0.8, then 0.64,
    // so the system need not be formed.
    if (all_below_one(abs_product_bound(a, abs_product_bound(b, ones)))) {
      kind = SolverKind::Iterative;
    } else {
      // The cheap bound ignores cancellation: a row (1, 1) of A on a column (1, -1) of B counts as
      // 2 although the product is 0. Forming the system gives the true row sums a second chance.
      system = system_matrix(a, b);
      // Row sums of |A B|, recovered from M = I - A B.
      std::vector<double> s(n, 0.0);
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t i = 0; i < n; ++i) {
          const Complex mij = (*system)(i, j);
          // Off the diagonal this is minus the entry of A B, which is harmless as its absolute
          // value is taken next.
          const Complex d = i == j ? 1.0 - mij : mij;
          s[i] = round_up(s[i] + round_up(abs1(d)));
        }
      if (all_below_one(s)) kind = SolverKind::Assembled;
    }
    if (kind) {
      const double tau = smallest_column_norm(r);
      // Even a zero solution records its kind, since gmres_tangent picks its route by it.
      if (all_zero(r)) return recorded(la::zero_matrix(n, m), *kind, std::move(system));
      if (std::isfinite(tau)) {
        const Operator op = *kind == SolverKind::Iterative
                                ? Operator([&](MatrixView v) { return apply_operator(a, b, v, false); })
                                : assembled_operator(*system, false);
        std::optional<ComplexMatrix> x = iterate(op, r, tau * kToleranceFactor);
        // The operator refers to *system, so the matrix is moved into the state after the
        // iteration has finished with it.
        if (x) return recorded(std::move(*x), *kind, std::move(system));
      }
    }
  }
  // Reached when the problem is too small or too wide, both bounds fail, or the iteration gives
  // up. A system formed above is reused.
  if (!system) system = system_matrix(a, b);
  return dense_solve(std::move(*system), std::move(r));
}

Result<ComplexMatrix> gmres_tangent(const SolverState& state, MatrixView a, MatrixView b, ComplexMatrix f,
                                    bool adjoint) {
  // The route follows the kind recorded by the value solve. The factored and assembled kinds work
  // from the state and do not read a and b; the iterative kind has no matrix stored, so a and b
  // must be those of the value solve.
  switch (state.kind) {
    case SolverKind::Factored:
      return factored_solve(state.factor, std::move(f), adjoint);
    case SolverKind::Assembled:
      // The copy is made inside the lambda, so it costs nothing unless the iteration fails, and
      // the recorded matrix stays intact for later tangents.
      return iterated_tangent(assembled_operator(state.assembled, adjoint), [&] { return compose::copy_of(state.assembled); },
                              std::move(f), adjoint);
    case SolverKind::Iterative:
      return iterated_tangent([&](MatrixView v) { return apply_operator(a, b, v, adjoint); },
                              [&] { return system_matrix(a, b); }, std::move(f), adjoint);
  }
  return Error::singular();
}

}  // namespace nuvrel::smatrix::solve
