// The EBCM Q matrix is its written sum bit for bit: each element the sum over
// the samples, in sample order, of W_s zc n_s . (E_u x F_j) with the fields of
// the per-point kernels, whatever tables and lanes the computation uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nuvrel/ebcm/ebcm.hpp"
#include "nuvrel/fields/field.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel {
namespace {

using basis::SphericalMode;

fields::FieldTable table(const std::vector<SphericalMode>& modes, Complex k0, Complex k1, bool negate, bool singular) {
  basis::SphericalBasis b;
  b.positions = {{0.0, 0.0, 0.0}};
  bool has[2] = {false, false};
  for (const SphericalMode& md : modes) {
    has[md.pol] = true;
    b.entries.push_back({0, {md.l, negate ? -md.m : md.m, md.pol}});
  }
  auto t = fields::prepare_basis(std::move(b), {has[0] ? k0 : k1, has[1] ? k1 : k0}, true, singular);
  EXPECT_TRUE(t.ok());
  return t.value();
}

// The sum as it is written down.
numerics::ComplexMatrix written(const ebcm::EbcmInputs& in) {
  const fields::FieldTable d = table(in.destination, in.ks[0], in.ks[1], true, false);
  const fields::FieldTable s = table(in.source, in.ks[2], in.ks[3], false, in.singular);
  const std::array<Complex, 2>& z = in.zs;
  const std::array<Complex, 4> zc{-z[1] - z[0], z[0] - z[1], z[1] - z[0], z[1] + z[0]};
  auto q = numerics::alloc_complex(in.destination.size(), in.source.size()).value();
  for (std::size_t i = 0; i < in.theta.size(); ++i) {
    const double st = std::sin(in.theta[i]), ct = std::cos(in.theta[i]), r = in.radius[i], rp = in.slope[i];
    const double w = (in.weight[i] * st) * (in.radial_area_factor ? r : 1.0);
    const std::array<double, 3> n{r * st - rp * ct, 0.0, r * ct + rp * st};
    const auto e = fields::mode_values(d, {r * st, 0.0, r * ct}).value();
    const auto f = fields::mode_values(s, {r * st, 0.0, r * ct}).value();
    for (std::size_t j = 0; j < in.source.size(); ++j)
      for (std::size_t u = 0; u < in.destination.size(); ++u) {
        if (in.destination[u].m != in.source[j].m) continue;
        const auto& a = e[u];
        const auto& b = f[j];
        const Complex t = ((a[1] * b[2] - a[2] * b[1]) * n[0] + (a[2] * b[0] - a[0] * b[2]) * n[1]) +
                          (a[0] * b[1] - a[1] * b[0]) * n[2];
        q(u, j) += (w * zc[2 * in.destination[u].pol + in.source[j].pol]) * t;
      }
  }
  return q;
}

ebcm::EbcmInputs spheroid(double a, double c, int nodes, std::vector<SphericalMode> dest,
                          std::vector<SphericalMode> src) {
  ebcm::EbcmInputs in;
  for (int i = 0; i < nodes; ++i) {
    const double t = 3.141592653589793 * (i + 0.5) / nodes, st = std::sin(t), ct = std::cos(t);
    const double r = 1.0 / std::sqrt(st * st / (a * a) + ct * ct / (c * c));
    in.theta.push_back(t);
    in.weight.push_back(0.3 + 0.01 * i);
    in.radius.push_back(r);
    in.slope.push_back(-r * r * r * st * ct * (1 / (a * a) - 1 / (c * c)));
  }
  in.destination = std::move(dest);
  in.source = std::move(src);
  in.ks = {Complex{1.6, 0.02}, Complex{1.6, 0.02}, Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  in.zs = {Complex{1.0, 0.0}, Complex{1.6, 0.02}};
  in.radial_area_factor = true;
  return in;
}

std::vector<SphericalMode> order(std::int32_t m, std::uint32_t lmax) {
  std::vector<SphericalMode> out;
  for (std::uint32_t l = std::max<std::uint32_t>(1, std::abs(m)); l <= lmax; ++l)
    for (std::uint8_t p : {1, 0}) out.push_back({l, m, p});
  return out;
}

void expect_written(const ebcm::EbcmInputs& in, const char* what) {
  for (std::uint64_t threads : {1, 3}) {
    threads::set_num_threads(threads);
    for (bool singular : {true, false}) {
      ebcm::EbcmInputs x = in;
      x.singular = singular;
      const numerics::ComplexMatrix ref = written(x);
      auto q = ebcm::qmat(x);
      ASSERT_TRUE(q.ok()) << what << ": " << q.error().fmt();
      const auto& got = q.value().q;
      ASSERT_EQ(got.data.size(), ref.data.size());
      EXPECT_EQ(std::memcmp(got.data.data(), ref.data.data(), ref.data.size() * sizeof(Complex)), 0)
          << what << ", singular " << singular << ", " << threads << " threads";
    }
  }
  threads::set_num_threads(std::nullopt);
}

TEST(EbcmQ, IsTheWrittenSumBitForBit) {
  // one order per call, as a T-matrix is built
  expect_written(spheroid(1.0, 1.7, 37, order(0, 9), order(0, 9)), "order 0");
  expect_written(spheroid(2.0, 1.2, 23, order(-3, 9), order(-3, 7)), "order -3");
  // all orders at once, rows and columns in different orders, a lone column
  std::vector<SphericalMode> all, mixed;
  for (std::uint32_t l = 1; l <= 5; ++l)
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
      for (std::uint8_t p : {0, 1}) all.push_back({l, m, p});
  mixed = {{3, 1, 0}, {1, 1, 1}, {5, -2, 0}, {2, 1, 1}, {2, -2, 1}, {7, 0, 0}, {3, 1, 0}, {9, 9, 1}};
  ebcm::EbcmInputs x = spheroid(1.3, 0.9, 19, all, mixed);
  x.ks = {Complex{1.7, 0.1}, Complex{1.3, 0.0}, Complex{1.0, 0.0}, Complex{1.1, 0.0}};  // chiral: two groups
  x.zs = {Complex{0.5, -0.2}, Complex{1.1, 0.0}};
  expect_written(x, "mixed orders");
  // samples on the axis and at the far pole, zero and negative weights,
  // without the radial area factor
  x = spheroid(1.0, 1.4, 11, order(1, 6), order(1, 6));
  x.theta[0] = 0.0;
  x.theta[10] = 3.141592653589793;
  x.weight[3] = 0.0;
  x.weight[4] = -2.0;
  x.radial_area_factor = false;
  expect_written(x, "poles and weights");
  // every weight zero: each element a sum of signed zeros
  for (double& w : x.weight) w = 0.0;
  expect_written(x, "zero weights");
  // one sample on the axis at theta = -0 (n_x = -0), where the fields of
  // |m| >= 2 vanish: sums of signed zeros that the middle term decides
  for (std::int32_t m : {2, -3, 1}) {
    x = spheroid(1.0, 1.4, 1, order(m, 5), order(m, 5));
    x.theta[0] = -0.0;
    x.slope[0] = 0.25;
    expect_written(x, "axis");
  }
  // small |k r| (the regular series), sparse degrees (outgoing degree by degree)
  expect_written(spheroid(0.05, 0.08, 9, order(0, 6), order(0, 6)), "small");
  std::vector<SphericalMode> sparse;
  for (std::uint32_t l : {1u, 4u, 9u, 10u})
    for (std::uint8_t p : {0, 1}) sparse.push_back({l, 1, p});
  expect_written(spheroid(1.0, 1.6, 15, sparse, sparse), "sparse");
  // fields whose products come within a factor of the largest double: no
  // shortcut at those samples
  x = spheroid(1.0, 1.0, 2, {{1, 0, 1}}, {{1, 0, 1}});
  x.ks = {Complex{1.0, 700.0}, Complex{1.0, 700.0}, Complex{1.0, 19.5}, Complex{1.0, 19.5}};
  ebcm::EbcmInputs regular = x;
  regular.singular = false;
  ASSERT_TRUE(ebcm::qmat(regular).ok());
  expect_written(x, "large fields");
}

}  // namespace
}  // namespace nuvrel
