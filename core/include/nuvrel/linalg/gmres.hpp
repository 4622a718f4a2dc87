// Restarted GMRES(m) as steps on one right-hand side's record; the caller
// owns the operator and applies it to the vectors the steps hand out.
//
// Protocol (x starts at 0):
//   state = init(b, rtol, atol)
//   loop: check_convergence(state, L) -> true: done (state.x) | error: stop
//         begin_cycle(state, m)
//         for j = 0 .. : w = A basis[j]; arnoldi_step(state, w, j, L) -> false: end cycle
//         update_solution(state); residual = b - A x
// Norms are running hypots, inner products accumulate in index order,
// Arnoldi orthogonalises twice (modified Gram-Schmidt), the Hessenberg matrix
// is kept triangular by complex Givens rotations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::linalg::gmres {

struct GivensRotation {
  double c = 1.0;  // real cosine
  Complex s;       // complex sine: (p, q) <- (c p + s q, -conj(s) p + c q)
};

struct GmresState {
  std::vector<Complex> x;
  std::vector<Complex> residual;
  std::vector<std::vector<Complex>> basis;
  numerics::Buffer<Complex> hessenberg;  // (m + 1) x m, column-major
  std::vector<GivensRotation> rotations;
  numerics::Buffer<Complex> g;           // m + 1 entries
  double tolerance = 0.0;
  std::uint64_t iterations = 0;
  double residual_norm = 0.0;
  double rhs_norm = 0.0;
  std::uint64_t steps = 0;
  std::uint64_t restart = 0;  // m of the current cycle

  Complex& h(std::uint64_t i, std::uint64_t j);
};

// ‖v‖ as a running hypot.
double norm(std::span<const Complex> v);

GmresState init(std::span<const Complex> b, double rtol, double atol);
// Ok(true): converged; Ok(false): go on; else "GMRES did not converge ...".
Result<bool> check_convergence(GmresState& state, std::uint64_t max_iterations);
// Starts a cycle of at most m steps. m is capped at the system size, and the
// Hessenberg matrix is checked and allocated before the cycle starts.
Status begin_cycle(GmresState& state, std::uint64_t m);
// Ok(true): continue the cycle; Ok(false): end it; else breakdown.
Result<bool> arnoldi_step(GmresState& state, std::vector<Complex> w, std::uint64_t j, std::uint64_t max_iterations);
void update_solution(GmresState& state);

}  // namespace nuvrel::linalg::gmres
