// Kambe integrals at z = 0 for n <= -2.
//
// With t = eta / sqrt(tau) the integral is I_n(0, eta) = eta^(n+1) Phi(x) / 2,
// Phi(x) = int_0^1 tau^(s-1) e^(x tau) dtau, s = -(n+1)/2, x = 1/(2 eta^2):
// entire in x, so the same for any path from eta (the integrand has no
// residue at 0 for n <= -2). Three forms of Phi, each used where its terms do
// not cancel: the power series sum x^k / (k! (s+k)) near the positive axis,
// e^x sum (-x)^k / (s)_(k+1) for |x| <= s, and for |x| > s
//   Phi = e^(i pi s sigma) Gamma(s) x^(-s) + e^x C,  sigma = sign(Im x),
// with C from the continued fraction of Gamma(s, -x) or, for |x| >= 45, the
// expansion C = (1/x) sum (-1)^k (s-1)(s-2)...(s-k) / x^k (its smallest term
// is below e^(-45) of the first). There the two parts cancel only where I is
// as sensitive to eta: dI/deta = -eta^n e^x.
#include <algorithm>
#include <cmath>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"

namespace nuvrel::sf::integrals::kambe {
namespace {

using numerics::ScaledComplex;
using numerics::scaled;

using numerics::kEps;
constexpr double kLarge = 45.0;

// A sum with the magnitudes of its terms, for the rounding bound.
struct Sum {
  Complex value;
  double size = 0.0;
  bool converged = true;
};

// sum_k x^k / (k! (s+k)), for |x| < 45 (no term leaves the range).
Sum power_series(double s, Complex x) {
  Sum r;
  Complex term{1.0, 0.0};
  for (int k = 0; k < 100000; ++k) {
    const Complex t = term / (s + k);
    r.value += t;
    r.size += norm1(t);
    if (k > abs(x) && norm1(t) <= 1e-17 * norm1(r.value)) return r;
    term = term * x / static_cast<double>(k + 1);
  }
  r.converged = false;
  return r;
}

// sum_k (-x)^k / (s)_(k+1), for |x| <= s (terms falling from the first).
Sum falling_series(double s, Complex x) {
  Sum r;
  Complex term{1.0 / s, 0.0};
  for (int k = 0; k < 10000; ++k) {
    r.value += term;
    r.size += norm1(term);
    if (norm1(term) <= 1e-17 * norm1(r.value)) return r;
    term = -(term * x) / (s + k + 1);
  }
  r.converged = false;
  return r;
}

// (1/x) sum_k (-1)^k (s-1)...(s-k) / x^k, up to its smallest term.
Sum large_expansion(double s, Complex x) {
  Sum r;
  const Complex inv = numerics::complex_div(Complex{1.0, 0.0}, x);
  Complex term = inv;
  double last = INFINITY;
  for (int k = 0; k < 100000; ++k) {
    // |term|, not |re| + |im|: the terms turn by arg(-1/x) each step.
    const double m = abs(term);
    if (m > last) break;
    r.value += term;
    r.size += m;
    if (m <= 1e-17 * abs(r.value)) break;
    last = m;
    term = -(term * inv) * (s - 1.0 - k);
  }
  return r;
}

// A ratio of two scaled values as a double (0 or inf outside the range).
double ratio(ScaledComplex a, ScaledComplex b) {
  return std::ldexp(norm1(a.mantissa) / norm1(b.mantissa), numerics::exponent_gap(a.exponent, b.exponent));
}

}  // namespace

OriginValue origin_value(int n, Complex eta) {
  const double s = -0.5 * (n + 1);
  const ScaledComplex power = numerics::scaled_powi(eta, n + 1);
  // 1/(2 v^2) through 1/v: no overflow of v^2 for large |v|.
  const auto x_of = [](Complex v) {
    const Complex w = numerics::complex_div(Complex{1.0, 0.0}, v);
    return 0.5 * (w * w);
  };
  const Complex x = x_of(eta);
  const double r = abs(x);

  // |x| <= s: e^x times the falling series.
  if (r <= s) {
    const Sum f = falling_series(s, x);
    return {0.5 * (power * numerics::scaled_exp(x) * scaled(f.value)), f.converged};
  }

  // The Gamma part 2^s Gamma(s) / 2 times a phase: eta^(n+1) x^(-s) is
  // exactly 2^s e^(-2 pi i k s) with 2 arg eta + arg x = 2 pi k, and
  // e^(i pi s sigma) is +-1 or +-i.
  const double m = std::floor(s);
  const bool half = m != s;
  const double odd_m = std::fmod(m, 2.0) == 0.0 ? 1.0 : -1.0;
  const auto gamma_part = [&](Complex xx) {
    Complex phase{odd_m, 0.0};
    if (half) {
      const double k = std::nearbyint((2.0 * arg(eta) + arg(xx)) / (2.0 * numerics::kPi));
      const double sigma = std::signbit(xx.im) ? -1.0 : 1.0;
      phase = Complex{0.0, odd_m * sigma * (std::fmod(std::fabs(k), 2.0) == 0.0 ? 1.0 : -1.0)};
    }
    const double g = 0.5 * std::tgamma(s) * (half ? M_SQRT2 : 1.0);
    return scaled(phase * g, static_cast<std::int64_t>(m));
  };

  if (!std::isfinite(r)) {
    // |eta| below about 1e-154: only the sign of Re x counts (|Re x| is
    // then far beyond 1e290 unless it is exactly 0).
    const ScaledComplex e = scaled(eta);
    const Complex d = x_of(e.mantissa);
    if (d.re > 0.0) return {ScaledComplex{Complex{INFINITY, 0.0}, 0}, true};
    if (d.re < 0.0) return {gamma_part(d), true};
    // Re x = 0: e^x C is about 2^(s-1) |x|^(s-1) with the phase of e^(i Im x),
    // negligible only for s = 1/2.
    if (s < 1.0) return {gamma_part(d), true};
    return {ScaledComplex{}, false};
  }
  // e^x beyond every other part, or below the last bit of the Gamma part.
  if (x.re > 1e5) return {ScaledComplex{Complex{INFINITY, 0.0}, 0}, true};
  if (x.re < -1e6) return {gamma_part(x), true};

  // Near the positive axis the power series keeps its digits.
  if (r < kLarge) {
    const Sum p = power_series(s, x);
    if (p.converged && p.size <= 16.0 * norm1(p.value)) return {0.5 * (power * scaled(p.value)), true};
  }

  // Phi = Gamma part + e^x C.
  Sum c;
  if (r >= kLarge) {
    c = large_expansion(s, x);
  } else {
    const FractionValue f = incgamma_continued_fraction(s, -x);
    c = {-f.value, norm1(f.value), f.converged};
  }
  const ScaledComplex g = gamma_part(x);
  const ScaledComplex e = 0.5 * (power * numerics::scaled_exp(x) * scaled(c.value));
  const ScaledComplex value = g + e;
  // Rounding of the parts against the value (what x's own rounding adds is
  // the value's sensitivity to eta, not counted here).
  const double pe = ratio(e, g), q = ratio(value, g);
  const double spread = c.size / abs(c.value);
  const bool reliable = c.converged && kEps * (4.0 + (8.0 + spread) * pe) <= 1e-3 * q;
  return {value, reliable};
}

}  // namespace nuvrel::sf::integrals::kambe
