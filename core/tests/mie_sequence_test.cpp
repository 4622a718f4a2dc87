// What Python cannot reach of the Mie coefficients: every degree of the
// whole-sequence path at size parameters whose dense T-matrix is too large to
// build, against the per-degree path (itself checked against miepython,
// scattnlay and mpmath in tests/test_mie.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nuvrel/coeffs/mie.hpp"
#include "reference_table.hpp"

using nuvrel::Complex;
namespace coeffs = nuvrel::coeffs;

namespace {

struct Case {
  std::vector<double> sizes;
  std::vector<Complex> index;  // per layer, innermost first; vacuum outside
  double kappa;                // the chirality of every layer
};

}  // namespace

TEST(MieSequence, EveryDegreeAgreesWithThePerDegreePath) {
  const Case cases[] = {
      {{0.1}, {{1.5, 0.0}}, 0.0},
      {{10.0}, {{1.5, 0.1}}, 0.1},
      {{50.0}, {{4.0, 0.01}}, 0.0},
      {{100.0}, {{10.0, 1.0}}, 0.1},
      {{100.0}, {{1.5, 0.0}}, 0.2},
      {{100.0}, {{1.33, 1e-8}}, 0.0},
      {{20.0, 40.0}, {{1.33, 0.01}, {1.6, 0.0}}, 0.1},
      {{3.0, 5.0, 7.0, 9.0, 10.0}, {{1.5, 0.0}, {2.0, 0.5}, {1.2, 0.0}, {3.0, 0.01}, {1.4, 0.0}}, 0.05},
      // ten boundaries and 128 degrees: the later records' lists lie past the arena's block
      {{12.0, 24.0, 36.0, 48.0, 60.0, 72.0, 84.0, 96.0, 108.0, 120.0},
       {{1.5, 0.0}, {1.3, 0.001}, {1.5, 0.0}, {1.3, 0.001}, {1.5, 0.0}, {1.3, 0.001}, {1.5, 0.0}, {1.3, 0.001},
        {1.5, 0.0}, {1.3, 0.001}},
       0.0},
  };
  for (const Case& c : cases) {
    std::vector<coeffs::Material> mats;
    for (Complex m : c.index) mats.push_back({m * m, {1.0, 0.0}, {c.kappa, 0.0}});
    mats.push_back({{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}});
    const double x = c.sizes.back();
    const auto top = static_cast<std::uint32_t>(std::fmin(128.0, std::floor(x + 4 * std::cbrt(x) + 2)));
    auto all = coeffs::mie_sequence(top, c.sizes, mats);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), top);
    for (std::uint32_t l = 1; l <= top; ++l) {
      auto one = coeffs::mie_coefficients(l, c.sizes, mats);
      ASSERT_TRUE(one.ok());
      double scale = 0.0, diff = 0.0;
      for (int k = 0; k < 4; ++k) {
        scale = std::fmax(scale, abs(one->t[k]));
        diff = std::fmax(diff, abs(one->t[k] - (*all)[l - 1].t[k]));
      }
      // The two paths differ in the recurrences of the Bessel functions,
      // each within 1e-13 of the raised-precision coefficients (test_mie.py).
      EXPECT_LE(diff, 1e-13 * scale) << "x = " << x << ", l = " << l;
    }
  }
}

TEST(MieSequence, FailsAsTheFirstFailingDegree) {
  const std::vector<coeffs::Material> mats{{{2.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}, {{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
  const std::vector<double> sizes{1.0};
  EXPECT_FALSE(coeffs::mie_sequence(0, sizes, mats).ok());
  EXPECT_FALSE(coeffs::mie_sequence(129, sizes, mats).ok());
  const std::vector<double> bad{-1.0};
  auto a = coeffs::mie_sequence(3, bad, mats);
  auto b = coeffs::mie_coefficients(1, bad, mats);
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error().fmt(), b.error().fmt());
}

// A sequence's records keep their lists in the sequence's arena: copies must
// own theirs, so that they outlive the original and what replaced it.
TEST(MieSequence, CopiesOutliveTheirSource) {
  auto mats = [](Complex m) {
    return std::vector<coeffs::Material>{{m * m, {1.0, 0.0}, {0.0, 0.0}}, {{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
  };
  const std::vector<double> sizes{20.0};
  const auto first = mats({1.5, 0.01}), second = mats({2.0, 0.0});
  auto a = coeffs::mie_sequence(30, sizes, first);
  ASSERT_TRUE(a.ok());
  coeffs::MieSequence copy(*a), assigned;
  assigned = *a;
  *a = coeffs::mie_sequence(30, sizes, second).value();  // frees the first arena
  const auto fresh = coeffs::mie_sequence(30, sizes, first).value();
  for (const coeffs::MieSequence* s : {&copy, &assigned}) {
    ASSERT_EQ(s->size(), 30u);
    for (std::size_t l = 0; l < 30; ++l) {
      const coeffs::MieContext &x = (*s)[l], &y = fresh[l];
      EXPECT_EQ(x.boundaries.get_allocator().arena(), nullptr);
      EXPECT_EQ(std::memcmp(x.boundaries.data(), y.boundaries.data(), sizeof(y.boundaries[0])), 0);
      EXPECT_EQ(std::memcmp(x.t.data(), y.t.data(), sizeof(y.t)), 0);
      EXPECT_EQ(x.materials[0].epsilon, y.materials[0].epsilon);
      EXPECT_EQ(x.sizes[0], 20.0);
    }
  }
}

// Strongly absorbing and large spheres (Im(m x) up to 10000, metal shells
// many e-folds thick) through the whole-sequence path to degree 128, against
// scattnlay's coefficients (data/mie_absorbing.txt, made by
// make_mie_absorbing.py; within 7e-13 of a 300-digit field matching there).
TEST(MieSequence, StronglyAbsorbingSpheresToDegree128) {
  const auto rows = nuvrel::testing::read_table("mie_absorbing.txt");
  ASSERT_EQ(rows.size() % 128, 0u);
  ASSERT_FALSE(rows.empty());
  for (std::size_t first = 0; first < rows.size(); first += 128) {
    const auto& r = rows[first];
    std::vector<double> sizes;
    std::vector<coeffs::Material> mats;
    for (int k = 0; k < 3 && r[k] > 0.0; ++k) {
      sizes.push_back(r[k]);
      const Complex m{r[3 + 2 * k], r[4 + 2 * k]};
      mats.push_back({m * m, {1.0, 0.0}, {0.0, 0.0}});
    }
    mats.push_back({{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}});
    auto all = coeffs::mie_sequence(128, sizes, mats);
    ASSERT_TRUE(all.ok()) << all.error().fmt() << " at x = " << sizes.back();
    double scale = 0.0, diff = 0.0;
    for (std::uint32_t l = 1; l <= 128; ++l) {
      const auto& row = rows[first + l - 1];
      ASSERT_EQ(row[9], l);
      const Complex a{row[10], row[11]}, b{row[12], row[13]};
      const auto& t = (*all)[l - 1].t;  // a = -(T00 + T01), b = -(T00 - T01)
      scale = std::fmax(scale, std::fmax(abs(a), abs(b)));
      diff = std::fmax(diff, std::fmax(abs(a + t[0] + t[2]), abs(b + t[0] - t[2])));
    }
    EXPECT_LE(diff, 3e-12 * scale) << "x = " << sizes.back() << ", " << sizes.size() << " boundaries";
  }
}

// Spheres of many thin layers (a ladder of 110, Johnson's Luneburg lens of
// 500, graded spheres of up to 1000, metal films) through the
// whole-sequence path that `sphere` takes, every degree to 128, against the
// transfer of the Debye potentials at 40 and 60 digits
// (data/mie_many_layers.txt, made by make_mie_many_layers.py): a and b
// within 1e-11 of the larger of the pair.
TEST(MieSequence, ManyLayersToDegree128) {
  struct Sphere {
    std::vector<double> sizes;
    std::vector<coeffs::Material> mats;
    std::vector<std::vector<double>> rows;  // l a_re a_im b_re b_im
  };
  std::vector<std::pair<std::string, Sphere>> spheres;
  for (const auto& [kind, v] : nuvrel::testing::read_named_table("mie_many_layers.txt")) {
    const std::string name = kind.substr(0, kind.find('.')), what = kind.substr(kind.find('.') + 1);
    if (spheres.empty() || spheres.back().first != name) spheres.push_back({name, {}});
    Sphere& s = spheres.back().second;
    if (what == "layer") {
      s.sizes.push_back(v[0]);
      s.mats.push_back({{v[1], v[2]}, {1.0, 0.0}, {0.0, 0.0}});
    } else if (what == "degree") {
      s.rows.push_back(v);
    }
  }
  // the cylinders' cases hold orders, not degrees
  std::erase_if(spheres, [](const auto& p) { return p.second.rows.empty() || p.first.rfind("cylinder", 0) == 0; });
  ASSERT_GE(spheres.size(), 5u);
  for (auto& [name, s] : spheres) {
    s.mats.push_back({{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}});
    auto all = coeffs::mie_sequence(128, s.sizes, s.mats);
    ASSERT_TRUE(all.ok()) << name << ": " << all.error().fmt();
    for (const auto& row : s.rows) {
      const auto l = static_cast<std::uint32_t>(row[0]);
      const Complex a{row[1], row[2]}, b{row[3], row[4]};
      const auto& t = (*all)[l - 1].t;
      const double scale = std::fmax(abs(a), abs(b));
      EXPECT_LE(std::fmax(abs(a + t[0] + t[2]), abs(b + t[0] - t[2])), 1e-11 * scale) << name << ", l = " << l;
    }
  }
}
