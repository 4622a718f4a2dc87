// The core's own checks of derivative inputs that the bindings never reach
// (they test shapes and finiteness first, with the tangent and cotangent
// texts of their own): one call per text, each refused with exactly it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nuvrel/cluster/interaction.hpp"
#include "nuvrel/cluster/iterative.hpp"
#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/linalg/solve.hpp"

using nuvrel::Complex;
using nuvrel::Error;
using nuvrel::numerics::ComplexMatrix;
namespace la = nuvrel::linalg;
namespace cl = nuvrel::cluster;
namespace it = nuvrel::cluster::iterative;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Puts one value on the diagonal and another everywhere else, for rectangular shapes too. Leaving
// out the last argument gives zeros off the diagonal, so filled(2, 2, 2.0) is 2 I, while filled(2,
// 1, 1.0, 1.0) is a column of ones.
ComplexMatrix filled(std::uint64_t r, std::uint64_t c, Complex diagonal, Complex rest = Complex{}) {
  ComplexMatrix m = la::zero_matrix(r, c);
  for (std::uint64_t j = 0; j < c; ++j)
    for (std::uint64_t i = 0; i < r; ++i) m(i, j) = i == j ? diagonal : rest;
  return m;
}

// Spoils only the imaginary part of the first entry and keeps its real part finite, so a
// finiteness check that looked at real parts alone would miss it. The matrix needs at least one
// row and one column.
ComplexMatrix with_nan(ComplexMatrix m) {
  m(0, 0) = Complex{1.0, kNaN};
  return m;
}

// A list of one matrix (matrices move only).
std::vector<ComplexMatrix> one(ComplexMatrix m) {
  // A braced list would have to copy its element, which a move-only matrix forbids, hence the
  // push_back.
  std::vector<ComplexMatrix> v;
  v.push_back(std::move(m));
  return v;
}

// The message of a failed call, or "" when it succeeded.
template <class R>
std::string failure(const R& r) {
  // The error is read only after a failure. A call that is wrongly accepted gives "", which
  // matches none of the expected texts and so shows up as an ordinary mismatch.
  return r.ok() ? std::string() : r.error().fmt();
}

// Pairs an expected text with a call that is not run until the loop at the end of the test.
struct Case {
  const char* text;
  std::function<std::string()> call;
};

}  // namespace

// Records one valid state per derivative routine, then calls each routine with a single argument
// spoiled and the rest well formed, so the refusal can be put down to that argument. The ASSERTs
// stop the test before a failed result is read.
TEST(DerivativeInputs, EachCheckHasItsText) {
  // X of A X = B for A = 2 I (2 x 2), B one column.
  auto solved = la::solve_owned(filled(2, 2, 2.0), filled(2, 1, 1.0, 1.0));
  ASSERT_TRUE(solved.ok());
  const la::SolveState& solve = solved.value();

  // One sphere (degree 1: 6 modes) and the two-sphere cluster solved densely.
  const std::vector<double> radii{0.3, 0.4};
  const std::vector<Complex> eps{Complex{2.0, 0.1}, Complex{3.0, 0.0}};
  // The centres are 1.2 apart and the radii add up to 0.3 + 0.4 = 0.7, so the spheres do not
  // touch.
  const std::vector<cl::Position> positions{{0.0, 0.0, 0.0}, {0.0, 0.0, 1.2}};
  auto spheres = cl::sphere_cluster(1, 1.5, radii, eps, positions);
  ASSERT_TRUE(spheres.ok());
  const cl::SphereClusterContext& dense = spheres.value();
  const std::uint64_t n = dense.interaction.interacting.rows;
  // Two spheres of 6 modes each. Shapes below are written relative to n, so filled(n, n - 1, 1.0)
  // is 12 x 11, one column short.
  ASSERT_EQ(n, 12u);

  auto made = it::IterativeSphereCluster::make(1, 1.5, radii, eps, positions);
  ASSERT_TRUE(made.ok());
  // Moves the cluster out of the result, so made must not be read after this line.
  const it::SharedCluster cluster = std::make_shared<const it::IterativeSphereCluster>(std::move(made).value());
  // One illumination column of n entries, which is why the n x 2 tangent and cotangent below are
  // refused.
  auto recorded = it::record(cluster, filled(n, 1, 1.0, 0.5), it::GmresOptions{});
  ASSERT_TRUE(recorded.ok());
  const it::IterativeContext& iterative = recorded.value();

  // T (2 x 2 dense), C, and one illumination column.
  auto factor = cl::InteractionFactor::make(filled(2, 2, 0.5), filled(2, 2, 0.0, 0.25));
  ASSERT_TRUE(factor.ok());
  const cl::SharedFactor shared = std::make_shared<const cl::InteractionFactor>(std::move(factor).value());
  auto lit = cl::record(shared, filled(2, 1, 1.0, 1.0));
  ASSERT_TRUE(lit.ok());
  const cl::IlluminateState& illumination = lit.value();
  // The interaction pullback takes a state of its own, built here from the same T and C values as
  // the factor above.
  auto interacting = cl::interaction_tmatrix(filled(2, 2, 0.5), filled(2, 2, 0.0, 0.25));
  ASSERT_TRUE(interacting.ok());

  // For two spheres, two fits, three is finite but one entry too long, and nan_radius has the
  // right length but a NaN. The last two separate the shape check from the finiteness check.
  const std::vector<double> two{0.0, 0.0}, three{0.0, 0.0, 0.0}, nan_radius{kNaN, 0.0};
  const std::vector<Complex> ceps{Complex{}, Complex{}};
  const std::vector<cl::Position> dpos(2, cl::Position{});
  const std::vector<it::Point> ipos(2, it::Point{});
  // The recorded T is a single 2 x 2 block: block fits it, wide_block has the wrong size, and
  // nan_block has the right size but a non-finite entry.
  const std::vector<ComplexMatrix> block = one(filled(2, 2, 0.0)), wide_block = one(filled(3, 3, 0.0)),
                                   nan_block = one(with_nan(filled(2, 2, 0.0)));

  // Fixes the recorded illumination, so a case varies only the tangents of T, C and the incident
  // field.
  auto lit_push = [&](const std::vector<ComplexMatrix>& dt, const ComplexMatrix& dc, const ComplexMatrix& da) {
    return failure(cl::illuminate_pushforward(illumination, dt, dc, da));
  };

  // A text listed twice is reached in two ways, mostly by a wrong shape and then by a NaN. The
  // lambdas capture the locals above by reference, so the list must not outlive this test body.
  const std::vector<Case> cases{
      {"invalid linear-solve tangent",
       [&] { return failure(la::solve_pushforward(solve, filled(3, 3, 0.0), filled(2, 1, 0.0))); }},
      {"invalid linear-solve tangent",
       [&] { return failure(la::solve_pushforward(solve, filled(2, 2, 0.0), with_nan(filled(2, 1, 0.0)))); }},
      {"invalid linear-solve cotangent", [&] { return failure(la::solve_pullback(solve, filled(2, 2, 1.0))); }},
      {"invalid linear-solve cotangent",
       [&] { return failure(la::solve_pullback(solve, with_nan(filled(2, 1, 1.0)))); }},
      {"sphere tangents must be finite and match the recorded cluster",
       [&] { return failure(cl::spheres::pushforward(dense, 0.0, three, ceps, dpos)); }},
      {"sphere tangents must be finite and match the recorded cluster",
       [&] { return failure(cl::spheres::pushforward(dense, 0.0, nan_radius, ceps, dpos)); }},
      {"invalid interacting-matrix cotangent",
       [&] { return failure(cl::spheres::pullback(dense, filled(n, n - 1, 1.0))); }},
      {"invalid interacting-matrix cotangent",
       [&] { return failure(cl::interaction::pullback(interacting.value(), with_nan(filled(2, 2, 1.0)), false)); }},
      {"invalid illumination tangents",
       [&] { return failure(it::pushforward(iterative, 0.0, three, ceps, ipos, filled(n, 1, 0.0))); }},
      {"invalid illumination tangents",
       [&] { return failure(it::pushforward(iterative, 0.0, two, ceps, ipos, filled(n, 2, 0.0))); }},
      {"invalid illumination cotangent", [&] { return failure(it::pullback(iterative, filled(n, 2, 1.0))); }},
      {"invalid illumination cotangent",
       [&] { return failure(it::pullback(iterative, with_nan(filled(n, 1, 1.0)))); }},
      {"local tangent blocks must be finite and match the local matrices",
       [&] { return lit_push(wide_block, filled(2, 2, 0.0), filled(2, 1, 0.0)); }},
      {"local tangent blocks must be finite and match the local matrices",
       [&] { return lit_push(nan_block, filled(2, 2, 0.0), filled(2, 1, 0.0)); }},
      {"coupling tangent must be finite and match the coupling matrix",
       [&] { return lit_push(block, filled(2, 3, 0.0), filled(2, 1, 0.0)); }},
      {"incident tangent must be finite and match the incident fields",
       [&] { return lit_push(block, filled(2, 2, 0.0), filled(2, 2, 0.0)); }},
      {"incident tangent must be finite and match the incident fields",
       [&] { return lit_push(block, filled(2, 2, 0.0), with_nan(filled(2, 1, 0.0))); }},
      {"cotangent shape must match scattered fields",
       [&] { return failure(cl::illuminate_pullback(illumination, filled(2, 2, 1.0))); }},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. The left side is a
  // std::string, so the comparison is by characters and not by pointer.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.text);
}
