#include "nuvrel/sf/integrals/kambe.hpp"

#include <algorithm>
#include <climits>
#include <cfloat>
#include <cmath>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/scaled.hpp"
#include "nuvrel/sf/integrals/erfc.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/labels.hpp"

namespace nuvrel::sf {
namespace integrals {
namespace {

using numerics::kSqrtPiOver8;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kLn10 = 2.302585092994046;

// A value safe to divide by: both parts finite with the larger in a range
// where the scaled quotient neither over- nor underflows.
bool representable(Complex v) {
  if (isfinite(v)) {
    const double m = std::fmax(std::fabs(v.re), std::fabs(v.im));
    if (m >= 2e-290 && m < 7e289) return true;
  }
  const double a = abs(v);
  return a >= 1e-290 && a < 1e290;
}

}  // namespace

Status check_kambe_domain(std::int32_t n, Complex z, Complex eta) {
  if (!label_in_range(n) || !isfinite(z) || !isfinite(eta)) return Error::invalid(kKambeDomainText);
  return ok_status();
}

namespace {

// G(t, w) with its binary exponent apart: for small |w| and large t,
// w^(-t) Gamma(t) leaves the range while the series terms it enters need not.
numerics::ScaledComplex wide_scaled_incgamma(double t, Complex w, bool second_sheet) {
  using numerics::scaled;
  // G(t, 0) = -1/t for t < 0 (DLMF 8.7.3 at z = 0); the integral diverges
  // otherwise.
  if (is_zero(w)) {
    if (t < 0.0) return scaled(Complex{-1.0 / t, 0.0});
    return {Complex{INFINITY, 0.0}, 0};
  }
  Complex g = incgamma(t, w);
  // Once around w = 0: Gamma(t, w) -> 2 Gamma(t) - Gamma(t, w) and
  // w^t -> -w^t for half-integer t (DLMF 8.2.10).
  if (second_sheet) g.re -= 2.0 * std::tgamma(t);
  const Complex p = power_half_integer(w, t);
  // The quotient of the mantissas is the quotient itself up to the power of two.
  if ((representable(g) && representable(p)) || second_sheet) return scaled(g) / scaled(p);
  if (representable(g)) {
    // Only w^t is out of range (small |w|, large |t|): the quotient with the
    // power's exponent apart; the continued fraction would stall here.
    const double f = std::floor(t);
    numerics::ScaledComplex q = numerics::scaled_powi(w, static_cast<long long>(f));
    if (t != f) q = q * scaled(numerics::csqrt(w));
    return scaled(g) / q;
  }
  const FractionValue cf = incgamma_continued_fraction(t, w);
  if (cf.converged) return numerics::scaled_exp(-w) * scaled(cf.value);
  return scaled(numerics::complex_div(g, p));
}

}  // namespace

Complex scaled_incgamma(double t, Complex w, bool second_sheet) {
  return numerics::to_complex(wide_scaled_incgamma(t, w, second_sheet));
}

ScaledGammaIterator::ScaledGammaIterator(double s0, Complex w_, bool sheet)
    : s(s0), w(w_), w_abs(abs(w_)), exp_minus_w(numerics::cexp(-w_)), second_sheet(sheet) {}

namespace kambe {
namespace {

// f(eta) = (1/eta^2 - z^2 eta^2)/2 = x - w, with x = conj(eta^2)/(2|eta^2|^2).
struct Shorthands {
  Complex eta2, x, w, e;
  numerics::ScaledComplex e_scaled;  // E = exp(f) with its binary exponent apart
};

Complex half_inverse_square(Complex eta2) { return conj(eta2) / (2.0 * norm(eta2)); }

Shorthands shorthands(Complex z, Complex eta) {
  Shorthands s;
  s.eta2 = eta * eta;
  s.x = half_inverse_square(s.eta2);
  s.w = z * z * s.eta2 * 0.5;
  s.e_scaled = numerics::scaled_exp(s.x - s.w);
  s.e = numerics::to_complex(s.e_scaled);
  return s;
}

// A power of eta below the normal range has lost digits (at large orders and
// small |eta|): the scaled form then.
bool normal(Complex v) { return std::fmax(std::fabs(v.re), std::fabs(v.im)) >= DBL_MIN; }

// eta^k E, formed apart where a factor leaves the range (small eta: E
// overflows; large eta: E underflows while eta^k overflows).
Complex power_times_e(Complex eta, long long k, const Shorthands& s) {
  const Complex p = numerics::cpowi(eta, k);
  const Complex h = p * s.e;
  if (normal(p) && isfinite(h) && (h.re != 0.0 || h.im != 0.0)) return h;
  return numerics::to_complex(numerics::scaled_powi(eta, k) * s.e_scaled);
}

using numerics::kPi;

Complex z_prime_of(Complex z) { return std::signbit(z.re) && z.re != 0.0 ? -z : z; }

// Where z^2 or w = z^2 eta^2 / 2 leaves the double range the recurrences
// and the series cannot run. Along the descent path from the lower end,
// u = z' t with u^2 = (z' eta)^2 + s, |u| never drops below |z' eta| while
// |arg z' eta| < pi/4, so |t| >= |eta| and the integrand stays below
// |t|^n exp(|x| - Re w - s/2). With Re w >= 2 |x| and Re w >= 2^20 the
// exponent is below -2^19, beyond what the powers of t, z and eta of any
// order make up: the integral, E and dI/deta underflow.
bool underflows_beyond_square(Complex z, Complex eta) {
  if (isfinite(z * z * (eta * eta))) return false;
  double theta = arg(z_prime_of(z)) + arg(eta);
  if (theta > kPi) theta -= 2.0 * kPi;
  if (theta <= -kPi) theta += 2.0 * kPi;
  const double c = std::cos(2.0 * theta);
  // Away from arg z' eta = +-pi/4, where the rounding of theta could hide a
  // Re w near 0.
  if (!(std::fabs(theta) < 0.5 * kPi && c >= 0x1p-20)) return false;
  // log2 of the lower bound |z' eta|^2 cos(2 theta) / 2 of Re w, and of |x|.
  const double le = std::log2(abs(eta));
  const double lw = 2.0 * (std::log2(abs(z)) + le) + std::log2(c) - 1.0;
  const double lx = -1.0 - 2.0 * le;
  return lw >= 20.0 && lw >= lx + 1.0;
}

// An estimate whose value and error are multiples of 2^exponent: near
// eta -> 0 the integrals and E = exp(f) leave the double range together,
// while the orders the caller asks for may not.
struct Wide {
  Complex value;
  double error = 0.0;
  std::int64_t exponent = 0;
};

KambeEstimate narrow(const Wide& w) {
  if (w.exponent == 0) return {w.value, w.error};
  return {numerics::to_complex({w.value, w.exponent}), std::ldexp(w.error, numerics::clamped_exponent(w.exponent))};
}

Wide widen(const KambeEstimate& e) { return {e.value, e.error, 0}; }

// The same estimate as a multiple of 2^exponent.
Wide aligned(const Wide& w, std::int64_t exponent) {
  if (w.exponent == exponent) return w;
  const int d = numerics::exponent_gap(w.exponent, exponent);
  return {Complex{std::ldexp(w.value.re, d), std::ldexp(w.value.im, d)}, std::ldexp(w.error, d), exponent};
}

// The larger exponent of two estimates, ignoring values that are zero.
std::int64_t common_exponent(const Wide& a, const Wide& b) {
  const bool za = is_zero(a.value) && a.error == 0.0, zb = is_zero(b.value) && b.error == 0.0;
  if (za) return b.exponent;
  if (zb) return a.exponent;
  return std::max(a.exponent, b.exponent);
}

// a.error <= b.error across exponents.
bool error_at_most(const Wide& a, const Wide& b) { return aligned(a, b.exponent).error <= b.error; }

// eta^k E / 2^exponent.
Complex power_times_e_at(Complex eta, long long k, const Shorthands& s, std::int64_t exponent) {
  if (exponent == 0) return power_times_e(eta, k, s);
  const numerics::ScaledComplex h = numerics::scaled_powi(eta, k) * s.e_scaled;
  return numerics::to_complex(numerics::times_power_of_two(h, numerics::negate_exponent(exponent)));
}

// One accumulator of the series: the order, its start iteration, the sum,
// its magnitude and the running coefficient.
struct Accumulator {
  int n = 0;
  long long k0 = 0;
  Complex sum, coefficient{1.0, 0.0};
  double magnitude = 0.0;
  bool done = false;
  // sum, magnitude and coefficient are multiples of 2^exponent: the
  // coefficients x^j / j! reach e^x, beyond the range for small eta.
  std::int64_t exponent = 0;
};

// The iterator of G values with their exponents apart, for the series whose
// plain sums leave the range (small eta at large orders).
struct WideGammaIterator {
  bool started = false;
  numerics::ScaledComplex previous;
  std::array<numerics::ScaledComplex, 16> stack{};
  int stack_size = 0;
  double s;
  Complex w;
  double w_abs;
  numerics::ScaledComplex exp_minus_w;
  bool second_sheet;
};

// One step of an iterator over G(s, w), G(s - 1, w), ...: plain values
// (ScaledGammaIterator) or values with their exponents apart
// (WideGammaIterator); `direct` evaluates G at the start of a block.
template <class Iterator, class Direct>
auto iterator_step(Iterator& it, Direct direct) {
  decltype(it.previous) value;
  if (is_zero(it.w)) {
    value = direct(it.s, it.w, it.second_sheet);
  } else if (it.stack_size > 0) {
    value = it.stack[static_cast<std::size_t>(--it.stack_size)];
  } else if (it.w_abs <= std::fabs(it.s)) {
    // Downward, stable here: G(t - 1) = (w G(t) - e^(-w)) / (t - 1) (DLMF 8.8.2).
    if (it.started) {
      value = (it.w * it.previous - it.exp_minus_w) / it.s;
    } else {
      const double h = it.s + std::fmax(0.0, std::floor(std::fmin(1.0 - it.w_abs, -0.5) - it.s));
      value = direct(h, it.w, it.second_sheet);
      for (double t = h; t > it.s; t -= 1.0) value = (it.w * value - it.exp_minus_w) / (t - 1.0);
    }
  } else {
    // Upward in a block: G(g + 1) = (g G(g) + e^(-w)) / w, values kept for
    // the orders below s.
    const double k = std::fmin(16.0, std::fmax(0.0, std::ceil(it.w_abs + it.s) - 1.0));
    double g = it.s - k;
    value = direct(g, it.w, it.second_sheet);
    while (g < it.s) {
      it.stack[static_cast<std::size_t>(it.stack_size++)] = value;
      value = (g * value + it.exp_minus_w) / it.w;
      g += 1.0;
    }
  }
  it.started = true;
  it.previous = value;
  it.s -= 1.0;
  return value;
}

numerics::ScaledComplex wide_next(WideGammaIterator& it) { return iterator_step(it, wide_scaled_incgamma); }

// The series of run_series (without a table) in scaled arithmetic throughout.
void run_series_scaled(Accumulator* acc, int count, int n_max, Complex w, bool sheet, Complex x, Complex eta,
                       Wide* out) {
  using numerics::ScaledComplex;
  using numerics::scaled;
  const double x_abs = abs(x), cap = 3.0 * std::fmin(x_abs, 1000.0) + 200.0;
  WideGammaIterator it{false, {}, {}, 0, 0.5 * (static_cast<double>(n_max) + 1.0), w, abs(w),
                       numerics::scaled_exp(-w), sheet};
  ScaledComplex sum[3], coefficient[3], magnitude[3];
  bool done[3] = {false, false, false};
  for (int i = 0; i < count; ++i) {
    sum[i] = scaled(Complex{});
    coefficient[i] = scaled(Complex{1.0, 0.0});
    magnitude[i] = scaled(Complex{});
  }
  const ScaledComplex xs = scaled(x);
  for (long long k = 0;; ++k) {
    bool all_done = true;
    for (int i = 0; i < count; ++i) all_done = all_done && done[i];
    if (all_done) break;
    const ScaledComplex g = wide_next(it);
    for (int i = 0; i < count; ++i) {
      if (done[i] || k < acc[i].k0) continue;
      const long long j = k - acc[i].k0;
      if (j > 0) coefficient[i] = coefficient[i] * xs / scaled(Complex{static_cast<double>(j), 0.0});
      const ScaledComplex t = coefficient[i] * g;
      sum[i] = sum[i] + t;
      magnitude[i] = magnitude[i] + scaled(Complex{norm1(t.mantissa), 0.0}, t.exponent);
      const bool converged = numerics::at_most(t, 2e-16, sum[i]);
      const double jd = static_cast<double>(j);
      if (jd >= cap || (j > 3 && jd > x_abs && converged) || !isfinite(sum[i].mantissa)) done[i] = true;
      // Cut off before it converged (|x| well beyond the cap): no error bound.
      if (jd >= cap && !converged) magnitude[i] = scaled(Complex{INFINITY, 0.0});
    }
  }
  for (int i = 0; i < count; ++i) {
    ScaledComplex f = numerics::scaled_powi(eta, static_cast<long long>(acc[i].n) + 1);
    f.mantissa = f.mantissa * 0.5;
    const ScaledComplex v = f * sum[i], m = f * magnitude[i];
    const int d = numerics::exponent_gap(m.exponent, v.exponent);
    out[i] = {v.mantissa, std::ldexp(abs(m.mantissa), d), v.exponent};
  }
}

// I_n = (eta^(n+1)/2) sum_j c_j G((n+1)/2 - j, w) for several orders of equal
// parity in one pass of the iterator; s0 follows the largest order.
void run_series(Accumulator* acc, int count, Complex z, Complex eta, std::span<const Complex> table, Wide* out) {
  int n_max = acc[0].n;
  for (int i = 1; i < count; ++i) n_max = std::max(n_max, acc[i].n);
  const Complex eta2 = eta * eta;
  const Complex x = half_inverse_square(eta2);
  const double x_abs = abs(x);
  const bool odd = (n_max & 1) != 0;
  Complex w;
  bool sheet = false;
  if (odd) {
    w = z * z * eta2 * 0.5;
  } else {
    // Even orders: G is taken on the sheet where w^(1/2) = z' eta / sqrt 2.
    const Complex ze = z_prime_of(z) * eta;
    w = ze * ze * 0.5;
    sheet = (conj(numerics::csqrt(ze * ze)) * ze).re < 0.0;
  }
  for (int i = 0; i < count; ++i) acc[i].k0 = (static_cast<long long>(n_max) - acc[i].n) / 2;
  ScaledGammaIterator it(0.5 * (static_cast<double>(n_max) + 1.0), w, sheet);
  const double cap = 3.0 * std::fmin(x_abs, 1000.0) + 200.0;
  const bool tabled = !table.empty();
  for (long long k = 0;; ++k) {
    bool all_done = true;
    for (int i = 0; i < count; ++i) all_done = all_done && acc[i].done;
    if (all_done) break;
    const Complex g = order_iterator_next(it);
    for (int i = 0; i < count; ++i) {
      Accumulator& a = acc[i];
      if (a.done || k < a.k0) continue;
      const long long j = k - a.k0;
      Complex c;
      if (tabled) {
        c = j < static_cast<long long>(table.size()) ? table[static_cast<std::size_t>(j)] : Complex{};
      } else {
        if (j > 0) a.coefficient = a.coefficient * x / static_cast<double>(j);
        if (std::fmax(std::fabs(a.coefficient.re), std::fabs(a.coefficient.im)) > 0x1p600) {
          a.coefficient = a.coefficient * 0x1p-600;
          a.sum = a.sum * 0x1p-600;
          a.magnitude *= 0x1p-600;
          a.exponent += 600;
        }
        c = a.coefficient;
      }
      const Complex t = c * g;
      a.sum += t;
      a.magnitude += norm1(t);
      const bool converged = tabled ? norm1(t) <= 1.4e-16 * norm1(a.sum) : abs(t) <= 2e-16 * abs(a.sum);
      const double jd = static_cast<double>(j);
      if (jd >= cap || (j > 3 && jd > x_abs && converged) || !isfinite(a.sum)) a.done = true;
      // Cut off before it converged (|x| well beyond the cap): no error bound.
      if (!tabled && jd >= cap && !converged) a.magnitude = INFINITY;
    }
  }
  if (!tabled && count <= 3) {
    // Sums beyond the range, or G values below it (e^(-w) underflows).
    bool overflowed = w.re > 700.0;
    for (int i = 0; i < count; ++i) overflowed = overflowed || !isfinite(acc[i].sum);
    if (overflowed) {
      run_series_scaled(acc, count, n_max, w, sheet, x, eta, out);
      return;
    }
  }
  for (int i = 0; i < count; ++i) {
    const long long k = static_cast<long long>(acc[i].n) + 1;
    if (acc[i].exponent == 0) {
      const Complex f = numerics::cpowi(eta, k) * 0.5;
      if (isfinite(f) && normal(f)) {
        out[i] = {f * acc[i].sum, abs(f) * acc[i].magnitude, 0};
        continue;
      }
    }
    // eta^(n+1)/2 and the sums apart until the product is formed.
    numerics::ScaledComplex f = numerics::scaled_powi(eta, k);
    f.mantissa = f.mantissa * 0.5;
    const numerics::ScaledComplex v = f * numerics::scaled(acc[i].sum, acc[i].exponent);
    const double m = abs(f.mantissa) * acc[i].magnitude;
    out[i] = {v.mantissa, std::ldexp(m, numerics::exponent_gap(f.exponent + acc[i].exponent, v.exponent)), v.exponent};
  }
}

// exp(-i z') erfc(u-/sqrt 2), exp(i z') erfc(u+/sqrt 2) as multiples of
// 2^exponent.
struct WidePieces {
  Complex e_minus, e_plus, z_prime;
  std::int64_t exponent = 0;
};

WidePieces wide_pieces(Complex z, Complex eta) {
  const Complex zp = z_prime_of(z);
  const Complex ze = zp * eta;
  const Complex ie = mul_i(numerics::complex_div(Complex{1.0, 0.0}, eta));
  const Complex um = ze - ie, up = ze + ie;
  // I_0 and I_-2 through erfc (the integrand's exponent completes to
  // -(z' t -+ i/t)^2/2 -+ i z').
  const Complex em = numerics::cexp(-mul_i(zp)) * erfc(um * kInvSqrt2);
  const Complex ep = numerics::cexp(mul_i(zp)) * erfc(up * kInvSqrt2);
  if (isfinite(em) && isfinite(ep)) return {em, ep, zp, 0};
  // exp(-+i z') erfc(u) = E erfcx(u) with E = exp(f(eta)), since
  // -+i z' - u^2 = f(eta) (DLMF 7.2.3); for Re u < 0 through
  // erfc(u) = 2 - erfc(-u) (DLMF 7.4.2). E's exponent stays apart.
  const numerics::ScaledComplex e = numerics::scaled_exp(half_inverse_square(eta * eta) - ze * ze * 0.5);
  auto term = [&](Complex u, Complex phase) {
    const Complex w = u * kInvSqrt2;
    if (w.re >= 0.0) return e.mantissa * erfcx(w);
    const numerics::ScaledComplex two = numerics::scaled(2.0 * numerics::cexp(phase));
    return numerics::to_complex(numerics::times_power_of_two(two, numerics::negate_exponent(e.exponent))) -
           e.mantissa * erfcx(-w);
  };
  return {term(um, -mul_i(zp)), term(up, mul_i(zp)), zp, e.exponent};
}

// The closed forms of I_-2 and I_0 (errors without the erfc argument terms).
struct WidePair {
  Wide first, second;
};

WidePair wide_closed_forms(Complex z, Complex eta) {
  const WidePieces p = wide_pieces(z, eta);
  const Complex i2 = mul_i(kSqrtPiOver8 * (p.e_plus - p.e_minus));
  const Complex i0 = kSqrtPiOver8 * (p.e_minus + p.e_plus) / p.z_prime;
  const double err = kSqrtPiOver8 * (abs(p.e_minus) + abs(p.e_plus));
  return {{i2, err, p.exponent}, {i0, err / abs(p.z_prime), p.exponent}};
}

EstimatePair closed_forms(Complex z, Complex eta) {
  const WidePair w = wide_closed_forms(z, eta);
  return {narrow(w.first), narrow(w.second)};
}

WidePair wide_series_pair(int p, int q, Complex z, Complex eta) {
  Accumulator acc[2];
  acc[0].n = p;
  acc[1].n = q;
  Wide out[2];
  run_series(acc, 2, z, eta, {}, out);
  return {out[0], out[1]};
}

Wide wide_series_value(int n, Complex z, Complex eta) {
  Accumulator acc;
  acc.n = n;
  Wide out;
  run_series(&acc, 1, z, eta, {}, &out);
  return out;
}

WidePair wide_base_pair(Parity parity, Complex z, Complex eta) {
  if (parity == Parity::Odd) return wide_series_pair(-3, -1, z, eta);
  return wide_closed_forms(z, eta);
}

// Keeps a recurrence's pair within 2^-600 ... 2^600 of its exponent.
void rescale(Wide& a, Wide& b, std::int64_t& exponent) {
  const double m = std::fmax(norm1(a.value), norm1(b.value));
  double f = 1.0;
  if (m > 0x1p600) {
    f = 0x1p-600;
    exponent = *numerics::add_exponents(exponent, 600);
  } else if (m < 0x1p-600 && m > 0.0) {
    f = 0x1p600;
    exponent = *numerics::add_exponents(exponent, -600);
  } else {
    return;
  }
  a.value = a.value * f;
  a.error *= f;
  b.value = b.value * f;
  b.error *= f;
}

Wide wide_recur_upward(int n, Complex z, Complex eta, const WidePair& base, double sigma) {
  const int p = (n & 1) ? -1 : 0;
  if (n <= p) return base.second;
  std::int64_t e = common_exponent(base.first, base.second);
  Wide lo = aligned(base.first, e), up = aligned(base.second, e);
  const Complex z2 = z * z;
  const Shorthands sh = shorthands(z, eta);
  const double z2_abs = abs(z2);
  // z^2 I_(q+2) = (q+1) I_q - I_(q-2) + eta^(q+1) E (integration by parts).
  for (int q = p; q <= n - 2; q += 2) {
    const Complex h = power_times_e_at(eta, q + 1, sh, e);
    Wide next;
    next.value = ((q + 1.0) * up.value - lo.value + h) / z2;
    next.error = (lo.error + std::fabs(q + 1.0) * up.error + sigma * norm1(h)) / z2_abs + norm1(next.value);
    lo = up;
    up = next;
    rescale(lo, up, e);
  }
  up.exponent = e;
  return up;
}

Wide wide_recur_downward(int n, Complex z, Complex eta, const WidePair& base) {
  const int v = (n & 1) ? -3 : -2;
  if (n >= v) return n == v ? base.first : base.second;
  Wide lo = base.first, up = base.second;
  // I_0 is infinite at z = 0 but enters multiplied by z^2.
  if (is_zero(z)) up = Wide{};
  std::int64_t e = common_exponent(lo, up);
  lo = aligned(lo, e);
  up = aligned(up, e);
  const Complex z2 = z * z;
  const Shorthands sh = shorthands(z, eta);
  const double z2_abs = abs(z2);
  for (int q = v; q >= n + 2; q -= 2) {
    const Complex h = power_times_e_at(eta, q + 1, sh, e);
    Wide next;
    next.value = (q + 1.0) * lo.value - z2 * up.value + h;
    next.error = up.error * z2_abs + std::fabs(q + 1.0) * lo.error + norm1(h);
    up = lo;
    lo = next;
    rescale(lo, up, e);
  }
  lo.exponent = e;
  return lo;
}

// The upward recurrence divides by z^2 at every step and loses digits where
// its terms eta^(q+1) E cancel (small eta: E = exp(f) large); the series,
// whose terms then mostly share a sign, keeps them. The recurrence stands
// where its error is within 64 ulp of the value.
// The closed forms, each replaced by its series where the sum of the two erfc
// terms cancelled more than 64 ulp away (small eta: both terms are near
// E / (z' eta) in size and opposite in their imaginary parts) and the series
// claims the smaller error.
WidePair even_bases(Complex z, Complex eta) {
  WidePair b = wide_closed_forms(z, eta);
  Wide* entry[2] = {&b.first, &b.second};
  for (int i = 0; i < 2; ++i) {
    if (entry[i]->error <= 64.0 * abs(entry[i]->value)) continue;
    const Wide s = wide_series_value(2 * i - 2, z, eta);
    if (isfinite(s.value) && error_at_most(s, *entry[i])) *entry[i] = s;
  }
  return b;
}

Wide upward_or_series(int n, Complex z, Complex eta, const WidePair& base) {
  const Wide r = wide_recur_upward(n, z, eta, base, 1.0);
  if (isfinite(r.value) && r.error <= 64.0 * abs(r.value)) return r;
  const Wide s = wide_series_value(n, z, eta);
  return isfinite(s.value) && error_at_most(s, r) ? s : r;
}

Wide wide_value_with_error(int n, Complex z, Complex eta) {
  const bool odd = (n & 1) != 0;
  if (odd && n >= -3) {
    if (n <= -1) return wide_series_value(n, z, eta);
    return upward_or_series(n, z, eta, wide_base_pair(Parity::Odd, z, eta));
  }
  if (!odd && n >= -2) {
    const WidePair base = even_bases(z, eta);
    if (n == -2) return base.first;
    if (n == 0) return base.second;
    return upward_or_series(n, z, eta, base);
  }
  const Complex x = half_inverse_square(eta * eta);
  const double c = abs(x) - x.re;
  if (c <= kLn10) {
    const Wide s = wide_series_value(n, z, eta);
    if (s.error <= 10.0 * abs(s.value)) return s;
    const Wide r = wide_recur_downward(n, z, eta, wide_base_pair(odd ? Parity::Odd : Parity::Even, z, eta));
    return isfinite(s.value) && error_at_most(s, r) ? s : r;
  }
  if (!odd) {
    const Wide r = wide_recur_downward(n, z, eta, wide_closed_forms(z, eta));
    const double ra = abs(r.value);
    if (r.error <= 10.0 * ra || 10.0 * r.error / ra <= std::exp(c)) return r;
    const Wide s = wide_series_value(n, z, eta);
    return isfinite(s.value) && error_at_most(s, r) ? s : r;
  }
  // Odd: the series for n and the bases (I_-3, I_-1) in one pass from s0 = 0.
  Accumulator acc[3];
  acc[0].n = n;
  acc[1].n = -3;
  acc[2].n = -1;
  Wide out[3];
  run_series(acc, 3, z, eta, {}, out);
  const Wide r = wide_recur_downward(n, z, eta, {out[1], out[2]});
  return isfinite(out[0].value) && error_at_most(out[0], r) ? out[0] : r;
}

}  // namespace

ErfcPieces erfc_pieces(Complex z, Complex eta) {
  const WidePieces p = wide_pieces(z, eta);
  if (p.exponent == 0) return {p.e_minus, p.e_plus, p.z_prime};
  return {numerics::to_complex({p.e_minus, p.exponent}), numerics::to_complex({p.e_plus, p.exponent}), p.z_prime};
}

EstimatePair base_pair(Parity parity, Complex z, Complex eta) {
  if (parity == Parity::Odd) return series_pair(-3, -1, z, eta);
  return closed_forms(z, eta);
}

KambeEstimate recur_upward(int n, Complex z, Complex eta, const EstimatePair& base, double sigma) {
  return narrow(wide_recur_upward(n, z, eta, {widen(base.first), widen(base.second)}, sigma));
}

KambeEstimate recur_downward(int n, Complex z, Complex eta, const EstimatePair& base) {
  return narrow(wide_recur_downward(n, z, eta, {widen(base.first), widen(base.second)}));
}

Complex order_iterator_next(ScaledGammaIterator& it) { return iterator_step(it, scaled_incgamma); }

KambeEstimate series_value(int n, Complex z, Complex eta, std::span<const Complex> table) {
  Accumulator acc;
  acc.n = n;
  Wide out;
  run_series(&acc, 1, z, eta, table, &out);
  return narrow(out);
}

EstimatePair series_pair(int p, int q, Complex z, Complex eta, std::span<const Complex> table) {
  Accumulator acc[2];
  acc[0].n = p;
  acc[1].n = q;
  Wide out[2];
  run_series(acc, 2, z, eta, table, out);
  return {narrow(out[0]), narrow(out[1])};
}

Complex eta_derivative(int n, Complex z, Complex eta) {
  if (underflows_beyond_square(z, eta)) return Complex{};
  return -power_times_e(eta, n, shorthands(z, eta));
}

Complex z_derivative(int n, Complex z, Complex eta) {
  return -(z * intkambe(static_cast<std::int32_t>(std::int64_t{n} + 2), z, eta));
}

KambeEstimate value_with_error(int n, Complex z, Complex eta) { return narrow(wide_value_with_error(n, z, eta)); }

}  // namespace kambe
}  // namespace integrals

namespace {

struct CheckedKambe {
  Complex value;
  bool reliable = true;
};

CheckedKambe intkambe_checked(std::int32_t n, Complex z, Complex eta) {
  namespace k = integrals::kambe;
  // The integrand grows like exp(1/(2t^2)) at t = 0 and, for z = 0, is not
  // integrable at infinity unless n <= -2.
  if (nuvrel::is_zero(eta) || (nuvrel::is_zero(z) && n >= -1)) return {Complex{INFINITY, 0.0}, true};
  if (k::underflows_beyond_square(z, eta)) return {Complex{}, true};
  // At z = 0 off the real axis the series in 1/eta cancels and the
  // recurrences' estimates do not see it: the forms of the origin.
  if (nuvrel::is_zero(z) && eta.im != 0.0) {
    const k::OriginValue o = k::origin_value(n, eta);
    return {numerics::to_complex(o.value), o.reliable};
  }
  // Where the series cancels by more than e^10 and the upward recurrence's
  // error estimate is not to be trusted (small complex eta), the integral
  // along paths of steepest descent, before the estimates are paid for.
  const Complex x = integrals::kambe::half_inverse_square(eta * eta);
  const bool cancelling = abs(x) - x.re > 10.0;
  if (cancelling) {
    if (const auto d = k::descent_value(n, z, eta)) return {numerics::to_complex(*d), true};
  }
  // The error estimates decide between recurrence, closed forms and series;
  // where they promise less than 1e-13, the descent paths.
  const k::Wide e = k::wide_value_with_error(n, z, eta);
  if (!cancelling && !(e.error * 0x1p-52 <= 1e-13 * abs(e.value))) {
    if (const auto d = k::descent_value(n, z, eta)) return {numerics::to_complex(*d), true};
  }
  // An estimate without a finite error bound is no value: beyond the range
  // where neither the recurrence nor the series could carry it, else (a
  // series cut off before it converged) a value without digits.
  if (!std::isfinite(e.error)) {
    const Complex v = k::narrow(e).value;
    return isfinite(v) ? CheckedKambe{v, false} : CheckedKambe{Complex{INFINITY, 0.0}, true};
  }
  // Fewer than three digits left: where neither the recurrence (unstable
  // upward) nor the series (cancelling for |x| well above Re x) holds.
  return {k::narrow(e).value, e.error * 0x1p-52 <= 1e-3 * abs(e.value)};
}

}  // namespace

Complex intkambe(std::int32_t n, Complex z, Complex eta) { return intkambe_checked(n, z, eta).value; }

Result<Complex> intkambe_element(std::int32_t n, Complex z, Complex eta) {
  NUVREL_TRY(integrals::check_kambe_domain(n, z, eta));
  const CheckedKambe v = intkambe_checked(n, z, eta);
  if (!isfinite(v.value)) return Error::special_function(integrals::kOverflowText);
  if (!v.reliable) return Error::not_converged(integrals::kKambePrecisionText);
  return v.value;
}

namespace {

// Derivatives need I_(n+2); beyond the orders any record accepts they are
// refused rather than run recurrences of unbounded length.
bool derivative_order_ok(std::int32_t n) { return label_in_range(n); }

// dI/dz = -z I_(n+2) vanishes at z = 0 where I_(n+2) is finite (n + 2 < 0).
Complex z_partial(std::int32_t n, Complex z, Complex eta) {
  if (n < -2 && nuvrel::is_zero(z)) return Complex{};
  return -(z * intkambe(static_cast<std::int32_t>(std::int64_t{n} + 2), z, eta));
}

Error derivative_error() { return Error::special_function(integrals::kKambeDerivativeText); }

}  // namespace

Result<std::pair<Complex, Complex>> intkambe_pullback(std::int32_t n, Complex z, Complex eta, Complex c) {
  if (nuvrel::is_zero(c)) return std::pair<Complex, Complex>{c, c};
  if (!derivative_order_ok(n)) return derivative_error();
  const Complex dz = z_partial(n, z, eta);
  const Complex de = integrals::kambe::eta_derivative(n, z, eta);
  const Complex rz = conj(dz) * c, re = conj(de) * c;
  if (!isfinite(rz) || !isfinite(re)) return derivative_error();
  return std::pair<Complex, Complex>{rz, re};
}

Result<Complex> intkambe_pushforward(std::int32_t n, Complex z, Complex eta, Complex dz, Complex deta) {
  const bool tz = !nuvrel::is_zero(dz), te = !nuvrel::is_zero(deta);
  if (!tz && !te) return Complex{};
  if (!derivative_order_ok(n)) return derivative_error();
  Complex r{};
  if (tz) r = z_partial(n, z, eta) * dz;
  if (te) r += integrals::kambe::eta_derivative(n, z, eta) * deta;
  if (!isfinite(r)) return derivative_error();
  return r;
}

Result<std::pair<Complex, Complex>> intkambe_pullback_element(std::size_t i, std::span<const std::int32_t> n,
                                                              std::span<const Complex> z,
                                                              std::span<const Complex> eta, Complex c) {
  auto at = [i](auto s) { return s[s.size() == 1 ? 0 : i]; };
  return intkambe_pullback(at(n), at(z), at(eta), c);
}

}  // namespace nuvrel::sf
