// Stacked solves (I - A B) X = R with m = 8 columns: what the GMRES route
// saves over the dense LU solve, and what the tolerance rule (8 eps times
// the smallest column norm, against the Frobenius residual of all columns)
// costs when one column is 1e-10 times the others: all 16 Arnoldi steps are
// spent before the dense solve runs anyway.
// Build and run from the repository root after `make build`:
//   OB=$(python3 -c 'import scipy_openblas64 as s; print(s.get_lib_dir())')
//   g++ -std=c++20 -O2 -ffp-contract=off -Icore/include $(pkg-config --cflags eigen3) bench/stacked_solve_bench.cpp
//       build/release/core/libnuvrel_core.a -lcerf $OB/libscipy_openblas64_.so -Wl,-rpath,$OB -lpthread
//       -o /tmp/stacked_solve_bench && /tmp/stacked_solve_bench
// (drop the OpenBLAS library when the build reports Eigen kernels).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/smatrix/solve.hpp"

using nuvrel::Complex;
namespace la = nuvrel::linalg;
namespace sm = nuvrel::smatrix;

namespace {

struct Pair {
  la::ComplexMatrix a, b, r;
};

// A = diag(rho e^(i t_k)) with a weak coupling, B = I: about 12 Arnoldi
// steps at rho = 0.05 for equal columns.
Pair pair(std::uint64_t n, std::uint64_t m, double rho) {
  Pair p{la::zero_matrix(n, n), la::zero_matrix(n, n), la::zero_matrix(n, m)};
  for (std::uint64_t k = 0; k < n; ++k) {
    const double t = 2 * M_PI * double(k) / double(n);
    p.a(k, k) = Complex{rho * std::cos(t), rho * std::sin(t)};
    if (k + 1 < n) p.a(k, k + 1) = Complex{0.01, 0.0};
    p.b(k, k) = Complex{1.0, 0.0};
    for (std::uint64_t j = 0; j < m; ++j) p.r(k, j) = Complex{1.0 + double((k + j) % 7), 0.5};
  }
  return p;
}

la::ComplexMatrix copy_of(const la::ComplexMatrix& m) {
  la::ComplexMatrix out = la::zero_matrix(m.rows, m.cols);
  for (std::size_t i = 0; i < m.data.size(); ++i) out.data[i] = m.data[i];
  return out;
}

template <class F>
double seconds(F&& f, int reps) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

const char* kind_name(sm::SolverKind k) {
  return k == sm::SolverKind::Iterative ? "iterative" : k == sm::SolverKind::Assembled ? "assembled" : "factored";
}

}  // namespace

int main() {
  nuvrel::threads::set_num_threads(1);
  std::printf("one thread, m = 8 columns\n");
  std::printf("%6s %12s %12s %22s %10s %10s\n", "n", "dense [ms]", "even [ms]", "one column 1e-10 [ms]",
              "even/dense", "uneven/dense");
  for (std::uint64_t n : {512, 1024, 2048}) {
    Pair p = pair(n, 8, 0.05);
    la::ComplexMatrix uneven = copy_of(p.r);
    for (std::uint64_t i = 0; i < n; ++i) uneven(i, 3) = uneven(i, 3) * 1e-10;
    const int reps = n <= 1024 ? 5 : 2;
    sm::SolverKind ke{}, ku{};
    const double dense = seconds(
        [&] {
          auto s = sm::solve::dense_solve(sm::solve::system_matrix(la::view(p.a), la::view(p.b)), copy_of(p.r));
          (void)s;
        },
        reps);
    const double even = seconds(
        [&] { ke = sm::solve::gmres_value(la::view(p.a), la::view(p.b), copy_of(p.r)).value().kind; }, reps);
    const double un = seconds(
        [&] { ku = sm::solve::gmres_value(la::view(p.a), la::view(p.b), copy_of(uneven)).value().kind; }, reps);
    std::printf("%6llu %12.2f %12.2f %13.2f (%s) %10.3f %10.3f   [even: %s]\n", (unsigned long long)n, 1e3 * dense,
                1e3 * even, 1e3 * un, kind_name(ku), even / dense, un / dense, kind_name(ke));
  }
  return 0;
}
