// Ewald pieces Python cannot reach alone: the reduced incomplete-gamma term
// on its sheet (mpmath at 40 digits, the -0 side of the cut for a real z),
// the hint on non-convergence and the exponent form of the messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nuvrel/lattice/ewald.hpp"

namespace ewald = nuvrel::lattice::ewald;
using nuvrel::Complex;
using nuvrel::Error;

TEST(LatticeEwald, ReducedTermAgainstMpmath) {
  struct Case {
    int n;
    Complex z, want;
  };
  const Case cases[] = {
      {1, {-1.3, 0.0}, {1.5545448637883083, 3.342581389908949}},
      {-3, {-1.3, 0.0}, {3.5029077597363217, -1.2743619370246878}},
      {0, {-1.3, 0.0}, {-2.7213988802320237, 3.1415926535897932}},
      {-4, {0.7, 0.0}, {0.16606116216092118, 0.0}},
      {1, {0.7, 0.0}, {0.0, -0.50149593750202372}},
      {-1, {2.0, 0.5}, {0.025940576009469761, 0.032898660857300066}},  // upper half plane: odd orders negated
      {3, {-0.4, -0.2}, {2.3814867006818668, -2.743013201437285}},
      {-5, {6.0, -1.0}, {-0.00024061565092925089, 0.00011886851216767461}},
  };
  for (const Case& c : cases) {
    const Complex got = ewald::reduced_term(c.n, c.z);
    EXPECT_LE(abs(got - c.want), 4e-15 * abs(c.want)) << c.n << " " << c.z.re << " " << c.z.im;
  }
}

TEST(LatticeEwald, HintOnlyForTheExactMessageAtASmallSplit) {
  const Error nc = Error::not_converged("Ewald sum did not converge within the shell limit");
  EXPECT_EQ(ewald::hint_larger_split(nc, {0.3, 0.0}).text(),
            "Ewald sum did not converge within the shell limit; use a larger split (eta = 0 selects one)");
  EXPECT_EQ(ewald::hint_larger_split(nc, {0.32, 0.0}).text(), nc.text());
  EXPECT_EQ(ewald::hint_larger_split(nc, {0.0, 0.3}).text(), nc.text());  // Re(1/(2 eta^2)) < 0
  const Error other = Error::not_converged("Ewald sum did not converge within the shell limit, neither");
  EXPECT_EQ(ewald::hint_larger_split(other, {0.3, 0.0}).text(), other.text());
  EXPECT_TRUE(ewald::small_split({0.3, 0.0}));
  EXPECT_FALSE(ewald::small_split({0.32, 0.0}));
}

TEST(LatticeEwald, ExponentText) {
  EXPECT_EQ(ewald::exponent_text(0.0234), "2e-2");
  EXPECT_EQ(ewald::exponent_text(0.5), "5e-1");
  EXPECT_EQ(ewald::exponent_text(12.0), "1e1");
  EXPECT_EQ(ewald::exponent_text(0.0021), "2e-3");
  EXPECT_EQ(ewald::exponent_text(std::nan("")), "NaN");
  EXPECT_EQ(ewald::exponent_text(std::numeric_limits<double>::infinity()), "inf");
}
