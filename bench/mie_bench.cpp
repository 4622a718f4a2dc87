// The core's Mie coefficients of every degree a size parameter needs, without
// Python: one degree at a time from scratch (mie_coefficients), as one
// sequence (mie_sequence, what `sphere` and the clusters use) and as the loop
// that the Python `mie` runs (mie_degree for l = 1 ... L, one table per loop).
// Every time is the best of 200 rounds, in microseconds. bench/mie.py builds
// and runs this beside the peers; by hand, from the repository root after
// `make build`:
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
  for (int r = 0; r < 200; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f(r);
    m = std::min(m, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return m * 1e6;
}

// degrees: to the degree the size needs, or to this one (a T-matrix's lmax)
void run(const char* name, const std::vector<double>& sizes, const std::vector<Complex>& index,
         std::uint32_t degrees = 0) {
  const double x = sizes.back();
  const auto L = degrees ? degrees : static_cast<std::uint32_t>(std::min(128.0, std::floor(x + 4 * std::cbrt(x) + 2)));
  std::vector<coeffs::Material> mats;
  for (Complex m : index) mats.push_back({m * m, {1, 0}, {0, 0}});
  mats.push_back({{1, 0}, {1, 0}, {0, 0}});
  const double a = best_us([&](int) {
    for (std::uint32_t l = 1; l <= L; ++l) (void)coeffs::mie_coefficients(l, sizes, mats);
  });
  // rounds alternate between two outer sizes one ulp apart, so that each
  // starts without the thread's last table
  std::vector<double> other = sizes;
  other.back() = std::nextafter(x, 2 * x);
  const double b = best_us([&](int r) { (void)coeffs::mie_sequence(L, r % 2 ? other : sizes, mats); });
  const double c = best_us([&](int r) {
    for (std::uint32_t l = 1; l <= L; ++l) (void)coeffs::mie_degree(l, r % 2 ? other : sizes, mats);
  });
  std::printf("%s\t%u\t%.2f\t%.2f\t%.2f\n", name, L, a, b, c);
}

int main() {
  std::printf("case\tdegrees\tper degree\tsequence\tdegree loop\n");
  run("x=10", {10.0}, {{1.5, 0.01}});
  run("x=50", {50.0}, {{1.5, 0.01}});
  run("x=200", {200.0}, {{1.5, 0.01}});
  run("5 layers, x=10", {3, 5, 7, 9, 10}, {{1.5, 0}, {2, 0.5}, {1.2, 0}, {3, 0.01}, {1.4, 0}});
  run("metal, x=100", {100.0}, {{10, 10}});
  run("metal shell, x=60", {50, 60}, {{1.5, 0}, {0.2, 8}});
  run("lossless, x=10", {10.0}, {{1.5, 0}});
  run("lossless, x=50", {50.0}, {{1.5, 0}});
  run("lossless 3 layers, x=10", {6, 8, 10}, {{1.5, 0}, {2, 0}, {1.3, 0}});
  run("lossless, x=2, lmax 30", {2.0}, {{1.5, 0}}, 30);
}
