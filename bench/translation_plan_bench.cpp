// The translation-plan side of bench/translations.py (plans have no Python
// entry of their own): the full matrix between the modes of degrees 1 .. lmax
// and themselves, helicity basis, singular, k = 1, through a plan.
//
//   translation_plan_bench lmax repeats matrix.bin
//
// prints "build_1 build_all matrix_1 matrix_all batch_1 batch_all threads
// apply_1 apply_8" (seconds on one and on all threads; a batch is 4 matrices
// per thread at different displacements, evaluated in parallel; apply_h is
// the matrix-free product with h columns on one thread) and writes the matrix at (0.9, -1.2, 2.1) as raw complex128,
// column-major. Built with the C++ tests (CMake target translation_plan_bench).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/sw/plan.hpp"

namespace pl = nuvrel::sw::plan;
using nuvrel::Complex;

namespace {

template <class F>
double best(int repeats, F&& f) {
  double t = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return t;
}

nuvrel::numerics::Buffer<Complex> matrix(const pl::TranslationPlan& p, const std::array<double, 3>& d) {
  auto v = pl::evaluate(p, {1.0, 0.0}, d, true);
  if (!v.ok()) std::abort();
  auto g = pl::group_sums(p, std::span<const Complex>(v->data(), v->size()));
  if (!g.ok()) std::abort();
  return std::move(*g);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: translation_plan_bench lmax repeats matrix.bin\n");
    return 2;
  }
  const auto lmax = static_cast<std::uint32_t>(std::atoi(argv[1]));
  const int repeats = std::max(1, std::atoi(argv[2]));
  auto modes = nuvrel::sw::modes_up_to(lmax);
  if (!modes.ok()) return 2;
  const std::span<const nuvrel::basis::SphericalMode> m(*modes);
  std::optional<pl::TranslationPlan> plan;
  double build[2];
  for (int all = 0; all < 2; ++all) {
    if (all) nuvrel::threads::set_num_threads(std::nullopt);
    else nuvrel::threads::set_num_threads(1);
    build[all] = best(repeats, [&] { plan.emplace(std::move(*pl::build(m, m, true))); });
  }
  const std::array<double, 3> d0{0.9, -1.2, 2.1};
  double one[2];
  for (int all = 0; all < 2; ++all) {
    if (all) nuvrel::threads::set_num_threads(std::nullopt);
    else nuvrel::threads::set_num_threads(1);
    one[all] = best(repeats, [&] { (void)matrix(*plan, d0); });
  }
  const std::uint64_t threads = nuvrel::threads::num_threads();
  const std::uint64_t n = 4 * threads;
  double batch[2];
  for (int all = 0; all < 2; ++all) {
    if (all) nuvrel::threads::set_num_threads(std::nullopt);
    else nuvrel::threads::set_num_threads(1);
    batch[all] = best(repeats, [&] {
      auto s = nuvrel::threads::for_each_chunk(n, 1, 2, [&](std::uint64_t b, std::uint64_t e) -> nuvrel::Status {
        for (std::uint64_t i = b; i < e; ++i) (void)matrix(*plan, {0.9 + 0.01 * i, -1.2, 2.1});
        return nuvrel::Ok{};
      });
      if (!s.ok()) std::abort();
    });
  }
  // The matrix-free product with 1 and 8 columns (one thread).
  nuvrel::threads::set_num_threads(1);
  auto values = pl::evaluate(*plan, {1.0, 0.0}, d0, true);
  const std::uint64_t nm = m.size();
  double apply[2];
  for (int wide = 0; wide < 2; ++wide) {
    const std::uint64_t h = wide ? 8 : 1;
    std::vector<Complex> in(nm * h, Complex{0.5, -0.25}), out(nm * h);
    const nuvrel::linalg::MatrixView iv{in.data(), nm, h, 1, static_cast<std::int64_t>(nm)};
    const nuvrel::linalg::MutMatrixView ov{out.data(), nm, h, 1, static_cast<std::int64_t>(nm)};
    apply[wide] = best(repeats, [&] { pl::apply(*plan, {values->data(), values->size()}, iv, ov, false); });
  }
  nuvrel::threads::set_num_threads(std::nullopt);
  std::printf("%.6g %.6g %.6g %.6g %.6g %.6g %llu %.6g %.6g\n", build[0], build[1], one[0], one[1], batch[0],
              batch[1], static_cast<unsigned long long>(threads), apply[0], apply[1]);
  const auto g = matrix(*plan, d0);
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr || std::fwrite(g.data(), sizeof(Complex), g.size(), f) != g.size()) return 1;
  std::fclose(f);
  return 0;
}
