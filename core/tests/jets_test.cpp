// The helicity, projection and scaling helpers of the wave kernels, which
// Python reaches only through whole waves.
#include <gtest/gtest.h>

#include <array>

#include "nuvrel/fields/jets.hpp"

namespace nuvrel {
namespace {

// Feeds the jet helpers synthetic arrays and compares each result exactly with the same arithmetic
// written out by element. The ramp gives every slot a different value, for example 3 - i at index
// 2 for scale 1, so a swapped or shifted index shows up as a mismatch.
std::array<Complex, 18> ramp(double scale) {
  std::array<Complex, 18> a;
  for (int i = 0; i < 18; ++i) a[i] = Complex{scale * (i + 1), -0.5 * scale * i};
  return a;
}

TEST(Jets, HelicityCombinationAddsForPositiveAndSubtractsForNegative) {
  const auto f = ramp(1.0), s = ramp(0.25);
  std::array<Complex, 18> plus, minus, same_plus, same_minus;
  fields::jet_kernel_a(plus.data(), f.data(), s.data(), 1);
  fields::jet_kernel_a(minus.data(), f.data(), s.data(), 0);
  fields::jet_kernel_a(same_plus.data(), f.data(), f.data(), 1);
  fields::jet_kernel_c(same_minus.data(), f.data(), f.data(), 0);
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(plus[i], (f[i] + s[i]) * fields::kSqrtHalf);
    EXPECT_EQ(minus[i], (f[i] - s[i]) * fields::kSqrtHalf);
    EXPECT_EQ(same_plus[i], (f[i] + f[i]) * fields::kSqrtHalf);
    // Equal inputs cancel under the minus sign; only the first 12 entries of this kernel's output
    // are compared.
    if (i < 12) {
      EXPECT_EQ(same_minus[i], (Complex{0.0, 0.0}));
    }
  }
}

TEST(Jets, ProjectionAndScaling) {
  const auto ax = ramp(1.0), ay = ramp(2.0), az = ramp(3.0);
  std::array<Complex, 6> r;
  const Complex ex[3] = {{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
  fields::jet_kernel_b(r.data(), ex, ax.data(), ay.data(), az.data());
  for (int j = 0; j < 6; ++j) EXPECT_EQ(r[j], ax[j]);
  const Complex v[3] = {{0.5, 1.0}, {-1.0, 0.25}, {2.0, -3.0}};
  fields::jet_kernel_b(r.data(), v, ax.data(), ay.data(), az.data());
  // The grouping matters because the comparison is exact: x and y terms are summed before z is
  // added, and another order could round differently.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(r[j], v[2] * az[j] + (v[1] * ay[j] + v[0] * ax[j]));
  std::array<Complex, 5> out;
  fields::jet5_scale(out.data(), ax.data(), Complex{1.0, 0.0});
  for (int j = 0; j < 5; ++j) EXPECT_EQ(out[j], ax[j]);
  fields::jet5_scale(out.data(), ax.data(), Complex{0.0, 1.0});
  // Multiplying by i maps (re, im) to (-im, re), so 2 - 0.5i at index 1 becomes 0.5 + 2i.
  for (int j = 0; j < 5; ++j) EXPECT_EQ(out[j], (Complex{-ax[j].im, ax[j].re}));
}

}  // namespace
}  // namespace nuvrel
