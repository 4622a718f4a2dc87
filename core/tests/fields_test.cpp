// The per-point mode values and jets that other core modules take from the
// field kernels (Python reaches them only through whole fields).
#include <gtest/gtest.h>

#include "nuvrel/fields/field.hpp"

namespace nuvrel {
namespace {

// Checks mode values and jets at one point against the columns of the field operator, and the kz
// derivative in cylindrical jets against central differences. Both tests prepare a basis table
// first and evaluate modes from it. This helper supplies 48 spherical modes, with odd l at the
// second position and even l at the origin, so both positions are exercised.
basis::SphericalBasis spherical() {
  basis::SphericalBasis b;
  b.positions = {{0.0, 0.0, 0.0}, {0.3, -0.1, 0.2}};
  for (std::uint32_t l = 1; l <= 4; ++l)
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
      for (std::uint8_t p = 0; p < 2; ++p) b.entries.push_back({l % 2, {l, m, p}});
  return b;
}

TEST(FieldModes, ValuesAndJetsAtAPointAreTheOperatorColumns) {
  const fields::Point point{0.7, -0.4, 0.9};
  for (bool singular : {false, true}) {
    auto in = fields::prepare(spherical(), {point}, {Complex{1.3, 0.0}, Complex{1.6, 0.1}}, true, singular);
    ASSERT_TRUE(in.ok());
    auto op = fields::field_operator(in.value());
    auto values = fields::mode_values(in.value().table, point);
    auto jets = fields::mode_jets(in.value().table, point);
    ASSERT_TRUE(op.ok() && values.ok() && jets.ok());
    for (std::size_t j = 0; j < values.value().size(); ++j) {
      for (int a = 0; a < 3; ++a) {
        // Column j of the operator must match the value exactly, while the jet's e may differ by
        // rounding.
        EXPECT_EQ(values.value()[j][a], op.value()(a, j));
        const Complex d = jets.value()[j].e[a] - values.value()[j][a];
        EXPECT_LE(abs(d), 1e-14 * (1.0 + abs(values.value()[j][a])));
      }
    }
  }
}

TEST(FieldModes, CylindricalJetsCarryTheAxialDerivative) {
  basis::CylindricalBasis b;
  b.positions = {{0.0, 0.0, 0.0}};
  b.entries = {{0, {0.4, 1, 1}}, {0, {0.4, 1, 0}}};
  auto t = fields::prepare_basis(b, {Complex{1.2, 0.0}, Complex{1.2, 0.0}}, false, false);
  ASSERT_TRUE(t.ok());
  const fields::Point point{0.5, 0.2, -0.3};
  auto jets = fields::mode_jets(t.value(), point);
  ASSERT_TRUE(jets.ok());
  // d/dkz by central differences in the mode's kz.
  const double h = 1e-6;
  for (std::size_t j = 0; j < 2; ++j) {
    basis::CylindricalBasis up = b, down = b;
    up.entries[j].mode.kz += h;
    down.entries[j].mode.kz -= h;
    // Reusing ks leaves kz as the only difference between the tables: 0.400001 here against
    // 0.399999 below.
    auto tu = fields::prepare_basis(up, t.value().ks, false, false);
    auto td = fields::prepare_basis(down, t.value().ks, false, false);
    auto vu = fields::mode_values(tu.value(), point), vd = fields::mode_values(td.value(), point);
    for (int a = 0; a < 3; ++a) {
      const Complex fd = (vu.value()[j][a] - vd.value()[j][a]) / (2 * h);
      // Truncation is of order h^2 = 1e-12 and cancellation about 1e-16 / 1e-6 = 1e-10, so 1e-8
      // leaves room for both.
      EXPECT_LE(abs(fd - jets.value()[j].dkz[a]), 1e-8) << j << " " << a;
    }
  }
}

}  // namespace
}  // namespace nuvrel
