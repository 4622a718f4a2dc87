// The caches of the lattice sums: series coefficients per split parameter
// and the even-order table of one (z, eta).
#include <cmath>
#include <new>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/double_double.hpp"
#include "nuvrel/sf/integrals/erfc.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"
#include "nuvrel/sf/labels.hpp"

namespace nuvrel::sf::integrals::kambe {
namespace {

using numerics::kSqrtPiOver8;

using numerics::DD;
using numerics::two_prod;

// Complex number in double-double. coefficient_table keeps x and the running term in this form, so
// rounding does not build up over thousands of steps.
struct DDComplex {
  DD re, im;
};

DDComplex operator*(DDComplex a, DDComplex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

}  // namespace

// Fills c[k] = x^k / k! for x = 1 / (2 eta^2). For eta = 1, x = 0.5, the table has 202 entries and
// starts 1, 0.5, 0.125.
Result<KambeCoefficients> coefficient_table(Complex eta) {
  // eta^2 = (a^2 - b^2) + 2ab i and x = conj(eta^2) / (2 |eta^2|^2) carried in
  // double-double, so that the coefficients are rounded once.
  const DD e2r = two_prod(eta.re, eta.re) - two_prod(eta.im, eta.im);
  const DD e2i = two_prod(eta.re, eta.im) * DD{2.0, 0.0};
  const DD d = (e2r * e2r + e2i * e2i) * DD{2.0, 0.0};
  const DDComplex x{e2r / d, -e2i / d};
  const Complex xr{x.re.hi + x.re.lo, x.im.hi + x.im.lo};
  const double x_abs = abs(xr);
  // K = floor(3 min(|x|, 1000) + 200) + 1; NaN |x| gives the smallest table.
  const double kd = std::floor(3.0 * std::fmin(x_abs, 1000.0) + 200.0) + 1.0;
  // For |x| below 1/3 this is 201, and from |x| = 1000 on it stays at 3201, so c[0] always exists.
  const std::uint64_t k = kd >= 201.0 ? static_cast<std::uint64_t>(kd) : 201;
  NUVREL_ASSIGN(numerics::Buffer<Complex> c, numerics::alloc_buffer<Complex>(k));
  DDComplex ck{{1.0, 0.0}, {0.0, 0.0}};
  c[0] = Complex{1.0, 0.0};
  for (std::uint64_t i = 1; i < k; ++i) {
    // Multiplying by x and dividing by i in the same step avoids forming x^i and i! apart, either
    // of which would overflow long before their quotient matters.
    ck = ck * x;
    const DD di{static_cast<double>(i), 0.0};
    ck = {ck.re / di, ck.im / di};
    c[i] = Complex{ck.re.hi + ck.re.lo, ck.im.hi + ck.im.lo};
  }
  KambeCoefficients t;
  t.coefficients = std::move(c);
  t.eta = eta;
  // The term magnitudes sum to e^|x| while the series itself has size e^(Re x), so exp(c_tab)
  // measures the cancellation. It is 1 for x on the positive axis.
  t.c_tab = x_abs - xr.re;
  return t;
}

// Starts from the two lowest orders of n's parity, -3 and -1 by series or -2 and 0 from the erfc
// pieces, and recurs upward from there. Only the series errors are widened by rho.
KambeEstimate upward_value(const KambeCoefficients& table, int n, Complex z, double rho) {
  const Complex eta = table.eta;
  const bool odd = (n & 1) != 0;
  if (n < (odd ? -3 : -2)) return value_with_error(n, z, eta);
  EstimatePair base;
  if (odd) {
    base = series_pair(-3, -1, z, eta, table.view());
    base.first.error *= rho;
    base.second.error *= rho;
  } else {
    const ErfcPieces p = erfc_pieces(z, eta);
    const Complex ze = p.z_prime * eta;
    const Complex ie = mul_i(numerics::complex_div(Complex{1.0, 0.0}, eta));
    const Complex um = ze - ie, up = ze + ie;
    // The erfc arguments carry their own rounding, amplified by |u|^2/2.
    const double err =
        kSqrtPiOver8 * (abs(p.e_minus) * (norm(um) / 2.0 + 1.0) + abs(p.e_plus) * (norm(up) / 2.0 + 1.0));
    base.first = {mul_i(kSqrtPiOver8 * (p.e_plus - p.e_minus)), err};
    base.second = {kSqrtPiOver8 * (p.e_minus + p.e_plus) / p.z_prime, err / abs(p.z_prime)};
  }
  if (n == (odd ? -3 : -2)) return base.first;
  if (n == (odd ? -1 : 0)) return base.second;
  const Complex eta2 = eta * eta;
  // Same exponent (1/eta^2 - z^2 eta^2) / 2 as in start_values; an exponential's relative error
  // grows with the size of its exponent.
  const Complex f = (conj(eta2) / norm(eta2) - z * z * eta2) * 0.5;
  return recur_upward(n, z, eta, base, abs(f) + 1.0);
}

// Tries upward_value for both orders and falls back to the series, but judges by the order p
// alone, so q follows whichever method p gets.
EstimatePair pair_value(const KambeCoefficients& table, int p, int q, Complex z, double tau) {
  const Complex eta = table.eta;
  const double g = abs(z * z * (eta * eta) * 0.5) + 32.0;
  const KambeEstimate r1 = upward_value(table, p, z, g), r2 = upward_value(table, q, z, g);
  const double a1 = abs(r1.value);
  // With a1 = 2, an error up to 128 passes at once. The last test skips the series when its
  // expected cancellation would be no better.
  if (isfinite(r1.value) && (r1.error <= std::fmax(64.0 * a1, tau) || r1.error <= a1 * std::exp(table.c_tab) * g))
    return {r1, r2};
  EstimatePair s = series_pair(p, q, z, eta, table.view());
  // The series wins only if finite and, after widening by g, no worse than a finite upward value.
  if (isfinite(s.first.value) && (!isfinite(r1.value) || s.first.error * g <= r1.error)) {
    s.first.error *= g;
    s.second.error *= g;
    return s;
  }
  return {r1, r2};
}

// Seeds the table, where values[k] holds I_(-2k): I_0 first, then I_-2. E and the erfc magnitudes
// are kept for the later recurrence and bound.
KambeEvenTable start_values(Complex z, Complex eta) {
  const ErfcPieces p = erfc_pieces(z, eta);
  KambeEvenTable t;
  t.values.reserve(8);
  t.values.push_back(kSqrtPiOver8 * (p.e_minus + p.e_plus) / p.z_prime);
  t.values.push_back(mul_i(kSqrtPiOver8 * (p.e_plus - p.e_minus)));
  t.z_prime = p.z_prime;
  t.z2 = z * z;
  t.eta = eta;
  const Complex eta2 = eta * eta;
  t.e = numerics::cexp((conj(eta2) / norm(eta2) - t.z2 * eta2) * 0.5);
  t.em_abs = abs(p.e_minus);
  t.ep_abs = abs(p.e_plus);
  return t;
}

// Extends the table on demand: a = -6 needs index 3, so I_-4 is appended before I_-6, and later
// calls reuse both.
Result<Complex> even_table_value(KambeEvenTable& table, int a) {
  if (table.values.size() < 2) return Error::invalid(kKambeTableOrderText);
  // z^2 I_2 = I_0 - I_-2 + eta E: the one upward step the table answers.
  if (a == 2) return (table.values[0] - table.values[1] + table.eta * table.e) / table.z2;
  if (a > 0 || !label_in_range(a) || (a & 1) != 0) return Error::invalid(kKambeTableOrderText);
  const std::size_t want = static_cast<std::size_t>(-a / 2);
  try {
    while (table.values.size() <= want) {
      const int q = -2 * static_cast<int>(table.values.size());
      const std::size_t m = table.values.size();
      // I_q = eta^(q+3) E + (q+3) I_(q+2) - z^2 I_(q+4); I_0 is infinite at
      // z = 0 but enters multiplied by z^2 = 0.
      Complex v = numerics::cpowi(table.eta, q + 3) * table.e + (q + 3.0) * table.values[m - 1];
      // Zero times an infinite I_0 would be NaN and spread to each lower order.
      if (!(table.z2.re == 0.0 && table.z2.im == 0.0)) v -= table.z2 * table.values[m - 2];
      table.values.push_back(v);
    }
  } catch (const std::bad_alloc&) {
    // Entries appended before the failure stay valid, as push_back leaves the vector unchanged
    // when allocation throws.
    return numerics::alloc_size_error(want + 1, sizeof(Complex));
  }
  return table.values[want];
}

// Reads the table without extending it; weights past its end add nothing to the magnitude but
// still feed the adjoint.
WeightedSumBound weighted_sum_bound(const KambeEvenTable& table, std::span<const Complex> weights) {
  const std::size_t kk = weights.size(), entries = table.values.size();
  WeightedSumBound out;
  for (std::size_t k = 0; k < std::min(entries, kk); ++k) out.magnitude += norm1(weights[k]) * norm1(table.values[k]);
  // Adjoint of the downward recurrence: S = beta_0 I_0 + beta_1 I_-2 +
  // sum_(k>=2) beta_k eta^(3-2k) E; each step's rounding enters with beta_k.
  Complex b1{}, b2{};  // beta_(k+1), beta_(k+2)
  for (std::size_t kr = kk; kr-- > 0;) {
    // I_(-2k) enters the next lower order with factor 1 - 2k, for example -1 from I_-2 to I_-4. It
    // is 0 at k = 0 because I_-2 is a start value, not computed from I_0.
    const double u = kr == 0 ? 0.0 : 1.0 - 2.0 * static_cast<double>(kr);
    const Complex bk = weights[kr] + u * b1 - table.z2 * b2;
    // Only orders from I_-4 down come from a recurrence step, and the step reads values[kr - 1],
    // which must exist.
    if (kr >= 2 && kr - 1 < entries) {
      const long long e = 3 - 2 * static_cast<long long>(kr);
      const double step = norm1(numerics::cpowi(table.eta, e) * table.e) + norm1(table.z2 * table.values[kr - 2]) +
                          norm1(static_cast<double>(e) * table.values[kr - 1]);
      out.bound += step * norm1(bk);
    }
    b2 = b1;
    b1 = bk;
  }
  // The last shift of the loop left beta_0 in b1 and beta_1 in b2.
  const Complex beta0 = b1, beta1 = b2;
  const Complex q = beta0 / table.z_prime, ib = mul_i(beta1);
  // Both start values share e_plus and e_minus, so their weights are combined per piece before
  // taking magnitudes, which keeps any cancellation between them.
  out.bound += kSqrtPiOver8 * (norm1(q + ib) * table.ep_abs + norm1(q - ib) * table.em_abs);
  return out;
}

}  // namespace nuvrel::sf::integrals::kambe
