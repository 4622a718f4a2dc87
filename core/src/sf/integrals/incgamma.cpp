#include "nuvrel/sf/integrals/incgamma.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/scaled.hpp"
#include "nuvrel/sf/integrals/erfc.hpp"

namespace nuvrel::sf {
namespace integrals {
namespace {

constexpr double kEulerGamma = 0.5772156649015329;
using numerics::kSqrtPi;

// |x| as an unsigned exponent, saturated at 2^32 - 1 (NaN gives 0).
std::uint64_t saturated_exponent(double x) {
  const double m = std::fabs(x);
  if (!(m == m)) return 0;
  if (m >= 4294967295.0) return 4294967295ULL;
  return static_cast<std::uint64_t>(m);
}

bool is_nonpositive_integer(double a) { return a <= 0.0 && a == std::floor(a); }

// 1/z scaled by the larger part of z.
Complex reciprocal(Complex z) { return numerics::complex_div(Complex{1.0, 0.0}, z); }

// f z^a e^(-z) with z^a e^(-z) = exp(a ln z - z) on the principal branch,
// its binary exponent split off until the product is formed.
Complex times_power_exp(Complex f, double a, Complex z) {
  return numerics::to_complex(numerics::scaled(f) * numerics::scaled_exp(a * numerics::clog(z) - z));
}

constexpr double kRescaleHigh = 0x1p600, kRescaleLow = 0x1p-600;

// E1(z) = -gamma - ln z - sum_(k>=1) (-z)^k / (k k!) (DLMF 6.6.2).
Complex exponential_integral_series(Complex z) {
  Complex term{1.0, 0.0}, sum{0.0, 0.0};
  for (int k = 1; k <= 500; ++k) {
    term = term * (-z) / static_cast<double>(k);
    const Complex t = term / static_cast<double>(k);
    sum += t;
    if (k >= 2 && abs(t) <= 2e-16 * abs(sum)) break;
  }
  return -kEulerGamma - numerics::clog(z) - sum;
}

// gamma(a, z) = e^(-z) z^a sum_k z^k / (a)_(k+1) (DLMF 8.7.1), replacing the
// recurrence for a > |z| when that lost too much.
void refine_by_lower_series(double a, Complex z, Complex& b, double& h) {
  Complex term{1.0 / a, 0.0}, sum = term;
  double m = 1.0 / a;
  const double kcap = 9.0 * std::sqrt(a) + 40.0;
  for (int k = 1; abs(term) > 1e-17 * abs(sum) && static_cast<double>(k - 1) < kcap; ++k) {
    term = term * z / (a + static_cast<double>(k));
    sum += term;
    m += norm1(term);
  }
  const Complex e = numerics::cexp(-z);
  const Complex p = power_half_integer(z, a);
  const double ga = std::tgamma(a);
  // e^(-z) z^a alone may overflow where the sum brings it back.
  const double j = (m * abs(e)) * abs(p) + ga;
  if (h > j) {
    b = ga - (sum * e) * p;
    h = j;
  }
}

}  // namespace

Status check_incgamma_domain(double a, Complex z) {
  if (!std::isfinite(a) || std::fabs(a) > 128.0 || 2.0 * a != std::floor(2.0 * a) || !isfinite(z))
    return Error::invalid(kIncgammaDomainText);
  return ok_status();
}

Complex power_half_integer(Complex z, double c) {
  const double f = std::floor(c);
  Complex p{1.0, 0.0};
  if (f >= 0.0) {
    p = numerics::cpowi(z, static_cast<long long>(saturated_exponent(f)));
  } else {
    p = numerics::cpowi(reciprocal(z), static_cast<long long>(saturated_exponent(f)));
  }
  if (c != f) p = p * numerics::csqrt(z);
  return p;
}

FractionValue incgamma_continued_fraction(double a, Complex z) {
  constexpr double kTiny = 1e-300;
  Complex b = z + (1.0 - a);
  Complex d = reciprocal(b);
  Complex c{1e300, 0.0};
  Complex f = d;
  for (int i = 1; i <= 1000; ++i) {
    const double ai = -static_cast<double>(i) * (static_cast<double>(i) - a);
    b += 2.0;
    d = ai * d + b;
    if (abs(d) < kTiny) d = Complex{kTiny, 0.0};
    c = b + numerics::complex_div(Complex{ai, 0.0}, c);
    if (abs(c) < kTiny) c = Complex{kTiny, 0.0};
    d = reciprocal(d);
    const Complex delta = c * d;
    f = f * delta;
    if (abs(delta - 1.0) < 3e-15) return {f, true};
  }
  return {f, false};
}

SeriesValue incgamma_series(double a, Complex z) {
  const double r = abs(z);
  Complex t{1.0, 0.0}, s{0.0, 0.0};
  double m = 0.0;
  for (int k = 0; static_cast<double>(k) <= 2.0 * r + 200.0; ++k) {
    if (k > 0) t = t * (-z) / static_cast<double>(k);
    if (a + k != 0.0) {
      const Complex term = t / (a + k);
      s += term;
      m += norm1(term);
    }
    if (static_cast<double>(k) > 2.0 * r && abs(t) <= 1e-17 * abs(s)) break;
  }
  // z^a sum, split in two powers where z^a alone would over- or underflow.
  const Complex p = power_half_integer(z, a);
  Complex o;
  if (norm1(p) >= 1e-300 && norm1(p) < 1e300) {
    o = p * s;
    m *= norm1(p);
  } else {
    const double rh = std::trunc(a / 2.0);
    const Complex p1 = power_half_integer(z, rh), p2 = power_half_integer(z, a - rh);
    o = p1 * (p2 * s);
    m *= norm1(p1) * norm1(p2);
  }
  if (!is_nonpositive_integer(a)) {
    // Gamma(a, z) = Gamma(a) - gamma(a, z) (DLMF 8.2.3).
    const double ga = std::tgamma(a);
    return {ga - o, m + std::fabs(ga)};
  }
  // a = -n: the term k = n becomes the logarithm (DLMF 8.4.15).
  const std::uint64_t n = saturated_exponent(a);
  double psi = -kEulerGamma;
  for (std::uint64_t j = 1; j <= n && j <= 4096; ++j) psi += 1.0 / static_cast<double>(j);
  const double fact = std::tgamma(static_cast<double>(n) + 1.0);
  const double tn = ((n & 1ULL) ? -1.0 : 1.0) / fact;
  const Complex lz = numerics::clog(z);
  return {tn * (psi - lz) - o, m + (abs(lz) + std::fabs(psi)) * std::fabs(tn)};
}

IncgammaValue incgamma_checked(double a, Complex z) {
  const double r = abs(z);
  // Gamma(a, 0) = Gamma(a) for a > 0; the integral diverges for a <= 0.
  if (z.re == 0.0 && z.im == 0.0) {
    if (a <= 0.0) return {Complex{INFINITY, 0.0}, true};
    return {Complex{std::tgamma(a), 0.0}, true};
  }
  // Large argument: the continued fraction alone (DLMF 8.9.2).
  if (z.re > 4.0 && r > std::fabs(a) + 2.0) {
    const FractionValue cf = incgamma_continued_fraction(a, z);
    return {times_power_exp(cf.value, a, z), cf.converged};
  }
  const bool integer = a == std::floor(a);
  const double g0 = integer ? 0.0 : 0.5;

  // The downward recurrence grows like |z|/|s| per step; where it would
  // amplify errors tenfold, use a direct method at a instead.
  if (a < g0) {
    double growth = 1.0;
    for (double s = g0 - 1.0; s >= a; s -= 1.0) {
      growth *= std::fmax(r / std::fabs(s), 1.0);
      if (growth > 10.0) {
        if (r <= 600.0 && z.re + r <= 1.0) return {incgamma_series(a, z).value, true};
        const FractionValue cf = incgamma_continued_fraction(a, z);
        if (cf.converged) return {times_power_exp(cf.value, a, z), true};
        break;
      }
    }
  }

  // The start value b, its error magnitude h and q = z^s e^(-z) are carried
  // as multiples of 2^scale: e^(-z) leaves the range for Re z < -709 and
  // z^s for small |z| at negative s where Gamma(a, z) need not.
  bool reliable = true;
  const numerics::ScaledComplex e = numerics::scaled_exp(-z);
  const std::int64_t exponent0 = e.exponent;
  std::int64_t scale = exponent0;
  Complex b, q;
  double h;
  if (g0 == 0.5) {
    // Gamma(1/2, z) = sqrt(pi) erfc(sqrt z) = sqrt(pi) e^(-z) erfcx(sqrt z) (DLMF 8.4.6, 7.2.3).
    const Complex root = numerics::csqrt(z);
    b = exponent0 == 0 ? kSqrtPi * erfc(root) : kSqrtPi * (e.mantissa * erfcx(root));
    h = 1.0 + r;
    q = root * e.mantissa;
  } else {
    // Gamma(0, z) = E1(z) (DLMF 8.4.4).
    if (z.re + r > 4.0 || r >= 40.0) {
      const FractionValue cf = incgamma_continued_fraction(0.0, z);
      b = cf.value * e.mantissa;
      reliable = cf.converged;
      // On the cut the fraction is real; the side sets Im E1(-x +- 0i) = -+pi.
      if (z.re < 0.0 && z.im == 0.0 && !std::isnan(b.im))
        b.im = std::ldexp(std::signbit(z.im) ? numerics::kPi : -numerics::kPi, numerics::clamped_exponent(numerics::negate_exponent(scale)));
    } else {
      b = exponential_integral_series(z);
    }
    h = 1.0;
    q = e.mantissa;
  }
  h *= norm1(b);

  // Keeps the carried values within 2^-600 ... 2^600 (the common factor is exact).
  auto rescale = [&]() {
    const double m = std::fmax(norm1(b), norm1(q));
    if (m > kRescaleHigh) {
      b = b * kRescaleLow;
      q = q * kRescaleLow;
      h *= kRescaleLow;
      scale = *numerics::add_exponents(scale, 600);
    } else if (m < kRescaleLow && m > 0.0) {
      b = b * kRescaleHigh;
      q = q * kRescaleHigh;
      h *= kRescaleHigh;
      scale = *numerics::add_exponents(scale, -600);
    }
  };
  // Gamma(s + 1, z) = s Gamma(s, z) + z^s e^(-z) (DLMF 8.8.2).
  if (a > g0) {
    for (double s = g0; s <= a - 1.0; s += 1.0) {
      b = s * b + q;
      h = norm1(q) + s * h;
      q = q * z;
      rescale();
    }
  } else if (a < g0) {
    const Complex iz = reciprocal(z);
    for (double s = g0 - 1.0; s >= a; s -= 1.0) {
      q = q * iz;
      b = (b - q) / s;
      h = (norm1(q) + h) / std::fabs(s);
      rescale();
    }
  }
  const bool refine = h > 10.0 * std::fmax(std::fabs(b.re), std::fabs(b.im)) && h > 10.0 * abs(b);
  if (scale != 0) {
    b = numerics::to_complex({b, scale});
    h = std::ldexp(h, numerics::clamped_exponent(scale));
  }

  // Refinement where the recurrence lost more than a digit.
  if (refine) {
    const double hb = h;
    if (a > 0.0 && a > r) refine_by_lower_series(a, z, b, h);
    if (r <= 600.0 && h > abs(b) * std::exp(z.re + r)) {
      const SeriesValue sv = incgamma_series(a, z);
      if (sv.h < h) {
        b = sv.value;
        h = sv.h;
      }
    }
    if (h < hb) reliable = true;
  }
  return {b, reliable};
}

}  // namespace integrals

Complex incgamma(double a, Complex z) { return integrals::incgamma_checked(a, z).value; }

Result<Complex> incgamma_element(double a, Complex z) {
  NUVREL_TRY(integrals::check_incgamma_domain(a, z));
  const integrals::IncgammaValue v = integrals::incgamma_checked(a, z);
  if (!v.reliable) return Error::not_converged(integrals::kIncgammaNotConvergedText);
  if (!isfinite(v.value)) return Error::special_function(integrals::kOverflowText);
  return v.value;
}

}  // namespace nuvrel::sf
