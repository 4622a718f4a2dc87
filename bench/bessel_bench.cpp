// Time per evaluation of J and H(1) over the regions of the evaluator, and
// per value of order sequences at large orders, the best of several rounds
// (the machine may be shared).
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
namespace bessel = nuvrel::sf::bessel;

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

  // order sequences at large orders: Debye's expansions at a few orders and
  // compensated recurrences between them
  struct Run {
    const char* name;
    std::uint8_t kind;
    double nu;
    Complex z;
    std::size_t n;
  };
  const Run runs[] = {
      {"J  band   nu=1000   z=1005+3i  n=16", 0, 1000.0, {1005.0, 3.0}, 16},
      {"H1 band   nu=3000.3 z=2990+20i n=64", 2, 3000.3, {2990.0, 20.0}, 64},
      {"H2 band   nu=4000   z=4020-10i n=40", 3, 4000.0, {4020.0, -10.0}, 40},
      {"Y  across nu=500    z=800+5i   n=600", 1, 500.0, {800.0, 5.0}, 600},
      {"H1 across nu=1000   z=2500+40i n=2000", 2, 1000.0, {2500.0, 40.0}, 2000},
      {"J  below 1e-308 from nu=1000 z=400 n=64", 0, 1000.0, {400.0, 0.0}, 64},
  };
  std::printf("\n%-40s %12s\n", "sequence", "ns/value");
  for (const Run& c : runs) {
    const int reps = static_cast<int>(std::max<std::size_t>(20, 40000 / c.n));
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
      volatile double sink = 0.0;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < reps; ++i) {
        const auto v = bessel::sequence(c.kind, c.nu, Complex(c.z.re * (1.0 + 1e-9 * i), c.z.im), c.n);
        if (v.ok()) sink = sink + (*v)[0].re;
      }
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / (reps * c.n));
    }
    std::printf("%-40s %12.0f\n", c.name, best);
  }
  return 0;
}
