// The order-run cache of the plain lattice sums (Python never hands one on):
// a run of orders m = -l..l summed with one cache equals the same elements
// summed alone bit for bit, every stored point is computed once for the
// whole run, and the lists keep to their bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nuvrel/lattice/sum.hpp"

namespace lattice = nuvrel::lattice;
using lattice::LatticeSumMode;
using lattice::OrderRunCache;
using nuvrel::Complex;

namespace {

lattice::LatticeCell cell_of(const std::vector<std::vector<double>>& rows, const std::vector<double>& bloch) {
  auto c = lattice::cell::from_arrays(rows, bloch);
  EXPECT_TRUE(c.ok());
  return c.value();
}

bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
  const char* name;
  std::vector<std::vector<double>> rows;
  std::vector<double> bloch;
  lattice::Vec3 r;
  Complex k, eta;
};

const Case kCases[] = {
    {"chain", {{1.0}}, {0.3}, {0.1, 0.2, 0.3}, {1.3, 0.0}, {}},
    {"chain off its line", {{1.0}}, {0.3}, {1.5, 0.4, 0.3}, {1.3, 0.0}, {}},  // spectral form
    {"chain, absorbing", {{0.8}}, {-0.2}, {0.0, 0.3, 0.5}, {2.1, 0.4}, {0.9, 0.0}},
    {"plane", {{1.0, 0.0}, {0.3, 1.1}}, {0.3, 0.1}, {0.1, 0.2, 0.0}, {1.3, 0.0}, {}},
    {"plane, folded", {{1.0, 0.0}, {0.3, 1.1}}, {4.1, -5.0}, {1.4, -2.2, 0.0}, {2.5, 0.1}, {}},
    {"plane, at a point", {{1.0, 0.0}, {0.0, 1.0}}, {0.2, 0.0}, {0.0, 0.0, 0.0}, {1.7, 0.0}, {}},  // self term
    {"plane, lifted", {{1.0, 0.0}, {0.3, 1.1}}, {0.3, 0.1}, {0.1, 0.2, 0.25}, {1.3, 0.0}, {}},
    {"plane, small split", {{1.0, 0.0}, {0.3, 1.1}}, {0.3, 0.1}, {0.1, 0.2, 0.0}, {1.3, 0.0}, {0.3, 0.0}},
    {"crystal", {{1.0, 0.0, 0.0}, {0.0, 1.2, 0.0}, {0.1, 0.0, 0.9}}, {0.3, 0.1, 0.2}, {0.1, 0.2, 0.3}, {1.3, 0.0}, {}},
};

// The run of orders -l..l with one cache against each element alone.
void expect_run_equal(const Case& c, std::uint32_t l, std::uint64_t part, OrderRunCache& cache) {
  const lattice::LatticeCell cell = cell_of(c.rows, c.bloch);
  const auto li = static_cast<std::int32_t>(l);
  for (std::int32_t m = -li; m <= li; ++m) {
    const LatticeSumMode mode = LatticeSumMode::spherical(l, m);
    const auto alone = lattice::sum_part(mode, c.k, cell, c.r, c.eta, part, 0);
    const auto shared = lattice::sum_part(mode, c.k, cell, c.r, c.eta, part, 0, &cache);
    ASSERT_EQ(alone.ok(), shared.ok()) << c.name << " l " << l << " m " << m;
    if (!alone.ok()) {
      EXPECT_EQ(alone.error().text(), shared.error().text());
      continue;
    }
    EXPECT_TRUE(same_bits(alone.value(), shared.value()))
        << c.name << " l " << l << " m " << m << " part " << part << ": " << alone.value().re << " "
        << alone.value().im << " vs " << shared.value().re << " " << shared.value().im;
  }
}

TEST(LatticeOrderRun, RunsEqualSingleElementsBitForBit) {
  for (const Case& c : kCases)
    for (const std::uint32_t l : {0u, 1u, 3u, 6u})
      for (const std::uint64_t part : {lattice::kPartSum, lattice::kPartReal, lattice::kPartReciprocal}) {
        OrderRunCache cache;
        expect_run_equal(c, l, part, cache);
      }
}

// Every point the cache stores is computed by one element of the run only.
TEST(LatticeOrderRun, StoredPointsAreComputedOnce) {
  const Case& plane = kCases[3];
  OrderRunCache cache;
  expect_run_equal(plane, 3, lattice::kPartSum, cache);
  ASSERT_GT(cache.real_entries.size(), 8u);
  ASSERT_LT(cache.real_entries.size(), OrderRunCache::kRealEntries);
  std::uint64_t stored = 0;  // the point r + R = 0 has no Kambe integral
  for (const auto& e : cache.real_entries) stored += !(e.kambe == Complex{});
  EXPECT_EQ(cache.kambe_evaluations, stored);
  ASSERT_GT(cache.reciprocal_entries.size(), 8u);
  EXPECT_EQ(cache.reciprocal_geometries, cache.reciprocal_entries.size());

  // The second element of a fresh run reads what the first stored.
  OrderRunCache run;
  const lattice::LatticeCell cell = cell_of(plane.rows, plane.bloch);
  ASSERT_TRUE(lattice::sum_part(LatticeSumMode::spherical(3, -3), plane.k, cell, plane.r, plane.eta, 0, 0, &run).ok());
  const std::uint64_t kambe = run.kambe_evaluations, geometry = run.reciprocal_geometries;
  const std::size_t real_points = run.real_entries.size(), rec_points = run.reciprocal_entries.size();
  ASSERT_TRUE(lattice::sum_part(LatticeSumMode::spherical(3, -2), plane.k, cell, plane.r, plane.eta, 0, 0, &run).ok());
  EXPECT_EQ(run.kambe_evaluations - kambe, run.real_entries.size() - real_points);
  EXPECT_EQ(run.reciprocal_geometries - geometry, run.reciprocal_entries.size() - rec_points);

  // Out of the plane, or at a small split, the reciprocal geometry is not kept;
  // at a small split the real-space points neither.
  for (const Case* c : {&kCases[6], &kCases[7]}) {
    OrderRunCache other;
    expect_run_equal(*c, 2, lattice::kPartSum, other);
    EXPECT_TRUE(other.reciprocal_entries.empty()) << c->name;
    EXPECT_EQ(other.real_entries.empty(), c == &kCases[7]) << c->name;
  }
}

TEST(LatticeOrderRun, ListsKeepToTheirBounds) {
  const Case& plane = kCases[3];
  const lattice::LatticeCell cell = cell_of(plane.rows, plane.bloch);
  for (const auto& [l, entries] : {std::pair{126u, 8u}, std::pair{0u, 512u}}) {
    OrderRunCache cache;
    // The reciprocal part alone: the real-space terms of degree 126 overflow.
    for (const std::int32_t m : {0, static_cast<std::int32_t>(l)}) {
      const LatticeSumMode mode = LatticeSumMode::spherical(l, m);
      const auto alone = lattice::sum_part(mode, plane.k, cell, plane.r, plane.eta, lattice::kPartReciprocal, 0);
      const auto shared =
          lattice::sum_part(mode, plane.k, cell, plane.r, plane.eta, lattice::kPartReciprocal, 0, &cache);
      ASSERT_EQ(alone.ok(), shared.ok());
      if (alone.ok()) {
        EXPECT_TRUE(same_bits(alone.value(), shared.value())) << l << " " << m;
      }
    }
    EXPECT_LE(cache.reciprocal_entries.size(), std::size_t{entries});
    if (l == 126) {
      EXPECT_EQ(cache.reciprocal_entries.size(), 8u);
    }
  }
  // A fine lattice at a large split walks far more than 1024 real-space points.
  const Case fine{"fine plane", {{0.5, 0.0}, {0.0, 0.5}}, {0.4, 0.1}, {0.1, 0.05, 0.0}, {1.0, 0.0}, {0.5, 0.0}};
  OrderRunCache cache;
  expect_run_equal(fine, 2, lattice::kPartSum, cache);
  EXPECT_EQ(cache.real_entries.size(), OrderRunCache::kRealEntries);
  // The later points are computed again by each of the five elements.
  EXPECT_GE(cache.kambe_evaluations, OrderRunCache::kRealEntries - 1 + 5);
}

TEST(LatticeOrderRun, ACacheServesOneSum) {
  const Case& plane = kCases[3];
  const lattice::LatticeCell cell = cell_of(plane.rows, plane.bloch);
  OrderRunCache cache;
  ASSERT_TRUE(lattice::sum_part(LatticeSumMode::spherical(2, 0), plane.k, cell, plane.r, plane.eta, 0, 0, &cache).ok());
  const auto moved = lattice::sum_part(LatticeSumMode::spherical(2, 1), plane.k, cell, {0.1, 0.25, 0.0}, plane.eta, 0,
                                       0, &cache);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().text(), "an order-run cache serves one wavenumber, lattice, Bloch vector, shift and split");
  EXPECT_FALSE(lattice::sum_part(LatticeSumMode::spherical(2, 1), {1.4, 0.0}, cell, plane.r, plane.eta, 0, 0, &cache)
                   .ok());
}

TEST(LatticeOrderRun, ModeSumJetsAreTheElementsJets) {
  const Case& plane = kCases[3];
  const lattice::LatticeCell cell = cell_of(plane.rows, plane.bloch);
  const std::vector<std::int32_t> orders{-2, 1, 0, 2};
  const auto run = lattice::inputs::mode_sum_jets(2, orders, plane.k, cell, plane.r, plane.eta);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run.value().size(), orders.size());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const auto one = lattice::inputs::sum_jet(LatticeSumMode::spherical(2, orders[i]), plane.k, cell, plane.r,
                                              plane.eta, lattice::kPartSum, 0);
    ASSERT_TRUE(one.ok());
    for (int s = 0; s < 18; ++s) EXPECT_TRUE(same_bits(one.value()[s], run.value()[i][s])) << i << " " << s;
  }
  EXPECT_TRUE(lattice::inputs::mode_sum_jets(2, {}, plane.k, cell, plane.r, plane.eta).value().empty());
  const auto bad = lattice::inputs::mode_sum_jets(2, {0, 5}, plane.k, cell, plane.r, plane.eta);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid lattice wave degree or dimension");
}

}  // namespace
