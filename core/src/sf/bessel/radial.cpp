// Radial functions of the spherical and cylindrical waves: the regular and
// outgoing functions of integer degree with two derivatives, the spherical
// pair of the derivative formulas and sequences of spherical Hankel values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "nuvrel/numerics/elementary.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "debye.hpp"
#include "large_order.hpp"
#include "real_axis.hpp"

namespace nuvrel::sf {

namespace {

using numerics::complex_div;

// z^p for a real or complex z, in numerics::cpowi's order of products.
template <class T>
T power(T z, std::uint32_t p) {
  return p == 0 ? T{1.0} : numerics::powu(z, p);
}

// The sums of a real series; those of a complex one are a Radial.
struct RealSums {
  double f{}, df{}, d2f{};
};
template <class T>
using SeriesSums = std::conditional_t<std::is_same_v<T, Complex>, Radial, RealSums>;

// sum_k T_k with T_k = r_k z^2 T_(k-1), and the two derivatives of the sum
// (the second only when Second), from the leading term c z^p (sixteen terms;
// |z| < 1/2). At a real z the real form gives the complex one's real parts.
template <bool Second, class T, class Ratio>
SeriesSums<T> power_series(double c, std::uint32_t p, T z, Ratio r) {
  const T z2 = z * z;
  T t = c * power(z, p);
  T d = p >= 1 ? (c * p) * power(z, p - 1) : T{};
  T s = p >= 2 ? (c * p * (p - 1.0)) * power(z, p - 2) : T{};
  SeriesSums<T> out{t, d, s};
  for (int k = 1; k <= 15; ++k) {
    const double rk = r(k);
    const T tn = (rk * z2) * t;
    const T dn = rk * (z2 * d + 2.0 * z * t);
    if constexpr (std::is_same_v<T, double> && !Second) {
      // the terms fall by more than 24 each (|z| < 1/2): once one is below a
      // quarter ulp of its sum, neither it nor any later one changes the sum
      if (std::fabs(tn) < 0x1p-55 * std::fabs(out.f) && std::fabs(dn) < 0x1p-55 * std::fabs(out.df)) break;
    }
    if constexpr (Second) {
      const T sn = rk * (z2 * s + 4.0 * z * d + 2.0 * t);
      s = sn;
      out.d2f += s;
    }
    t = tn;
    d = dn;
    out.f += t;
    out.df += d;
  }
  return out;
}

// The leading coefficient 1/(2l+1)!! and the term ratio of j_l's series,
// j_l = z^l/(2l+1)!! sum_k (-z^2/2)^k / (k! (2l+3)(2l+5)...(2l+2k+1)) (DLMF 10.53.1).
double spherical_lead(std::uint32_t l) {
  double df = 1.0;
  for (std::uint32_t k = 3; k <= 2 * l + 1; k += 2) df *= k;
  return 1.0 / df;
}
auto spherical_ratio(std::uint32_t l) {
  const double lf = l;
  return [lf](int k) { return -1.0 / (2.0 * k * (2.0 * (lf + k) + 1.0)); };
}

bool all_finite(const Radial& r) { return isfinite(r.f) && isfinite(r.df) && isfinite(r.d2f); }

Error radial_overflow() { return Error::special_function("radial function or derivative overflow"); }

// f' = l f/z - f_(l+1), f'' = l(l+1) f/z^2 - 2 f'/z - f (DLMF 10.51.2, 10.47.1)
Result<Radial> from_pair(std::uint32_t l, Complex f, Complex next, Complex z, bool second = true) {
  const double lf = l;
  const Complex q = complex_div(f, z);
  Radial r;
  r.f = f;
  r.df = lf * q - next;
  if (second) r.d2f = (lf * (lf + 1.0)) * complex_div(q, z) - 2.0 * complex_div(r.df, z) - r.f;
  if (!all_finite(r)) return radial_overflow();
  return r;
}

}  // namespace

namespace bessel {

// The leading coefficients and term ratios of the low degrees, once (the
// same operations as spherical_lead and spherical_ratio).
constexpr std::uint32_t kTabledDegrees = 33;
struct SeriesTable {
  double lead[kTabledDegrees];
  double ratio[kTabledDegrees][16];
};
const SeriesTable kSeriesTable = [] {
  SeriesTable t{};
  for (std::uint32_t l = 0; l < kTabledDegrees; ++l) {
    t.lead[l] = spherical_lead(l);
    for (int k = 1; k < 16; ++k) t.ratio[l][k] = spherical_ratio(l)(k);
  }
  return t;
}();

namespace {
template <class T>
SeriesSums<T> spherical_j_sums(std::uint32_t l, T z) {
  if (l < kTabledDegrees) {
    const double* r = kSeriesTable.ratio[l];
    return power_series<false>(kSeriesTable.lead[l], l, z, [r](int k) { return r[k]; });
  }
  return power_series<false>(spherical_lead(l), l, z, spherical_ratio(l));
}
}  // namespace

Complex spherical_j_series(std::uint32_t l, double x, bool derivative) {
  const SeriesSums<double> s = spherical_j_sums(l, x);
  return {derivative ? s.df : s.f, 0.0};
}

Complex spherical_j_series(std::uint32_t l, Complex z) { return spherical_j_sums(l, z).f; }

Result<Pair> spherical_pair(std::uint8_t kind, double order, Complex z) {
  z = principal_side(z);
  // (their upward recurrence runs through every order: not above the orders of large_order.hpp)
  if (z.im == 0.0 && order <= large_order::kFrom && real_axis::spherical_applies(order, z.re)) {
    // the same values as single_order; the second order may lie beyond the real-axis forms
    Complex v[2];
    const bool both = real_axis::spherical_applies(order + 1.0, z.re) ||
                      (kind == kY && real_axis::spherical_y_applies(order + 1.0, z.re));
    real_axis::spherical(kind, static_cast<std::uint32_t>(order), both ? 2 : 1, z.re, v, nullptr, nullptr);
    if (!both || !isfinite(v[1])) {
      NUVREL_ASSIGN(v[1], single_order(order + 1.0, z, kind, true));
    }
    return Pair{v[0], v[1]};
  }
  if (kind == kJ && z.im == 0.0 && std::fabs(z.re) >= 0.5 && real_axis::spherical_y_applies(order + 1.0, z.re) &&
      real_axis::spherical_y_applies(order, z.re)) {
    // j_n beyond the oscillating region: both values as single_order gives them
    NUVREL_ASSIGN(const Complex a, single_order(order, z, kind, true));
    NUVREL_ASSIGN(const Complex b, single_order(order + 1.0, z, kind, true));
    return Pair{a, b};
  }
  if (kind == kY && z.im == 0.0 && real_axis::spherical_y_applies(order, z.re) &&
      real_axis::spherical_y_applies(order + 1.0, z.re)) {
    // y_n beyond the oscillating region, as single_order gives it; past the
    // largest double the general path below reports it
    Complex v[2];
    real_axis::spherical(kind, static_cast<std::uint32_t>(order), 2, z.re, v, nullptr, nullptr);
    if (isfinite(v[0]) && isfinite(v[1])) return Pair{v[0], v[1]};
  }
  if (kind >= kH1) {
    Result<Pair> p = sequence_length_error(sequence(kind, order + 0.5, z, 2));
    if (p.ok()) {
      const Complex w = spherical_factor(z);
      return Pair{w * p->first, w * p->second};
    }
    // past the largest double the cylindrical pair may be, the spherical not
    if (!p.error().is(Error::Kind::SpecialFunction, kOverflowText)) return p;
  }
  Pair p;
  NUVREL_ASSIGN(p.first, spherical_shifted(order, 1, z, kind));
  NUVREL_ASSIGN(p.second, spherical_shifted(order, 3, z, kind));
  return p;
}

namespace {

// h_(first) ... h_(first + count - 1) as sqrt(pi/(2z)) times the cylindrical
// sequence; where that sequence or a product passes the largest double (|Im z|
// about 700, or |z| below about 1e-150), each value from the scaled form, the
// overflow error only for a value out of range.
Status hankel_run(double first, std::uint64_t count, Complex z, Complex* out) {
  const Result<Sequence> s = sequence(kH1, first + 0.5, z, count);
  if (s.ok()) {
    const Complex w = spherical_factor(z);
    bool fine = true;
    for (std::uint64_t i = 0; i < count; ++i) {
      out[i] = w * (*s)[i];
      fine = fine && isfinite(out[i]);
    }
    if (fine) return ok_status();
  } else if (!s.error().is(Error::Kind::SpecialFunction, kOverflowText)) {
    return s.error();
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    NUVREL_ASSIGN(out[i], spherical_shifted(first + static_cast<double>(i), 1, z, kH1));
    if (!isfinite(out[i])) return package_error(RoutineError::Overflow);
  }
  return ok_status();
}

}  // namespace

Result<Sequence> spherical_hankel_sequence(std::uint32_t first, std::uint32_t last, Complex z) {
  z = principal_side(z);
  const std::uint64_t count = (last > first ? std::uint64_t{last} - first : 0) + 1;
  // real argument: the degrees up to |x| from the real-axis forms, the rest
  // from the Hankel sequence, each value as single_order gives it
  std::uint64_t m = 0;
  if (z.im == 0.0 && real_axis::spherical_applies(first, z.re))
    m = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(real_axis::spherical_top(z.re)) - first + 1);
  NUVREL_ASSIGN(Sequence out, numerics::alloc_buffer<Complex>(count));
  if (m > 0) real_axis::spherical(kH1, first, m, z.re, out.data(), nullptr, nullptr);
  if (m < count) NUVREL_TRY(hankel_run(first + static_cast<double>(m), count - m, z, out.data() + m));
  return out;
}

bool spherical_hankel_start_free(std::uint32_t first, Complex z) {
  z = principal_side(z);
  // on the real axis the degrees up to spherical_top(x) come from one upward
  // recurrence from degree 0 and the rest from one Hankel run from
  // spherical_top(x) + 1: neither depends on where the sequence starts
  return z.im == 0.0 && real_axis::spherical_applies(first, z.re);
}

bool spherical_hankel_start_free(std::uint32_t first, std::uint32_t last, Complex z) {
  z = principal_side(z);
  if (spherical_hankel_start_free(first, z)) return true;
  // Past spherical_top(x) (orders above |x|: no Hankel expansions, no far
  // form), far below order 200, and with more than 8 degrees or a first
  // order below Debye's expansions at single orders (and below those at the
  // turning point): every degree is the K recurrence's value at its order,
  // which starts from order -1/2 whatever the first degree, finalized on its own.
  // Not at x - 0i, x > 0, which takes H2 at the conjugate and J with it.
  // The bound keeps |h_n| far from overflow (|h_n| <= prod ((2k+1)/x + 1)/x),
  // so no run is retried at another scale or degree by degree.
  const double ax = std::fabs(z.re);
  if (!(z.im == 0.0 && !std::signbit(z.im) && ax >= 0.5 && ax < real_axis::kMaxArg && last >= first && last < 200))
    return false;
  if (last < first + 8 && !(last < 100 && !debye::applies(first + 0.5, Complex(ax, 0.0)))) return false;
  if (static_cast<double>(first) <= real_axis::spherical_top(z.re)) return false;
  // log2 y < ilogb(y) + 1
  const int grow = std::ilogb(1.0 / ax) + 1 + static_cast<int>(last) * (std::ilogb((2.0 * last + 1.0) / ax + 1.0) + 1);
  return grow < 900;
}

std::optional<Pair> spherical_hankel_pair_double(std::uint32_t l, double x) {
  // past l = |x| j_l falls below the envelope: the other forms keep its digits
  const double ax = std::fabs(x);
  if (l == 0 || !(l <= ax && ax >= 0.5 && ax < real_axis::kMaxArg)) return std::nullopt;
  // h_0 = (sin x - i cos x)/x, h_1 = (h_0 - exp(i x))/x, h_(n+1) = ((2n+1)/x) h_n - h_(n-1)
  // (DLMF 10.49.6, 10.51.1), also for x < 0; for n <= |x| it neither grows nor decays.
  // Divisions rather than products by 1/x, whose rounding would bias every step alike.
  const auto [s, c] = numerics::sin_cos(x);
  Complex prev{s / x, -c / x};
  Complex h{(prev.re - c) / x, (prev.im - s) / x};
  for (std::uint32_t n = 1; n < l; ++n) {
    const double f = (2.0 * n + 1.0) / x;
    const Complex next{f * h.re - prev.re, f * h.im - prev.im};
    prev = h;
    h = next;
  }
  return Pair{prev, h};
}

}  // namespace bessel

Result<Radial> spherical_radial(std::uint32_t l, Complex z, bool singular, bool second) {
  z = bessel::principal_side(z);
  if (l > 256 || !isfinite(z)) return Error::invalid("require finite argument and 0 <= l <= 256");
  if (singular && z.re == 0.0 && z.im == 0.0) return Error::invalid("outgoing spherical waves are singular at zero");
  if (!singular && abs(z) < 0.5) {
    return power_series<true>(spherical_lead(l), l, z, spherical_ratio(l));
  }
  const std::uint8_t kind = singular ? bessel::kH1 : bessel::kJ;
  if (z.im == 0.0 && bessel::real_axis::spherical_applies(l, z.re)) {
    // the oscillating region of the real axis: value and derivatives rounded once
    Radial r;
    bessel::real_axis::spherical(kind, l, 1, z.re, &r.f, &r.df, second ? &r.d2f : nullptr);
    if (!all_finite(r)) return radial_overflow();
    return r;
  }
  NUVREL_ASSIGN(const bessel::Pair p, bessel::spherical_pair(kind, l, z));
  return from_pair(l, p.first, p.second, z, second);
}

std::vector<Result<Radial>> spherical_radial_sequence(std::uint32_t lmax, Complex z, bool singular) {
  z = bessel::principal_side(z);
  std::vector<Result<Radial>> out;
  out.reserve(lmax);
  auto per_degree = [&] {
    for (std::uint32_t l = static_cast<std::uint32_t>(out.size()) + 1; l <= lmax; ++l)
      out.push_back(spherical_radial(l, z, singular));
    return out;
  };
  // the power series and the edge cases are per-degree forms already
  if (lmax == 0 || lmax > 255 || !isfinite(z) || (z.re == 0.0 && z.im == 0.0) || (!singular && abs(z) < 0.5))
    return per_degree();
  const std::uint8_t kind = singular ? bessel::kH1 : bessel::kJ;
  std::uint32_t real = 0;  // the degrees 1 ... real from the real-axis forms
  if (z.im == 0.0)
    while (real < lmax && bessel::real_axis::spherical_applies(real + 1.0, z.re)) ++real;
  if (real > 0) {
    // an upward recurrence from degree 0: the same values as degree by degree
    std::vector<Complex> f(real), df(real), d2f(real);
    bessel::real_axis::spherical(kind, 1, real, z.re, f.data(), df.data(), d2f.data());
    for (std::uint32_t i = 0; i < real; ++i) {
      const Radial r{f[i], df[i], d2f[i]};
      out.push_back(all_finite(r) ? Result<Radial>(r) : Result<Radial>(radial_overflow()));
    }
  }
  if (real < lmax) {
    // one order sequence for the remaining degrees and the one above them;
    // where it fails, the per-degree forms give each degree's own result
    const std::uint32_t first = real + 1;
    auto seq = bessel::sequence(kind, first + 0.5, z, lmax - first + 2);
    if (!seq.ok()) return per_degree();
    const Complex w = bessel::spherical_factor(z);
    for (std::uint32_t l = first; l <= lmax; ++l) {
      auto r = from_pair(l, w * (*seq)[l - first], w * (*seq)[l - first + 1], z);
      if (!r.ok()) return per_degree();
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<Radial> cylindrical_radial(std::int32_t m, Complex z, bool singular) {
  z = bessel::principal_side(z);
  const std::uint32_t am = m < 0 ? 0u - static_cast<std::uint32_t>(m) : static_cast<std::uint32_t>(m);
  if (am > 256 || !isfinite(z)) return Error::invalid("require finite argument and |m| <= 256");
  // C_(-m) = (-1)^m C_m for J and H1 (DLMF 10.4.1, 10.4.2)
  const double s = (m < 0 && (am & 1u)) ? -1.0 : 1.0;
  if (z.re == 0.0 && z.im == 0.0) {
    if (singular) return Error::invalid("outgoing cylindrical waves are singular at zero");
    // J_m(z) = (z/2)^m/m! (1 - z^2/(4(m+1)) + ...) at z = 0 (DLMF 10.2.2)
    if (am == 0) return Radial{1.0, 0.0, -0.5};
    if (am == 1) return Radial{0.0, s * 0.5, 0.0};
    if (am == 2) return Radial{0.0, 0.0, 0.25};
    return Radial{0.0, 0.0, 0.0};
  }
  const double mf = am;
  Radial r;
  if (!singular && abs(z) < 0.5) {
    // J_m = (z/2)^m/m! sum_k (-z^2/4)^k/(k! (m+1)...(m+k)) (DLMF 10.2.2)
    const double u = s * std::exp(-ln_factorial(static_cast<std::int32_t>(am))) / std::exp2(mf);
    r = power_series<true>(u, am, z, [mf](int k) { return -1.0 / (4.0 * k * (mf + k)); });
  } else {
    NUVREL_ASSIGN(const bessel::Pair p,
                  bessel::sequence_length_error(bessel::sequence(singular ? bessel::kH1 : bessel::kJ, mf, z, 2)));
    // f' = m f/z - C_(m+1), f'' = (m^2/z^2 - 1) f - f'/z (DLMF 10.6.2, Bessel's equation 10.2.1)
    r.f = s * p.first;
    r.df = mf * complex_div(r.f, z) - s * p.second;
    r.d2f = (complex_div(complex_div(mf * mf, z), z) - 1.0) * r.f - complex_div(r.df, z);
  }
  // an overflowing derivative is a failure, as for the spherical functions
  if (!all_finite(r)) return radial_overflow();
  return r;
}

}  // namespace nuvrel::sf
