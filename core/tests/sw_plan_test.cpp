// Translation plans and coupling weights, which no Python function reaches
// on their own: the weights against sympy, the plan matrix against mpmath and
// against the per-coefficient path (itself checked against SciPy's waves in
// the Python tests), the matrix-free product and its adjoint, and the
// derivatives against central differences and the adjoint identity; the
// sphere-cluster coupling against the plan block by block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/wigner.hpp"
#include "nuvrel/sw/coupling.hpp"
#include "nuvrel/sw/plan.hpp"
#include "nuvrel/sw/polar.hpp"
#include "reference_table.hpp"

using nuvrel::Complex;
using nuvrel::basis::SphericalMode;
using Vec3 = std::array<double, 3>;
namespace pl = nuvrel::sw::plan;
namespace polar = nuvrel::sw::polar;

namespace {

std::vector<SphericalMode> modes(std::uint32_t lmax) { return *nuvrel::sw::modes_up_to(lmax); }

std::vector<Complex> matrix(const pl::TranslationPlan& p, Complex k, const Vec3& d, bool singular) {
  auto v = pl::evaluate(p, k, d, singular);
  EXPECT_TRUE(v.ok()) << v.error().text();
  auto g = pl::group_sums(p, std::span<const Complex>(v->data(), v->size()));
  return std::vector<Complex>(g->begin(), g->end());
}

// The same matrix coefficient by coefficient (real k).
std::vector<Complex> coefficients(std::span<const SphericalMode> dst, std::span<const SphericalMode> src, double k,
                                  const Vec3& d, bool helicity, bool singular) {
  const double r = std::hypot(std::hypot(d[0], d[1]), d[2]);
  const polar::SphericalDisplacement at{{k * r, 0.0}, {std::atan2(std::hypot(d[0], d[1]), d[2]), 0.0},
                                        {std::atan2(d[1], d[0]), 0.0}};
  std::vector<Complex> out;
  for (const SphericalMode& s : src)
    for (const SphericalMode& t : dst) {
      auto pair = polar::mode_pair_couplings(t, s, helicity, singular);
      auto c = polar::translation_coefficient(*pair, at);
      EXPECT_TRUE(c.ok()) << c.error().text();
      out.push_back(*c);
    }
  return out;
}

// Per group, the sum of the magnitudes of its terms: the size that rounding
// is measured against where the terms cancel.
std::vector<double> term_scales(const pl::TranslationPlan& p, Complex k, const Vec3& d, bool singular) {
  auto v = pl::evaluate(p, k, d, singular);
  std::vector<double> out(p.group_count());
  for (std::size_t g = 0; g < out.size(); ++g)
    for (std::uint64_t e = p.offsets[g]; e < p.offsets[g + 1]; ++e)
      out[g] += abs(p.entries[e].weight * (*v)[p.entries[e].harmonic]);
  return out;
}

}  // namespace

TEST(TranslationPlan, ModeListsAndStructure) {
  const std::vector<SphericalMode> one = modes(1);
  const int want[6][3] = {{1, -1, 1}, {1, -1, 0}, {1, 0, 1}, {1, 0, 0}, {1, 1, 1}, {1, 1, 0}};
  ASSERT_EQ(one.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<int>(one[i].l), want[i][0]);
    EXPECT_EQ(one[i].m, want[i][1]);
    EXPECT_EQ(one[i].pol, want[i][2]);
  }
  EXPECT_EQ(modes(128).size(), 33280u);
  for (std::uint32_t bad : {0u, 129u}) EXPECT_EQ(nuvrel::sw::modes_up_to(bad).error().text(), "require 1 <= lmax <= 128");

  // (1, 0, 1) with itself: the A terms of degrees 2 and 0, no B term.
  const SphericalMode m10{1, 0, 1};
  auto p = pl::build({&m10, 1}, {&m10, 1}, true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->offsets, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(p->degree_limit, 2u);
  EXPECT_EQ(p->harmonic_count(), 9u);
  EXPECT_EQ(p->entries[0].harmonic, 6u);
  EXPECT_EQ(p->entries[1].harmonic, 0u);
  // Helicity keeps the polarization: opposite helicities give empty groups.
  const SphericalMode two[2] = {{2, 1, 1}, {2, 1, 0}};
  auto h = pl::build(two, two, true);
  EXPECT_EQ(h->offsets[1], h->offsets[2]);
  EXPECT_EQ(h->offsets[2], h->offsets[3]);
  // Repeated modes give repeated, identical groups.
  const SphericalMode twice[2] = {{3, -1, 0}, {3, -1, 0}};
  auto r = pl::build(twice, {&m10, 1}, false);
  ASSERT_EQ(r->offsets.size(), 3u);
  ASSERT_GT(r->offsets[1], 0u);
  ASSERT_EQ(r->offsets[1] - r->offsets[0], r->offsets[2] - r->offsets[1]);
  for (std::uint64_t i = 0; i < r->offsets[1]; ++i) {
    EXPECT_EQ(r->entries[i].weight, r->entries[r->offsets[1] + i].weight);
    EXPECT_EQ(r->entries[i].harmonic, r->entries[r->offsets[1] + i].harmonic);
  }
  // An empty source list: one offset, L the destination degree.
  auto e = pl::build(two, {}, false);
  EXPECT_EQ(e->offsets.size(), 1u);
  EXPECT_EQ(e->degree_limit, 2u);
  EXPECT_EQ(pl::evaluate(*e, {1.0, 0.0}, {0.1, 0.2, 0.3}, true)->size(), 9u);
  // Bad modes, destination list first.
  const SphericalMode bad[3] = {{129, 0, 0}, {2, 3, 0}, {1, 0, 2}};
  for (const SphericalMode& b : bad) {
    EXPECT_EQ(pl::build({&b, 1}, two, true).error().text(), "invalid spherical mode");
    EXPECT_EQ(pl::build(two, {&b, 1}, true).error().text(), "invalid spherical mode");
  }
}

// The series weights, unnormalised (times sqrt((p - dm)!/(p + dm)!)), against
// the same sums over sympy's wigner_3j: (l, m, lambda, mu, kind, p, weight).
TEST(CouplingSeries, WeightsMatchSympy) {
  struct Weight {
    std::int32_t l, m, lambda, mu, kind, p;
    Complex w;
  };
  const Weight cases[] = {{1, 0, 1, 0, 0, 2, {1.0, 0.0}},
                          {1, 0, 1, 0, 0, 0, {1.0, 0.0}},
                          {1, 1, 1, 1, 0, 2, {-0.5, 0.0}},
                          {1, 1, 1, 1, 0, 0, {1.0, 0.0}},
                          {1, 1, 1, 1, 1, 1, {0.0, 1.5}},
                          {2, 1, 1, 0, 0, 3, {0.36514837167011077, 0.0}},
                          {2, 1, 1, 0, 0, 1, {0.8215838362577492, 0.0}},
                          {2, 1, 1, 0, 1, 2, {0.0, -0.45643546458763834}},
                          {2, -1, 1, 0, 1, 2, {0.0, 2.7386127875258297}}};
  for (const Weight& c : cases) {
    const auto zero = nuvrel::sf::wigner::three_j_array(c.l, c.lambda, 0, 0);
    const auto s = nuvrel::sw::coupling::pair_series(c.l, c.m, c.lambda, c.mu, zero, true, true);
    const auto& terms = c.kind == 0 ? s.a : s.b;
    const auto it = std::find_if(terms.begin(), terms.end(), [&](const auto& t) { return t.p == c.p; });
    ASSERT_NE(it, terms.end()) << c.l << " " << c.m << " " << c.p;
    const Complex w = it->weight * nuvrel::sf::factorial_ratio_sqrt(c.p, c.m - c.mu);
    EXPECT_LT(abs(w - c.w), 1e-15) << c.l << " " << c.m << " " << c.p;
  }
  // (1 1 1; 0 0 0) = 0: no B term for l = lambda = 1, m = mu = 0.
  const auto zero = nuvrel::sf::wigner::three_j_array(1, 1, 0, 0);
  EXPECT_TRUE(nuvrel::sw::coupling::pair_series(1, 0, 1, 0, zero, true, true).b.empty());
}

// Plan and per-coefficient paths: 1e-13 of the largest entry, and entry by
// entry 4e-13 of the sum of the magnitudes of the entry's terms (|entry|
// unless the terms cancel). At degrees near 256 both paths carry errors of
// about p eps of their radial and angular functions; against mpmath the plan
// is the nearer one in the cases checked.
struct AgreementCase {
  std::vector<SphericalMode> dst, src;
  double k;
  Vec3 d;
  bool helicity, singular;
};

TEST(TranslationPlan, AgreesWithTheCoefficientsUpToDegree128) {
  const std::vector<SphericalMode> high = {{128, 128, 1}, {128, -128, 0}, {128, 5, 1}, {100, -37, 0},
                                           {64, 64, 1},   {1, 0, 1},      {45, 45, 0}, {45, -45, 1},
                                           {127, -90, 1}, {90, 89, 0}};
  // One mode of every degree, orders spread over their range.
  std::vector<SphericalMode> every;
  for (std::int32_t l = 1; l <= 128; ++l)
    every.push_back({static_cast<std::uint32_t>(l), (l * 37) % (2 * l + 1) - l, static_cast<std::uint8_t>(l & 1)});
  const AgreementCase cases[] = {
      {modes(4), modes(4), 1.3, {0.3, -0.2, 0.4}, true, false},
      {modes(4), modes(4), 1.3, {0.3, -0.2, 0.4}, false, true},
      {modes(3), modes(5), 2.1, {-1.0, 0.7, -0.2}, true, true},
      {modes(5), modes(2), 0.7, {0.0, 0.0, -0.9}, false, false},  // on the axis
      {high, high, 1.0, {120.0, -100.0, 70.0}, true, false},
      {high, high, 1.0, {120.0, -100.0, 70.0}, false, true},
      {high, high, 1.0, {-150.0, 40.0, -30.0}, true, true},
      {high, high, 1.0, {10.0, 200.0, 1.0}, false, false},
      {every, every, 1.0, {60.0, -70.0, 50.0}, true, false},
      {every, every, 1.0, {-90.0, 80.0, 110.0}, false, true},
  };
  for (const AgreementCase& c : cases) {
    auto p = pl::build(c.dst, c.src, c.helicity);
    ASSERT_TRUE(p.ok());
    const std::vector<Complex> a = matrix(*p, {c.k, 0.0}, c.d, c.singular);
    const std::vector<Complex> b = coefficients(c.dst, c.src, c.k, c.d, c.helicity, c.singular);
    ASSERT_EQ(a.size(), b.size());
    const std::vector<double> scale = term_scales(*p, {c.k, 0.0}, c.d, c.singular);
    double matrix_scale = 0.0, worst = 0.0, worst_entry = 0.0;
    for (const Complex& v : b) matrix_scale = std::max(matrix_scale, abs(v));
    for (std::size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, abs(a[i] - b[i]) / matrix_scale);
      if (scale[i] > 0.0) worst_entry = std::max(worst_entry, abs(a[i] - b[i]) / scale[i]);
      else EXPECT_EQ(a[i], b[i]);
    }
    EXPECT_LT(worst, 1e-13) << c.d[0] << " " << c.singular;
    EXPECT_LT(worst_entry, 4e-13) << c.d[0] << " " << c.singular;
  }
  // The point where unnormalised weights underflow: 45 to 45 with m - mu = -90.
  const SphericalMode dst{45, 45, 0}, src{45, -45, 0};
  auto p = pl::build({&dst, 1}, {&src, 1}, false);
  const double th = std::acos(-1.0) / 2, ph = 0.3;
  const std::vector<Complex> v =
      matrix(*p, {1.0, 0.0}, {100.0 * std::cos(ph) * std::sin(th), 100.0 * std::sin(ph) * std::sin(th), 100.0 * std::cos(th)}, false);
  EXPECT_NEAR(v[0].re, -0.0127859, 5e-8);
  EXPECT_NEAR(v[0].im, -0.0418573, 5e-8);
  auto pair = polar::mode_pair_couplings(dst, src, false, false);
  const Complex c = *polar::translation_coefficient(*pair, {{100.0, 0.0}, {th, 0.0}, {ph, 0.0}});
  EXPECT_LT(abs(v[0] - c), 1e-13 * abs(c));
}

// Against sympy's exact 3j symbols and mpmath's functions at 40 digits
// (data/make_translation_plan.py), degrees up to 128, both bases and kinds.
TEST(TranslationPlan, MatchesTheHighPrecisionReference) {
  const auto rows = nuvrel::testing::read_table("translation_plan_values.txt");
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& r : rows) {
    auto label = [&](int i) { return static_cast<std::int32_t>(r[i]); };
    const SphericalMode dst{static_cast<std::uint32_t>(label(0)), label(1), static_cast<std::uint8_t>(label(2))};
    const SphericalMode src{static_cast<std::uint32_t>(label(3)), label(4), static_cast<std::uint8_t>(label(5))};
    auto p = pl::build({&dst, 1}, {&src, 1}, r[6] != 0.0);
    const Complex got = matrix(*p, {r[8], 0.0}, {r[9], r[10], r[11]}, r[7] != 0.0)[0];
    const Complex want{r[12], r[13]};
    // Relative to the sum of the term magnitudes, which is |want| where the
    // terms do not cancel (the regular 127 -> 90 case cancels by 4e7).
    EXPECT_LT(abs(got - want), 1e-13 * r[14]) << label(0) << " " << label(3);
  }
}

TEST(TranslationPlan, ZeroDisplacement) {
  const std::vector<SphericalMode> m = modes(3);
  auto p = pl::build(m, m, true);
  for (const Vec3& d : {Vec3{0.0, 0.0, 0.0}, Vec3{1e-310, 0.0, 0.0}, Vec3{0.0, -0.0, -1e-310}}) {
    const std::vector<Complex> reg = matrix(*p, {1.5, 0.2}, d, false);
    const std::vector<Complex> sing = matrix(*p, {1.5, 0.2}, d, true);
    for (std::size_t is = 0; is < m.size(); ++is)
      for (std::size_t id = 0; id < m.size(); ++id) {
        const Complex r = reg[is * m.size() + id];
        EXPECT_NEAR(r.re, is == id ? 1.0 : 0.0, 1e-14);
        EXPECT_NEAR(r.im, 0.0, 1e-14);
        EXPECT_EQ(sing[is * m.size() + id], (Complex{0.0, 0.0}));
      }
  }
  // 1e-300 is a displacement: far from the identity for singular waves.
  const std::vector<SphericalMode> one = modes(1);
  auto q = pl::build(one, one, true);
  EXPECT_FALSE(pl::evaluate(*q, {1.0, 0.0}, {1e-300, 0.0, 0.0}, true).ok());
  EXPECT_TRUE(pl::evaluate(*q, {1.0, 0.0}, {1e-300, 0.0, 0.0}, false).ok());
}

TEST(TranslationPlan, ApplyIsTheMatrixAndItsAdjoint) {
  const std::vector<SphericalMode> dst = modes(3), src = modes(2);
  auto p = pl::build(dst, src, false);
  auto v = pl::evaluate(*p, {1.1, 0.05}, {0.4, -0.3, 0.9}, true);
  const std::span<const Complex> values(v->data(), v->size());
  const std::vector<Complex> M = matrix(*p, {1.1, 0.05}, {0.4, -0.3, 0.9}, true);
  const std::uint64_t nd = dst.size(), ns = src.size(), h = 3;
  // Input and output with row strides other than one: rows of a row-major
  // block, every second column.
  std::vector<Complex> in(nd * 2 * h), out(nd * h, Complex{0.5, -0.5});
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = Complex{std::sin(1.0 + i), std::cos(3.0 * i)};
  for (bool adjoint : {false, true}) {
    const std::uint64_t rin = adjoint ? nd : ns, rout = adjoint ? ns : nd;
    const nuvrel::linalg::MatrixView iv{in.data(), rin, h, static_cast<std::int64_t>(2 * h), 2};
    std::vector<Complex> o = out;
    const nuvrel::linalg::MutMatrixView ov{o.data(), rout, h, static_cast<std::int64_t>(h), 1};
    pl::apply(*p, values, iv, ov, adjoint);
    for (std::uint64_t c = 0; c < h; ++c)
      for (std::uint64_t r = 0; r < rout; ++r) {
        Complex want{0.5, -0.5};
        for (std::uint64_t j = 0; j < rin; ++j)
          want += adjoint ? conj(M[r * nd + j]) * iv(j, c) : M[j * nd + r] * iv(j, c);
        EXPECT_LT(abs(ov(r, c) - want), 1e-13 * (1.0 + abs(want)));
      }
    // No columns: nothing is written.
    pl::apply(*p, values, {in.data(), rin, 0, 1, 1}, {o.data(), rout, 0, 1, 1}, adjoint);
  }
  // The adjoint group sums: sum conj(Gbar) G = sum conj(Vbar) V.
  std::vector<Complex> gbar(M.size()), vbar(values.size());
  for (std::size_t i = 0; i < gbar.size(); ++i) gbar[i] = Complex{std::cos(0.7 * i), std::sin(1.3 * i)};
  pl::group_sums_adjoint(*p, gbar, vbar);
  Complex lhs{0.0, 0.0}, rhs{0.0, 0.0};
  for (std::size_t i = 0; i < M.size(); ++i) lhs += conj(gbar[i]) * M[i];
  for (std::size_t i = 0; i < values.size(); ++i) rhs += conj(vbar[i]) * values[i];
  EXPECT_LT(abs(lhs - rhs), 1e-13 * abs(lhs));
}

TEST(TranslationPlan, RadialRowsOnBothSidesOfTheSwitch) {
  for (bool singular : {false, true})
    for (Complex x : {Complex{0.4999999999, 0.0}, Complex{0.5000000001, 0.0}, Complex{-3.0, 0.0},
                      Complex{2.0, -1.5}, Complex{40.0, 0.3}, Complex{0.3, 0.35}}) {
      auto rows = pl::radial_rows(60, x, singular);
      ASSERT_TRUE(rows.ok());
      for (std::uint32_t n = 0; n <= 60; ++n) {
        const auto want = *nuvrel::sf::spherical_radial(n, x, singular);
        const Complex got[3] = {(*rows)[n].f, (*rows)[n].df, (*rows)[n].d2f};
        const Complex ref[3] = {want.f, want.df, want.d2f};
        for (int j = 0; j < 3; ++j) EXPECT_LT(abs(got[j] - ref[j]), 1e-13 * abs(ref[j]) + 1e-300) << n << " " << j;
      }
    }
  EXPECT_EQ(pl::radial_rows(257, {1.0, 0.0}, false).error().text(), "require finite argument and 0 <= l <= 256");
  EXPECT_EQ(pl::radial_rows(3, {NAN, 0.0}, true).error().text(), "require finite argument and 0 <= l <= 256");
  EXPECT_EQ(pl::radial_rows(3, {0.0, 0.0}, true).error().text(), "outgoing spherical waves are singular at zero");
  EXPECT_EQ(pl::radial_rows(256, {1e-3, 0.0}, true).error().text(),
            nuvrel::sf::bessel::spherical_hankel_sequence(0, 257, {1e-3, 0.0}).error().text());
}

// Derivatives: the harmonic jets against central differences of the values,
// the pullback against the directional derivative (adjoint identity).
TEST(TranslationPlan, DerivativesByDifferencesAndTheAdjointIdentity) {
  const std::vector<SphericalMode> dst = modes(3), src = modes(2);
  struct Case {
    Complex k;
    Vec3 d;
    bool singular;
  };
  const Case cases[] = {{{1.3, 0.0}, {0.3, -0.2, 0.4}, false},
                        {{1.3, 0.2}, {0.3, -0.2, 0.4}, true},
                        {{0.8, 0.0}, {0.0, 0.0, 1.1}, true},  // on the axis
                        {{0.9, -0.1}, {0.0, 0.0, 0.0}, false}};
  for (bool helicity : {true, false}) {
    auto p = pl::build(dst, src, helicity);
    for (const Case& c : cases) {
      auto J = pl::evaluate_gradient(*p, c.k, c.d, c.singular);
      ASSERT_TRUE(J.ok());
      auto V = pl::evaluate(*p, c.k, c.d, c.singular);
      // Four-point central differences: truncation h^4, rounding eps/h.
      const double h = 2e-4;
      auto at = [&](int j, double step, std::size_t n) {
        Vec3 a = c.d;
        Complex ka = c.k;
        if (j < 3) a[j] += step;
        else ka.re += step;
        return (*pl::evaluate(*p, ka, a, c.singular))[n];
      };
      for (std::size_t n = 0; n < V->size(); ++n) {
        EXPECT_LT(abs((*J)[n][0] - (*V)[n]), 1e-14 * (1.0 + abs((*V)[n])));
        for (int j = 0; j < 4; ++j) {
          const Complex fd = (8.0 * (at(j, h, n) - at(j, -h, n)) - (at(j, 2 * h, n) - at(j, -2 * h, n))) / (12 * h);
          EXPECT_LT(abs((*J)[n][1 + j] - fd), 1e-9 * (1.0 + abs((*V)[n]) + abs(fd))) << n << " " << j;
        }
      }
      const Vec3 dir{0.3, -0.7, 0.4};
      const Complex dk{0.2, -0.6};
      auto t = pl::directional_derivative(*p, c.k, c.d, c.singular, dir, dk);
      ASSERT_TRUE(t.ok());
      std::vector<Complex> gbar(t->size());
      for (std::size_t i = 0; i < gbar.size(); ++i) gbar[i] = Complex{std::cos(0.3 * i + 1), std::sin(0.9 * i)};
      auto x = pl::pullback(*p, c.k, c.d, c.singular, gbar);
      ASSERT_TRUE(x.ok());
      Complex lhs{0.0, 0.0};
      double size = 0.0;
      for (std::size_t i = 0; i < gbar.size(); ++i) lhs += conj(gbar[i]) * (*t)[i], size += abs((*t)[i]);
      const double rhs = (*x)[0] * dir[0] + (*x)[1] * dir[1] + (*x)[2] * dir[2] + (*x)[3] * dk.re + (*x)[4] * dk.im;
      EXPECT_LT(std::fabs(lhs.re - rhs), 1e-12 * size);
    }
  }
  // Singular waves at zero: zeros, no error; at k = 0 off zero the radial error.
  auto p = pl::build(dst, src, true);
  auto z = pl::evaluate_gradient(*p, {1.0, 0.0}, {0.0, 0.0, 0.0}, true);
  for (const auto& jet : *z)
    for (const Complex& c : jet) EXPECT_EQ(c, (Complex{0.0, 0.0}));
  EXPECT_EQ(pl::pullback(*p, {0.0, 0.0}, {0.1, 0.0, 0.0}, true, {}).error().text(),
            "outgoing spherical waves are singular at zero");
  EXPECT_EQ(pl::evaluate(*p, {0.0, 0.0}, {0.1, 0.0, 0.0}, true).error().text(),
            "outgoing spherical waves are singular at zero");
}

TEST(TranslationPlan, ThreadCountDoesNotChangeThePlan) {
  const std::vector<SphericalMode> m = modes(12);
  std::optional<pl::TranslationPlan> first;
  std::vector<Complex> first_matrix;
  for (std::uint64_t threads : {1u, 8u}) {
    nuvrel::threads::set_num_threads(threads);
    auto p = pl::build(m, m, true);
    ASSERT_TRUE(p.ok());
    ASSERT_GE(p->entries.size(), std::size_t{1} << 18);  // the group sums run on the pool
    const std::vector<Complex> g = matrix(*p, {1.2, 0.1}, {0.5, -1.5, 0.7}, true);
    if (!first) {
      first = std::move(*p);
      first_matrix = g;
      continue;
    }
    ASSERT_EQ(g, first_matrix);
    ASSERT_EQ(p->offsets, first->offsets);
    ASSERT_EQ(p->entries.size(), first->entries.size());
    for (std::size_t i = 0; i < p->entries.size(); ++i) {
      ASSERT_EQ(p->entries[i].harmonic, first->entries[i].harmonic);
      ASSERT_EQ(p->entries[i].weight, first->entries[i].weight);
    }
  }
  nuvrel::threads::set_num_threads(std::nullopt);
}

TEST(TranslationPlan, ClusterCouplingIsEveryBlockEvaluated) {
  // The sphere-cluster coupling takes each block of the opposite
  // displacement from its partner; bit for bit (signs of zeros included)
  // the plan's own matrix of that displacement.
  const std::vector<Vec3> centres = {{0.0, 0.0, 0.0}, {1.3, 0.2, -0.4}, {-0.9, 1.1, 0.6}, {0.0, 0.0, 2.1},
                                     {0.7, -1.6, 0.0}};
  const std::vector<double> radii(centres.size(), 0.3);
  const std::vector<Complex> epsilon(centres.size(), Complex{2.0, 0.1});
  for (std::uint32_t lmax : {1u, 4u, 7u}) {
    auto mc = nuvrel::cluster::mode_couplings(lmax);
    ASSERT_TRUE(mc.ok());
    const std::uint64_t e = (*mc)->modes, n = centres.size();
    auto c = nuvrel::cluster::sphere_cluster_coupling(**mc, 1.4, radii, epsilon, centres);
    ASSERT_TRUE(c.ok());
    for (std::uint64_t d = 0; d < n; ++d)
      for (std::uint64_t s = 0; s < n; ++s) {
        const Vec3 delta = {centres[d][0] - centres[s][0], centres[d][1] - centres[s][1], centres[d][2] - centres[s][2]};
        const std::vector<Complex> want =
            d == s ? std::vector<Complex>(e * e) : matrix((*mc)->plan, {1.4, 0.0}, delta, true);
        for (std::uint64_t b = 0; b < e; ++b)
          for (std::uint64_t a = 0; a < e; ++a) {
            const Complex got = (*c)(d * e + a, s * e + b), w = want[b * e + a];
            ASSERT_TRUE(std::memcmp(&got, &w, sizeof got) == 0) << lmax << " " << d << " " << s << " " << a << " " << b;
          }
      }
  }
}
