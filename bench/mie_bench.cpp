// The core's Mie coefficients of every degree a size parameter needs, one
// degree at a time (as the `mie` binding computes them) and as one sequence
// (as `sphere` and the clusters do), without Python. Compare with
// bench/mie.py, which times the peers. Build and run from the repository
// root after `make build`:
//   g++ -std=c++20 -O2 -ffp-contract=off -Icore/include bench/mie_bench.cpp
//       build/release/core/libnuvrel_core.a -lpthread -o /tmp/mie_bench && /tmp/mie_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "nuvrel/coeffs/mie.hpp"

using namespace nuvrel;

template <class F>
double best_us(F&& f) {
  double m = 1e9;
  for (int r = 0; r < 30; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    m = std::min(m, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return m * 1e6;
}

void run(const char* name, const std::vector<double>& sizes, const std::vector<Complex>& index) {
  const double x = sizes.back();
  const auto L = static_cast<std::uint32_t>(std::min(128.0, std::floor(x + 4 * std::cbrt(x) + 2)));
  std::vector<coeffs::Material> mats;
  for (Complex m : index) mats.push_back({m * m, {1, 0}, {0, 0}});
  mats.push_back({{1, 0}, {1, 0}, {0, 0}});
  const double a = best_us([&] {
    for (std::uint32_t l = 1; l <= L; ++l) (void)coeffs::mie_coefficients(l, sizes, mats);
  });
  const double b = best_us([&] { (void)coeffs::mie_sequence(L, sizes, mats); });
  std::printf("%-28s degrees 1..%-4u per degree %8.1f us   sequence %8.1f us   ratio %5.2f\n", name, L, a, b, a / b);
}

int main() {
  run("x=10", {10.0}, {{1.5, 0.01}});
  run("x=50", {50.0}, {{1.5, 0.01}});
  run("x=200", {200.0}, {{1.5, 0.01}});
  run("5 layers, x=10", {3, 5, 7, 9, 10}, {{1.5, 0}, {2, 0.5}, {1.2, 0}, {3, 0.01}, {1.4, 0}});
}
