#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <tuple>

#include "integrals_ref.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"

using nuvrel::Complex;
using nuvrel::Error;
namespace sp = nuvrel::sf;
namespace si = nuvrel::sf::integrals;
namespace sk = nuvrel::sf::integrals::kambe;
using nuvrel::testing::read_ref_table;
using nuvrel::testing::rel_error;

namespace {

constexpr double kEps = 2.220446049250313e-16;
// The error magnitudes leave out two roundings: that of the erfc arguments in
// the closed forms, amplified by about |u|^2/2 + 1 (11 at z = 4 + i, eta = 1.5,
// 21 times the estimate there), and that of eta^(n+1), which repeated
// squaring lets grow about linearly in |n|.
constexpr double kBoundFactor = 32.0;
double bound_factor(int n) { return kBoundFactor + std::abs(n); }

struct Ref {
  int n;
  Complex z, eta, value;
};

const std::vector<Ref>& refs() {
  static const std::vector<Ref> rows = [] {
    std::vector<Ref> out;
    for (const auto& r : read_ref_table("kambe_ref.txt"))
      out.push_back({static_cast<int>(r[0]), {r[1], r[2]}, {r[3], r[4]}, {r[5], r[6]}});
    return out;
  }();
  return rows;
}

using Key = std::tuple<int, double, double, double, double>;
const std::map<Key, Complex>& ref_map() {
  static const std::map<Key, Complex> m = [] {
    std::map<Key, Complex> out;
    for (const Ref& r : refs()) out[{r.n, r.z.re, r.z.im, r.eta.re, r.eta.im}] = r.value;
    return out;
  }();
  return m;
}
const Complex* find_ref(int n, Complex z, Complex eta) {
  auto it = ref_map().find({n, z.re, z.im, eta.re, eta.im});
  return it == ref_map().end() ? nullptr : &it->second;
}

std::string where(int n, Complex z, Complex eta) {
  return "n=" + std::to_string(n) + " z=(" + std::to_string(z.re) + "," + std::to_string(z.im) + ") eta=(" +
         std::to_string(eta.re) + "," + std::to_string(eta.im) + ")";
}

// An estimate agrees with the reference within its own error magnitude.
void expect_bounded(int n, const si::KambeEstimate& e, Complex want, const std::string& at) {
  EXPECT_LE(abs(e.value - want), bound_factor(n) * kEps * e.error) << at << " rel " << rel_error(e.value, want);
}

}  // namespace

// Even orders against quadrature along a ray, odd orders against the
// principal-branch series, for n in [-21, 21]; 12 pairs (z, eta) including
// Re z < 0, complex eta with |x| - Re x > ln 10, second-sheet cases and z = 0.
TEST(Kambe, MatchesMpmath) {
  ASSERT_GT(refs().size(), 400u);
  double worst = 0.0, worst_ratio = 0.0;
  for (const Ref& r : refs()) {
    const std::string at = where(r.n, r.z, r.eta);
    const auto v = sp::intkambe_element(r.n, r.z, r.eta);
    ASSERT_TRUE(v.ok()) << at;
    const si::KambeEstimate e = sk::value_with_error(r.n, r.z, r.eta);
    expect_bounded(r.n, e, r.value, at);
    worst_ratio = std::fmax(worst_ratio, abs(e.value - r.value) / (kEps * e.error));
    // 1e-12 wherever the estimate itself promises it.
    const double tol = std::fmax(1e-12, bound_factor(r.n) * kEps * e.error / abs(r.value));
    const double err = rel_error(*v, r.value);
    EXPECT_LE(err, tol) << at;
    worst = std::fmax(worst, err);
  }
  RecordProperty("worst_relative_error", nuvrel::testing::sci(worst));
  RecordProperty("worst_error_over_estimate", nuvrel::testing::sci(worst_ratio));
}

TEST(Kambe, EvenInZ) {
  // I_n depends on z through z^2 only.
  for (int n : {-7, -6, -3, -2, -1, 0, 1, 4, 9})
    for (Complex z : {Complex{1.1, -0.3}, Complex{0.4, 2.0}, Complex{0.2, 1.5}}) {
      const Complex eta{0.9, 0.1};
      EXPECT_LE(rel_error(sp::intkambe(n, -z, eta), sp::intkambe(n, z, eta)), 1e-14) << where(n, z, eta);
    }
}

TEST(Kambe, SingularArguments) {
  // exp(1/(2t^2)) is not integrable at t = 0; for z = 0 the integral
  // diverges at infinity unless n <= -2.
  for (int n : {-9, -2, -1, 0, 5}) {
    const Complex v = sp::intkambe(n, Complex{1.0, 0.5}, Complex{0.0, 0.0});
    EXPECT_EQ(v.re, INFINITY);
    EXPECT_EQ(v.im, 0.0);
  }
  for (int n : {-1, 0, 1, 6}) EXPECT_EQ(sp::intkambe(n, Complex{}, Complex{0.8, 0.0}).re, INFINITY);
  for (int n : {-2, -3, -12}) EXPECT_TRUE(nuvrel::isfinite(sp::intkambe(n, Complex{}, Complex{0.8, 0.0})));
}

TEST(Kambe, DomainCheck) {
  const char* text = "Kambe order must be in [-260, 260] and arguments finite";
  struct Case { int n; Complex z, eta; };
  for (const Case& c : {Case{261, {1.0, 0.0}, {1.0, 0.0}}, Case{-261, {1.0, 0.0}, {1.0, 0.0}},
                        Case{INT_MIN, {1.0, 0.0}, {1.0, 0.0}}, Case{0, {NAN, 0.0}, {1.0, 0.0}},
                        Case{0, {1.0, 0.0}, {1.0, INFINITY}}}) {
    const auto r = sp::intkambe_element(c.n, c.z, c.eta);
    ASSERT_FALSE(r.ok()) << c.n;
    EXPECT_TRUE(r.error().is(Error::Kind::Invalid, text));
  }
  EXPECT_TRUE(sp::intkambe_element(260, Complex{1.0, 0.2}, Complex{0.9, 0.0}).ok());
  EXPECT_TRUE(sp::intkambe_element(-260, Complex{1.0, 0.2}, Complex{0.9, 0.0}).ok());
}

// dI/dz = -z I_(n+2) and dI/deta = -eta^n exp(f(eta)) against central
// differences (fourth order, real steps: I is analytic in z and eta).
TEST(Kambe, DerivativesMatchFiniteDifferences) {
  auto fd = [](auto f, Complex x, double h) {
    const Complex d = h;
    return (8.0 * (f(x + d) - f(x - d)) - (f(x + 2.0 * d) - f(x - 2.0 * d))) / (12.0 * h);
  };
  const Complex zs[] = {{1.3, 0.2}, {0.5, 1.5}, {-1.1, 0.3}, {3.0, 0.5}};
  const Complex etas[] = {{0.9, 0.0}, {0.8, 0.5}, {0.35, 0.0}};
  for (int n : {-9, -6, -3, -2, -1, 0, 1, 2, 5})
    for (Complex z : zs)
      for (Complex eta : etas) {
        const std::string at = where(n, z, eta);
        const Complex dz = sk::z_derivative(n, z, eta), de = sk::eta_derivative(n, z, eta);
        const Complex fz = fd([&](Complex x) { return sp::intkambe(n, x, eta); }, z, 1e-3);
        const Complex fe = fd([&](Complex x) { return sp::intkambe(n, z, x); }, eta, 1e-4);
        EXPECT_LE(rel_error(dz, fz), 1e-8) << at;
        EXPECT_LE(rel_error(de, fe), 1e-8) << at;
        // The pullback is conj(derivative) times the cotangent.
        const Complex c{0.3, -1.2};
        const auto pb = sp::intkambe_pullback(n, z, eta, c);
        ASSERT_TRUE(pb.ok()) << at;
        EXPECT_LE(rel_error(pb->first, nuvrel::conj(dz) * c), 1e-15) << at;
        EXPECT_LE(rel_error(pb->second, nuvrel::conj(de) * c), 1e-15) << at;
      }
}

TEST(Kambe, PullbackEdges) {
  const char* text = "Kambe derivative is singular or overflowed";
  // A zero cotangent is returned as it is, without evaluation (even where
  // the derivative is singular).
  const auto zero = sp::intkambe_pullback(-1, Complex{}, Complex{}, Complex{0.0, -0.0});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->first.im, -0.0);
  EXPECT_TRUE(std::signbit(zero->second.im));
  // d/dz at z = 0 is 0 where I_(n+2) is finite.
  const auto at0 = sp::intkambe_pullback(-4, Complex{}, Complex{0.8, 0.0}, Complex{1.0, 0.0});
  ASSERT_TRUE(at0.ok());
  EXPECT_EQ(at0->first, (Complex{0.0, 0.0}));
  // n = -2 at z = 0: -z I_0 is 0 * inf.
  const auto bad = sp::intkambe_pullback(-2, Complex{}, Complex{0.8, 0.0}, Complex{1.0, 0.0});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(Error::Kind::SpecialFunction, text));
  EXPECT_EQ(bad.error().fmt(), std::string("special-function evaluation failed: ") + text);
  // Broadcast inputs: length 1 serves every element.
  const std::int32_t ns[] = {-3, 0, 2};
  const Complex zs[] = {{1.3, 0.2}};
  const Complex etas[] = {{0.9, 0.0}, {0.8, 0.5}, {0.35, 0.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto e = sp::intkambe_pullback_element(i, ns, zs, etas, Complex{1.0, 1.0});
    const auto d = sp::intkambe_pullback(ns[i], zs[0], etas[i], Complex{1.0, 1.0});
    ASSERT_TRUE(e.ok() && d.ok());
    EXPECT_EQ(e->first, d->first);
    EXPECT_EQ(e->second, d->second);
  }
}

TEST(Kambe, ScaledGammaIterator) {
  // The recurrence steps of the iterator against direct evaluations of
  // G(s, w) = w^-s Gamma(s, w), over upward blocks (|w| > |s|), downward
  // runs (|w| <= |s|) and the second sheet.
  struct Case { double s0; Complex w; bool sheet; };
  for (const Case& c : {Case{3.0, {20.0, 5.0}, false}, Case{0.5, {-4.0, 9.0}, true}, Case{-0.5, {0.3, 0.1}, false},
                        Case{10.0, {2.0, -1.0}, false}, Case{1.5, {30.0, 0.0}, true}}) {
    si::ScaledGammaIterator it(c.s0, c.w, c.sheet);
    for (int k = 0; k < 60; ++k) {
      const double s = c.s0 - k;
      const Complex got = sk::order_iterator_next(it);
      const Complex want = si::scaled_incgamma(s, c.w, c.sheet);
      EXPECT_LE(rel_error(got, want), 1e-12) << "s=" << s << " w=" << c.w.re << "," << c.w.im;
    }
  }
  // |w| > |s|: one block of 16 upward steps, then 16 stored values.
  si::ScaledGammaIterator it(3.0, Complex{40.0, 0.0}, false);
  sk::order_iterator_next(it);
  EXPECT_EQ(it.stack_size, 16);
  // w = 0: G(s, 0) = -1/s for s < 0.
  si::ScaledGammaIterator z0(-0.5, Complex{}, true);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(sk::order_iterator_next(z0).re, 1.0 / (0.5 + k));
}

TEST(Kambe, SecondSheet) {
  // Continued once around w = 0, G(t, .) becomes (Gamma(t, w) - 2 Gamma(t)) / w^t
  // for half-integer t (DLMF 8.2.10); at t = 1/2 that is
  // -sqrt(pi) erfc(-sqrt w) / sqrt w, checked against mpmath.
  const Complex w{2.0, 1.0};
  const Complex want{-2.2988072809112455, 0.49323689794843989};
  EXPECT_LE(rel_error(si::scaled_incgamma(0.5, w, true), want), 1e-13);
}

// ---- Tables of the lattice sums ----

namespace {
// The (z, eta) pairs of the reference table with z != 0.
std::vector<std::pair<Complex, Complex>> ref_points() {
  std::vector<std::pair<Complex, Complex>> pts;
  for (const Ref& r : refs())
    if (r.n == -21 && !(r.z.re == 0.0 && r.z.im == 0.0)) pts.push_back({r.z, r.eta});
  return pts;
}
}  // namespace

TEST(KambeTables, Coefficients) {
  // K = floor(3 min(|x|, 1000) + 200) + 1.
  EXPECT_EQ(sk::coefficient_table(Complex{1.0, 0.0})->coefficients.size(), 202u);  // |x| = 0.5
  EXPECT_EQ(sk::coefficient_table(Complex{0.02, 0.0})->coefficients.size(), 3201u);  // |x| = 1250
  EXPECT_EQ(sk::coefficient_table(Complex{0.0, 0.5})->c_tab, 4.0);  // x = -2: |x| - Re x
  // Carried in double-double: each coefficient is x^k/k! rounded once.
  int checked = 0;
  for (const auto& r : read_ref_table("kambe_coef_ref.txt")) {
    const auto t = sk::coefficient_table(Complex{r[0], r[1]});
    ASSERT_TRUE(t.ok());
    const auto k = static_cast<std::size_t>(r[2]);
    ASSERT_LT(k, t->coefficients.size());
    const Complex want{r[3], r[4]};
    EXPECT_LE(abs(t->coefficients[k] - want), kEps * abs(want)) << r[0] << "," << r[1] << " k=" << k;
    ++checked;
  }
  EXPECT_GT(checked, 12);
}

TEST(KambeTables, UpwardAndPairValues) {
  for (auto [z, eta] : ref_points()) {
    const auto table = sk::coefficient_table(eta);
    ASSERT_TRUE(table.ok());
    for (int n = -3; n <= 19; ++n) {
      const Complex* want = find_ref(n, z, eta);
      const Complex* want2 = find_ref(n + 2, z, eta);
      ASSERT_TRUE(want && want2);
      expect_bounded(n, sk::upward_value(*table, n, z, 1.0), *want, where(n, z, eta));
      // Pairs (n, n + 2) as the Ewald drivers ask for them, recurrence or
      // series, with errors multiplied by |w| + 32.
      const auto p = sk::pair_value(*table, n, n + 2, z, 0.0);
      expect_bounded(n, p.first, *want, where(n, z, eta) + " pair");
      expect_bounded(n + 2, p.second, *want2, where(n + 2, z, eta) + " pair");
      EXPECT_LE(rel_error(p.first.value, *want), std::fmax(1e-12, bound_factor(n) * kEps * p.first.error / abs(*want)));
    }
    // Below the bases the table defers to the untabled estimate.
    const auto low = sk::upward_value(*table, -8, z, 1.0);
    EXPECT_EQ(low.value, sk::value_with_error(-8, z, eta).value);
  }
}

TEST(KambeTables, EvenTableGrowsOnDemand) {
  const Complex z{1.3, 0.2}, eta{0.9, 0.0};
  si::KambeEvenTable t = sk::start_values(z, eta);
  ASSERT_EQ(t.values.size(), 2u);
  EXPECT_EQ(*sk::even_table_value(t, 0), sp::intkambe(0, z, eta));
  EXPECT_EQ(*sk::even_table_value(t, -2), sp::intkambe(-2, z, eta));
  EXPECT_EQ(t.values.size(), 2u);
  ASSERT_TRUE(sk::even_table_value(t, -10).ok());
  EXPECT_EQ(t.values.size(), 6u);  // orders -4, -6, -8, -10 appended
  const Complex before = t.values[3];
  EXPECT_EQ(*sk::even_table_value(t, -6), before);
  EXPECT_EQ(t.values.size(), 6u);
  // Order 2: one upward step, the same as the untabled recurrence.
  EXPECT_LE(rel_error(*sk::even_table_value(t, 2), sp::intkambe(2, z, eta)), 1e-15);
}

TEST(KambeTables, EvenTableRefusesOtherOrders) {
  // Only a = 2 is one upward step from the table; 4, 6, ... and odd orders
  // are not in it.
  const char* text = "Kambe table order must be 2 or an even order in [-260, 0]";
  si::KambeEvenTable t = sk::start_values(Complex{1.3, 0.2}, Complex{0.9, 0.0});
  for (int a : {4, 6, 100, 1, 3, -1, -7, -262, INT_MIN, INT_MAX}) {
    const auto r = sk::even_table_value(t, a);
    ASSERT_FALSE(r.ok()) << a;
    EXPECT_TRUE(r.error().is(Error::Kind::Invalid, text)) << a;
  }
  EXPECT_EQ(t.values.size(), 2u);
  si::KambeEvenTable empty;
  EXPECT_FALSE(sk::even_table_value(empty, 2).ok());
}

// The entries against the references; a unit weight at k turns the sum bound
// into the bound of entry k, and mixed weights bound the sum.
TEST(KambeTables, WeightedSumBound) {
  std::vector<std::pair<Complex, Complex>> pts = ref_points();
  pts.push_back({Complex{}, Complex{0.8, 0.0}});
  for (auto [z, eta] : pts) {
    const bool z0 = z.re == 0.0 && z.im == 0.0;
    si::KambeEvenTable t = sk::start_values(z, eta);
    ASSERT_TRUE(sk::even_table_value(t, -20).ok());
    std::vector<Complex> refv(11);
    for (int k = z0 ? 1 : 0; k <= 10; ++k) {
      const Complex* want = find_ref(-2 * k, z, eta);
      ASSERT_TRUE(want) << where(-2 * k, z, eta);
      refv[static_cast<std::size_t>(k)] = *want;
      if (z0) {
        // z = 0: I_0 is infinite but drops out; the recurrence (q + 3) I_(q+2)
        // then grows the rounding of the first entries, so only those are tight.
        EXPECT_TRUE(nuvrel::isfinite(t.values[static_cast<std::size_t>(k)])) << where(-2 * k, z, eta);
        if (k <= 4) {
          EXPECT_LE(rel_error(t.values[static_cast<std::size_t>(k)], *want), 1e-13) << where(-2 * k, z, eta);
        }
        continue;
      }
      std::vector<Complex> w(static_cast<std::size_t>(k) + 1);
      w.back() = Complex{1.0, 0.0};
      const auto b = sk::weighted_sum_bound(t, w);
      EXPECT_LE(abs(t.values[static_cast<std::size_t>(k)] - *want), bound_factor(2 * k) * kEps * b.bound)
          << where(-2 * k, z, eta);
    }
    if (z0) continue;
    std::vector<Complex> w(11);
    Complex s{}, s_ref{};
    for (std::size_t k = 0; k < 11; ++k) {
      w[k] = Complex{std::cos(0.7 * k), std::sin(1.3 * k)} * (1.0 / (1.0 + k));
      s += w[k] * t.values[k];
      s_ref += w[k] * refv[k];
    }
    const auto b = sk::weighted_sum_bound(t, w);
    EXPECT_LE(abs(s - s_ref), bound_factor(20) * kEps * (b.bound + b.magnitude)) << where(0, z, eta);
  }
  // Weights at k = 0 and 1 only: beta = w, no step errors.
  const si::KambeEvenTable t = sk::start_values(Complex{1.3, 0.2}, Complex{0.9, 0.0});
  const Complex w[] = {{0.5, -1.0}, {2.0, 0.25}};
  const auto b = sk::weighted_sum_bound(t, w);
  auto n1 = [](Complex v) { return std::fabs(v.re) + std::fabs(v.im); };
  const Complex q = w[0] / t.z_prime, ib = nuvrel::mul_i(w[1]);
  EXPECT_DOUBLE_EQ(b.bound, 0.6266570686577502 * (n1(q + ib) * t.ep_abs + n1(q - ib) * t.em_abs));
  EXPECT_DOUBLE_EQ(b.magnitude, n1(w[0]) * n1(t.values[0]) + n1(w[1]) * n1(t.values[1]));
}
