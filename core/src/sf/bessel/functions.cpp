// Bessel and Hankel functions of any real order, spherical forms, first and
// second derivatives and order sequences, on top of the evaluator of
// non-negative order.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>

#include "nuvrel/sf/bessel.hpp"
#include "debye.hpp"
#include "real_axis.hpp"

namespace nuvrel::sf::bessel {

namespace {

Error non_finite_result() { return Error::special_function("non-finite Bessel result"); }

// A result formed from finite pieces: where their product or difference passed
// the largest double (the spherical factor, 1/z at tiny |z|) so does the
// value, the overflow error; at z = 0 a pole.
Result<Complex> finite_or_overflow(Complex v, Complex z) {
  if (isfinite(v)) return v;
  return z.re == 0.0 && z.im == 0.0 ? Result<Complex>(non_finite_result()) : package_error(RoutineError::Overflow);
}

Result<Complex> routine_one(std::uint8_t kind, double nu, Complex z, long scale = 0) {
  Complex out;
  const RoutineStatus st = routine_scaled(kind, nu, z, 1, scale, &out);
  if (!st.ok) return package_error(st.error);
  return out;
}

bool is_integer(double u) { return u == std::trunc(u); }

// (-1)^u for an integer u >= 0 of any size.
double parity_sign(double u) { return std::fmod(u, 2.0) == 1.0 ? -1.0 : 1.0; }

}  // namespace

Complex spherical_factor(Complex z) {
  z = principal_side(z);
  // pi/(2z) scaled by the larger part of z: -0 in its imaginary part on the
  // negative real axis, whose root is then -i sqrt(pi/(2|z|))
  // (beyond half the largest double 2z would overflow: (pi/2)/z, the same quotient)
  const Complex q = std::fmax(std::fabs(z.re), std::fabs(z.im)) > 8e307
                        ? numerics::complex_div(Complex(1.5707963267948966), z)
                        : numerics::complex_div(Complex(3.141592653589793), 2.0 * z);
  if (isfinite(q)) return numerics::csqrt(q);
  // |z| below about 9e-309: pi/(2z) passes the largest double, its root not
  return numerics::complex_div(Complex(1.2533141373155003), numerics::csqrt(z));
}

namespace {

// The factor times F where a partial product passes the largest double but
// the parts of the result do not (|z| near 5e-309); powers of two are exact.
Complex spherical_times(Complex w, Complex f) {
  const Complex p = w * f;
  if (isfinite(p)) return p;
  const Complex q = (0.25 * w) * f;
  return {4.0 * q.re, 4.0 * q.im};
}

}  // namespace

Result<Complex> shifted_order(double order, int halves, Complex z, std::uint8_t kind, long scale) {
  z = principal_side(z);
  const double nu = order + 0.5 * halves;
  if (nu >= 0.0) return routine_one(kind, nu, z, scale);
  const double u = -nu;
  // sin and cos of pi nu from the exact order, turned by the quarter turns
  // pi halves/2 (sin(a + pi/2) = cos a, cos(a + pi/2) = -sin a), then of pi u = -pi nu
  SinCos sc = sin_cos_pi(std::fabs(order));
  if (order < 0.0) sc.s = -sc.s;
  for (int q = ((halves % 4) + 4) % 4; q > 0; --q) sc = {sc.c, -sc.s};
  sc.s = -sc.s;
  if (kind <= kY && sc.s == 0.0) {
    // F_(-n) = (-1)^n F_n for J and Y (DLMF 10.4.1)
    NUVREL_ASSIGN(const Complex f, routine_one(kind, u, z, scale));
    return sc.c * f;
  }
  if (kind <= kY && sc.c == 0.0) {
    // half-integer u: J_(-u) = -sin(pi u) Y_u, Y_(-u) = sin(pi u) J_u, without the
    // other function, which may lie out of range where this one does not
    NUVREL_ASSIGN(const Complex f, routine_one(kind == kJ ? kY : kJ, u, z, scale));
    return (kind == kJ ? -sc.s : sc.s) * f;
  }
  if (kind <= kY) {
    // J_(-u) = cos(pi u) J_u - sin(pi u) Y_u, Y_(-u) = sin(pi u) J_u + cos(pi u) Y_u (DLMF 10.4.7, 10.4.8)
    NUVREL_ASSIGN(const Complex j, routine_one(kJ, u, z, scale));
    NUVREL_ASSIGN(const Complex y, routine_one(kY, u, z, scale));
    return kind == kJ ? sc.c * j - sc.s * y : sc.c * y + sc.s * j;
  }
  // H1_(-u) = e^(i pi u) H1_u, H2_(-u) = e^(-i pi u) H2_u (DLMF 10.4.6)
  NUVREL_ASSIGN(const Complex h, routine_one(kind, u, z, scale));
  return Complex(sc.c, kind == kH1 ? sc.s : -sc.s) * h;
}

Result<Complex> spherical_shifted(double order, int halves, Complex z, std::uint8_t kind) {
  z = principal_side(z);
  Result<Complex> v = shifted_order(order, halves, z, kind);
  if (v.ok()) return spherical_times(spherical_factor(z), *v);
  // near the top of the range (|Im z| about 700) F may pass the largest double
  // where sqrt(pi/(2z)) F does not: F once more times 2^-s, 2^s about
  // |sqrt(2z/pi)|, the factor first and 2^s last
  const double az = abs(z);
  if (!(az > 8.0) || !v.error().is(Error::Kind::SpecialFunction, kOverflowText)) return v;
  const long s = static_cast<long>(std::ceil(0.5 * std::log2(az / 1.5707963267948966)));
  NUVREL_ASSIGN(const Complex w, shifted_order(order, halves, z, kind, s));
  const Complex f = spherical_factor(z) * w;
  const Complex out{std::ldexp(f.re, static_cast<int>(s)), std::ldexp(f.im, static_cast<int>(s))};
  if (!isfinite(out)) return package_error(RoutineError::Overflow);
  return out;
}

namespace {

Complex combine(std::uint8_t kind, double j, double y) {
  switch (kind) {
    case kJ: return {j, 0.0};
    case kY: return {y, 0.0};
    case kH1: return {j, y};
    default: return {j, -y};
  }
}

// J_n(x) at x + 0i by the evaluator's power series where it takes it for an
// integer order n beyond the oscillating region (orders below Debye's, |x|
// at least its small-argument bound, x^2/4 <= n + 1): its complex operations'
// real parts, which are their bits (the imaginary parts are zeros
// throughout, and the value's is set to +0).
std::optional<double> j_series_on_axis(double n, double x) {
  if (!(n < 50.0 && x >= 1.0 / 64.0 && 0.25 * x * x <= n + 1.0)) return std::nullopt;
  const double h = 0.5 * x;
  double lead = 1.0;
  for (double k = 1.0; k <= n; k += 1.0) lead *= h * (1.0 / (0.0 + k));
  if (!(std::fabs(lead) > 1e-290 && std::fabs(lead) < 1e290)) return std::nullopt;
  const double w = -(h * h);
  double t = 1.0, sum = 1.0;
  for (double k = 1.0; k < 500.0; k += 1.0) {
    t = (t * w) * (1.0 / (k * (k + n)));
    sum += t;
    if (std::fabs(t) <= 0.5 * DBL_EPSILON * std::fabs(sum)) break;
  }
  return lead * sum;
}

// J_n(x) of one integer order n >= 0 at x + 0i: in the oscillating region
// the evaluator's real-axis form; beyond it the evaluator's power series
// where its terms fall fast (x^2/4 <= (n + 1)/2, n < 50), else up to order
// 199 (x >= 1/2) from Y_n and the Wronskian, where the series cancels and
// rounds more and the evaluator's K normalises J through a long recurrence.
std::optional<double> j_on_axis(double n, double x) {
  if (debye::preferred(n, x)) return std::nullopt;
  if (real_axis::spherical_applies(n, x)) {
    double j, y;
    real_axis::integer(static_cast<std::uint32_t>(n), 1, x, false, &j, &y);
    return j;
  }
  double j;
  if (!(n < 50.0 && 0.5 * x * x <= n + 1.0) && n <= 199.0 && x >= 0.5 && x < real_axis::kMaxArg &&
      real_axis::cylindrical_j_beyond(static_cast<std::uint32_t>(n), x, j))
    return j;
  return j_series_on_axis(n, x);
}

// Cylindrical functions of integer and half-integer order (and their first
// derivatives) on the positive real axis, x + 0i, in the oscillating region
// (J of integer order also beyond it, where the power series applies, and
// the Hankel functions there as J + iY of jv's and yv's values): the values
// the evaluator gives there (real_axis::integer, half_integer, its series),
// without its bookkeeping; a derivative from the neighbouring orders of one
// run, which are the single orders' bits. Nothing elsewhere.
std::optional<Complex> axis_cylindrical(double order, double x, std::uint8_t kind, std::uint8_t derivative) {
  if (!(order >= 0.0) || derivative > 1 || debye::preferred(order + derivative, x)) return std::nullopt;
  const double first = std::floor(order);
  const bool integral = order == first;
  if (!integral && order - first != 0.5) return std::nullopt;
  // the orders of the run: order itself, 1 for the derivative at order 0
  // (C_0' = -C_1, DLMF 10.6.2), else order - 1 ... order + 1 (DLMF 10.6.1)
  const bool at_zero = derivative == 1 && order == 0.0;
  if (derivative == 1 && !at_zero && !(order >= 1.0)) return std::nullopt;
  const double lo = derivative == 0 ? first : (at_zero ? 1.0 : first - 1.0);
  const std::size_t count = derivative == 0 || at_zero ? 1 : 3;
  if (!real_axis::spherical_applies(lo + static_cast<double>(count - 1), x)) {
    // integer orders beyond the oscillating region: J of each order from its
    // own form, Y from its upward recurrence (DLMF 10.6.1), stable where Y grows
    if (!integral) return std::nullopt;
    double j[3] = {}, y[3] = {};
    if (kind != kJ) {
      if (!(x >= 0x1p-60 && x < real_axis::kMaxArg && lo + static_cast<double>(count) <= 200.0)) return std::nullopt;
      real_axis::integer(static_cast<std::uint32_t>(lo), count, x, true, j, y);
    }
    for (std::size_t i = 0; i < count; i += 2) {
      if (kind == kY) {
        if (!std::isfinite(y[i])) return std::nullopt;
        continue;
      }
      std::optional<double> a = j_on_axis(lo + static_cast<double>(i), x);
      if (!a && kind != kJ && std::isfinite(y[i])) {
        // (orders from 50, or x below 1/64) J as jv gives it, beside Y as yv
        // gives it: the evaluator's H1, recurred upward over every order in
        // double, would lose tens of ulps in Y
        const Result<Complex> r = routine_one(kJ, lo + static_cast<double>(i), Complex(x, 0.0));
        if (r.ok()) a = r->re;
      }
      if (!a || (kind != kJ && !std::isfinite(y[i]))) return std::nullopt;
      j[i] = *a;
    }
    if (count == 1) return derivative == 0 ? combine(kind, j[0], y[0]) : -combine(kind, j[0], y[0]);
    const Complex d = 0.5 * combine(kind, j[0], y[0]) - 0.5 * combine(kind, j[2], y[2]);
    if (!isfinite(d)) return std::nullopt;
    return d;
  }
  double j[3], y[3];
  const auto n = static_cast<std::uint32_t>(lo);
  if (count == 3) {
    // the difference of the neighbours in double-double, rounded once
    real_axis::derivative(integral, n + 1, x, kind != kJ, j[0], y[0]);
    return combine(kind, j[0], y[0]);
  }
  if (integral) {
    real_axis::integer(n, count, x, kind != kJ, j, y);
  } else {
    real_axis::half_integer(n, count, x, kind != kJ, j, y);
  }
  return derivative == 0 ? combine(kind, j[0], y[0]) : -combine(kind, j[0], y[0]);
}

}  // namespace

Result<Complex> single_order(double order, Complex z, std::uint8_t kind, bool spherical) {
  z = principal_side(z);
  if (spherical && z.im == 0.0 && real_axis::spherical_applies(order, z.re) && !debye::preferred(order + 0.5, z.re)) {
    Complex v;
    real_axis::spherical(kind, static_cast<std::uint32_t>(order), 1, z.re, &v, nullptr, nullptr);
    return v;
  }
  if (spherical && kind == kJ && z.im == 0.0 && std::fabs(z.re) >= 0.5 && real_axis::spherical_y_applies(order, z.re)) {
    // beyond the oscillating region (the orders to 199 that the block above
    // leaves), where j_n decays; near underflow the general path
    double j;
    if (real_axis::spherical_j_beyond(static_cast<std::uint32_t>(order), z.re, j)) return Complex(j, 0.0);
  }
  if (spherical && kind == kY && z.im == 0.0 && real_axis::spherical_y_applies(order, z.re)) {
    // beyond the oscillating region; past the largest double the general path reports it
    Complex v;
    real_axis::spherical(kind, static_cast<std::uint32_t>(order), 1, z.re, &v, nullptr, nullptr);
    if (isfinite(v)) return v;
  }
  if (!spherical && z.im == 0.0 && !std::signbit(z.im) && z.re > 0.0) {
    if (const std::optional<Complex> v = axis_cylindrical(order, z.re, kind, 0)) return *v;
  }
  if (!spherical && kind == kJ && z.im == 0.0 && z.re < 0.0 && order >= 0.0 && order == std::trunc(order) &&
      !debye::preferred(order, -z.re) && real_axis::spherical_applies(order, -z.re)) {
    // J_n(-x) = (-1)^n J_n(x) (DLMF 10.4.1 with 10.11.1), as the evaluator's continuation gives it
    double j, y;
    real_axis::integer(static_cast<std::uint32_t>(order), 1, -z.re, false, &j, &y);
    return Complex(parity_sign(order) * j, 0.0);
  }
  if (spherical) return spherical_shifted(order, 1, z, kind);
  return shifted_order(order, 0, z, kind);
}

Result<Sequence> sequence(std::uint8_t kind, double order, Complex z, std::size_t n) {
  z = principal_side(z);
  if (n == 0) return package_error(RoutineError::Invalid);
  NUVREL_ASSIGN(Sequence out, numerics::alloc_buffer<Complex>(n));
  // the orders below zero: order + j < 0 for j < m
  std::size_t m = 0;
  if (order < 0.0) m = (-order >= static_cast<double>(n)) ? n : static_cast<std::size_t>(std::ceil(-order));
  if (m < n) {
    const double start = m == 0 ? order : order + static_cast<double>(m);
    const RoutineStatus st = routine(kind, std::fmax(start, 0.0), z, n - m, out.data() + m);
    if (!st.ok) return package_error(st.error);
  }
  if (m > 0) {
    // reflections of the orders u = -(order + j), one routine call per
    // function needed, from the smallest u upward
    const double umin = -(order + static_cast<double>(m - 1));
    const bool integral = is_integer(umin);
    NUVREL_ASSIGN(Sequence f, numerics::alloc_buffer<Complex>(m));
    Sequence g;
    // half-integer orders need only the other function (its partner's weight is 0)
    const bool half = kind <= kY && !integral && sin_cos_pi(umin).c == 0.0;
    const bool needs_pair = kind <= kY && !integral && !half;
    const std::uint8_t other = kind == kJ ? kY : kJ;
    const std::uint8_t first_kind = needs_pair ? std::uint8_t{kJ} : (half ? other : kind);
    RoutineStatus st = routine(first_kind, umin, z, m, f.data());
    if (!st.ok) return package_error(st.error);
    if (needs_pair) {
      NUVREL_ASSIGN(g, numerics::alloc_buffer<Complex>(m));
      st = routine(kY, umin, z, m, g.data());
      if (!st.ok) return package_error(st.error);
    }
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = m - 1 - j;  // f[i] is of order u = umin + i
      const double u = -(order + static_cast<double>(j));
      if (kind <= kY && integral) {
        out[j] = parity_sign(u) * f[i];  // DLMF 10.4.1
      } else if (half) {
        const double s = sin_cos_pi(u).s;
        out[j] = (kind == kJ ? -s : s) * f[i];
      } else if (kind <= kY) {
        const SinCos sc = sin_cos_pi(u);  // DLMF 10.4.7, 10.4.8
        out[j] = kind == kJ ? sc.c * f[i] - sc.s * g[i] : sc.c * g[i] + sc.s * f[i];
      } else {
        const SinCos sc = sin_cos_pi(u);  // DLMF 10.4.6
        out[j] = Complex(sc.c, kind == kH1 ? sc.s : -sc.s) * f[i];
      }
    }
  }
  return out;
}

Result<Pair> sequence_length_error(Result<Sequence> seq) {
  if (!seq.ok()) return std::move(seq).error();
  if (seq->size() != 2) return Error::special_function("invalid Bessel sequence length");
  return Pair{(*seq)[0], (*seq)[1]};
}

Result<Pair> hankel1_pair(std::int32_t n, Complex z) {
  if (n == 0) {
    // H1_(-1) = -H1_1 (DLMF 10.4.2)
    NUVREL_ASSIGN(const Pair p, sequence_length_error(sequence(kH1, 0.0, z, 2)));
    return Pair{-p.second, p.first};
  }
  // n - 1 in 64 bits: the most negative n has no 32-bit predecessor
  const double lower = static_cast<double>(static_cast<std::int64_t>(n) - 1);
  return sequence_length_error(sequence(kH1, lower, z, 2));
}

std::uint32_t spherical_block(std::uint8_t kind, std::uint8_t derivative, const double* n, const double* x,
                              Complex* out) {
  return derivative > 1 ? 0 : real_axis::spherical_lanes(kind, derivative == 1, n, x, out);
}

namespace {

// value() off its real-axis and power-series forms.
Result<Complex> general_value(double order, Complex z, std::uint8_t kind, bool spherical, std::uint8_t derivative) {
  Complex v;
  if (derivative == 0) {
    NUVREL_ASSIGN(v, single_order(order, z, kind, spherical));
  } else if (spherical) {
    // f' = (n/z) f_n - f_(n+1), f'' = (n(n+1)/z^2) f_n - (2/z) f' - f_n (DLMF 10.51.2 and the ODE 10.47.1)
    NUVREL_ASSIGN(const Pair p, spherical_pair(kind, order, z));
    const Complex d1 = numerics::complex_div(order, z) * p.first - p.second;
    if (derivative == 1) {
      v = d1;
    } else {
      const Complex nn = numerics::complex_div(numerics::complex_div(order * (order + 1.0), z), z);
      v = nn * p.first - numerics::complex_div(2.0, z) * d1 - p.first;
    }
  } else if (kind >= kH1 && !(derivative == 1 && order == 0.0)) {
    // C' = (C_(nu-1) - C_(nu+1))/2, C'' = (C_(nu-2) - 2 C_nu + C_(nu+2))/4 (DLMF 10.6.7), the neighbouring
    // orders from one sequence
    NUVREL_ASSIGN(const Sequence s, sequence(kind, order - derivative, z, 2u * derivative + 1u));
    // halved before the differences, which may exceed the largest double where the result does not
    if (s.size() == 3) {
      v = 0.5 * s[0] - 0.5 * s[2];
    } else if (s.size() == 5) {
      v = (0.25 * s[0] - 0.5 * s[2]) + 0.25 * s[4];
    } else {
      return Error::special_function("invalid Hankel sequence length");
    }
  } else if (derivative == 1 && order == 0.0) {
    // C_0' = -C_1 (DLMF 10.6.2)
    NUVREL_ASSIGN(const Complex f1, single_order(1.0, z, kind, false));
    v = -f1;
  } else if (derivative == 1) {
    // the neighbouring orders keep the exact fraction of the order for their reflections
    NUVREL_ASSIGN(const Complex lo, shifted_order(order, -2, z, kind));
    NUVREL_ASSIGN(const Complex hi, shifted_order(order, 2, z, kind));
    v = 0.5 * lo - 0.5 * hi;
  } else {
    NUVREL_ASSIGN(const Complex lo, shifted_order(order, -4, z, kind));
    NUVREL_ASSIGN(const Complex mid, shifted_order(order, 0, z, kind));
    NUVREL_ASSIGN(const Complex hi, shifted_order(order, 4, z, kind));
    v = (0.25 * lo - 0.5 * mid) + 0.25 * hi;
  }
  return finite_or_overflow(v, z);
}

// Whether J_(nu+3/2)(z), 0 < |z| < 2, nu > -1/2, may lie below 2^-1022:
// 0F1(; nu + 5/2; -z^2/4) > 0.4 there, Gamma(x) <= x^(x - 1) for x >= 1 first,
// then log-gamma. The same bound keeps nu/|z| below the largest double.
bool j_below_normal(double nu, double az) {
  if (!(az > 0.0 && az < 2.0)) return false;
  const double power = (nu + 1.5) * std::log2(0.5 * az);
  if (power - (nu + 1.5) * std::log2(nu + 2.5) >= -1018.0) return false;
  int sign;
  return power - lgamma_r(nu + 2.5, &sign) * 1.4426950408889634 < -1020.0;
}

// C' = C_(nu-1) - (nu/z) C_nu (DLMF 10.6.2), f_n' = f_(n-1) - ((n+1)/z) f_n
// (DLMF 10.51.2) and the second derivatives from the differential equations
// (DLMF 10.2.1, 10.47.1): only the orders at and below nu.
Result<Complex> lower_derivative(double order, Complex z, std::uint8_t kind, bool spherical, std::uint8_t derivative) {
  if (spherical) {
    NUVREL_ASSIGN(const Complex lo, spherical_shifted(order, -1, z, kind));
    NUVREL_ASSIGN(const Complex f, spherical_shifted(order, 1, z, kind));
    const Complex d1 = lo - numerics::complex_div(order + 1.0, z) * f;
    if (derivative == 1) return finite_or_overflow(d1, z);
    // n(n + 1) - z^2 = (n + 1/2 - z)(n + 1/2 + z) - 1/4, without the cancellation near the turning point
    const double v = order + 0.5;
    const Complex g = (Complex(v) - z) * (Complex(v) + z) - Complex(0.25);
    const Complex c = numerics::complex_div(numerics::complex_div(g, z), z);
    return finite_or_overflow(c * f - numerics::complex_div(2.0, z) * d1, z);
  }
  NUVREL_ASSIGN(const Complex lo, shifted_order(order, -2, z, kind));
  NUVREL_ASSIGN(const Complex f, shifted_order(order, 0, z, kind));
  const Complex d1 = lo - numerics::complex_div(order, z) * f;
  if (derivative == 1) return finite_or_overflow(d1, z);
  const Complex c = numerics::complex_div(numerics::complex_div((Complex(order) - z) * (Complex(order) + z), z), z);
  return finite_or_overflow(c * f - numerics::complex_div(d1, z), z);
}

// The spherical derivatives from a quarter of the pair, times 4 at the end.
Result<Complex> quartered_spherical_derivative(double order, Complex z, std::uint8_t kind, std::uint8_t derivative) {
  NUVREL_ASSIGN(const Complex a, shifted_order(order, 1, z, kind));
  NUVREL_ASSIGN(const Complex b, shifted_order(order, 3, z, kind));
  const Complex w = 0.25 * spherical_factor(z);
  const Complex fa = spherical_times(w, a), fb = spherical_times(w, b);
  const Complex d1 = numerics::complex_div(order, z) * fa - fb;
  Complex v = d1;
  if (derivative == 2) {
    const Complex nn = numerics::complex_div(numerics::complex_div(order * (order + 1.0), z), z);
    v = nn * fa - numerics::complex_div(2.0, z) * d1 - fa;
  }
  return finite_or_overflow(4.0 * v, z);
}

}  // namespace

Result<Complex> value(double order, Complex z, std::uint8_t kind, bool spherical, std::uint8_t derivative) {
  if (!std::isfinite(order) || !isfinite(z) || derivative > 2 || kind > 3)
    return Error::invalid("finite order/argument and derivative 0, 1 or 2 required");
  z = principal_side(z);
  // a subnormal order is order 0
  if (order != 0.0 && std::fabs(order) < DBL_MIN) order = 0.0;

  // integer orders in the oscillating region of the real axis, derivatives included
  // (|x| >= 1/2 there: apart from the power series below)
  // and y_n beyond it, where its upward recurrence is stable; past the largest
  // double the general path reports it
  if (spherical && z.im == 0.0) {
    const bool oscillating = real_axis::spherical_applies(order, z.re);
    if ((oscillating || (kind == kY && real_axis::spherical_y_applies(order, z.re))) &&
        !debye::preferred(order + 0.5, z.re)) {
      Complex f[3];
      real_axis::spherical(kind, static_cast<std::uint32_t>(order), 1, z.re, f, derivative >= 1 ? f + 1 : nullptr,
                           derivative == 2 ? f + 2 : nullptr);
      if (isfinite(f[derivative])) return f[derivative];
      if (oscillating) return non_finite_result();
    }
  }

  // h_n = j_n +- i y_n beyond the oscillating region of the positive real
  // axis (and below x = 1/2), each part from its own real-axis form
  if (spherical && kind >= kH1 && z.im == 0.0 && !std::signbit(z.im) && z.re > 0.0 && derivative < 2 &&
      order >= 0.0 && order <= 199.0 && order == std::trunc(order)) {
    const Result<Complex> j = value(order, z, kJ, true, derivative), y = value(order, z, kY, true, derivative);
    if (j.ok() && y.ok()) return Complex(j->re, kind == kH1 ? y->re : -y->re);
  }

  // j_l near zero from its power series, with both derivatives (in real
  // arithmetic on the positive real axis, the same bits)
  if (spherical && kind == kJ && abs(z) < 0.5 && order == std::trunc(order) && order >= 0.0 && order <= 256.0) {
    if (z.im == 0.0 && !std::signbit(z.im) && z.re > 0.0 && derivative < 2)
      return spherical_j_series(static_cast<std::uint32_t>(order), z.re, derivative == 1);
    NUVREL_ASSIGN(const Radial r, spherical_radial(static_cast<std::uint32_t>(order), z, false));
    return derivative == 0 ? r.f : (derivative == 1 ? r.df : r.d2f);
  }

  // j_nu(0) = 0 for the other orders nu > 0 (j_nu ~ z^nu, DLMF 10.52.1), and
  // so are its derivatives of lower degree, where the factor sqrt(pi/(2z)) alone is not finite
  if (spherical && kind == kJ && z.re == 0.0 && z.im == 0.0 && order > derivative) return Complex(0.0);

  // y_n = (-1)^(n+1) j_(-n-1) at negative integer n (DLMF 10.47.14): the
  // derivative formulas below would cancel for this regular function near 0
  if (spherical && kind == kY && order < 0.0 && order == std::trunc(order) && order >= -257.0) {
    const double m = -order - 1.0;
    NUVREL_ASSIGN(const Complex j, value(m, z, kJ, true, derivative));
    return parity_sign(m) * j;
  }

  // cylindrical values and first derivatives in the oscillating region of the positive real axis
  if (!spherical && z.im == 0.0 && !std::signbit(z.im) && z.re > 0.0) {
    if (const std::optional<Complex> v = axis_cylindrical(order, z.re, kind, derivative)) return *v;
  }

  // j_nu of the other orders near zero from its own series: the order nu + 1/2
  // of the cylindrical function, rounded, would cost |ln z| ulps of nu; and
  // wherever its cylindrical values leave the normal range
  if (spherical && kind == kJ && order > -0.5 && z != Complex(0.0) &&
      (abs(z) < 0.5 || j_below_normal(order, abs(z)))) {
    Complex v;
    if (!spherical_j_small(order, z, derivative, v)) return package_error(RoutineError::Overflow);
    return v;
  }
  Result<Complex> v = general_value(order, z, kind, spherical, derivative);
  if (v.ok() || derivative == 0) return v;
  if (v.error().is(Error::Kind::SpecialFunction, kNoConvergenceText)) {
    // the order above lies beyond the evaluator's reach where this one does not
    Result<Complex> d = lower_derivative(order, z, kind, spherical, derivative);
    if (d.ok()) return d;
  } else if (spherical && v.error().is(Error::Kind::SpecialFunction, kOverflowText)) {
    // f_(nu+1) may pass the largest double where f' does not
    Result<Complex> d = quartered_spherical_derivative(order, z, kind, derivative);
    if (d.ok()) return d;
  }
  return v;
}

}  // namespace nuvrel::sf::bessel
