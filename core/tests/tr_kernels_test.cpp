// Per-channel field tables of illuminated stacks, which only the power
// operations call: their values against the mode matrices, the parity
// recombination, tangents against central differences, the shortcuts, the
// block products and the readers of saved tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "nuvrel/smatrix/tr_kernels.hpp"

using nuvrel::Complex;
namespace sm = nuvrel::smatrix;
namespace tr = nuvrel::smatrix::tr;
namespace la = nuvrel::linalg;
namespace saved = nuvrel::saved;

namespace {

using Ks = std::array<std::array<Complex, 2>, 2>;
// Lossy media: a complex tangent never carries kz across its branch cut.
const Ks kKs{{{Complex{1.0, 0.01}, Complex{1.2, 0.02}}, {Complex{1.5, 0.05}, Complex{1.8, 0.03}}}};
// Entry m goes with row m of kKs: the tests perturb and pass the two together, mode by mode.
const std::array<Complex, 2> kZs{Complex{1.0, 0.1}, Complex{0.7, -0.02}};

// Modulus of the complex difference, for results that agree only up to rounding. Entries that must
// match exactly use EXPECT_EQ instead.
double distance(Complex a, Complex b) { return std::hypot(a.re - b.re, a.im - b.im); }

// Builds one channel's 32 entries, deriving the silent waves from the same q, ks and zs so that
// the inputs cannot disagree. A kernel failure is reported but does not stop the caller, which
// then goes on with whatever t holds.
tr::ChannelModeTable table(const std::array<double, 2>& q, const Ks& ks, const std::array<Complex, 2>& zs,
                           std::uint64_t axis, bool helicity) {
  tr::ChannelModeTable t;
  EXPECT_TRUE(tr::channel_value_kernel(q, ks, zs, axis, helicity, tr::silent_waves(q, ks, zs), t).ok());
  return t;
}

TEST(TrKernels, ValueTableIsTheTwoModeMatricesAndTheirParityForm) {
  const std::array<double, 2> q{0.3, -0.4};
  for (std::uint64_t axis = 0; axis < 3; ++axis) {
    const tr::ChannelModeTable h = table(q, kKs, kZs, axis, true);
    const std::array<Complex, 2> qc{Complex{q[0], 0.0}, Complex{q[1], 0.0}};
    for (int m = 0; m < 2; ++m) {
      const sm::Mat4 mode = sm::interface_ops::interface_value_kernel(kKs[m], kZs[m], qc, axis).value();
      // Mode m fills the 16 entries from 16 * m, so h[19] is entry 3 of the second mode's matrix.
      for (int i = 0; i < 16; ++i) EXPECT_EQ(h[16 * m + i], mode[i]);
    }
    const tr::ChannelModeTable p = table(q, kKs, kZs, axis, false);
    // Each run of eight entries holds two groups of four that the parity form mixes pairwise: for
    // base 8 and t 1, h[9] and h[13] give p[9] and p[13].
    for (int base = 0; base < 32; base += 8)
      for (int t = 0; t < 4; ++t) {
        const Complex c0 = h[base + t], c1 = h[base + 4 + t];
        // The comparison is exact, so the kernel has to subtract or add first and scale once by
        // 1/sqrt(2); another order of operations could change the last bit.
        EXPECT_EQ(p[base + t], (c1 - c0) * 0.7071067811865476);
        EXPECT_EQ(p[base + 4 + t], (c0 + c1) * 0.7071067811865476);
      }
  }
}

TEST(TrKernels, TangentsAgreeWithCentralDifferences) {
  const std::array<double, 2> q{0.3, -0.4}, dq{0.7, 0.2};
  const std::array<Complex, 4> dk{Complex{0.3, -0.1}, Complex{-0.2, 0.4}, Complex{0.5, 0.1}, Complex{0.1, 0.2}};
  const std::array<Complex, 2> dz{Complex{0.2, 0.3}, Complex{-0.1, 0.05}};
  for (bool helicity : {true, false})
    for (std::uint64_t axis = 0; axis < 3; ++axis) {
      const std::vector<tr::ChannelModeTable> recorded{table(q, kKs, kZs, axis, helicity)};
      const tr::ChannelRecord rec{false, axis, helicity, recorded};
      std::array<tr::JetEntry, 4> kp;
      std::array<tr::JetEntry, 2> zp;
      // The four wavenumbers are flattened by row: i = 2 is kKs[1][0].
      for (int i = 0; i < 4; ++i) kp[i] = {kKs[i / 2][i % 2], dk[i]};
      for (int m = 0; m < 2; ++m) zp[m] = {kZs[m], dz[m]};
      const auto jets = tr::channel_tangent_kernel(0, q, dq, rec, false, kp, zp).value();
      const double h = 1e-6;
      // Moves q, ks and zs together along their tangents, so the difference of two shifted tables
      // approximates the same directional derivative that the jets carry.
      auto shifted = [&](double s) {
        Ks ks = kKs;
        std::array<Complex, 2> zs = kZs;
        for (int i = 0; i < 4; ++i) ks[i / 2][i % 2] += dk[i] * s;
        for (int m = 0; m < 2; ++m) zs[m] += dz[m] * s;
        return table({q[0] + s * dq[0], q[1] + s * dq[1]}, ks, zs, axis, helicity);
      };
      const tr::ChannelModeTable plus = shifted(h), minus = shifted(-h);
      for (int i = 0; i < 32; ++i) {
        // The value part must be the recorded entry itself, bit for bit, not a recomputation that
        // is merely close.
        EXPECT_EQ(jets[i].value, recorded[0][i]);
        // This is (plus - minus) / (2h). With h = 1e-6 the truncation error is of order 1e-12 and
        // the rounding error of order 1e-10, both well inside the 1e-8 bound.
        const Complex fd = (plus[i] - minus[i]) * (0.5 / h);
        EXPECT_LT(distance(jets[i].tangent, fd), 1e-8) << "entry " << i << " axis " << axis;
      }
      // Fixed transverse components ignore the q tangent.
      const tr::ChannelRecord fixed{true, axis, helicity, recorded};
      const auto a = tr::channel_tangent_kernel(0, q, dq, fixed, false, kp, zp).value();
      const auto b = tr::channel_tangent_kernel(0, q, {0.0, 0.0}, fixed, false, kp, zp).value();
      for (int i = 0; i < 32; ++i) EXPECT_EQ(a[i].tangent, b[i].tangent);
    }
}

TEST(TrKernels, ZeroTangentsReturnTheRecordedTableAndThresholdsFailOtherwise) {
  // Medium 0 at an exact threshold: k = 1, q = (1, 0).
  const Ks ks{{{Complex{1.0, 0.0}, Complex{1.2, 0.0}}, {Complex{1.5, 0.0}, Complex{1.8, 0.0}}}};
  // Here k^2 - |q|^2 = 1 - 1 = 0, so kz vanishes and its derivative, which divides by kz, does not
  // exist. The value table can still be built.
  const std::array<double, 2> q{1.0, 0.0};
  for (bool helicity : {true, false}) {
    // The threshold channel sits at index 1 behind an ordinary one, so reading the wrong table
    // would show up in the values.
    const std::vector<tr::ChannelModeTable> recorded{table({0.2, 0.1}, kKs, kZs, 2, helicity), table(q, ks, kZs, 2, helicity)};
    const tr::ChannelRecord rec{false, 2, helicity, recorded};
    std::array<tr::JetEntry, 4> kp;
    std::array<tr::JetEntry, 2> zp;
    for (int i = 0; i < 4; ++i) kp[i] = {ks[i / 2][i % 2], Complex{}};
    for (int m = 0; m < 2; ++m) zp[m] = {kZs[m], Complex{}};
    // With all tangents zero the derivative at the threshold is never needed. The -0.0 checks that
    // a negative zero counts as zero too.
    const auto jets = tr::channel_tangent_kernel(1, q, {-0.0, 0.0}, rec, true, kp, zp).value();
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(jets[i].value, recorded[1][i]);
      EXPECT_EQ(jets[i].tangent, Complex{});
    }
    // Only q moves, by 0.1 along itself, which is enough to need the undefined derivative.
    const auto fail = tr::channel_tangent_kernel(1, q, {0.1, 0.0}, rec, true, kp, zp);
    ASSERT_FALSE(fail.ok());
    EXPECT_EQ(fail.error().text(), "interface derivative is undefined at an exact diffraction threshold");
  }
}

TEST(TrKernels, PairProductsAndSavedTableReaders) {
  la::ComplexMatrix a = la::zero_matrix(2, 2), b = la::zero_matrix(2, 2), x = la::zero_matrix(2, 3);
  for (int i = 0; i < 4; ++i) {
    a.data[i] = Complex{1.0 + i, -0.5 * i};
    b.data[i] = Complex{0.25 * i, 2.0 - i};
  }
  for (int i = 0; i < 6; ++i) x.data[i] = Complex{0.1 * i, 1.0};
  // Both products come from one call; a and b differ, so swapped results would fail, and the 2 by
  // 3 shape of x exposes mixed rows and columns.
  const auto [ax, bx] = tr::multiply_pair({la::view(a), la::view(b)}, x);
  ASSERT_EQ(ax.rows, 2u);
  ASSERT_EQ(ax.cols, 3u);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      EXPECT_LT(distance(ax(r, c), a(r, 0) * x(0, c) + a(r, 1) * x(1, c)), 1e-15);
      EXPECT_LT(distance(bx(r, c), b(r, 0) * x(0, c) + b(r, 1) * x(1, c)), 1e-15);
    }

  // Encodes the double as eight bytes, lowest first, and reads it back through the saved-table
  // reader.
  auto flux = [](double v) {
    std::vector<std::uint8_t> bytes(8);
    const std::uint64_t w = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(w >> (8 * i));
    saved::SavedCursor c(bytes.data(), bytes.size());
    return tr::read_incident_flux(c);
  };
  for (double bad : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_FALSE(flux(bad).ok()) << bad;
  // The smallest positive double is accepted and returned unchanged, so the lower limit is
  // strictly zero.
  EXPECT_EQ(flux(std::numeric_limits<double>::denorm_min()).value(), std::numeric_limits<double>::denorm_min());

  // Eight little-endian bytes for the group, then one for the polarization. The 8-byte cursor
  // therefore ends just before the polarization, and the read must fail.
  const std::vector<std::uint8_t> mode{3, 0, 0, 0, 0, 0, 0, 0, 7};
  saved::SavedCursor full(mode.data(), 9), short_(mode.data(), 8);
  const tr::ChannelMode m = tr::read_mode(full).value();
  EXPECT_EQ(m.group, 3u);
  EXPECT_EQ(m.polarization, 7);
  EXPECT_FALSE(tr::read_mode(short_).ok());

  std::vector<tr::ChannelModeTable> none;
  EXPECT_EQ(tr::TableItems(none).next(), nullptr);
  std::vector<tr::ChannelModeTable> two(2);
  tr::TableItems items(two);
  for (int i = 0; i < 64; ++i) {
    Complex* z = items.next();
    // Items run through the tables in order, 32 to each: i = 40 is two[1][8]. The pointer must
    // lead into the caller's vector, not a copy.
    ASSERT_EQ(z, &two[i / 32][i % 32]);
    *z = Complex{static_cast<double>(i), 0.0};
  }
  EXPECT_EQ(items.next(), nullptr);
  EXPECT_EQ(two[1][31].re, 63.0);
}

}  // namespace
