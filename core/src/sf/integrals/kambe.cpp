#include "nuvrel/sf/integrals/kambe.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "nuvrel/sf/integrals/erfc.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/labels.hpp"

namespace nuvrel::special {
namespace integrals {
namespace {

constexpr double kSqrtPiOver8 = 0.6266570686577502;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kLn10 = 2.302585092994046;

inline double norm1(Complex v) { return std::fabs(v.re) + std::fabs(v.im); }
inline bool is_zero(Complex v) { return v.re == 0.0 && v.im == 0.0; }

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

Complex scaled_incgamma(double t, Complex w, bool second_sheet) {
  // G(t, 0) = -1/t for t < 0 (DLMF 8.7.3 at z = 0); the integral diverges
  // otherwise.
  if (is_zero(w)) {
    if (t < 0.0) return Complex{-1.0 / t, 0.0};
    return Complex{INFINITY, 0.0};
  }
  Complex g = incgamma(t, w);
  // Once around w = 0: Gamma(t, w) -> 2 Gamma(t) - Gamma(t, w) and
  // w^t -> -w^t for half-integer t (DLMF 8.2.10).
  if (second_sheet) g.re -= 2.0 * std::tgamma(t);
  const Complex p = power_half_integer(w, t);
  if ((representable(g) && representable(p)) || second_sheet) return numerics::complex_div(g, p);
  const FractionValue cf = incgamma_continued_fraction(t, w);
  if (cf.converged) return numerics::cexp(-w) * cf.value;
  return numerics::complex_div(g, p);
}

ScaledGammaIterator::ScaledGammaIterator(double s0, Complex w_, bool sheet)
    : s(s0), w(w_), w_abs(abs(w_)), exp_minus_w(numerics::cexp(-w_)), second_sheet(sheet) {}

namespace kambe {
namespace {

// f(eta) = (1/eta^2 - z^2 eta^2)/2 = x - w, with x = conj(eta^2)/(2|eta^2|^2).
struct Shorthands {
  Complex eta2, x, w, e;
};

Complex half_inverse_square(Complex eta2) { return conj(eta2) / (2.0 * norm(eta2)); }

Shorthands shorthands(Complex z, Complex eta) {
  Shorthands s;
  s.eta2 = eta * eta;
  s.x = half_inverse_square(s.eta2);
  s.w = z * z * s.eta2 * 0.5;
  s.e = numerics::cexp(s.x - s.w);
  return s;
}

Complex z_prime_of(Complex z) { return std::signbit(z.re) && z.re != 0.0 ? -z : z; }

// One accumulator of the series: the order, its start iteration, the sum,
// its magnitude and the running coefficient.
struct Accumulator {
  int n = 0;
  long long k0 = 0;
  Complex sum, coefficient{1.0, 0.0};
  double magnitude = 0.0;
  bool done = false;
};

// I_n = (eta^(n+1)/2) sum_j c_j G((n+1)/2 - j, w) for several orders of equal
// parity in one pass of the iterator; s0 follows the largest order.
void run_series(Accumulator* acc, int count, Complex z, Complex eta, std::span<const Complex> table,
                KambeEstimate* out) {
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
        c = a.coefficient;
      }
      const Complex t = c * g;
      a.sum += t;
      a.magnitude += norm1(t);
      const bool converged = tabled ? norm1(t) <= 1.4e-16 * norm1(a.sum) : abs(t) <= 2e-16 * abs(a.sum);
      const double jd = static_cast<double>(j);
      if (jd >= cap || (j > 3 && jd > x_abs && converged) || !isfinite(a.sum)) a.done = true;
    }
  }
  for (int i = 0; i < count; ++i) {
    const Complex f = numerics::cpowi(eta, static_cast<long long>(acc[i].n) + 1) * 0.5;
    out[i] = {f * acc[i].sum, abs(f) * acc[i].magnitude};
  }
}

// The closed forms of I_-2 and I_0 (errors without the erfc argument terms).
EstimatePair closed_forms(Complex z, Complex eta) {
  const ErfcPieces p = erfc_pieces(z, eta);
  const Complex i2 = mul_i(kSqrtPiOver8 * (p.e_plus - p.e_minus));
  const Complex i0 = kSqrtPiOver8 * (p.e_minus + p.e_plus) / p.z_prime;
  const double err = kSqrtPiOver8 * (abs(p.e_minus) + abs(p.e_plus));
  return {{i2, err}, {i0, err / abs(p.z_prime)}};
}

// The upward recurrence divides by z^2 at every step and loses digits where
// its terms eta^(q+1) E cancel (small eta: E = exp(f) large); the series,
// whose terms then mostly share a sign, keeps them. The recurrence stands
// where its error is within 64 ulp of the value.
KambeEstimate upward_or_series(int n, Complex z, Complex eta, const EstimatePair& base) {
  const KambeEstimate r = recur_upward(n, z, eta, base, 1.0);
  if (isfinite(r.value) && r.error <= 64.0 * abs(r.value)) return r;
  const KambeEstimate s = series_value(n, z, eta);
  return isfinite(s.value) && s.error <= r.error ? s : r;
}

}  // namespace

ErfcPieces erfc_pieces(Complex z, Complex eta) {
  const Complex zp = z_prime_of(z);
  const Complex ze = zp * eta;
  const Complex ie = mul_i(numerics::complex_div(Complex{1.0, 0.0}, eta));
  const Complex um = ze - ie, up = ze + ie;
  // I_0 and I_-2 through erfc (the integrand's exponent completes to
  // -(z' t -+ i/t)^2/2 -+ i z').
  const Complex em = numerics::cexp(-mul_i(zp)) * erfc(um * kInvSqrt2);
  const Complex ep = numerics::cexp(mul_i(zp)) * erfc(up * kInvSqrt2);
  return {em, ep, zp};
}

EstimatePair base_pair(Parity parity, Complex z, Complex eta) {
  if (parity == Parity::Odd) return series_pair(-3, -1, z, eta);
  return closed_forms(z, eta);
}

KambeEstimate recur_upward(int n, Complex z, Complex eta, const EstimatePair& base, double sigma) {
  const int p = (n & 1) ? -1 : 0;
  KambeEstimate lo = base.first, up = base.second;
  if (n <= p) return up;
  const Complex z2 = z * z, e = shorthands(z, eta).e;
  const double z2_abs = abs(z2);
  // z^2 I_(q+2) = (q+1) I_q - I_(q-2) + eta^(q+1) E (integration by parts).
  for (int q = p; q <= n - 2; q += 2) {
    const Complex h = numerics::cpowi(eta, q + 1) * e;
    KambeEstimate next;
    next.value = ((q + 1.0) * up.value - lo.value + h) / z2;
    next.error = (lo.error + std::fabs(q + 1.0) * up.error + sigma * norm1(h)) / z2_abs + norm1(next.value);
    lo = up;
    up = next;
  }
  return up;
}

KambeEstimate recur_downward(int n, Complex z, Complex eta, const EstimatePair& base) {
  const int v = (n & 1) ? -3 : -2;
  KambeEstimate lo = base.first, up = base.second;
  if (n >= v) return n == v ? lo : up;
  // I_0 is infinite at z = 0 but enters multiplied by z^2.
  if (is_zero(z)) up = KambeEstimate{};
  const Complex z2 = z * z, e = shorthands(z, eta).e;
  const double z2_abs = abs(z2);
  for (int q = v; q >= n + 2; q -= 2) {
    const Complex h = numerics::cpowi(eta, q + 1) * e;
    KambeEstimate next;
    next.value = (q + 1.0) * lo.value - z2 * up.value + h;
    next.error = up.error * z2_abs + std::fabs(q + 1.0) * lo.error + norm1(h);
    up = lo;
    lo = next;
  }
  return lo;
}

Complex order_iterator_next(ScaledGammaIterator& it) {
  Complex value;
  if (is_zero(it.w)) {
    value = scaled_incgamma(it.s, it.w, it.second_sheet);
  } else if (it.stack_size > 0) {
    value = it.stack[static_cast<std::size_t>(--it.stack_size)];
  } else if (it.w_abs <= std::fabs(it.s)) {
    // Downward, stable here: G(t - 1) = (w G(t) - e^(-w)) / (t - 1) (DLMF 8.8.2).
    if (it.started) {
      value = (it.w * it.previous - it.exp_minus_w) / it.s;
    } else {
      const double h = it.s + std::fmax(0.0, std::floor(std::fmin(1.0 - it.w_abs, -0.5) - it.s));
      value = scaled_incgamma(h, it.w, it.second_sheet);
      for (double t = h; t > it.s; t -= 1.0) value = (it.w * value - it.exp_minus_w) / (t - 1.0);
    }
  } else {
    // Upward in a block: G(g + 1) = (g G(g) + e^(-w)) / w, values kept for
    // the orders below s.
    const double k = std::fmin(16.0, std::fmax(0.0, std::ceil(it.w_abs + it.s) - 1.0));
    double g = it.s - k;
    value = scaled_incgamma(g, it.w, it.second_sheet);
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

KambeEstimate series_value(int n, Complex z, Complex eta, std::span<const Complex> table) {
  Accumulator acc;
  acc.n = n;
  KambeEstimate out;
  run_series(&acc, 1, z, eta, table, &out);
  return out;
}

EstimatePair series_pair(int p, int q, Complex z, Complex eta, std::span<const Complex> table) {
  Accumulator acc[2];
  acc[0].n = p;
  acc[1].n = q;
  KambeEstimate out[2];
  run_series(acc, 2, z, eta, table, out);
  return {out[0], out[1]};
}

Complex eta_derivative(int n, Complex z, Complex eta) {
  return -(numerics::cpowi(eta, n) * shorthands(z, eta).e);
}

Complex z_derivative(int n, Complex z, Complex eta) {
  return -(z * intkambe(static_cast<std::int32_t>(n + 2), z, eta));
}

KambeEstimate value_with_error(int n, Complex z, Complex eta) {
  const bool odd = (n & 1) != 0;
  if (odd && n >= -3) {
    if (n <= -1) return series_value(n, z, eta);
    return upward_or_series(n, z, eta, base_pair(Parity::Odd, z, eta));
  }
  if (!odd && n >= -2) {
    const EstimatePair base = closed_forms(z, eta);
    if (n == -2) return base.first;
    if (n == 0) return base.second;
    return upward_or_series(n, z, eta, base);
  }
  const Complex x = half_inverse_square(eta * eta);
  const double c = abs(x) - x.re;
  if (c <= kLn10) {
    const KambeEstimate s = series_value(n, z, eta);
    if (s.error <= 10.0 * abs(s.value)) return s;
    const KambeEstimate r = recur_downward(n, z, eta, base_pair(odd ? Parity::Odd : Parity::Even, z, eta));
    return isfinite(s.value) && s.error <= r.error ? s : r;
  }
  if (!odd) {
    const KambeEstimate r = recur_downward(n, z, eta, closed_forms(z, eta));
    const double ra = abs(r.value);
    if (r.error <= 10.0 * ra || 10.0 * r.error / ra <= std::exp(c)) return r;
    const KambeEstimate s = series_value(n, z, eta);
    return isfinite(s.value) && s.error <= r.error ? s : r;
  }
  // Odd: the series for n and the bases (I_-3, I_-1) in one pass from s0 = 0.
  Accumulator acc[3];
  acc[0].n = n;
  acc[1].n = -3;
  acc[2].n = -1;
  KambeEstimate out[3];
  run_series(acc, 3, z, eta, {}, out);
  const KambeEstimate r = recur_downward(n, z, eta, {out[1], out[2]});
  return isfinite(out[0].value) && out[0].error <= r.error ? out[0] : r;
}

}  // namespace kambe
}  // namespace integrals

Complex intkambe(std::int32_t n, Complex z, Complex eta) {
  namespace k = integrals::kambe;
  // The integrand grows like exp(1/(2t^2)) at t = 0 and, for z = 0, is not
  // integrable at infinity unless n <= -2.
  if (integrals::is_zero(eta) || (integrals::is_zero(z) && n >= -1)) return Complex{INFINITY, 0.0};
  if (n == -2) return k::closed_forms(z, eta).first.value;
  if (n == 0) return k::closed_forms(z, eta).second.value;
  // Positive orders need the recurrence's error to know when to replace it.
  return k::value_with_error(n, z, eta).value;
}

Result<Complex> intkambe_element(std::int32_t n, Complex z, Complex eta) {
  NUVREL_TRY(integrals::check_kambe_domain(n, z, eta));
  return intkambe(n, z, eta);
}

Result<std::pair<Complex, Complex>> intkambe_pullback(std::int32_t n, Complex z, Complex eta, Complex c) {
  if (integrals::is_zero(c)) return std::pair<Complex, Complex>{c, c};
  // dI/dz = -z I_(n+2) vanishes at z = 0 where I_(n+2) is finite (n + 2 < 0).
  Complex dz{};
  if (!(n < -2 && integrals::is_zero(z))) {
    const long long m = static_cast<long long>(n) + 2;
    if (m > INT32_MAX) return Error::special_function(integrals::kKambeDerivativeText);
    dz = -(z * intkambe(static_cast<std::int32_t>(m), z, eta));
  }
  const Complex de = integrals::kambe::eta_derivative(n, z, eta);
  const Complex rz = conj(dz) * c, re = conj(de) * c;
  if (!isfinite(rz) || !isfinite(re)) return Error::special_function(integrals::kKambeDerivativeText);
  return std::pair<Complex, Complex>{rz, re};
}

Result<std::pair<Complex, Complex>> intkambe_pullback_element(std::size_t i, std::span<const std::int32_t> n,
                                                              std::span<const Complex> z,
                                                              std::span<const Complex> eta, Complex c) {
  auto at = [i](auto s) { return s[s.size() == 1 ? 0 : i]; };
  return intkambe_pullback(at(n), at(z), at(eta), c);
}

}  // namespace nuvrel::special
