// What Python cannot reach of the lattice expansions: the harmonic pieces the
// parallel lattice sums are cut into, and the size check before allocating.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/sw/lattice.hpp"

namespace plan = nuvrel::sw::plan;
namespace ex = nuvrel::sw::expansion;

namespace {
// Flattens each piece to a (degree, first, last) tuple, so a whole plan compares with one
// EXPECT_EQ, order included.
std::vector<std::tuple<int, int, int>> pieces(std::uint64_t n, int degree, std::uint64_t target) {
  std::vector<std::tuple<int, int, int>> out;
  for (const plan::HarmonicPiece& p : plan::harmonic_pieces(n, degree, target)) out.emplace_back(p.degree, p.first, p.last);
  return out;
}
}  // namespace

TEST(HarmonicPieces, CoverEveryIndexOnceInOrder) {
  using T = std::vector<std::tuple<int, int, int>>;
  // Nine indices are degrees 0 to 2 with 1, 3 and 5 orders; at target 4 only the five orders of
  // degree 2 are cut, into 3 and 2.
  EXPECT_EQ(pieces(9, 2, 4), (T{{0, 0, 0}, {1, -1, 1}, {2, -2, 0}, {2, 1, 2}}));
  for (std::uint64_t target : {0u, 1u, 3u}) EXPECT_EQ(pieces(9, 2, target), (T{{0, 0, 0}, {1, -1, 1}, {2, -2, 2}}));
  for (std::uint64_t target : {0u, 1u, 7u, 100u}) EXPECT_EQ(pieces(1, 0, target), (T{{0, 0, 0}}));
  for (int degree : {1, 5, 12})
    for (std::uint64_t target : {2u, 8u, 50u, 1000u}) {
      // Degrees 0 to degree hold 2l + 1 orders each, (degree + 1)^2 in total: 36 for degree 5.
      const std::uint64_t n = static_cast<std::uint64_t>(degree + 1) * (degree + 1);
      std::uint64_t next = 0;
      for (const plan::HarmonicPiece& p : plan::harmonic_pieces(n, degree, target)) {
        ASSERT_LE(p.first, p.last);
        // Equality with the running index rules out both a gap and an overlap between neighbouring
        // pieces.
        ASSERT_EQ(ex::harmonic_index(p.degree, p.first), next);
        next = ex::harmonic_index(p.degree, p.last) + 1;
      }
      // Catches a plan that stops early, which the checks inside the loop cannot see.
      EXPECT_EQ(next, n);
    }
}

TEST(CheckPhysical, RefusesWhatNoMachineHolds) {
  EXPECT_TRUE(nuvrel::numerics::check_physical(1000, 16).ok());
  // The product of count and size passes 64 bits here, so the message names the limit instead of a
  // byte count.
  const auto over = nuvrel::numerics::check_physical(UINT64_MAX, 2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "cannot allocate more than 18446744073709551615 bytes");
  // 2^59 bytes exceeds every machine's memory.
  const auto big = nuvrel::numerics::check_physical(std::uint64_t{1} << 55, 16);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "cannot allocate 576460752303423488 bytes");
  EXPECT_EQ(big.error().kind(), nuvrel::Error::Kind::Allocation);
}
