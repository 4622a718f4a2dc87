/*
 * Provides the steps of restarted GMRES on a shared GmresState and leaves the operator to the
 * caller. After init, a cycle is check_convergence, begin_cycle, then arnoldi_step for j = 0, 1,
 * ... with the operator applied to basis vector j until it returns false, then update_solution.
 * That last step changes x but not the residual, which the caller must recompute before checking
 * again.
 */
#include "nuvrel/linalg/gmres.hpp"

#include <cmath>
#include <string>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/format.hpp"

namespace nuvrel::linalg::gmres {

namespace {

// Σ conj(v_i) w_i in index order.
Complex dot(std::span<const Complex> v, std::span<const Complex> w) {
  Complex s{};
  const std::size_t n = v.size() < w.size() ? v.size() : w.size();
  for (std::size_t i = 0; i < n; ++i) s += conj(v[i]) * w[i];
  return s;
}

// a / b without scaling.
Complex divide(Complex a, Complex b) {
  const Complex p = a * conj(b);
  const double d = b.re * b.re + b.im * b.im;
  return {p.re / d, p.im / d};
}

}  // namespace

Complex& GmresState::h(std::uint64_t i, std::uint64_t j) {
  if (i > restart || j >= restart) defect("GMRES Hessenberg index out of range");
  // Stored by columns of restart + 1 entries: with restart = 3, h(1, 2) is element 2 * 4 + 1 = 9.
  return hessenberg[j * (restart + 1) + i];
}

double norm(std::span<const Complex> v) {
  double s = 0.0;
  // hypot avoids squaring the entries, which could overflow or underflow although the norm itself
  // is representable.
  for (const Complex& z : v) s = std::hypot(s, std::hypot(z.re, z.im));
  return s;
}

GmresState init(std::span<const Complex> b, double rtol, double atol) {
  GmresState st;
  const double beta = norm(b);
  // Starting from x = 0 makes the first residual equal to b.
  st.x.assign(b.size(), Complex{});
  st.residual.assign(b.begin(), b.end());
  st.tolerance = std::fmax(atol, rtol * beta);
  st.residual_norm = beta;
  st.rhs_norm = beta;
  return st;
}

Result<bool> check_convergence(GmresState& st, std::uint64_t max_iterations) {
  const double rho = norm(st.residual);
  st.residual_norm = rho;
  // Tested before the iteration limit, so convergence on the last allowed step counts. A residual
  // that is not finite fails at once, whatever steps remain.
  if (std::isfinite(rho) && rho <= st.tolerance) return true;
  if (std::isfinite(rho) && st.iterations < max_iterations) return false;
  return Error::invalid("GMRES did not converge after " + std::to_string(st.iterations) + " iterations: residual " +
                        numerics::format_decimal(rho) + ", tolerance " + numerics::format_decimal(st.tolerance));
}

Status begin_cycle(GmresState& st, std::uint64_t m) {
  // A Krylov space has at most n dimensions; a larger restart would only
  // ask for memory.
  const std::uint64_t n = st.x.size();
  if (m > n) m = n;
  if (m == 0) m = 1;
  std::uint64_t entries;
  if (__builtin_mul_overflow(m, m + 1, &entries)) return numerics::alloc_size_error(UINT64_MAX, 16);
  NUVREL_ASSIGN(st.hessenberg, numerics::alloc_buffer<Complex>(entries));
  NUVREL_ASSIGN(st.g, numerics::alloc_buffer<Complex>(m + 1));
  st.restart = m;
  st.basis.clear();
  st.basis.reserve(m + 1);
  std::vector<Complex> v0(st.residual.size());
  // residual_norm must belong to the current residual, which check_convergence sees to.
  for (std::size_t i = 0; i < v0.size(); ++i)
    v0[i] = Complex{st.residual[i].re / st.residual_norm, st.residual[i].im / st.residual_norm};
  st.basis.push_back(std::move(v0));
  st.rotations.clear();
  st.rotations.reserve(m);
  st.g[0] = Complex{st.residual_norm, 0.0};
  st.steps = 0;
  return ok_status();
}

Result<bool> arnoldi_step(GmresState& st, std::vector<Complex> w, std::uint64_t j, std::uint64_t max_iterations) {
  if (j >= st.restart || st.basis.size() < j + 1 || st.rotations.size() != j) defect("GMRES step out of order");
  // The second pass removes what rounding left of the earlier basis vectors. Its coefficients are
  // added to those of the first, so column j has to start at zero.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      const std::vector<Complex>& vi = st.basis[i];
      const Complex hij = dot(vi, w);
      st.h(i, j) += hij;
      const std::size_t n = vi.size() < w.size() ? vi.size() : w.size();
      for (std::size_t k = 0; k < n; ++k) w[k] -= hij * vi[k];
    }
  }
  const double beta = norm(w);
  st.h(j + 1, j) = Complex{beta, 0.0};
  // The new column must go through the earlier rotations, oldest first, before its own rotation is
  // formed.
  for (std::uint64_t k = 0; k < j; ++k) {
    const GivensRotation& r = st.rotations[k];
    const Complex p = st.h(k, j), q = st.h(k + 1, j);
    st.h(k, j) = r.c * p + r.s * q;
    st.h(k + 1, j) = -conj(r.s) * p + r.c * q;
  }
  const Complex u = st.h(j, j), t = st.h(j + 1, j);
  const double au = abs(u);
  const double rho = std::hypot(au, abs(t));
  if (rho == 0.0 || !std::isfinite(rho)) return Error::invalid("GMRES Arnoldi breakdown before convergence");
  // For u = 3 and t = 4 this gives rho = 5, c = 0.6 and s = 0.8: the diagonal becomes 5, the entry
  // below it 0, and |g[j + 1]| is 0.8 of |g[j]|.
  const Complex phase = au == 0.0 ? Complex{1.0, 0.0} : Complex{u.re / au, u.im / au};
  const Complex ps = phase * conj(t);
  const GivensRotation rot{au / rho, Complex{ps.re / rho, ps.im / rho}};
  st.h(j, j) = phase * rho;
  st.h(j + 1, j) = Complex{};
  st.rotations.push_back(rot);
  const Complex gj = st.g[j];
  st.g[j + 1] = -conj(rot.s) * gj;
  st.g[j] = rot.c * gj;
  st.steps = j + 1;
  st.iterations += 1;
  // |g[j + 1]| estimates the residual norm without forming x. beta = 0 means the basis cannot
  // grow, and it must stop here because w is divided by beta next.
  if (st.iterations == max_iterations || beta == 0.0 || abs(st.g[j + 1]) <= st.tolerance) return false;
  for (Complex& z : w) z = Complex{z.re / beta, z.im / beta};
  st.basis.push_back(std::move(w));
  return true;
}

void update_solution(GmresState& st) {
  const std::uint64_t k = st.steps;
  // Back substitution from the last row up: g is overwritten with the solution, so the entries
  // past ii already hold final values when row ii reads them.
  for (std::uint64_t ii = k; ii-- > 0;) {
    Complex sigma{};
    for (std::uint64_t p = ii + 1; p < k; ++p) sigma += st.h(ii, p) * st.g[p];
    const Complex y = divide(st.g[ii] - sigma, st.h(ii, ii));
    st.g[ii] = y;
    const std::vector<Complex>& vi = st.basis[ii];
    const std::size_t n = vi.size() < st.x.size() ? vi.size() : st.x.size();
    for (std::size_t q = 0; q < n; ++q) st.x[q] += y * vi[q];
  }
}

}  // namespace nuvrel::linalg::gmres
