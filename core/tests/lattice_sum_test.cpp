// Lattice-sum bookkeeping and batches: shell counts and limits, the split,
// jet norms and bounds, and the batch with its tangent rules, the parallel
// path and its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nuvrel/lattice/batch.hpp"
#include "nuvrel/lattice/shells.hpp"
#include "nuvrel/lattice/sum.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace lattice = nuvrel::lattice;
using lattice::LatticeSumMode;
using nuvrel::Complex;

namespace {

const double kNaN = std::nan("");
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 6.283185307179586;

// EXPECT_TRUE only records a failed from_arrays and value() is still taken, so callers must pass
// rows and a Bloch vector that form a valid cell. The number of rows sets the dimension: {{1}} is
// a chain, three rows a 3D lattice.
lattice::LatticeCell cell_of(const std::vector<std::vector<double>>& rows, const std::vector<double>& bloch) {
  auto c = lattice::cell::from_arrays(rows, bloch);
  EXPECT_TRUE(c.ok());
  return c.value();
}

TEST(LatticeShells, CountsAndLimits) {
  const lattice::Mat3 cubic_rec{kTwoPi, 0, 0, 0, kTwoPi, 0, 0, 0, kTwoPi};
  const auto sph = [](std::uint32_t l, std::int32_t m) { return LatticeSumMode::spherical(l, m); };
  using lattice::shells::shell_count;
  // The count depends on the fourth argument: 1.0 gives 3 shells, while zero and NaN give 0
  // instead of a meaningless conversion to an integer.
  EXPECT_EQ(shell_count(sph(2, 0), 3, false, 1.0, 0.0, cubic_rec, nullptr), 3);
  EXPECT_EQ(shell_count(sph(2, 0), 3, false, 0.0, 0.0, cubic_rec, nullptr), 0);
  EXPECT_EQ(shell_count(sph(2, 0), 3, false, kNaN, 0.0, cubic_rec, nullptr), 0);
  EXPECT_EQ(shell_count(sph(0, 0), 1, false, 1.0, 0.0, cubic_rec, nullptr), 0);  // f = -2
  EXPECT_EQ(shell_count(sph(3, 3), 1, true, 1.0, 0.0, cubic_rec, nullptr), 0);   // 1D uses l - |m|: f = 0
  // A tiny but positive argument asks for more shells than an int32 can hold, so the count
  // saturates at 2147483647 rather than overflowing.
  EXPECT_EQ(shell_count(sph(2, 0), 3, false, 1e-300, 0.0, cubic_rec, nullptr), 2147483647);

  const auto cubic = cell_of({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0});
  // The base limit is 16 shells for this 3D cell and 200 for the chain below. A small split raises
  // it up to four times the base, so 1e-3 on the chain gives 4 x 200 = 800.
  EXPECT_EQ(lattice::shells::shell_limit_split(cubic, 1.0, 1.0), 16);
  EXPECT_EQ(lattice::shells::shell_limit_split(cubic, 1.0, 0.1), 64);  // the cap, 4 x 16
  EXPECT_EQ(lattice::shells::shell_limit_split(cubic, Complex(0, 1), 1.0), 16);
  const auto chain = cell_of({{1}}, {0});
  EXPECT_EQ(lattice::shells::shell_limit_split(chain, Complex(0, 1), 1.0), 200);
  EXPECT_EQ(lattice::shells::shell_limit_split(chain, 1.0, 1e-3), 800);
  // 1D max_row_length reads the first row only, scaled by U[0][0].
  const lattice::Mat3 rows{2, 0, 0, 0, 7, 0, 0, 0, 0}, u{3, 0, 0, 0, 1, 0, 0, 0, 1};
  // The 7 in the second row is larger than both expected results, so reading more than the first
  // row would show at once. With u the length is 2 x 3 = 6.
  EXPECT_DOUBLE_EQ(lattice::shells::max_row_length(1, kTwoPi, rows, nullptr), 2.0);
  EXPECT_DOUBLE_EQ(lattice::shells::max_row_length(1, kTwoPi, rows, &u), 6.0);
  EXPECT_EQ(lattice::ewald::not_converged_error().fmt(), "Ewald sum did not converge within the shell limit");
}

TEST(LatticeShells, SplitParameter) {
  using lattice::inputs::split_parameter;
  // A nonzero split passes through unchanged, imaginary part included; zero asks for the default.
  EXPECT_EQ(split_parameter(1.0, 2, 4.0, Complex(0.3, 0.1)), Complex(0.3, 0.1));
  // For volume 4 in two dimensions the default is sqrt(2 pi) / sqrt(4) = 1.2533, and it is real.
  const Complex a = split_parameter(1.0, 2, 4.0, 0.0);
  EXPECT_DOUBLE_EQ(a.re, 2.5066282746310002 / 2);
  EXPECT_EQ(a.im, 0.0);
  // The default also depends on the first argument: at 100 it falls to a quarter of the value
  // above, 1.2533 / 4 = 0.3133.
  EXPECT_DOUBLE_EQ(split_parameter(100.0, 2, 4.0, 0.0).re, 0.31332853432887503);
}

TEST(LatticeShells, NormsAndBounds) {
  using Jet = lattice::LatticeSumJet<1>;  // 7 components
  Jet big{};
  // The square of 1e200 overflows a double, so the exact answer cannot come from the root of a
  // squared modulus alone. The large entry sits in a derivative, which counts just as the value
  // does.
  big.d[3] = Complex(1e200, 0);
  EXPECT_EQ(lattice::num::largest_modulus(big), 1e200);
  Jet nan{};
  nan.v = Complex(3, 4);
  // A NaN component is passed over as long as another component is a number, so |3 + 4i| = 5
  // remains. Only a jet made of NaN throughout gives NaN.
  nan.d[0] = Complex(kNaN, 0);
  EXPECT_EQ(lattice::num::largest_modulus(nan), 5.0);
  Jet all_nan;
  all_nan.v = Complex(kNaN, kNaN);
  for (auto& c : all_nan.d) c = Complex(kNaN, 0);
  EXPECT_TRUE(std::isnan(lattice::num::largest_modulus(all_nan)));
  Jet tiny{};
  tiny.v = Complex(1e-170, 0);
  EXPECT_EQ(lattice::num::largest_modulus(tiny), 0.0);  // its square underflows

  using Dual = lattice::LatticeSumDual;
  const Dual y{Complex(3, 0), {Complex(2, 0)}};
  using B = std::array<double, 2>;
  // The bound pair holds a value part and a tangent part, and the product rule applies to moduli.
  // With |y| = 3 and |dy| = 2, {1, 0} gives 1 x 3 and 1 x 2 + 0 x 3, while {0, 1} gives 0 and 1 x
  // 3.
  EXPECT_EQ(lattice::shells::product_bound(B{1, 0}, y), (B{3, 2}));
  EXPECT_EQ(lattice::shells::product_bound(B{0, 1}, y), (B{0, 3}));
  const Dual inf{Complex(kInf, 0), {Complex(0, 0)}};
  // A zero bound wins over an infinite factor; plain 0 x inf would turn both parts into NaN.
  EXPECT_EQ(lattice::shells::product_bound(B{0, 0}, inf), (B{0, 0}));
  // The value part feeds both results, so a NaN there must reach both and cannot pass for a small
  // bound.
  const B nan_bound = lattice::shells::product_bound(B{kNaN, 0}, y);
  EXPECT_TRUE(std::isnan(nan_bound[0]) && std::isnan(nan_bound[1]));

  lattice::ShellAccumulator<Complex> acc;
  lattice::shells::add_term(acc, Complex(1.0, 0));
  // Near 1.0 a double cannot resolve 1e-17, so the sum stays at 1.0 and the lost part is kept
  // whole in the compensation.
  lattice::shells::add_term(acc, Complex(1e-17, 0));
  EXPECT_EQ(acc.sum.re, 1.0);
  EXPECT_EQ(acc.compensation.re, 1e-17);
  // add_term itself does not reject a NaN: it lands in the sum, the compensation and the
  // magnitude. The refusal of such terms is seen with add_point_term further down.
  lattice::shells::add_term(acc, Complex(kNaN, 0));
  EXPECT_TRUE(std::isnan(acc.sum.re) && std::isnan(acc.compensation.re) && std::isnan(acc.magnitudes[0]));
}

TEST(LatticeTangents, ValidateAndContract) {
  const std::vector<double> m2{1, 2, 3, 4};  // column-major: (0,0)=1, (1,0)=2, (0,1)=3, (1,1)=4
  auto t = lattice::validate_lattice_tangent({0.5, -0.0}, {m2.data(), 2, 2}, 2);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->dkpar, (std::array<double, 3>{0.5, 0, 0}));
  // The input is column-major but da is a row-major 3x3 matrix, so the first row reads 1, 3 and
  // the second 2, 4. Rows and columns beyond the lattice dimension are filled with zeros, as is
  // the third entry of dkpar.
  EXPECT_EQ(t->da, (std::array<double, 9>{1, 3, 0, 2, 4, 0, 0, 0, 0}));
  const std::string bad = "lattice tangent must be finite and match the lattice dimension";
  const std::vector<double> m23{1, 2, 3, 4, 5, 6}, nan4{1, kNaN, 3, 4};
  // Wrong length, wrong shape and non-finite entries share one message: three components for a 2D
  // lattice, a 2x3 matrix, a NaN in the matrix and an infinite wavevector component.
  EXPECT_EQ(lattice::validate_lattice_tangent({0.5, 0, 0}, {m2.data(), 2, 2}, 2).error().fmt(), bad);
  EXPECT_EQ(lattice::validate_lattice_tangent({0.5, 0}, {m23.data(), 2, 3}, 2).error().fmt(), bad);
  EXPECT_EQ(lattice::validate_lattice_tangent({0.5, 0}, {nan4.data(), 2, 2}, 2).error().fmt(), bad);
  EXPECT_EQ(lattice::validate_lattice_tangent({kInf, 0}, {m2.data(), 2, 2}, 2).error().fmt(), bad);

  lattice::WideLatticeSumJet j{};
  // Each slot gets a distinct value so that a mixed-up index changes the result. The lines below
  // fix slot 1 for dk, slot 3 for dr[0] and slot 17 for da[8].
  for (int s = 0; s < 18; ++s) j[s] = Complex(s, -s);
  j[0] = Complex(kNaN, kNaN);  // the value takes no part
  lattice::LatticeSumTangent x{};
  x.dk = Complex(0, 1);
  EXPECT_EQ(lattice::batch::contract_jet(j, x), Complex(0, 1) * j[1]);
  x.dk = Complex();
  x.da[8] = 2.0;
  x.dr[0] = 1.0;
  // The contraction is a plain sum of derivative times tangent: (3 - 3i) + 2 (17 - 17i) = 37 -
  // 37i.
  EXPECT_EQ(lattice::batch::contract_jet(j, x), j[3] + j[17] * 2.0);
  // Zero tangent entries are multiplied and not skipped, so a non-finite derivative shows in the
  // result even when its own tangent is zero.
  j[12] = Complex(kInf, 0);
  EXPECT_TRUE(std::isnan(lattice::batch::contract_jet(j, x).re));  // 0 x inf
}

// A batch of direct shells: values equal the single elements, the pool
// gives the same values as one thread, the first error is the lowest
// element's, and pushforward and pullback are adjoint.
TEST(LatticeBatch, ValuesDerivativesAndErrors) {
  const auto cell = cell_of({{1.0, 0.0}, {0.3, 1.2}}, {0.2, -0.1});
  const std::size_t n = 40;
  std::vector<LatticeSumMode> modes;
  std::vector<Complex> k;
  std::vector<lattice::Vec3> r;
  std::vector<lattice::LatticeSumPart> parts;
  for (std::size_t i = 0; i < n; ++i) {
    // Odd elements take cylinder orders from -2 to 2. Even elements take degree 1 or 3, since i %
    // 4 is then 0 or 2, with orders from -1 to 1, so the order never exceeds the degree.
    modes.push_back(i % 2 ? LatticeSumMode::cylinder(static_cast<std::int32_t>(i % 5) - 2)
                          : LatticeSumMode::spherical(static_cast<std::uint32_t>(i % 4) + 1, static_cast<std::int32_t>(i % 3) - 1));
    k.emplace_back(1.0 + 0.01 * static_cast<double>(i), 0.2);
    r.push_back({0.1, 0.05 * static_cast<double>(i % 7), 0.0});
    // Part 3 is the direct shell, here with shell indices 0 to 3.
    parts.push_back({3, i % 4});
  }
  auto make = [&](std::vector<Complex> kk) {
    // The cell and the zero split have length one and are stretched to the 40 elements; the other
    // inputs already have that length.
    return lattice::batch::broadcast_inputs(modes, std::move(kk), {cell}, r, {Complex()}, parts);
  };
  auto b = make(k);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->n, n);
  nuvrel::threads::set_num_threads(4);
  auto values = lattice::sum_array(*b);
  nuvrel::threads::set_num_threads(1);
  auto serial = lattice::sum_array(*b);
  // The thread count is a process-wide setting, so it is cleared again here; otherwise later tests
  // would run with the single thread set above.
  nuvrel::threads::set_num_threads(std::nullopt);
  ASSERT_TRUE(values.ok() && serial.ok());
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = lattice::batch::element(*b, i);
    auto one = lattice::sum_part(e.mode, e.k, cell, e.r, e.eta, e.part, e.shell);
    ASSERT_TRUE(one.ok());
    // The comparison is exact, so splitting the work must not change how any single element is
    // computed.
    EXPECT_EQ(values.value()[i], one.value());
    EXPECT_EQ(serial.value()[i], one.value());
  }

  // Elements 7 (k = 0) and 30 (a shell index out of range) fail: every path
  // reports element 7; with element 30 failing alone, its error is never lost.
  std::vector<Complex> bad_k = k;
  bad_k[7] = Complex();
  std::vector<lattice::LatticeSumPart> bad_parts = parts;
  // 2^31 is one more than the largest int32, 2147483647, and so the first index that is refused.
  bad_parts[30] = {3, std::uint64_t{1} << 31};
  const std::string k_text = "lattice wavenumber must be finite and nonzero; shift and eta must be finite";
  const std::string shell_text = "direct shell index must be in [0, i32::MAX]";
  for (std::uint64_t threads : {4u, 1u}) {
    nuvrel::threads::set_num_threads(threads);
    // With four threads element 30 may fail before element 7 has been reached. The repeats give
    // different finishing orders a chance to occur, and the reported error must not depend on
    // them.
    for (int rep = 0; rep < 20; ++rep) {
      auto both = lattice::batch::broadcast_inputs(modes, bad_k, {cell}, r, {Complex()}, bad_parts);
      auto alone = lattice::batch::broadcast_inputs(modes, k, {cell}, r, {Complex()}, bad_parts);
      EXPECT_EQ(lattice::sum_array(*both).error().fmt(), k_text);
      EXPECT_EQ(lattice::sum_array(*alone).error().fmt(), shell_text);
      // The single tangent is stretched over the batch. It is all zero, yet the elements are still
      // evaluated, so the shell error is not hidden by a zero result.
      EXPECT_EQ(lattice::batch::pushforward(*alone, {lattice::LatticeSumTangent{}}).error().fmt(), shell_text);
    }
  }
  nuvrel::threads::set_num_threads(std::nullopt);

  // <w, J t> = <J* w, t> with the pairing Re(sum conj(u) v).
  lattice::LatticeSumTangent t{};
  t.dk = Complex(0.3, -0.2);
  t.dr = {0.4, -0.1, 0.0};
  t.dkpar = {0.2, 0.7, 0.0};
  // The matrix is row-major with a zero third row and column, because the cell is 2D; the third
  // entry of dkpar is zero for the same reason.
  t.da = {0.1, -0.3, 0, 0.5, 0.2, 0, 0, 0, 0};
  std::vector<Complex> w;
  for (std::size_t i = 0; i < n; ++i) w.emplace_back(std::cos(static_cast<double>(i)), std::sin(3.0 * static_cast<double>(i)));
  w[5] = Complex();
  auto push = lattice::batch::pushforward(*b, {t});
  auto pull = lattice::batch::pullback(*b, w);
  ASSERT_TRUE(push.ok() && pull.ok());
  double lhs = 0, rhs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lhs += w[i].re * push.value()[i].re + w[i].im * push.value()[i].im;
    const auto& c = pull.value()[i];
    // Every element receives the same tangent t, so the right side is the sum over elements of
    // each cotangent paired with t. Complex entries contribute the real part of conj(u) v, and
    // real entries their plain product.
    rhs += c.dk.re * t.dk.re + c.dk.im * t.dk.im;
    for (int q = 0; q < 3; ++q) rhs += c.dr[q] * t.dr[q] + c.dkpar[q] * t.dkpar[q];
    for (int q = 0; q < 9; ++q) rhs += c.da[q] * t.da[q];
  }
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::fabs(lhs));
  // The zero weight set for element 5 must give a zero cotangent there, independent of its
  // neighbours.
  EXPECT_EQ(pull.value()[5].dk, Complex());

  EXPECT_EQ(lattice::batch::broadcast_inputs(modes, {1.0, 2.0}, {cell}, r, {Complex()}, parts).error().fmt(),
            "arrays must have equal lengths or scalar inputs");
  // An empty array does not match the 40 modes and is an error. When all other inputs have length
  // one, as in the next case, they are stretched to length zero and the batch is valid with n = 0.
  EXPECT_EQ(lattice::batch::broadcast_inputs(modes, {}, {cell}, {r[0]}, {Complex()}, {parts[0]}).error().fmt(),
            "arrays must have equal lengths or scalar inputs");
  auto empty = lattice::batch::broadcast_inputs({modes[0]}, {}, {cell}, {r[0]}, {Complex()}, {parts[0]});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->n, 0u);
  // Each Ewald part alone depends on the split, so a zero split, which stands for the default, is
  // refused for parts 0 and 1. One such element is enough to reject the batch, while the direct
  // shells above accept zero.
  EXPECT_EQ(lattice::batch::broadcast_inputs({modes[0]}, {1.0}, {cell}, {r[0]}, {Complex(0.5, 0), Complex()},
                                             {{0, 0}, {1, 0}})
                .error()
                .fmt(),
            "component adjoints require an explicit nonzero Ewald split");
  t.dr[1] = kInf;
  EXPECT_EQ(lattice::batch::pushforward(*b, {t}).error().fmt(), "tangents must be finite and match lattice output");
  // Unlike a tangent, a cotangent is not stretched: one entry for 40 outputs is an error.
  EXPECT_EQ(lattice::batch::pullback(*b, {Complex()}).error().fmt(), "cotangent must be finite and match lattice output");
}

}  // namespace

namespace {

// A 1D shell loop whose shells hold +c and -c: each shell's magnitude 2c
// never becomes negligible while its net sum is exactly zero.
struct Cancelling {
  double c;
  nuvrel::Status operator()(lattice::ShellContext<Complex>& ctx, const std::int64_t (&n)[3]) const {
    // The origin shell contributes nothing, and every later shell holds the points +n and -n with
    // terms c and -c.
    const double t = n[0] > 0 ? c : n[0] < 0 ? -c : 0.0;
    return lattice::shells::add_point_term(ctx, Complex(t, 0));
  }
};

TEST(LatticeShells, LoopAndRealSpaceSum) {
  using lattice::shells::real_space_sum;
  // The fifth argument decides what happens at the limit of 10 shells: true returns the sum marked
  // accepted_at_limit, false turns the same state into the convergence error.
  auto accepted = real_space_sum<Complex>(1, 10, 0, Cancelling{1.0}, true, true);
  ASSERT_TRUE(accepted.ok());
  EXPECT_TRUE(accepted->accepted_at_limit);
  EXPECT_EQ(accepted->shells_done, 10);
  EXPECT_EQ(real_space_sum<Complex>(1, 10, 0, Cancelling{1.0}, false, true).error().fmt(),
            "Ewald sum did not converge within the shell limit");

  // Two negligible shells behind the accumulator and min_shells done: no walk.
  lattice::ShellAccumulator<Complex> acc;
  acc.last_shell_magnitude = acc.previous_shell_magnitude = 0.0;
  acc.shells_done = 3;
  int visits = 0;
  // This callback adds no term, so each shell it walks has magnitude zero. It counts points, not
  // shells.
  auto count = [&](lattice::ShellContext<Complex>&, const std::int64_t (&)[3]) {
    ++visits;
    return nuvrel::ok_status();
  };
  auto r = lattice::shells::shell_loop(acc, 2, 10, count, false, 0.0);
  EXPECT_TRUE(r.ok() && r.value());
  EXPECT_EQ(visits, 0);
  // Every shell negligible: min_shells 0 still walks shells 0 and 1; 5 walks 5.
  for (const auto& [min_shells, shells] : {std::pair{0, 2}, {1, 2}, {5, 5}}) {
    lattice::ShellAccumulator<Complex> fresh;
    fresh.min_shells = min_shells;
    ASSERT_TRUE(lattice::shells::shell_loop(fresh, 2, 10, count, false, 0.0).value());
    // Stopping needs two negligible shells in a row, so a minimum of 0 or 1 still ends at 2, and a
    // larger minimum takes over from there.
    EXPECT_EQ(fresh.shells_done, shells);
  }

  // A non-finite term ends the sum; the shell's earlier terms stay.
  auto poisoned = [](lattice::ShellContext<Complex>& ctx, const std::int64_t (&n)[3]) {
    return lattice::shells::add_point_term(ctx, Complex(n[0] == 1 ? kNaN : 1.0, 0));
  };
  lattice::ShellAccumulator<Complex> p;
  auto failed = lattice::shells::shell_loop(p, 1, 10, poisoned, false, 0.0);
  EXPECT_EQ(failed.error().fmt(), "non-finite Ewald summand; change the split parameter or reduce the order");
  // The NaN is refused before it is added, so the sum stays finite at 1 + 1 = 2. The broken shell
  // is not counted as done.
  EXPECT_EQ(p.sum, Complex(2, 0));  // shell 0, then point -1 of shell 1
  EXPECT_EQ(p.shells_done, 1);
}

}  // namespace

namespace {

// The seeds of the Ewald parts: the reciprocal rows and the volume carry
// their derivatives by the lattice entries, checked by central differences.
TEST(LatticeSumInput, ReciprocalAndVolumeSeeds) {
  const auto sph = LatticeSumMode::spherical(1, 0);
  for (const double a : {2.0, -2.0}) {
    const auto in = lattice::inputs::sum_input<lattice::LatticeSumJet<1>>(sph, 1.0, cell_of({{a}}, {0}), {0, 0, 0}, 0);
    // With the single row a, the reciprocal entry is 2 pi / a, so its sign follows a. Its
    // derivative -2 pi / a^2 = -pi / 2 is the same for both signs.
    EXPECT_DOUBLE_EQ(in.reciprocal_rows[0].v.re, a > 0 ? 3.141592653589793 : -3.141592653589793);
    EXPECT_DOUBLE_EQ(in.reciprocal_rows[0].d[5].re, -3.141592653589793 / 2);
    EXPECT_EQ(in.abs_volume.v.re, 2.0);
    // The volume is |a|, so its derivative is the sign of a. In one dimension the lattice entry
    // has slot 5; in three dimensions the nine entries start at slot 7.
    EXPECT_DOUBLE_EQ(in.abs_volume.d[5].re, a > 0 ? 1.0 : -1.0);
    EXPECT_EQ(in.axes, (std::array<std::uint64_t, 3>{2, 0, 1}));  // a spherical 1D lattice lies on z
  }
  const std::vector<std::vector<double>> rows{{1.0, 0.2, 0.1}, {0.3, 1.1, 0.4}, {0.2, 0.3, 0.9}};
  const auto in = lattice::inputs::sum_input<lattice::LatticeSumJet<3>>(sph, 1.0, cell_of(rows, {0, 0, 0}), {0, 0, 0}, 0);
  const double h = 1e-6;
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) {
      auto moved = [&](double t) {
        auto r = rows;
        r[k][l] += t;
        return cell_of(r, {0, 0, 0});
      };
      const auto plus = moved(h), minus = moved(-h);
      const int slot = 7 + 3 * k + l;
      for (int q = 0; q < 9; ++q) {
        // With h = 1e-6 the truncation error is of order 1e-12 and the rounding error of order
        // 1e-10, both well inside the tolerance of 1e-8.
        const double fd = (plus.reciprocal_rows[q] - minus.reciprocal_rows[q]) / (2 * h);
        EXPECT_NEAR(in.reciprocal_rows[q].d[slot].re, fd, 1e-8) << k << l << q;
      }
      EXPECT_NEAR(in.abs_volume.d[slot].re, (plus.abs_volume - minus.abs_volume) / (2 * h), 1e-8);
      // Each lattice entry is its own seed, so its derivative by itself is exactly one.
      EXPECT_EQ(in.rows[3 * k + l].d[slot], Complex(1, 0));
    }
  // The direct shell needs neither.
  const auto direct = lattice::inputs::sum_input<lattice::LatticeSumJet<3>>(sph, 1.0, cell_of(rows, {0, 0, 0}), {0, 0, 0}, 3);
  // For part 3 the volume and the reciprocal rows are left zero, derivatives included, so code for
  // that part must not divide by the volume.
  EXPECT_TRUE(nuvrel::numerics::jet::is_zero(direct.abs_volume));
  EXPECT_TRUE(nuvrel::numerics::jet::is_zero(direct.reciprocal_rows[4]));
}

}  // namespace
