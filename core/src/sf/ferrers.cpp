/*
 * Computes Ferrers Legendre functions P^m_v(x) of real degree v and integer order m for -1 < x <
 * 1, with the x derivative on request. One dispatcher picks the method from x, v and m: a power
 * series about 0, a series about 1 followed by upward degree steps, or, for the remaining negative
 * x, a reflection built on logarithmic series. The first two work at order -|m| and are lifted to
 * positive m afterwards, while the reflection handles the sign of m itself. Values travel as a
 * mantissa with a binary exponent, and derivatives as (1 - x^2) d/dx, until the last step turns
 * them into doubles. A series that does not converge or a result that is not finite comes back as
 * an error.
 */
#include "nuvrel/sf/ferrers.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/double_double.hpp"
#include "nuvrel/numerics/integer.hpp"

namespace nuvrel::sf::ferrers {

namespace {

using std::int32_t;
using std::int64_t;

using numerics::kPi;
using numerics::kSqrtPi;
constexpr double kEuler = 0.5772156649015329;
constexpr double kTailEps = 5.551115123125783e-17;  // 2^-54
// Bound on the loop index of the series below; a sum that has not passed its tail test by then
// returns failure() instead of a partial sum.
constexpr int kTermBudget = 20001;
// Last index of the reciprocal factorial table. near_one checks its order against this, while
// reflected_impl relies on |m| <= v < 128.
constexpr int kMaxOrder = 130;
// Recurrences rescale above this size. A power of two changes the exponent without rounding, and
// 2^512 leaves headroom for the next step before overflow.
constexpr double kBig = 1.3407807929942597e154;     // 2^512
constexpr double kBigInv = 7.458340731200207e-155;  // 2^-512

// 1/m!, m = 0 ... 130, correctly rounded.
constexpr double kRecipFactorial[kMaxOrder + 1] = {
#include "reciprocal_factorials.inc"
};

// Besides non-finite results, this one error also reports a series that ran out of terms and an
// order outside near_one's range.
Error failure() { return Error::special_function("non-finite real-degree Legendre result or derivative"); }

// Brings the mantissa to magnitude [0.5, 1) and moves the rest into the exponent: (12, 3) becomes
// {0.75, 7}, both being 96. Zero, infinity and NaN pass through with exponent 0, so a bad value
// survives until to_double rejects it. Exponents are summed in 64 bits and clamped to the 32-bit
// field.
ScaledReal normalised(double mantissa, int64_t exponent) {
  if (mantissa == 0.0 || !std::isfinite(mantissa)) return {mantissa, 0};
  int e = 0;
  const double f = std::frexp(mantissa, &e);
  int64_t x = exponent + e;
  if (x > std::numeric_limits<int32_t>::max()) x = std::numeric_limits<int32_t>::max();
  if (x < std::numeric_limits<int32_t>::min()) x = std::numeric_limits<int32_t>::min();
  return {f, static_cast<int32_t>(x)};
}

// A zero divisor yields an infinite or NaN mantissa, which normalised keeps and to_double turns
// into an error.
ScaledReal scaled_div(ScaledReal a, ScaledReal b) {
  return normalised(a.mantissa / b.mantissa, int64_t{a.exponent} - b.exponent);
}

// x^k for x > 0 and a signed k, without leaving the double range.
ScaledReal scaled_powi(double x, int32_t k) {
  // Only the fraction goes through pow; the binary exponent is multiplied by k in 64 bits. For x =
  // 0.125 and k = -3, f = 0.5 and e = -2 give 8 * 2^6 = 512.
  int e = 0;
  const double f = std::frexp(x, &e);
  return normalised(std::pow(f, k), int64_t{e} * k);
}

// Multiplies by (-1)^n; testing the low bit gives the right parity for negative n as well.
ScaledReal neg_if_odd(ScaledReal a, int64_t n) {
  if (n & 1) a.mantissa = -a.mantissa;
  return a;
}

double parity(int64_t n) { return (n & 1) ? -1.0 : 1.0; }

using numerics::DD;
using numerics::two_prod;
using numerics::two_sum;

// Completion test of one tracked sum (the tail of a series with ratio bound rho).
struct Tracker {
  // Sum of term magnitudes, not of signed terms, so the tolerance does not shrink when the series
  // cancels.
  double total = 0.0;
  bool previous = false;
  void start(double magnitude) { total = magnitude; }
  // If later terms shrink at least by rho, the remainder is at most magnitude * rho / (1 - rho);
  // the last condition is that bound multiplied out. With rho = 0.9 the term must be nine times
  // smaller than with rho = 0.5. Requiring two small terms in a row guards against one term that
  // is small by accident. Call it for each term, since it updates total and previous even when it
  // returns false.
  bool step(double magnitude, double rho, bool two_consecutive) {
    total += magnitude;
    const bool small = magnitude <= kTailEps * total;
    const bool ok = small && (!two_consecutive || previous) && rho < 1.0 &&
                    (1.0 - rho) * kTailEps * total >= rho * magnitude;
    previous = small;
    return ok;
  }
};

// sin(pi v), cos(pi v) from v reduced to the nearest integer, the fractional
// part d and c = pi d cot(pi d).
struct DegreeTrig {
  double sin_pi, cos_pi, d, c;
};
// Reducing by the nearest integer r (for v >= 0) keeps the angle within pi/2, so sin_pi stays
// accurate for v close to an integer. For v = 2.75, r = 3, a = -pi/4 and sg = -1, giving sin_pi =
// 0.7071, cos_pi = -0.7071 and d = 0.75.
DegreeTrig degree_trig(double v) {
  const double tv = std::trunc(v);
  const double r = tv + ((v - tv) >= 0.5 ? 1.0 : 0.0);
  const double a = kPi * (v - r);
  const double sg = std::fmod(r, 2.0) != 0.0 ? -1.0 : 1.0;
  DegreeTrig g;
  g.sin_pi = sg * std::sin(a);
  g.cos_pi = sg * std::cos(a);
  g.d = v - tv;
  const double pd = kPi * g.d;
  // Series of z cot z for small z; it also gives c = 1 at d = 0, where the quotients below would
  // be 0/0.
  if (g.d < 1e-4 && std::fabs(pd) < 1e-4) {
    const double p2 = pd * pd;
    g.c = 1.0 - p2 / 3.0 - p2 * p2 / 45.0;
  } else if (g.d < 1e-4) {
    g.c = pd / std::tan(pd);
  } else {
    // The sign sg cancels in this quotient, and using the reduced angle keeps it accurate as d
    // approaches 1.
    g.c = pd * g.cos_pi / g.sin_pi;
  }
  return g;
}

// Corrected sqrt(1 - x^2) from the double-double pair.
double corrected_sqrt(OneMinusSquare w) {
  // One first-order correction for the low part; it needs w.hi > 0, hence |x| < 1.
  const double r = std::sqrt(w.hi);
  return r + w.lo / (2.0 * r);
}

// (1 - x^2) * f with the pair.
double times_one_minus_square(OneMinusSquare w, double f) { return w.hi * f + w.lo * f; }


}  // namespace

ScaledReal make_scaled(double v) { return normalised(v, 0); }

// Zeros must leave first: they carry exponent 0, so a zero paired with a value of exponent -5000
// would be taken as the larger operand and the value would be lost.
ScaledReal scaled_add(ScaledReal a, ScaledReal b) {
  if (a.mantissa == 0.0) return b;
  if (b.mantissa == 0.0) return a;
  if (a.exponent < b.exponent) std::swap(a, b);
  const int64_t diff = int64_t{b.exponent} - a.exponent;
  // A gap this wide is far below the precision of a, and the cutoff also keeps the cast to int in
  // range.
  const double small = diff < -2000 ? 0.0 : std::ldexp(b.mantissa, static_cast<int>(diff));
  return normalised(a.mantissa + small, a.exponent);
}

ScaledReal scaled_mul(ScaledReal a, ScaledReal b) {
  return normalised(a.mantissa * b.mantissa, int64_t{a.exponent} + b.exponent);
}

ScaledReal scaled_scale(ScaledReal a, double s) { return normalised(a.mantissa * s, a.exponent); }

// Overflow becomes infinity and is reported as an error, while underflow passes quietly to a
// subnormal or zero.
Result<double> to_double(ScaledReal a) {
  const double v = std::ldexp(a.mantissa, a.exponent);
  if (!std::isfinite(v)) return failure();
  return v;
}

// Both the square and the subtraction keep their rounding errors, which matters near |x| = 1,
// where the leading digits cancel. The last two lines renormalise, so hi is the rounded result and
// lo what it misses.
OneMinusSquare one_minus_square(double x) {
  const DD sq = two_prod(x, x);
  const DD d = two_sum(1.0, -sq.hi);
  const double lo = d.lo - sq.lo;
  const double hi = d.hi + lo;
  return {hi, lo - (hi - d.hi)};
}

// Removes the factor 1 - x^2 that the kernels leave on the derivative. x enters through its square
// alone, so a caller may pass y for x = -y. At |x| = 1 the division is not finite and an error is
// returned.
Result<DoublePair> to_double_with_derivative(ScaledReal value, ScaledReal weighted_derivative, double x) {
  const OneMinusSquare w = one_minus_square(x);
  const double v = std::ldexp(value.mantissa, value.exponent);
  const double d = std::ldexp(weighted_derivative.mantissa, weighted_derivative.exponent) / (w.hi + w.lo);
  if (!std::isfinite(v) || !std::isfinite(d)) return failure();
  return DoublePair{v, d};
}

double digamma(double x) {
  // psi(x) = psi(x + n) - sum_{j<n} 1/(x + j), the sum as one fraction.
  double num = 0.0, den = 1.0;
  if (x < 10.0) {
    // Shifts the argument above 10, where the asymptotic series is accurate: x = 2.5 gives n = 8
    // and ends at 10.5. Each pass adds 1/a to num/den by cross-multiplication, so a single
    // division remains for the end.
    const int n = static_cast<int>(std::trunc(10.0 - x)) + 1;
    for (int j = 0; j < n; ++j) {
      const double a = x + j;
      num = num * a + den;
      den *= a;
    }
    x += n;
  }
  // Asymptotic series (DLMF 5.11.2), B_2k / 2k in x^-2 by Horner's rule.
  const double r2 = 1.0 / (x * x);
  const double tail =
      r2 * (1.0 / 12 +
            r2 * (-1.0 / 120 +
                  r2 * (1.0 / 252 + r2 * (-1.0 / 240 + r2 * (1.0 / 132 + r2 * (-691.0 / 32760 + r2 * (1.0 / 12)))))));
  return std::log(x) - 0.5 / x - tail - num / den;
}

// Works with 1/Gamma because it has no poles: zero and negative integers give 0, which the start
// values of near_zero_impl depend on. The argument is shifted into [1, 2) while p collects the
// factors. For x = 3.5, p = 1/(2.5 * 1.5), s = 0 and the result is 1.12838/3.75 = 0.3009.
double rgamma(double x) {
  if (std::isnan(x)) return x;
  if (std::isinf(x)) return x > 0 ? 0.0 : std::nan("");
  if (x < -200.0 || x > 200.0) {
    // Outside the kernels' use; 1/Gamma by the reflection-free log-gamma.
    int sign = 1;
    const double lg = ::lgamma_r(x, &sign);
    if (x < 0 && x == std::trunc(x)) return 0.0;
    return sign * std::exp(-lg);
  }
  double p = 1.0;
  // 1/Gamma(x) = x (x+1) ... / Gamma(x + n); a pole gives exactly 0.
  while (x < 1.0) {
    p *= x;
    x += 1.0;
  }
  // Gamma(x) = (x-1)(x-2)...(x-k+1) Gamma(x-k+1).
  while (x >= 2.0) {
    x -= 1.0;
    p /= x;
  }
  // Taylor polynomial of 1/Gamma(1.5 + s), degree 20, in even and odd chains.
  static constexpr double c[21] = {
      1.1283791670955126,     -0.0411745264452831,    -0.5266544355255445,    0.17510202604393457,
      0.050966860247706074,   -0.042155169368535604,  0.006612897826824127,   0.002120731442572938,
      -0.0011107302545948906, 0.00015235762076747688, 2.5355204923814165e-05, -1.3896805717913756e-05,
      2.1562032905141724e-06, 5.7942640540526726e-08, -8.913551118311116e-08, 1.7103469415915374e-08,
      -9.313686445241901e-10, -2.6804741033496623e-10, 7.458932233316326e-11, -8.012807061414718e-12,
      -8.382343033451855e-14};
  const double s = x - 1.5, s2 = s * s;
  double even = c[20], odd = c[19];
  for (int i = 18; i >= 0; i -= 2) even = even * s2 + c[i];
  for (int i = 17; i >= 1; i -= 2) odd = odd * s2 + c[i];
  return p * (even + s * odd);
}

// Returns psi(2 - d) - psi(1 + d), the step the logarithmic series need when their digamma
// argument turns negative. It needs 0 < d < 1. As d nears 1, 1/(1 - d) and c/d grow without bound
// with opposite signs, so the second form takes the difference directly.
double digamma_gap(double d, double c) {
  // psi(1 - d) - psi(d) = pi cot(pi d) (DLMF 5.5.4) and the recurrence 5.5.2.
  if (d <= 0.5) return 1.0 / (1.0 - d) + (c - 1.0) / d;
  return digamma(2.0 - d) - digamma(1.0 + d);
}

// Gamma(v + m + 1) / Gamma(v - m + 1), positive for m <= v and 1 for m = 0. Taking v^2 + v as a
// pair keeps the factors accurate when subtracting o(o - 1) cancels. For v = 2.5 and m = 2, v^2 +
// v = 8.75 and the factors are 8.75 and 6.75, product 59.0625.
ScaledReal gamma_ratio(double v, int32_t m) {
  // prod_{o=1}^{m} (v + o)(v - o + 1) = prod ((v^2 + v) - o(o - 1)).
  const DD sq = two_prod(v, v);
  const DD hs = two_sum(sq.hi, v);
  const double hi = hs.hi, lo = hs.lo + sq.lo;
  double prod = 1.0;
  int64_t exponent = 0;
  for (int32_t o = 1; o <= m; ++o) {
    const double oo = static_cast<double>(o) * (o - 1.0);
    const DD f = two_sum(hi, -oo);
    prod *= f.hi + (f.lo + lo);
    // Below degree 128 a factor is under about 2^14, so 32 of them stay within double range
    // between renormalisations.
    if (o % 32 == 0) {
      const ScaledReal n = normalised(prod, exponent);
      prod = n.mantissa;
      exponent = n.exponent;
    }
  }
  return normalised(prod, exponent);
}

ScaledReal sin_gamma_ratio(double v, int32_t l, double sin_pi_v) {
  return scaled_div(make_scaled(sin_pi_v), gamma_ratio(v, l));
}

// (hi + lo)^(m/2), the factor (1 - x^2)^(m/2) of the functions; lo enters as the first-order
// correction 1 + q lo/hi.
ScaledReal sine_power(double hi, double lo, int32_t m) {
  const double q = 0.5 * m;
  switch (m) {
    case 0: return make_scaled(1.0);
    case 1: return make_scaled(std::sqrt(hi) * (1.0 + q * lo / hi));
    case 2: return make_scaled(hi + lo);
    case 3: return make_scaled(hi * std::sqrt(hi) * (1.0 + q * lo / hi));
    case 4: return make_scaled(hi * hi * (1.0 + q * lo / hi));
    default: break;
  }
  // Close to 1, hi - 1 is exact, so log1p keeps the digits that a power of the rounded hi would
  // lose.
  if (hi > 0.75) return make_scaled(std::exp(q * std::log1p((hi - 1.0) + lo)));
  int e = 0;
  double f = std::frexp(hi, &e);
  // An even exponent lets the half power split into whole powers of two. For hi = 0.25 and m = 5,
  // f = 0.5 and e = -1 become 1 and -2, giving 1 * 2^-5 = 1/32.
  if (e % 2 != 0) {
    f *= 2.0;
    e -= 1;
  }
  return normalised(std::pow(f, q) * (1.0 + q * lo / hi), int64_t{m} * (e / 2));
}

namespace {

// The series about x = 0 (DLMF 14.5.1, 14.5.2 start values).
Result<ScaledPair> near_zero_impl(double v, int32_t m, double x, bool want_derivative) {
  const double dm = m;
  // A and B are the value and slope of the order -m function at x = 0; they weight the even series
  // E and the odd series x * O. For v = 2, m = 0, a zero of rgamma removes B, and A = -0.5 with E
  // = 1 - 3x^2 gives the Legendre polynomial of degree 2.
  const double A = std::ldexp(kSqrtPi, -m) * rgamma((v + dm) / 2 + 1) * rgamma((dm - v + 1) / 2);
  const double B = -std::ldexp(kSqrtPi, 1 - m) * rgamma((v + dm + 1) / 2) * rgamma((dm - v) / 2);
  const double x2 = x * x, ax = std::fabs(x);
  double e = 1.0, o = 1.0, E = 1.0, O = 1.0, dE = 0.0, dO = 1.0;
  Tracker tv, td;
  tv.start(1.0 + ax);
  td.start(1.0 + 2.0 * ax);
  bool done = false;
  for (int j = 1; j < kTermBudget; ++j) {
    const double k = j - 1.0;
    const double fe = (2 * k + dm - v) * (2 * k + dm + v + 1) / ((2 * k + 1) * (2 * k + 2));
    const double fo = (2 * k + 1 + dm - v) * (2 * k + dm + v + 2) / ((2 * k + 2) * (2 * k + 3));
    const double pe = e * fe, po = o * fo;
    e = pe * x2;
    o = po * x2;
    E += e;
    O += o;
    // pe and po are taken before the multiplication by x^2, so the derivative terms need no
    // division by x and x = 0 works.
    dE += 2.0 * j * pe * x;
    dO += (2.0 * j + 1.0) * o;
    // Ratio bound from the next factors.
    const double kn = j;
    const double ne = (2 * kn + dm - v) * (2 * kn + dm + v + 1) / ((2 * kn + 1) * (2 * kn + 2));
    const double no = (2 * kn + 1 + dm - v) * (2 * kn + dm + v + 2) / ((2 * kn + 2) * (2 * kn + 3));
    // The factors tend to 1, so the bound does not go below x^2 even if the next ones are smaller;
    // 1 + 2/j allows for the growing weights of the derivative terms.
    const double rho = (1.0 + 2.0 / j) * std::fmax(1.0, std::fmax(std::fabs(ne), std::fabs(no))) * x2;
    bool complete = tv.step(std::fabs(e) + std::fabs(x * o), rho, true);
    if (want_derivative) {
      const bool cd = td.step((std::fabs(po) + 2.0 * ax * std::fabs(pe)) * (j + 1.0), rho, true);
      complete = complete && cd;
    }
    if (complete) {
      done = true;
      break;
    }
  }
  if (!done) return failure();
  const OneMinusSquare w = one_minus_square(x);
  const double S = A * E + B * x * O;
  const ScaledReal pw = m == 0 ? make_scaled(1.0) : sine_power(w.hi, w.lo, m);
  ScaledPair r;
  r.value = scaled_scale(pw, S);
  if (want_derivative) {
    const double dS = A * dE + B * dO;
    // Product rule for (1 - x^2)^(m/2) * S, multiplied by 1 - x^2.
    r.weighted_derivative = scaled_scale(pw, times_one_minus_square(w, dS) - dm * x * S);
  }
  return r;
}

}  // namespace

Result<ScaledReal> near_zero(double v, int32_t m, double x) {
  NUVREL_ASSIGN(const ScaledPair r, near_zero_impl(v, m, x, false));
  return r.value;
}

Result<ScaledPair> near_zero_with_derivative(double v, int32_t m, double x) { return near_zero_impl(v, m, x, true); }

// Gives order -m, for x < 1 and m <= v. Large degrees would make the series in t grow and cancel,
// so it is summed at a lower degree h with the same fractional part, and the recurrence then
// climbs back to v.
Result<ScaledPair> near_one(double v, int32_t m, double x) {
  if (m < 0 || m > kMaxOrder) return failure();
  const double t = (1.0 - x) / 2.0;
  const double T = std::trunc(v), d = v - T, dm = m;
  // Start degree h = v - integer, low enough for the series in t to converge fast.
  double h = v;
  if (dm < T) {
    const double b = 2.0 * dm + 1.0;
    // Solves (h - m)(h + m + 1) t / (m + 1) = 1/2, which limits the first term of the
    // hypergeometric series. For x = 0.98, m = 0 and v = 20.3, t = 0.01 gives y = 6.29, so h = 6.3
    // and 14 steps remain.
    double y = (std::sqrt(b * b + 2.0 * (dm + 1.0) / t) - b) / 2.0 - d;
    y = std::fmin(std::fmax(y, 0.0), T - dm);
    h = (dm + std::trunc(y)) + d;
  }
  // f_h = F(m - h, m + h + 1; m + 1; t) = 1 + (m - h) sum v_u (DLMF 15.2.1).
  double term = t * (h + dm + 1.0) / (dm + 1.0);
  double sum = 0.0, sigma = 0.0;
  Tracker tr;
  bool done = false;
  for (int u = 0; u < kTermBudget; ++u) {
    const double du = u;
    sum += term;
    sigma += (du + 1.0) * term;
    const double mag = std::fabs((du + 1.0) * term);
    // Test only past the sign change of the factor (u + m - h).
    if ((dm - h) + du + 1.0 > 0.0) {
      const double rho = (du + 2.0) * (h + dm + 2.0 + du) * t / ((dm + du + 2.0) * (du + 1.0));
      if (tr.step(mag, rho, false)) {
        done = true;
        break;
      }
    } else {
      tr.total += mag;
    }
    term *= (du + 1.0 + dm - h) * (du + dm + h + 2.0) / ((dm + du + 2.0) * (du + 2.0)) * t;
  }
  if (!done) return failure();
  double f = 1.0 + (dm - h) * sum;
  // Dividing out h - m keeps D defined at h = m; the factor returns as v - dm after the
  // recurrence.
  double D = 2.0 * (1.0 - t) * sigma;  // (1 - x^2) f' / (h - m)
  // Upward degree recurrence at fixed order, exact in the number of steps.
  const OneMinusSquare w = one_minus_square(x);
  // h is v less a whole number, and both share the fraction d, so the truncation drops nothing.
  const int steps = static_cast<int>(std::trunc(v - h));
  int64_t exponent = 0;
  for (int i = 0; i < steps; ++i) {
    const double G = (h - dm) / (h + dm + 1.0);
    const double fn = x * f - G * D;
    const double Dn = times_one_minus_square(w, f) + G * x * D;
    f = fn;
    D = Dn;
    h += 1.0;
    // f and D feed each other linearly, so they must be rescaled together and can share one
    // exponent.
    if (std::fmax(std::fabs(f), std::fabs(D)) > kBig) {
      f *= kBigInv;
      D *= kBigInv;
      exponent += 512;
    }
  }
  // Restores the factor (1 - x^2)^(m/2) / (2^m m!) left out of the series, together with the
  // powers of two removed during the recurrence.
  ScaledReal pre = m == 0 ? make_scaled(1.0) : sine_power(w.hi, w.lo, m);
  pre = scaled_scale(pre, kRecipFactorial[m]);
  pre = normalised(pre.mantissa, int64_t{pre.exponent} - m + exponent);
  ScaledPair r;
  r.value = scaled_scale(pre, f);
  r.weighted_derivative = scaled_scale(pre, (v - dm) * D - dm * x * f);
  return r;
}

namespace {

// The logarithmic series of order zero about y = 1 (A&S 15.3.10), with the
// terms past trunc(v) carried without their small factor d.
Result<OrderZero> log_series_mode(double v, double y, double c, std::uint8_t mode) {
  // Sums T for P_v(y) and B for its companion W, where P_v(-y) = cos(pi v) P_v(y) + sin(pi v)
  // W_v(y). Mode 0 fills p and w, mode 1 adds dw, and mode 2 adds dp as well.
  const double t = (1.0 - y) / 2.0, lt = std::log(t);
  const int K0 = static_cast<int>(std::trunc(v));
  const double d = v - K0;
  double psi_k = -kEuler;           // psi(k + 1)
  double psi_vk = digamma(v + 1.0); // psi(v + k + 1)
  double psi_mk = psi_vk;           // psi(v - k + 1)
  // T and B at k = 0; the constant is 2 psi(1).
  double T = 1.0, B = -1.1544313298030657 - 2.0 * psi_vk - lt;
  double sP = T, sPk = 0.0, sW = B, sWk = -T;
  Tracker t1, t2, t3;
  t1.start(std::fabs(T) + std::fabs(B));
  t2.start(std::fabs(T));
  t3.start(0.0);
  double Tt = 0.0;       // T~ past K0
  double psi_gap = 0.0;  // psi(i + 1 - d)
  bool done = false;
  for (int k = 1; k < kTermBudget; ++k) {
    const double dk = k, pk = k - 1.0;
    // Advance the digamma parts from k - 1 to k.
    const double psi_k_prev = psi_k, psi_vk_prev = psi_vk;
    psi_k = psi_k_prev + 1.0 / (pk + 1.0);
    psi_vk = psi_vk_prev + 1.0 / (v + pk + 1.0);
    const double R = 2.0 * psi_k - psi_vk - lt;
    if (k <= K0) {
      T = -T * (v - pk) * (v + pk + 1.0) * t / ((pk + 1.0) * (pk + 1.0));
      psi_mk = psi_mk - 1.0 / (v - pk);
      B = T * (R - psi_mk);
    } else if (k == K0 + 1) {
      Tt = T * (v + K0 + 1.0) * t / ((K0 + 1.0) * (K0 + 1.0));
      T = -d * Tt;
      // psi_mk holds psi(1 + d).
      B = Tt * ((psi_mk - R) * d - 1.0);
    } else {
      const int i = k - K0 - 1;
      Tt = Tt * (pk - v) * (v + pk + 1.0) * t / ((pk + 1.0) * (pk + 1.0));
      T = -d * Tt;
      // d psi(d - i) = d psi(i + 1 - d) - c (DLMF 5.5.4).
      psi_gap = i == 1 ? psi_mk + digamma_gap(d, c) : psi_gap + 1.0 / (i - d);
      B = Tt * (d * (psi_gap - R) - c);
    }
    sP += T;
    sW += B;
    sPk += dk * T;
    // t d/dt of t^k times a bracket containing -ln t: the power gives k * B and the logarithm
    // gives -T.
    sWk += dk * B - T;
    const double rho = (1.0 + 2.0 / (dk + 1.0)) *
                       std::fmax(1.0, (std::fabs(v - dk) + 1.0) * (v + dk + 1.0) / ((dk + 1.0) * (dk + 1.0))) * t;
    bool complete = t1.step(std::fabs(T) + std::fabs(B), rho, true);
    // step() must come before && so that the tracker sees each term even when an earlier test has
    // failed.
    if (mode >= 1) complete = t2.step(std::fabs(dk * B - T), rho, true) && complete;
    if (mode >= 2) complete = t3.step(dk * std::fabs(T), rho, true) && complete;
    if (complete) {
      done = true;
      break;
    }
  }
  if (!done) return failure();
  OrderZero r;
  r.p = sP;
  r.w = -sW / kPi;
  if (mode >= 1) r.dw = (2.0 / kPi) * (1.0 - t) * sWk;
  if (mode >= 2) r.dp = -2.0 * (1.0 - t) * sPk;
  return r;
}

}  // namespace

Result<OrderZero> log_series(double v, double y, double c) { return log_series_mode(v, y, c, 2); }

// The series is summed directly while (v + 0.5) sqrt(t) <= 1.5. Above that it starts at a degree
// F, a whole number of steps lower and at least 1 + d, so dividing by F is harmless. For y = 0.98,
// H = 14.5, so v = 20.3 starts at F = 14.3 and takes 6 steps.
Result<OrderZero> order_zero(double v, double y, double c, std::uint8_t mode) {
  const double t = (1.0 - y) / 2.0;
  const double H = 3.0 / (2.0 * std::sqrt(t)) - 0.5;
  if (v <= H) return log_series_mode(v, y, c, mode);
  const double d = v - std::trunc(v);
  const double F = std::fmax(std::fmin(v, 1.0 + d), v - std::ceil(v - H));
  if (F == v) return log_series_mode(v, y, c, mode);
  // Mode 2 whatever the caller asked for, because each recurrence step mixes the value with its
  // derivative.
  NUVREL_ASSIGN(const OrderZero s, log_series_mode(F, y, c, 2));
  // Lift the degree: f_{h+1} = y f_h - h/(h+1) D_h, D = (1 - y^2) f' / h (DLMF 14.10.3, 14.10.5).
  const OneMinusSquare w = one_minus_square(y);
  double fp = s.p, Dp = s.dp / F, fw = s.w, Dw = s.dw / F, h = F;
  const int steps = static_cast<int>(std::trunc(v - F));
  for (int i = 0; i < steps; ++i) {
    const double g = h / (h + 1.0);
    const double fp1 = y * fp - g * Dp, Dp1 = times_one_minus_square(w, fp) + g * y * Dp;
    const double fw1 = y * fw - g * Dw, Dw1 = times_one_minus_square(w, fw) + g * y * Dw;
    fp = fp1;
    Dp = Dp1;
    fw = fw1;
    Dw = Dw1;
    h += 1.0;
  }
  OrderZero r;
  r.p = fp;
  r.dp = v * Dp;
  r.w = fw;
  r.dw = v * Dw;
  return r;
}

// Climbs from order 0 to order l >= 1, where f0 is the value and g0 is (1 - x^2) times its
// derivative, so order 1 is -g0 / s. At the end lower holds order l - 1, which the derivative
// formula needs.
ScaledPair raise_order(double v, int32_t l, double x, double f0, double g0) {
  // F^{o+1} = -2o x/s F^o - (v+o)(v-o+1) F^{o-1} (DLMF 14.10.1).
  const OneMinusSquare w = one_minus_square(x);
  const double s = corrected_sqrt(w);
  double lower = f0, cur = -g0 / s;
  int64_t exponent = 0;
  for (int32_t o = 1; o < l; ++o) {
    const double next = -2.0 * o * (x / s) * cur - (v + o) * (v - o + 1.0) * lower;
    lower = cur;
    cur = next;
    if (std::fabs(cur) > kBig) {
      cur *= kBigInv;
      lower *= kBigInv;
      exponent += 512;
    }
  }
  // (1 - x^2) dF^l/dx = l x F^l + (v + l)(v - l + 1) s F^{l-1} (DLMF 14.10.5).
  const double dl = l;
  ScaledPair r;
  r.value = normalised(cur, exponent);
  r.weighted_derivative = normalised(dl * x * cur + (v + dl) * (v - dl + 1.0) * s * lower, exponent);
  return r;
}

namespace {

// P^m_v(-y) and (1 - y^2) d/dy of it.
Result<ScaledPair> reflected_impl(double v, int32_t m, double y, bool want_derivative) {
  const int32_t l = static_cast<int32_t>(numerics::unsigned_abs(m));  // |m| <= v < 128 here
  const double t = (1.0 - y) / 2.0;
  const DegreeTrig g = degree_trig(v);
  const double dl = l;
  const int32_t K0 = static_cast<int32_t>(std::trunc(v));
  const OneMinusSquare w = one_minus_square(y);
  ScaledPair out;
  // The second condition keeps the series in t from growing. Orders 0 and above trunc(v), and
  // larger degrees, go to branch B.
  if (l > 0 && l <= K0 && v <= 3.0 / (2.0 * std::sqrt(t)) - 0.5) {
    // Branch A: connection of F(l - v, l + v + 1; l + 1; 1 - t) to t = 0 (A&S 15.3.12).
    double Phi = 0.0, nK = 0.0, K = 1.0;
    // Finite part of the connection formula, with nK its n-weighted sum for the derivative. The
    // update after the last term, n = l - 1, divides by zero, but that K is not read.
    for (int32_t n = 0; n < l; ++n) {
      Phi += K;
      nK += n * K;
      K = K * (n - v) * (v + n + 1.0) * t / ((n + 1.0 - dl) * (n + 1.0));
    }
    const double psi_lo = digamma(v - dl + 1.0);
    double psi_hi, psi_l;
    // For small orders the other digamma values follow from harmonic steps: psi_hi climbs 2l steps
    // from psi_lo, and for l = 2, psi_l = -kEuler + 1 + 1/2.
    if (l < 5) {
      psi_hi = psi_lo;
      for (int32_t i = 1; i <= 2 * l; ++i) psi_hi += 1.0 / (v - dl + i);
      psi_l = -kEuler;
      for (int32_t j = 1; j <= l; ++j) psi_l += 1.0 / j;
    } else {
      psi_hi = digamma(v + dl + 1.0);
      psi_l = digamma(dl + 1.0);
    }
    // Last index before the factor l - v + p becomes -d; it is not negative because l <= K0 in
    // this branch.
    const int32_t S = K0 - l;
    double N = 1.0, O = std::log(t) + kEuler - psi_l + psi_hi + psi_lo;
    double sN = N, sNO = N * O, snN = 0.0, sD = N;
    Tracker tv, td;
    tv.start(std::fabs(N) + std::fabs(N * O));
    td.start(std::fabs(N));
    double Nt = 0.0, Ot = 0.0;
    bool done = false;
    for (int n = 1; n < kTermBudget; ++n) {
      const double p = n - 1.0;  // previous index
      double Nn, NO;
      if (n <= S) {
        N = N * (dl - v + p) * (v + dl + p + 1.0) * t / ((p + 1.0) * (p + dl + 1.0));
        O = O + 1.0 / (v + dl + p + 1.0) - 1.0 / (p + 1.0) - 1.0 / (p + dl + 1.0) - 1.0 / (v - dl - p);
        Nn = N;
        NO = N * O;
      } else if (n == S + 1) {
        // The factor (l - v + S) = -d and the term -1/d of O meet here.
        Nt = N * (v + dl + S + 1.0) * t / ((S + 1.0) * (S + dl + 1.0));
        // Same update of O as above but without the -1/d term, which multiplied by -d has become
        // the 1 in NO.
        Ot = O + 1.0 / (v + dl + S + 1.0) - 1.0 / (S + 1.0) - 1.0 / (S + dl + 1.0);
        Nn = -g.d * Nt;
        NO = Nt * (1.0 - g.d * Ot);
      } else {
        Nt = Nt * (dl - v + p) * (v + dl + p + 1.0) * t / ((p + 1.0) * (p + dl + 1.0));
        if (n == S + 2) {
          Ot += digamma_gap(g.d, g.c) + 1.0 / (v + dl + S + 2.0) - 1.0 / (S + 2.0) - 1.0 / (S + dl + 2.0);
        } else {
          Ot += 1.0 / (p + dl - v) + 1.0 / (v + dl + p + 1.0) - 1.0 / (p + 1.0) - 1.0 / (p + dl + 1.0);
        }
        Nn = -g.d * Nt;
        NO = Nt * (g.c - g.d * Ot);
      }
      const double dn = n;
      sN += Nn;
      sNO += NO;
      snN += dn * Nn;
      sD += dn * NO + Nn;
      const double rho = (1.0 + 2.0 / (dn + 1.0)) *
                         std::fmax(1.0, (std::fabs(dl - v + dn) + 1.0) * (v + dl + dn + 1.0) / ((dn + dl + 1.0) * (dn + 1.0))) *
                         t;
      bool complete = tv.step(std::fabs(Nn) + std::fabs(NO), rho, true);
      if (want_derivative) complete = td.step(std::fabs(dn * Nn) + std::fabs(dn * NO + Nn), rho, true) && complete;
      if (complete) {
        done = true;
        break;
      }
    }
    if (!done) return failure();
    const ScaledReal sp = sine_power(w.hi, w.lo, l);
    ScaledReal E = scaled_scale(sp, kRecipFactorial[l]);
    E = normalised(E.mantissa, int64_t{E.exponent} - l);
    const ScaledReal Pi = gamma_ratio(v, l);
    const double sp_pi = g.sin_pi / kPi;
    // ((1 + y)/(1 - y))^{l/2} = (1 - y^2)^{l/2} t^{-l} 2^{-l}.
    ScaledReal Q = scaled_mul(sp, scaled_powi(t, -l));
    Q = normalised(Q.mantissa, int64_t{Q.exponent} - l);
    const ScaledReal fQ = scaled_scale(Q, sp_pi / kRecipFactorial[l - 1]);  // (sin pi v / pi) (l-1)! Q
    const double core = g.cos_pi * sN + sp_pi * sNO;
    const ScaledReal a1 = scaled_scale(E, core), b1 = scaled_scale(fQ, -Phi);
    // (1 - y^2) d/dy: t^n -> -2(1 - t) n t^n, E -> -l y E, Q -> l Q.
    const double coreD = -dl * y * core - 2.0 * (1.0 - t) * (g.cos_pi * snN + sp_pi * sD);
    const ScaledReal a2 = scaled_scale(E, coreD), b2 = scaled_scale(fQ, -(dl * Phi - 2.0 * (1.0 - t) * nK));
    // The sums are combined for order +l; order -l divides by Pi and takes the sign (-1)^l, so E
    // needs no factor and the finite part carries the division.
    if (m > 0) {
      out.value = scaled_add(scaled_mul(a1, Pi), b1);
      out.weighted_derivative = scaled_add(scaled_mul(a2, Pi), b2);
    } else {
      out.value = neg_if_odd(scaled_add(a1, scaled_div(b1, Pi)), l);
      out.weighted_derivative = neg_if_odd(scaled_add(a2, scaled_div(b2, Pi)), l);
    }
    return out;
  }
  // Branch B: P^m_v(-y) = cos(pi(v+m)) P^m_v(y) + sin(pi(v+m)) W^m_v(y) (DLMF 14.9.10).
  const std::uint8_t mode = want_derivative ? 2 : (l == 0 ? 0 : (l == 1 ? 2 : 1));
  NUVREL_ASSIGN(const OrderZero z, order_zero(v, y, g.c, mode));
  ScaledPair R, V;
  if (l == 0) {
    R = {make_scaled(z.p), make_scaled(z.dp)};
    V = {make_scaled(z.w), make_scaled(z.dw)};
  } else {
    if (l == 1 && v > 1.0) {
      // P^{-1} = sqrt(1 - y^2) P' / (v (v + 1)); (1 - y^2) dP^{-1}/dy = y P^{-1} - s P.
      const double s = corrected_sqrt(w);
      const double r = z.dp / (v * (v + 1.0) * s);
      R = {make_scaled(r), make_scaled(y * r - s * z.p)};
    } else {
      NUVREL_ASSIGN(R, near_one(v, l, y));
    }
    V = raise_order(v, l, y, z.w, z.dw);
  }
  // R holds order -l and V order +l. For m > 0, moving R to order m brings (-1)^m, which cancels
  // the sign in cos(pi(v + m)); for m <= 0, moving V to order -l cancels the sign in the sine in
  // the same way.
  ScaledReal cR, cV;
  if (m > 0) {
    cR = scaled_scale(gamma_ratio(v, m), g.cos_pi);
    cV = make_scaled(parity(m) * g.sin_pi);
  } else {
    cR = make_scaled(parity(l) * g.cos_pi);
    cV = sin_gamma_ratio(v, l, g.sin_pi);
  }
  out.value = scaled_add(scaled_mul(cR, R.value), scaled_mul(cV, V.value));
  out.weighted_derivative = scaled_add(scaled_mul(cR, R.weighted_derivative), scaled_mul(cV, V.weighted_derivative));
  return out;
}

// The band is wider for x <= 0 than for positive x, and the product limit restricts the growth of
// the terms. At x = -0.4 degrees up to 5.75 qualify, whereas x = 0.4 goes to near_one.
bool in_near_zero_region(double v, int32_t m, double x) {
  const double ax = std::fabs(x);
  const bool band = x <= 0.0 ? ax <= 0.5 : ax <= 0.25;
  return band && v < 16.0 && numerics::unsigned_abs(m) <= 20u && (v + 0.5) * ax <= 2.5;
}

}  // namespace

Result<double> reflected(double v, int32_t m, double y) {
  NUVREL_ASSIGN(const ScaledPair r, reflected_impl(v, m, y, false));
  return to_double(r.value);
}

Result<DoublePair> reflected_with_derivative(double v, int32_t m, double y) {
  NUVREL_ASSIGN(ScaledPair r, reflected_impl(v, m, y, true));
  // d/dx = -d/dy at x = -y.
  r.weighted_derivative.mantissa = -r.weighted_derivative.mantissa;
  return to_double_with_derivative(r.value, r.weighted_derivative, y);
}

namespace {

// The evaluation rule: the series about 0 inside its region, the series about
// 1 for x >= 0, the reflection for x < 0.
Result<ScaledPair> evaluate(double v, int32_t m, double x, bool want_derivative) {
  const int32_t l = static_cast<int32_t>(numerics::unsigned_abs(m));  // |m| <= v < 128 here
  ScaledPair R;
  if (in_near_zero_region(v, m, x)) {
    NUVREL_ASSIGN(R, near_zero_impl(v, l, x, want_derivative));
  } else if (x >= 0.0) {
    // near_zero_impl and near_one receive |m| and return order -|m|, which is already the answer
    // for m <= 0; the factor below is for positive m.
    NUVREL_ASSIGN(R, near_one(v, l, x));
  } else {
    NUVREL_ASSIGN(R, reflected_impl(v, m, -x, want_derivative));
    // d/dx = -d/dy at x = -y; the reflection already carries the sign of m.
    R.weighted_derivative.mantissa = -R.weighted_derivative.mantissa;
    return R;
  }
  // P^m = (-1)^m Gamma(v+m+1)/Gamma(v-m+1) P^{-m} (DLMF 14.9.3).
  if (m > 0) {
    const ScaledReal g = neg_if_odd(gamma_ratio(v, m), m);
    R.value = scaled_mul(g, R.value);
    R.weighted_derivative = scaled_mul(g, R.weighted_derivative);
  }
  return R;
}

}  // namespace

Result<double> value(double v, int32_t m, double x) {
  // The weighted derivative in r may be unset here, so it must not be read.
  NUVREL_ASSIGN(const ScaledPair r, evaluate(v, m, x, false));
  return to_double(r.value);
}

Result<DoublePair> value_and_derivative(double v, int32_t m, double x) {
  NUVREL_ASSIGN(const ScaledPair r, evaluate(v, m, x, true));
  return to_double_with_derivative(r.value, r.weighted_derivative, x);
}

}  // namespace nuvrel::sf::ferrers
