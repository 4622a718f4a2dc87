// What Python cannot reach of the cylindrical waves: the plain series that
// field evaluation uses near the axis, the radial-wavenumber jet, and the
// expansion lengths and coupling table without a basis to build them from.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "nuvrel/cw/cartesian.hpp"
#include "nuvrel/cw/expansion.hpp"
#include "nuvrel/cw/polar.hpp"
#include "nuvrel/cw/to_sw.hpp"
#include "nuvrel/sw/expansion.hpp"

using nuvrel::Complex;
namespace cw = nuvrel::cw;
using J5 = cw::TranslationJet;

TEST(CylindricalSeries, FieldComponentIsTheTranslationValue) {
  // Three orders of a regular wave near the axis: the same numbers as the
  // polar coefficient J_n(k_rho rho) exp(i (n phi + kz z)) of tl_vcw_r.
  const double kz = 0.35, x = 0.12, y = -0.2, z = 0.7;
  const Complex k{1.1, 0.0};
  const Complex krho = cw::polar::radial_wavenumber(k, kz);
  const std::array<std::int32_t, 3> orders{-4, 0, 3};
  const auto f = cw::cartesian::field_component(orders, krho, {Complex{x}, Complex{y}, Complex{z}}, Complex{kz});
  const double rho = std::hypot(x, y), phi = std::atan2(y, x);
  for (int c = 0; c < 3; ++c) {
    auto ref = cw::tl_vcw(kz, 0, kz, orders[c], {krho * rho, Complex{phi}, Complex{z}}, false);
    ASSERT_TRUE(ref.ok());
    EXPECT_NEAR(f[c].re, ref->re, 1e-15);
    EXPECT_NEAR(f[c].im, ref->im, 1e-15);
  }
}

TEST(CylindricalSeries, RadialJetPartialsAndBranch) {
  // d k_rho / dk = k / k_rho and d k_rho / dkz = -kz / k_rho, Im k_rho >= 0;
  // a real k_rho has the sign of Re k (Im +0), the limit of Im k -> +0.
  for (const auto& [k, kz] : std::vector<std::pair<Complex, double>>{
           {{2.0, 0.0}, 1.0}, {{1.0, 0.0}, 2.0}, {{1.3, 0.2}, -0.7}, {{-2.0, 0.0}, 1.0}, {{-2.0, -0.0}, 1.0},
           {{-1.0, -0.0}, 2.0}, {{-1.3, 0.2}, -0.7}}) {
    const J5 kj = J5::variable(k, 3), kzj = J5::variable(Complex{kz}, 4);
    const J5 r = cw::polar::radial_jet(kj, kzj);
    const Complex v = cw::polar::radial_wavenumber(k, kz);
    EXPECT_EQ(r.v, v);
    EXPECT_GE(v.im, 0.0);
    if (v.im == 0.0) {
      EXPECT_TRUE(std::signbit(v.re) == std::signbit(k.re) && !std::signbit(v.im));
    }
    const Complex dk = k / v, dkz = Complex{-kz} / v;
    EXPECT_NEAR(r.d[3].re, dk.re, 1e-15);
    EXPECT_NEAR(r.d[3].im, dk.im, 1e-15);
    EXPECT_NEAR(r.d[4].re, dkz.re, 1e-15);
    EXPECT_NEAR(r.d[4].im, dkz.im, 1e-15);
  }
  const Complex i3 = cw::polar::radial_wavenumber(Complex{1.0}, 2.0);
  EXPECT_EQ(i3.re, 0.0);
  EXPECT_NEAR(i3.im, std::sqrt(3.0), 1e-15);
}

TEST(CylindricalExpansion, LengthsAndOverflow) {
  EXPECT_EQ(*cw::expansion::state_len(0, 0, 0, 0), 65u);
  EXPECT_EQ(*cw::expansion::state_len(1, 1, 1, 1), 155u);
  EXPECT_EQ(*cw::to_sw::state_len(1, 1, 1, 1), 151u);
  EXPECT_EQ(*nuvrel::sw::expansion::state_len(1, 1, 1, 1), 148u);
  EXPECT_FALSE(cw::expansion::state_len(1ULL << 62, 0, 0, 0).ok());
  EXPECT_FALSE(cw::to_sw::state_len(0, 0, 0, 1ULL << 61).ok());
}

TEST(CylindricalExpansion, CouplingTableFoldsEqualWavenumbers) {
  using nuvrel::basis::CylindricalEntry;
  // Both polarizations at each order, -0.0 against 0.0: with equal
  // wavenumbers the two polarizations share their couplings.
  std::vector<CylindricalEntry> d, s;
  for (int m = -2; m <= 2; ++m)
    for (std::uint8_t p = 0; p < 2; ++p) {
      d.push_back({0, {-0.0, m, p}});
      s.push_back({0, {0.0, m, p}});
    }
  auto folded = cw::expansion::couplings(d, s, {Complex{1.0}, Complex{1.0}});
  auto apart = cw::expansion::couplings(d, s, {Complex{1.0}, Complex{1.5}});
  ASSERT_TRUE(folded.ok() && apart.ok());
  EXPECT_EQ(folded->pairs.size(), 50u);
  EXPECT_EQ(apart->pairs.size(), 50u);
  EXPECT_EQ(folded->couplings.size(), 9u);  // order differences -4 .. 4
  EXPECT_EQ(apart->couplings.size(), 18u);
  EXPECT_EQ(folded->couplings[0].kz, 0.0);
  EXPECT_FALSE(std::signbit(folded->couplings[0].kz));  // the source's kz
  const auto axial = cw::expansion::axial_wavenumbers(d, s);
  ASSERT_EQ(axial.size(), 1u);
  EXPECT_TRUE(std::signbit(axial[0]));  // -0.0 sorts first and stands for both
}

TEST(CylindricalExpansion, EmbeddedPayloadEqualsTheContextState) {
  using nuvrel::basis::CylindricalBasis;
  CylindricalBasis d{{{0, {0.3, 1, 0}}, {0, {0.3, -1, 1}}}, {{0.0, 0.0, 0.0}}};
  CylindricalBasis s{{{0, {0.3, 2, 0}}}, {{1.0, 0.5, 0.0}}};
  auto r = cw::expansion::check_inputs(d, s, {Complex{1.0}, Complex{1.2}}, true);
  ASSERT_TRUE(r.ok());
  auto whole = cw::expansion::write_context_state(*r);
  auto n = cw::expansion::state_len(2, 1, 1, 1);
  ASSERT_TRUE(whole.ok() && n.ok());
  auto w = nuvrel::saved::Writer::with_capacity(*n + 3);
  ASSERT_TRUE(w.ok());
  w->put_u8(7);
  cw::expansion::write_state(*r, *w);
  ASSERT_EQ(w->size(), *n + 1);
  for (std::size_t i = 0; i < whole->size(); ++i) EXPECT_EQ(w->bytes()[i + 1], (*whole)[i]);
  auto back = cw::expansion::read_context_state(w->bytes().subspan(1));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->couplings.pairs.size(), r->couplings.pairs.size());
  for (std::size_t k = 0; k < r->couplings.pairs.size(); ++k) EXPECT_EQ(back->couplings.pairs[k], r->couplings.pairs[k]);
}
