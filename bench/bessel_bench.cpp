// Time per evaluation of J and H(1) over the regions of the evaluator, the
// best of several rounds (the machine may be shared).
// Build and run from the repository root:
//   g++ -std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-math-errno -Icore/include bench/bessel_bench.cpp
//       core/src/sf/bessel/*.cpp core/src/sf/factorial.cpp core/src/numerics/*.cpp
//       -o /tmp/bessel_bench && /tmp/bessel_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "nuvrel/sf/bessel.hpp"

using nuvrel::Complex;
namespace bessel = nuvrel::special::bessel;

int main() {
  struct Case {
    const char* name;
    double nu;
    Complex z;
  };
  const Case cases[] = {
      {"small |z|      nu=0.3  z=0.5+0.2i", 0.3, {0.5, 0.2}},
      {"power series   nu=12   z=6+2i", 12.0, {6.0, 2.0}},
      {"moderate       nu=2    z=5+1i", 2.0, {5.0, 1.0}},
      {"moderate       nu=9.5  z=30+3i", 9.5, {30.0, 3.0}},
      {"near the axis  nu=7    z=20+0.3i", 7.0, {20.0, 0.3}},
      {"real axis      nu=10.5 z=15", 10.5, {15.0, 0.0}},
      {"left plane     nu=1.7  z=-8+3i", 1.7, {-8.0, 3.0}},
      {"Hankel region  nu=1    z=80-20i", 1.0, {80.0, -20.0}},
      {"large order    nu=100  z=90+5i", 100.0, {90.0, 5.0}},
      {"large |z|      nu=150  z=800", 150.0, {800.0, 0.0}},
  };
  const int reps = 20000, rounds = 7;
  std::printf("%-36s %12s %12s\n", "case", "J ns/eval", "H1 ns/eval");
  for (const Case& c : cases) {
    double ns[2];
    for (int kind = 0; kind < 2; ++kind) {
      const std::uint8_t k = kind == 0 ? 0 : 2;
      double best = 1e300;
      for (int r = 0; r < rounds; ++r) {
        volatile double sink = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) {
          const Complex z{c.z.re * (1.0 + 1e-9 * i), c.z.im};
          const auto v = bessel::value(c.nu, z, k, false, 0);
          if (v.ok()) sink = sink + v->re;
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
      }
      ns[kind] = best;
    }
    std::printf("%-36s %12.0f %12.0f\n", c.name, ns[0], ns[1]);
  }
  return 0;
}
