#include "nuvrel/lattice/ewald.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>

#include "nuvrel/lattice/harmonic.hpp"
#include "nuvrel/lattice/walk.hpp"
#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/exact.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sf/harmonics.hpp"
#include "nuvrel/sf/legendre.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"

namespace nuvrel::lattice::ewald {

namespace {

constexpr Complex kI{0.0, 1.0};
using numerics::kPi;
using numerics::kEps;
constexpr double kSmallSplit = 5.092958178945745;
constexpr const char* kNotConverged = "Ewald sum did not converge within the shell limit";
constexpr const char* kUpperSplitText =
    "Ewald splits with Im(eta^2) > 0 are unsupported; use a real split or eta = 0";
constexpr const char* kLowerSplitText =
    "Ewald splits with Im(eta^2) < 0 are unsupported where Re(k) < 0 < Im(k); use a real split or eta = 0";
constexpr const char* kHint = "; use a larger split (eta = 0 selects one)";
// The folds of the shift and of the Bloch vector round in doubles: n cells
// away they move both by about n 2^-53 cells, and the sum's value by as much
// relative to its scale. Beyond 2^26 cells that is more than half of the
// digits, and from 2^52 on the fold no longer reaches the first cell.
constexpr double kMaxFoldCells = 0x1p26;
constexpr const char* kFarText =
    "Ewald sums require the shift within 2^26 lattice cells and the Bloch vector within 2^26 reciprocal cells "
    "of the origin";

template <class T>
constexpr bool kPlain = num::components<T> == 1;

Error cancellation_error(double g, const char* of);

double big(Complex s) {
  const double a = abs(s);
  return std::isnan(a) ? 1.0 : std::fmax(a, 1.0);
}

template <class T>
T cst(Complex c) {
  return num::constant<T>(c);
}
template <class T>
T cst(double x) {
  return num::constant<T>(Complex{x, 0.0});
}

// Value f, partials df times the partials of x.
template <class T>
T lift(Complex f, Complex df, const T& x) {
  T out = x * df;
  num::comp(out, 0) = f;
  return out;
}

double inv_factorial(std::int32_t n) { return std::exp(-sf::ln_factorial(n)); }

Complex minus_i_power(std::int32_t m) {
  return numerics::cpowi(m >= 0 ? Complex{0.0, -1.0} : Complex{0.0, 1.0}, std::llabs(static_cast<long long>(m)));
}

// ---- reduced terms -----------------------------------------------------------

struct SeriesValue {
  Complex value;
  double magnitude;  // sum of |term|1: the rounding bound is magnitude x eps
};

// S(n) = sum_i (X/2)^i / i! T(n - 2i): an entire series in X; at most 64
// terms, an unfinished series has an infinite magnitude.
// Beyond |X| = 1: S(n) = sigma h^n I_(n-1)(s, v), a Kambe integral with
// h = sqrt(X) (Re h >= 0), s = sqrt(-2 z h^2), v = -i / h, and for odd n the
// sign sigma = +-2 that keeps the path on the sheet of sqrt(z).
SeriesValue reduced_series_kambe(std::int32_t n, Complex z, Complex x) {
  Complex h = numerics::csqrt(x);
  if (h.re < 0.0) h = -h;
  const Complex zp{z.re, z.im == 0.0 ? 0.0 : z.im};
  Complex s = numerics::csqrt(zp * (h * h) * -2.0);
  if (s.im == 0.0) s.im = 1e-100;
  Complex v = Complex{0.0, -1.0} / h;
  double sigma = 2.0;
  if (n & 1) {
    const Complex u = conj(numerics::csqrt(Complex{z.re, z.im == 0.0 ? -0.0 : z.im}));
    const Complex sv = s * v;
    if (sv.im * u.im > sv.re * u.re) {
      sigma = -2.0;
      v = -v;
    }
  }
  const sf::integrals::KambeEstimate k = sf::integrals::kambe::value_with_error(n - 1, s, v);
  const Complex hn = numerics::cpowi(h, n);
  return {hn * k.value * sigma, std::fabs(sigma) * abs(hn) * (k.error + 8.0 * abs(k.value))};
}

SeriesValue reduced_series_plain(std::int32_t n, Complex z, Complex x) {
  if (x.re == 0.0 && x.im == 0.0) return {reduced_term(n, z), 0.0};
  if (abs(x) > 1.0) return reduced_series_kambe(n, z, x);
  const Complex b = x * 0.5;
  Complex c{1.0, 0.0}, s{};
  double m = 0.0;
  const double ax = abs(x);
  for (int i = 0; i < 64; ++i) {
    if (i > 0) {
      c = c * b / Complex{static_cast<double>(i), 0.0};
      if (c.re == 0.0 && c.im == 0.0) return {s, m};
    }
    const Complex t = c * reduced_term(n - 2 * i, z);
    s = s + t;
    m += norm1(t);
    if (i > 0 && norm1(t) <= m * 5.551115123125783e-17 && i >= ax) return {s, m};
  }
  return {s, std::numeric_limits<double>::infinity()};
}

// S(n) of an odd n on either side of the cut of a real z < 0: below it as
// the series is taken, above it (upper) by the reflection
// S(n; z + i0, X) = -conj(S(n; z - i0, conj X)).
SeriesValue reduced_series_side(std::int32_t n, Complex z, Complex x, bool upper) {
  if (!upper) return reduced_series_plain(n, z, x);
  const SeriesValue s = reduced_series_plain(n, z, conj(x));
  return {-conj(s.value), s.magnitude};
}

// S(n) in T: partials S(n + 2) dz + S(n - 2) dX / 2.
template <class T>
T reduced_series(std::int32_t n, const T& z, const T& x, double& magnitude, bool upper = false) {
  const Complex z0 = num::value(z), x0 = num::value(x);
  const SeriesValue s = reduced_series_side(n, z0, x0, upper);
  magnitude += s.magnitude;
  if constexpr (kPlain<T>) {
    return s.value;
  } else {
    T out = z * reduced_series_side(n + 2, z0, x0, upper).value +
            x * (reduced_series_side(n - 2, z0, x0, upper).value * 0.5);
    num::comp(out, 0) = s.value;
    return out;
  }
}

// ---- the reciprocal kernel of one vector -------------------------------------

template <class T>
struct ReciprocalData {
  LatticeSumMode mode;
  std::uint64_t dim = 0;
  T k{}, k2{}, volume{};
  Vec3Of<T> shift{};
  Complex eta{};
};

// The term of q = kpar + G before its phase exp(-i r . q).
template <class T>
Result<T> reciprocal_kernel(const ReciprocalData<T>& d, const Vec3Of<T>& q, const T& q2, const T& x,
                            double& magnitude) {
  const Complex eta = d.eta, eta2 = eta * eta;
  const T& k = d.k;
  const T common = -(num::exp(-x) / x) * (Complex{1.0, 0.0} / eta2);  // R / eta^2
  const std::int32_t m = d.mode.m;
  const std::int32_t am = m < 0 ? -m : m;
  const double s = m < 0 ? -1.0 : 1.0;
  const Complex is{0.0, s};
  if (d.mode.cylindrical()) {
    if (d.dim == 2) {
      const T u = (q[0] + q[1] * is) / k;
      return num::powi(u, am) * common * (Complex{0.0, 2.0} * minus_i_power(m)) / (d.k2 * d.volume);
    }
    if (d.dim != 1) return Error::invalid("invalid lattice dimension");
    // Lattice on the x axis.
    const T dd = k * d.shift[1] * Complex{s, 0.0};
    const T e = q[0] / k;
    Complex ep = eta;
    if (num::value(k).re * eta.re < num::value(k).im * eta.im) ep = -eta;
    // The order's root is gamma = sqrt(2) k ep i sqrt(x), sqrt(x) taken with
    // Re >= 0. On the cut of a real x < 0 (a real k, or the zeroth order at a
    // real split) the side that gives the decaying root is chosen; below it
    // (+k ep) unless -k ep is the root on k's side, which only a Re k < 0
    // makes so.
    const Complex x0 = num::value(x), kv = num::value(k);
    const bool upper = x0.im == 0.0 && x0.re < 0.0 && kv.re < 0.0 && numerics::negates_to_normal_root(kv * ep, kv);
    const Complex b0 = Complex{1.0, 0.0} / (ep * 1.4142135623730951);
    const T xx = (dd * eta) * (dd * eta);
    T sigma{};
    double err = 0.0;
    Complex bw = b0;
    for (std::int32_t w = 0; w <= am; ++w) {
      T o{};
      for (std::int32_t i = w; i <= std::min(am, 2 * w); ++i) {
        const double c = std::exp(sf::ln_factorial(am) - sf::ln_factorial(2 * w - i) -
                                  sf::ln_factorial(am - i) - sf::ln_factorial(i - w) -
                                  i * 0.6931471805599453);
        o = o + num::powi(-dd, 2 * w - i) * num::powi(e, am - i) * Complex{c, 0.0};
      }
      if (!(num::value(o).re == 0.0 && num::value(o).im == 0.0) || !kPlain<T>) {
        double mag = 0.0;
        const T t = o * bw;
        sigma = sigma + t * reduced_series(1 - 2 * w, x, xx, mag, upper);
        err += mag * norm1(num::value(t));
      }
      bw = bw * (2.0 * eta2);
    }
    const T f = cst<T>(2.0 * minus_i_power(m) / 1.7724538509055159) / (k * d.volume);
    magnitude += err * norm1(num::value(f));
    return sigma * f;
  }
  const std::uint32_t l = d.mode.l;
  if (d.dim == 3) {
    const T nh = inputs::harmonic<T>(l, m, q);
    const T kl = num::powi(k, static_cast<std::int32_t>(l));
    return nh / kl * common * (Complex{0.0, 2.0 * kPi} * minus_i_power(static_cast<std::int32_t>(l))) /
           (k * k * k * d.volume);
  }
  const auto li = static_cast<std::int32_t>(l);
  const double root = std::exp((sf::ln_factorial(li + m) + sf::ln_factorial(li - m)) / 2.0);
  if (d.dim == 2) {
    const T dd = k * d.shift[2];
    const T u = (q[0] + q[1] * is) / k;
    const T xx = (dd * eta) * (dd * eta);
    // A shift in the lattice plane (D = 0) leaves only the powers (-D)^0 in
    // the value; the partials also take (-D)^1 (zero value, slope -dD), which
    // carries the z-derivative of the sums that vanish there for odd l - |m|.
    const bool dzero = num::value(dd).re == 0.0 && num::value(dd).im == 0.0;
    const std::int32_t lm = li - am;
    const std::int32_t top_power = !dzero ? lm : kPlain<T> ? 0 : 1;
    const std::int32_t count = (lm + top_power) / 2;
    const T uam = num::powi(u, am);
    T sigma{};
    double err = 0.0;
    Complex bc = Complex{1.0, 0.0} / (eta * 1.4142135623730951);
    for (std::int32_t c = 0; c <= count; ++c) {
      T w{};
      for (std::int32_t big_l = std::max(c, 2 * c - top_power); big_l <= std::min(2 * c, lm); ++big_l) {
        if ((lm - big_l) % 2 != 0) continue;
        const double f = inv_factorial(2 * c - big_l) * inv_factorial(big_l - c) *
                         inv_factorial((li + am - big_l) / 2) * inv_factorial((lm - big_l) / 2);
        w = w + num::powi(-dd, 2 * c - big_l) * num::powi(q2, (lm - big_l) / 2) * Complex{f, 0.0};
      }
      w = w * uam;
      if (!(num::value(w).re == 0.0 && num::value(w).im == 0.0) || !kPlain<T>) {
        double mag = 0.0;
        const T t = w * bc;
        sigma = sigma + t * reduced_series(1 - 2 * c, x, xx, mag);
        err += mag * norm1(num::value(t));
      }
      bc = bc * (2.0 * eta2);
    }
    const double p2 = std::pow(-2.0, static_cast<double>(l));
    const T f = cst<T>(minus_i_power(m) * (std::sqrt(2.0 * l + 1.0) * root / p2)) / (d.k2 * d.volume);
    magnitude += err * norm1(num::value(f));
    return sigma * f;
  }
  if (d.dim != 1) return Error::invalid("invalid lattice dimension");
  // Lattice on the z axis.
  const T rho2 = d.shift[0] * d.shift[0] + d.shift[1] * d.shift[1];
  const T qq = d.k2 * rho2;
  const T e = q[2] / k;
  const T a = -(k * (d.shift[0] + d.shift[1] * is));
  const T xx = qq * eta2;
  const T aam = num::powi(a, am);
  T sum{};
  double err = 0.0;
  Complex bc = numerics::cpowi(eta2 * 0.5, am);
  for (std::int32_t c = am; c <= li; ++c) {
    T cc{};
    for (std::int32_t w = c; w <= std::min(li, 2 * c - am); ++w) {
      if ((am - w) % 2 != 0) continue;
      const double f = inv_factorial(c - (w + am) / 2) * inv_factorial(c - (w - am) / 2) * inv_factorial(li - w) *
                       inv_factorial(w - c);
      cc = cc + num::powi(qq, (2 * c - w - am) / 2) * num::powi(e, li - w) * Complex{f, 0.0};
    }
    cc = cc * aam;
    if (!(num::value(cc).re == 0.0 && num::value(cc).im == 0.0) || !kPlain<T>) {
      double mag = 0.0;
      const T sv = reduced_series(-2 * c, x, xx, mag);
      const T t = cc * bc;
      sum = sum + t * sv;
      err += mag * norm1(num::value(t));
    }
    bc = bc * (eta2 * 0.5);
  }
  const T f = cst<T>(minus_i_power(li - m) * Complex{0.0, -1.0} * (std::sqrt((2.0 * l + 1.0) / kPi) * root / 2.0)) /
              (k * d.volume);
  magnitude += err * norm1(num::value(f));
  return f * sum;
}

// ---- the real-space term of one point ---------------------------------------

// I_n(z, eta) with dI/dz = -z I_(n+2) in the partials; for the split
// derivative (duals of part 4) the value 0 and dI/deta.
template <class T>
T kambe(std::int32_t n, const T& z, Complex eta, bool split_derivative, double& error) {
  const Complex z0 = num::value(z);
  if (split_derivative) {
    T out{};
    if constexpr (!kPlain<T>) num::comp(out, 1) = sf::integrals::kambe::eta_derivative(n, z0, eta);
    return out;
  }
  const sf::integrals::KambeEstimate ke = sf::integrals::kambe::value_with_error(n, z0, eta);
  const Complex v = ke.value;
  error = ke.error;
  if constexpr (kPlain<T>) {
    return v;
  } else {
    return lift(v, -z0 * sf::intkambe(n + 2, z0, eta), z);
  }
}

template <class T>
struct RealData {
  LatticeSumMode mode;
  const LatticeSumInput<T>* input = nullptr;
  std::array<Vec3Of<T>, 3> rows{};
  Complex eta{};
  bool split_derivative = false;
  OrderRunCache* cache = nullptr;  // plain spherical sums of an order run
  std::size_t visits = 0;
};

// The real-space term of a plain spherical sum from the run's cache: what
// does not depend on the order is computed by the first element to reach
// the point and read back by the others (the first 1024 points).
Status real_term_cached(RealData<Complex>& d, ShellContext<Complex>& ctx, const std::int64_t (&n)[3]) {
  const LatticeSumInput<Complex>& in = *d.input;
  OrderRunCache& cache = *d.cache;
  const std::size_t i = d.visits++;
  OrderRunCache::RealEntry e;
  if (i < cache.real_entries.size()) {
    e = cache.real_entries[i];
  } else {
    const double c[3] = {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
    const Vec3Of<Complex> r = inputs::lattice_point(in.dim, c, d.rows.data());
    e.offset = {-in.shift[0], -in.shift[1], -in.shift[2]};
    for (std::uint64_t j = 0; j < in.dim; ++j) e.offset[in.axes[j]] = e.offset[in.axes[j]] - r[j];
    const Complex zero{};
    const auto& x = e.offset;
    e.kambe = zero;
    if (!(x[0] == zero && x[1] == zero && x[2] == zero)) {
      const Complex z = in.k * num::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
      e.kambe = sf::integrals::kambe::value_with_error(2 * static_cast<std::int32_t>(d.mode.l), z, d.eta).value;
      ++cache.kambe_evaluations;
    }
    Complex phase_arg{};
    for (std::uint64_t j = 0; j < in.dim; ++j) phase_arg = phase_arg + in.bloch[j] * r[j];
    e.phase = num::exp(kI * phase_arg);
    if (i < OrderRunCache::kRealEntries) cache.real_entries.push_back(e);
  }
  const Complex zero{};
  const auto& x = e.offset;
  if (x[0] == zero && x[1] == zero && x[2] == zero) return ok_status();
  const auto l = static_cast<std::int32_t>(d.mode.l);
  const Complex h = num::powi(in.k, l) * inputs::harmonic<Complex>(d.mode.l, d.mode.m, x) *
                    Complex{0.0, -0.7978845608028654};
  return shells::add_point_term(ctx, h * e.kambe * e.phase);
}

template <class T>
Status real_term(const RealData<T>& d, ShellContext<T>& ctx, const std::int64_t (&n)[3]) {
  const LatticeSumInput<T>& in = *d.input;
  const double c[3] = {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
  const Vec3Of<T> r = inputs::lattice_point(in.dim, c, d.rows.data());
  Vec3Of<T> x{-in.shift[0], -in.shift[1], -in.shift[2]};
  for (std::uint64_t j = 0; j < in.dim; ++j) x[in.axes[j]] = x[in.axes[j]] - r[j];
  const Complex zero{};
  if (num::value(x[0]) == zero && num::value(x[1]) == zero && num::value(x[2]) == zero) return ok_status();
  const T rho = num::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  const T z = in.k * rho;
  T h;
  std::int32_t order;
  const std::int32_t m = d.mode.m;
  if (d.mode.cylindrical()) {
    const std::int32_t am = m < 0 ? -m : m;
    order = 2 * am - 1;
    const double s = (m < 0 && (am & 1)) ? -1.0 : 1.0;
    const T t = in.k * (x[0] + x[1] * Complex{0.0, m < 0 ? -1.0 : 1.0});
    h = num::powi(t, am) * Complex{0.0, -2.0 * s / kPi};
  } else {
    const auto l = static_cast<std::int32_t>(d.mode.l);
    order = 2 * l;
    h = num::powi(in.k, l) * inputs::harmonic<T>(d.mode.l, m, x) * Complex{0.0, -0.7978845608028654};
  }
  T phase_arg{};
  for (std::uint64_t j = 0; j < in.dim; ++j) phase_arg = phase_arg + in.bloch[j] * r[j];
  double error = 0.0;
  const T w = num::exp(kI * phase_arg);
  const T term = h * kambe(order, z, d.eta, d.split_derivative, error) * w;
  // The Kambe integral's own error joins the rounding bound of a
  // compensated (small-split) sum.
  if (ctx.accumulator->compensated && error != 0.0)
    ctx.accumulator->magnitudes[0] += error * norm1(num::value(h)) * norm1(num::value(w));
  return shells::add_point_term(ctx, term);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(Complex a, Complex b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }

// The first element of a run keys the cache with its sum; any other sum is
// refused rather than summed over points that are not its own.
template <class T>
Status claim_cache(OrderRunCache& cache, const LatticeCell& cell, const LatticeSumInput<T>& in, const Vec3& shift,
                   Complex eta) {
  const Complex k = num::value(in.k);
  if (!cache.keyed) {
    cache.keyed = true;
    cache.k = k;
    cache.eta = eta;
    cache.shift = shift;
    cache.bloch = cell.bloch;
    cache.rows = cell.rows;
    cache.dim = cell.dim;
    return ok_status();
  }
  bool same = same_bits(cache.k, k) && same_bits(cache.eta, eta) && cache.dim == cell.dim;
  for (int c = 0; c < 3; ++c) same = same && same_bits(cache.shift[c], shift[c]) && same_bits(cache.bloch[c], cell.bloch[c]);
  for (int c = 0; c < 9; ++c) same = same && same_bits(cache.rows[c], cell.rows[c]);
  if (!same)
    return Error::invalid("an order-run cache serves one wavenumber, lattice, Bloch vector, shift and split");
  return ok_status();
}

// ---- the spectral form of a chain ---------------------------------------------

// A spherical sum on a 1D lattice along z as one sum over the diffraction
// orders n: beta = kpar + n b, gamma = sqrt(k^2 - beta^2) (Im >= 0),
// S = phi [C ((x + i s y) / (k rho^2))^|m| sum_n (gamma rho)^|m| H_|m|(gamma rho)
//          P~_l^m(beta / k) exp(-i beta z) - R], R the real-space part for the
// reciprocal part alone. No value on the chain's line, at a diffraction
// threshold, or when the orders do not settle by 513.
template <class T>
struct SpectralSum {
  T value;
  double error;  // of the value, in units of eps
};

template <class T>
std::optional<SpectralSum<T>> spectral_sum(const LatticeSumMode& mode, const LatticeSumInput<T>& in, const T& kpar,
                                           const T& b, const T& phi, const ShellAccumulator<T>* real) {
  const T& k = in.k;
  const Complex k0 = num::value(k), b0 = num::value(b), kp0 = num::value(kpar);
  const T rho = num::sqrt(in.shift[0] * in.shift[0] + in.shift[1] * in.shift[1]);
  const double rr = num::value(rho).re;
  const auto l = static_cast<std::int32_t>(mode.l);
  const std::int32_t m = mode.m, am = m < 0 ? -m : m;
  if (!(abs(b0) > 0.0) || !(k0.re > 0.0) || !(rr > 0.0)) return std::nullopt;
  if (!((abs(k0) + abs(kp0) + (l + 1) / rr + 45.0 / rr) / abs(b0) <= 512.0)) return std::nullopt;
  const T k2 = k * k;
  const double beyond_at = (l + 1) / rr + abs(k0);
  T sum{};
  double err = 0.0, total = 0.0, jtotal = 0.0;
  int small = 0;
  bool converged = false;
  for (int g = 0; g <= 513 && !converged; ++g) {
    double mg = 0.0, jg = 0.0;
    for (int sgn : {1, -1}) {
      if (g == 0 && sgn < 0) break;
      const T beta = b * Complex{static_cast<double>(sgn * g), 0.0} + kpar;
      T w = k2 - beta * beta;
      if (num::value(w).im == 0.0) num::comp(w, 0).im = 0.0;
      if (abs(num::value(w)) <= 1e-14 * abs(num::value(k2))) return std::nullopt;
      T gamma = num::sqrt(w);
      if (num::value(gamma).im < 0.0) gamma = -gamma;
      const T zh = gamma * rho;
      const Complex zh0 = num::value(zh);
      auto pair = sf::bessel::hankel1_pair(am, zh0);
      if (!pair.ok()) return std::nullopt;
      // F(z) = z^|m| H_|m|(z), F'(z) = z^|m| H_(|m|-1)(z): the pair holds
      // (H_(|m|-1), H_|m|), H_-1 = -H_1 for m = 0.
      const Complex zp = numerics::cpowi(zh0, am);
      const T f = lift(zp * pair.value().second, zp * pair.value().first, zh);
      const double sc = std::fmax(std::fabs(k0.re), std::fabs(k0.im));
      const T c = (beta * (1.0 / sc)) / (k * (1.0 / sc));
      T p;
      if constexpr (kPlain<T>) {
        p = sf::legendre::lpmv_top(l, m, c).top;
      } else {
        numerics::Jet<1> cj;
        cj.v = num::value(c);
        cj.d[0] = Complex{1.0, 0.0};
        const numerics::Jet<1> pj = sf::legendre::lpmv_top_with_derivative(l, m, cj).top;
        p = lift(pj.v, pj.d[0], c);
      }
      const T e = num::exp(beta * in.shift[2] * Complex{0.0, -1.0});
      const T term = f * p * e;
      if (!num::is_finite(term)) return std::nullopt;
      sum = sum + term;
      err += norm1(num::value(term)) * (abs(num::value(beta) * num::value(in.shift[2])) + abs(zh0) + l + 8.0);
      mg += abs(num::value(term));
      jg += num::largest_modulus(term);
    }
    total += mg;
    jtotal += jg;
    const bool beyond = g * abs(b0) - abs(kp0) > beyond_at;
    if (beyond && mg <= 1e-18 * total && jg <= 1e-18 * jtotal) {
      if (++small > 1) converged = true;
    } else {
      small = 0;
    }
  }
  if (!converged) return std::nullopt;
  const Complex cc = minus_i_power(l) * numerics::cpowi(Complex{0.0, 1.0}, am) *
                     ((am & 1 ? -1.0 : 1.0) * sf::harmonics::normalization(l, m) * kPi);
  const T big_c = cst<T>(cc) / (k * in.abs_volume);
  const T q = in.shift[0] + in.shift[1] * Complex{0.0, m < 0 ? -1.0 : 1.0};
  const T f = num::powi(q / (k * rho * rho), am);
  const T a = big_c * f;
  if (err != 0.0) err *= norm1(num::value(a));
  T t = a * sum;
  if (real != nullptr) {
    t = t - real->sum;
    err += 64.0 * norm1(num::value(real->sum));
  }
  if (err != 0.0) err *= norm1(num::value(phi));
  return SpectralSum<T>{t * phi, err};
}

// ---- the self term ----------------------------------------------------------

// Only the degrees and orders that can be nonzero at the origin are
// evaluated: l = 0 (and l = 1 through shift partials) or |m| = 0 (and 1), so
// that a vanishing factor never meets an infinite incomplete gamma value.
template <class T>
T self_term(const LatticeSumMode& mode, const T& k, Complex eta, const Vec3Of<T>& r) {
  constexpr bool partials = num::components<T> > 2;  // only jets carry shift partials
  const std::int32_t label = mode.cylindrical() ? (mode.m < 0 ? -mode.m : mode.m) : static_cast<std::int32_t>(mode.l);
  if (label > (partials ? 1 : 0)) return T{};
  const Complex e2 = eta * eta;
  const double n2 = norm(e2);
  const double v = 0.5 * e2.im / n2;
  const Complex z{-0.5 * e2.re / n2, v == 0.0 ? -0.0 : v};
  Complex kp = num::value(k);
  if (kp.im == 0.0) kp.im = 0.0;
  const Complex w = (kp * kp * 0.5) * eta * eta;
  const double nb = std::round((2.0 * std::atan2(kp.im, kp.re) - kPi - std::atan2(w.im, w.re) - std::atan2(z.im, z.re)) /
                               (2.0 * kPi));
  if (!mode.cylindrical()) {
    const std::int32_t l = label;
    const double a = -l - 0.5;
    Complex g = sf::incgamma(a, z);
    if (std::fmod(nb, 2.0) != 0.0) g = Complex{2.0 * std::tgamma(a), 0.0} - g;
    const T kl = num::powi(k, l);
    const T y = inputs::harmonic<T>(static_cast<std::uint32_t>(l), mode.m, r);
    return (y * kl) * (g * (std::pow(2.0, -l - 1.0) / 1.7724538509055159));
  }
  const std::int32_t n = label;
  const Complex g = sf::incgamma(-n, z);
  const double t = (n & 1) ? -1.0 : 1.0;
  const Complex gp = g - Complex{0.0, 2.0 * kPi * nb * t * inv_factorial(n)};
  const double s = (mode.m < 0 && (n & 1)) ? -1.0 : 1.0;
  const T q = r[0] + r[1] * Complex{0.0, mode.m < 0 ? -1.0 : 1.0};
  const T wn = num::powi(k * q * 0.5, n);
  return wn * (Complex{0.0, s / kPi} * gp);
}

// ---- bookkeeping ------------------------------------------------------------

template <class T>
std::array<Vec3Of<T>, 3> rows_of(const std::array<T, 9>& rows, const BasisReduction& red) {
  std::array<Vec3Of<T>, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = {rows[3 * i], rows[3 * i + 1], rows[3 * i + 2]};
  if (!red.present) return out;
  std::array<Vec3Of<T>, 3> reduced;
  for (int i = 0; i < 3; ++i) {
    const double t[3] = {red.transform[3 * i], red.transform[3 * i + 1], red.transform[3 * i + 2]};
    reduced[i] = inputs::lattice_point(3, t, out.data());
  }
  return reduced;
}

// The cancellation test of a finished sum S = phi (self + parts): per
// component the bound 8 |self|1 + sum over the parts of |sum|1 + their
// magnitudes, carried through phi's partials; the value against
// max(|S|, 1), each partial against |dS| + max(|S|, 1) times its scale
// (1/|k| for d/dk and d/dkpar, |k| for the shift and the lattice entries),
// for the partials whose bit (j - 1 for component j) is set in `partials`.
// Returns the value's bound.
template <class T>
Result<double> check_cancellation(const T& self, std::initializer_list<const ShellAccumulator<T>*> parts, const T& phi,
                                  const T& s, std::uint64_t dim, double abs_k, bool check_value, std::uint32_t partials,
                                  double extra = 0.0) {
  constexpr int n = num::components<T>;
  std::array<double, n> c{};
  for (int j = 0; j < n; ++j) c[j] = 8.0 * norm1(num::comp(self, j));
  for (const ShellAccumulator<T>* p : parts)
    if (p != nullptr)
      for (int j = 0; j < n; ++j) c[j] = norm1(num::comp(p->sum, j)) + (p->magnitudes[j] + c[j]);
  const double m = check_value ? big(num::value(s)) : 1.0;
  if (check_value) {
    const double g = std::fma(c[0], kEps, extra) / m;
    if (std::isnan(g) || g > 0.001) return cancellation_error(g, "of max(|S|, 1)");
  }
  for (int j = 1; j < n; ++j) {
    const int slot = j - 1;  // d/dk, d/dr (3), d/dkpar (d), d/da (d d); a dual's one slot is d/dk
    if ((partials >> slot) & 1u) {
      const bool inverse = slot == 0 || (slot >= 4 && slot < 4 + static_cast<int>(dim));
      const double scale = inverse ? 1.0 / abs_k : abs_k;
      const double u = std::fma(abs(num::comp(phi, j)), c[0], c[j]);
      const double a = std::fma(u, kEps, extra) / std::fma(m, scale, abs(num::comp(s, j)));
      if (std::isnan(a) || a > 0.001) return cancellation_error(a, "of |dS| + max(|S|, 1) s in a derivative");
    }
  }
  return c[0];
}


// The partial slots of a sum zero by symmetry that are zero too: those in
// which no geometry input is seeded (a change of k keeps the symmetry; one of
// the shift, the Bloch vector or a lattice vector breaks it, so the sum has
// a slope there). Bit j - 1 stands for component j.
template <class T>
std::uint32_t symmetric_slots(const LatticeSumInput<T>& in) {
  std::uint32_t slots = 0;
  for (int j = 1; j < num::components<T>; ++j) {
    bool seeded = false;
    for (int c = 0; c < 3; ++c)
      seeded = seeded || !(num::comp(in.shift[c], j) == Complex{}) || !(num::comp(in.bloch[c], j) == Complex{});
    for (const T& a : in.rows) seeded = seeded || !(num::comp(a, j) == Complex{});
    if (!seeded) slots |= std::uint32_t{1} << (j - 1);
  }
  return slots;
}

template <class T>
T symmetric_zero(T s, std::uint32_t slots) {
  num::comp(s, 0) = Complex{};
  for (int j = 1; j < num::components<T>; ++j)
    if ((slots >> (j - 1)) & 1u) num::comp(s, j) = Complex{};
  return s;
}

Error cancellation_error(double g, const char* of) {
  return Error::not_converged("Ewald split too small: its cancelling parts lose about " + exponent_text(g) + " " + of +
                              kHint);
}

}  // namespace

std::string exponent_text(double g) {
  if (std::isnan(g)) return "NaN";
  if (std::isinf(g)) return g > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0e", g);
  std::string s(buf);
  const auto e = s.find('e');
  std::string mant = s.substr(0, e), ex = s.substr(e + 1);
  bool neg = ex[0] == '-';
  std::size_t i = (ex[0] == '-' || ex[0] == '+') ? 1 : 0;
  while (i + 1 < ex.size() && ex[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + ex.substr(i);
}

bool small_split(Complex eta) {
  const Complex e2 = eta * eta;
  return 0.5 * e2.re / (e2.re * e2.re + e2.im * e2.im) > kSmallSplit;
}

Error hint_larger_split(Error error, Complex eta) {
  if (error.is(Error::Kind::NotConverged, kNotConverged) && small_split(eta))
    return Error::not_converged(error.text() + kHint);
  return error;
}

bool no_real_split(const LatticeSumMode& mode, std::uint64_t dim, Complex k, Complex eta) {
  return eta.im == 0.0 && std::fabs(k.re) < k.im && (mode.cylindrical() || dim != 2);
}

Error advise_split(Error error, Complex eta, Complex automatic, const std::function<bool()>& serves,
                   bool real_fails) {
  constexpr const char* kNonFinite = "non-finite Ewald summand; change the split parameter or reduce the order";
  const bool non_finite = error.is(Error::Kind::NonFinite, kNonFinite);
  if (!non_finite && !error.is(Error::Kind::NotConverged, kNotConverged)) return error;
  const auto make = [&](const std::string& text) {
    return non_finite ? Error::non_finite(text) : Error::not_converged(text);
  };
  const std::string head = non_finite ? "non-finite Ewald summand" : kNotConverged;
  if (same_bits(eta, automatic))
    return non_finite ? make(head + " at the automatic split; reduce the order") : std::move(error);
  if (!serves())
    return make(head + (non_finite ? " at this split and at the automatic one; reduce the order"
                                   : ", neither at this split nor at the automatic one"));
  if (real_fails) return make(head + "; no real split converges where |Re k| < Im k (eta = 0 selects one)");
  if (abs(eta) < abs(automatic))
    return make(head + (non_finite ? "; increase the split parameter (eta = 0 selects one)" : kHint));
  return make(head + "; decrease the split parameter (eta = 0 selects one)");
}

Complex reduced_term(std::int32_t n, Complex z) {
  Complex zp = z;
  if (zp.im == 0.0) zp.im = -0.0;
  const Complex g = sf::incgamma(0.5 * n, zp);
  const Complex mz{-zp.re, -zp.im};
  Complex p = numerics::cpowi(mz, n >> 1);
  if (n & 1) p = p * numerics::csqrt(mz);
  Complex t = g / p;
  if ((n & 1) && zp.im > 0.0) t = -t;
  return t;
}

std::array<std::int32_t, 2> shell_limit_wavenumber(const LatticeCell& cell, Complex k, Complex eta, const Vec3& v) {
  const std::int32_t base = cell.dim == 1 ? 200 : cell.dim == 2 ? 32 : 16;
  const double f = abs(k) * std::sqrt(1.0 + 100.0 * norm(eta));
  const double g = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const Complex w = k * eta;
  const Complex w2 = w * w;
  const double x = w2.re / norm(w2);
  const double t = x > 0.0 ? std::sqrt(100.0 / x) : 0.0;
  const Mat3* u = cell.reciprocal_reduction.present ? &cell.reciprocal_reduction.dual_transform : nullptr;
  auto raise = [&](double radius) -> std::int32_t {
    const double m = std::ceil(shells::max_row_length(cell.dim, radius, cell.rows, u)) + 2.0;
    if (std::isnan(m)) return 0;
    if (!(m > base)) return base;
    return static_cast<std::int32_t>(std::fmin(m, 4.0 * base));
  };
  return {raise(std::fmax(f, t) + g), raise(f + g)};
}

template <class T>
Result<T> ewald_sum(const LatticeSumMode& mode, const LatticeCell& cell, LatticeSumInput<T> in, Complex eta,
                    std::uint64_t part, bool retry, OrderRunCache* cache) {
  // The incomplete gamma functions are taken on their principal sheets, which
  // continue the split with real k eta (the automatic one, c/k) only while
  // eta^2 stays in the closed half plane of 1/k^2: the upper one where
  // Re k < 0 <= Im k, else the lower one (a real k is the limit Im k -> +0,
  // from above). Real splits lie in both but converge only while
  // Re(k^2) > 0. Where Re k < 0, a plane of cylindrical waves has
  // single-valued reciprocal terms (exp(-x)/x), so that every split serves it.
  const Complex k0 = num::value(in.k);
  if (k0.re < 0.0 && k0.im >= 0.0) {
    if (eta.re * eta.im < 0.0 && !(mode.cylindrical() && cell.dim == 2)) return Error::invalid(kLowerSplitText);
  } else if (eta.re * eta.im > 0.0) {
    return Error::invalid(kUpperSplitText);
  }
  const std::uint64_t dim = cell.dim;
  const Vec3 unfolded{num::value(in.shift[0]).re, num::value(in.shift[1]).re, num::value(in.shift[2]).re};
  // Fold the shift into the cell: S(r) = exp(-i kpar . R0) S(r - R0).
  Vec3 frac{};
  for (std::uint64_t i = 0; i < dim; ++i) {
    double s = 0.0;
    for (std::uint64_t j = 0; j < dim; ++j) s += cell.reciprocal_rows[3 * i + j] * unfolded[in.axes[j]];
    frac[i] = s / kTwoPi;
    if (!(std::fabs(frac[i]) <= kMaxFoldCells)) return Error::invalid(kFarText);
  }
  const BasisReduction* lred = cell.lattice_reduction.present ? &cell.lattice_reduction : nullptr;
  const Vec3 n0 = cell::to_cartesian(lred ? &lred->transform : nullptr,
                                     cell::nearest_lattice_coordinates(lred, frac, dim), dim);
  const auto lattice_rows = rows_of(in.rows, BasisReduction{});
  const Vec3Of<T> r0 = inputs::lattice_point(dim, n0.data(), lattice_rows.data());
  T phase_arg{};
  for (std::uint64_t j = 0; j < dim; ++j) {
    in.shift[in.axes[j]] = in.shift[in.axes[j]] - r0[j];
    phase_arg = phase_arg + in.bloch[j] * r0[j];
  }
  const T phi = num::exp(phase_arg * Complex{0.0, -1.0});
  const auto real_rows = rows_of(in.rows, cell.lattice_reduction);
  const auto rec_rows = rows_of(in.reciprocal_rows, cell.reciprocal_reduction);
  // Fold the Bloch vector into the first zone; the real-space phases keep
  // the input's own.
  Vec3 v{};
  for (std::uint64_t i = 0; i < dim; ++i) {
    double s = 0.0;
    for (std::uint64_t j = 0; j < dim; ++j) s += cell.rows[3 * i + j] * cell.bloch[j];
    v[i] = s / kTwoPi;
    if (!(std::fabs(v[i]) <= kMaxFoldCells)) return Error::invalid(kFarText);
  }
  const BasisReduction* rred = cell.reciprocal_reduction.present ? &cell.reciprocal_reduction : nullptr;
  const Vec3 nb = cell::nearest_lattice_coordinates(rred, v, dim);
  Vec3Of<T> kpar{in.bloch[0], in.bloch[1], in.bloch[2]};
  if (nb[0] != 0.0 || nb[1] != 0.0 || nb[2] != 0.0) {
    const Vec3Of<T> g = inputs::lattice_point(dim, nb.data(), rec_rows.data());
    for (std::uint64_t j = 0; j < dim; ++j) kpar[j] = kpar[j] - g[j];
  }
  // A sum that vanishes by inversion symmetry: an odd label, kpar = 0, the
  // shift on the lattice's own axes with 2r a lattice point of coordinates in
  // {0, 1, -1} (R -> -2r - R maps the lattice onto itself).
  bool symmetric = false;
  {
    const std::uint32_t label = mode.cylindrical() ? static_cast<std::uint32_t>(mode.m < 0 ? -mode.m : mode.m) : mode.l;
    const Complex zero{};
    bool ok = (label & 1u) != 0;
    for (std::uint64_t j = 0; j < dim && ok; ++j) ok = num::value(kpar[j]) == zero;
    for (std::uint64_t c = 0; c < 3 && ok; ++c) {
      bool on_axis = false;
      for (std::uint64_t j = 0; j < dim; ++j) on_axis = on_axis || in.axes[j] == c;
      if (!on_axis) ok = num::value(in.shift[c]) == zero;
    }
    if (ok) {
      std::uint64_t count = 1;
      for (std::uint64_t j = 0; j < dim; ++j) count *= 3;
      for (std::uint64_t i = 0; i < count && !symmetric; ++i) {
        double c[3] = {0.0, 0.0, 0.0};
        std::uint64_t t = i;
        for (std::uint64_t j = 0; j < dim; ++j, t /= 3) c[j] = t % 3 == 0 ? 0.0 : t % 3 == 1 ? 1.0 : -1.0;
        const Vec3Of<T> p = inputs::lattice_point(dim, c, real_rows.data());
        bool hit = true;
        for (std::uint64_t j = 0; j < dim && hit; ++j)
          hit = num::value(p[j]).re == 2.0 * num::value(in.shift[in.axes[j]]).re;
        symmetric = hit;
      }
    }
  }
  if constexpr (kPlain<T>) {
    if (symmetric) return Complex{};
  }
  // The partials that a symmetric zero sets to zero; the accuracy tests
  // look at every other one.
  constexpr std::uint32_t all_partials = (std::uint32_t{1} << (num::components<T> - 1)) - 1;
  const std::uint32_t zero_slots = symmetric ? symmetric_slots(in) : 0;
  const std::uint32_t tested_slots = all_partials & ~zero_slots;
  const bool small = small_split(eta);
  const bool full_small = small && part == kPartSum;
  const Vec3 shift_re{num::value(in.shift[0]).re, num::value(in.shift[1]).re, num::value(in.shift[2]).re};
  const Vec3 kpar_re{num::value(kpar[0]).re, num::value(kpar[1]).re, num::value(kpar[2]).re};
  const auto length = [](const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); };
  const Complex ke = k0 * eta;
  const Complex ke2 = ke * ke;
  const std::int32_t n_split = shells::shell_limit_split(cell, k0, eta);
  const std::int32_t n_real = shells::shell_count(mode, dim, !kPlain<T>, ke2.re, length(shift_re), cell.reciprocal_rows,
                                                  lred ? &lred->dual_transform : nullptr);
  const std::int32_t n_rec = shells::shell_count(mode, dim, !kPlain<T>, ke2.re / norm(ke2), length(kpar_re), cell.rows,
                                                 rred ? &rred->dual_transform : nullptr);

  // The run's cache holds the points of a spherical plain sum whose split is
  // not small (a small split has its own compensated bookkeeping per point);
  // the split derivative has no Kambe integral of its own there.
  if constexpr (!kPlain<T>) cache = nullptr;
  if (cache != nullptr && !mode.cylindrical()) NUVREL_TRY(claim_cache(*cache, cell, in, unfolded, eta));
  OrderRunCache* const real_cache = !mode.cylindrical() && !small && part != kPartSplit ? cache : nullptr;
  RealData<T> rd{mode, &in, real_rows, eta, part == kPartSplit};
  auto real_visit = [&](ShellContext<T>& ctx, const std::int64_t (&n)[3]) -> Status {
    if constexpr (kPlain<T>) {
      if (real_cache != nullptr) return real_term_cached(rd, ctx, n);
    }
    return real_term(rd, ctx, n);
  };
  if constexpr (kPlain<T>) rd.cache = real_cache;

  // Spherical sums on a chain also have their spectral form, computed at
  // most once, on first need.
  const bool spectral_key = !mode.cylindrical() && dim == 1 && (part == kPartSum || part == kPartReciprocal);
  std::optional<std::optional<SpectralSum<T>>> spectral_cell;
  auto spectral = [&]() -> const std::optional<SpectralSum<T>>& {
    if (!spectral_cell) {
      if (part == kPartReciprocal) {
        rd.visits = 0;
        auto acc = shells::real_space_sum<T>(dim, n_split, n_real, real_visit, full_small, small);
        spectral_cell = acc.ok() ? spectral_sum<T>(mode, in, kpar[0], in.reciprocal_rows[0], phi, &acc.value())
                                 : std::optional<SpectralSum<T>>();
      } else {
        spectral_cell = spectral_sum<T>(mode, in, kpar[0], in.reciprocal_rows[0], phi, nullptr);
      }
    }
    return *spectral_cell;
  };
  auto spectral_within = [&](double tol) {
    const auto& sp = spectral();
    return sp && sp->error * kEps <= tol * big(num::value(sp->value));
  };
  // A failed shell sum gives way to an accurate spectral value.
  auto fallback = [&](Error e) -> Result<T> {
    const bool soft = e.kind() == Error::Kind::SpecialFunction || e.kind() == Error::Kind::NonFinite ||
                      e.kind() == Error::Kind::NotConverged;
    if (spectral_key && soft && spectral_within(0.001)) return spectral()->value;
    return e;
  };
  if (spectral_key && abs(k0) * abs(eta) * std::hypot(shift_re[0], shift_re[1]) >= 2.5 && spectral_within(1e-12))
    return spectral()->value;

  std::optional<ShellAccumulator<T>> real;
  if (part != kPartReciprocal) {
    rd.visits = 0;
    auto acc = shells::real_space_sum<T>(dim, n_split, n_real, real_visit, full_small, small);
    if (!acc.ok()) return fallback(std::move(acc).error());
    real = std::move(acc).value();
  }
  if (part == kPartReal || part == kPartSplit) {
    T s = phi * real->sum;
    if (symmetric) s = symmetric_zero(s, zero_slots);
    if (small) NUVREL_TRY(check_cancellation(T{}, {&*real}, phi, s, dim, abs(num::value(in.k)), !symmetric,
                                             part != kPartSplit ? tested_slots : 0));
    return s;
  }

  // Reciprocal space.
  ReciprocalData<T> qd{mode, dim, in.k, in.k * in.k, in.abs_volume, in.shift, eta};
  double magnitude_total = 0.0;
  // The order that folds back to the Bloch vector itself: the given one, not
  // kpar + G rounded twice, is its transverse wave vector.
  Vec3 bloch_q{};
  for (std::uint64_t j = 0; j < dim; ++j) bloch_q[in.axes[j]] = cell.bloch[j];
  struct Geometry {
    Vec3Of<T> q;
    T ratio, x, phase;
  };
  auto rec_geometry = [&](const std::int64_t (&n)[3]) -> Result<Geometry> {
    const double c[3] = {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
    const Vec3Of<T> g = inputs::lattice_point(dim, c, rec_rows.data());
    Vec3Of<T> q{T{}, T{}, T{}};
    for (std::uint64_t j = 0; j < dim; ++j) q[in.axes[j]] = kpar[j] + g[j];
    const T phase = num::exp((q[0] * in.shift[0] + q[1] * in.shift[1] + q[2] * in.shift[2]) * Complex{0.0, -1.0});
    const T qq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    const double sc = std::fmax(std::fabs(k0.re * k0.re - k0.im * k0.im), std::fabs(2.0 * k0.re * k0.im));
    T t = (qq * (1.0 / sc)) / (qd.k2 * (1.0 / sc)) - cst<T>(1.0);
    // The Bloch vector's order near the light line, without cancellation.
    const Complex t0 = num::value(t);
    if (n[0] == nb[0] && n[1] == nb[1] && n[2] == nb[2] && std::fmax(std::fabs(t0.re), std::fabs(t0.im)) < 0.0625)
      num::comp(t, 0) = numerics::gap_squared(bloch_q, k0) / (k0 * k0);
    T x = t * (Complex{1.0, 0.0} / (eta * eta * 2.0));
    if (num::value(x).im == 0.0) num::comp(x, 0).im = -0.0;
    if (abs(num::value(x)) <= 1e-14)
      return Error::invalid("lattice sum is at a diffraction threshold; supply a limiting complex wavenumber");
    return Geometry{q, qq / qd.k2, x, phase};
  };
  auto rec_term = [&](ShellContext<T>& ctx, const Geometry& p) -> Status {
    double m = 0.0;
    NUVREL_ASSIGN(const T kv, reciprocal_kernel(qd, p.q, p.ratio, p.x, m));
    const Complex p0 = num::value(p.phase);
    magnitude_total += m * norm1(p0);
    return shells::add_point_term(ctx, kv * p.phase);
  };
  // The run's cache keeps the geometry of the first reciprocal vectors of a
  // 2D lattice with the shift in its plane and a split that is not small.
  OrderRunCache* const rec_cache =
      !mode.cylindrical() && dim == 2 && !small && num::value(in.shift[2]) == Complex{} ? cache : nullptr;
  const std::size_t rec_entries = OrderRunCache::reciprocal_entries_for(mode.l);
  std::size_t rec_visits = 0;
  auto rec_visit = [&](ShellContext<T>& ctx, const std::int64_t (&n)[3]) -> Status {
    if constexpr (kPlain<T>) {
      const std::size_t i = rec_visits++;
      if (rec_cache != nullptr && i < rec_entries) {
        auto& list = rec_cache->reciprocal_entries;
        if (i >= list.size()) {
          NUVREL_ASSIGN(const Geometry p, rec_geometry(n));
          ++rec_cache->reciprocal_geometries;
          list.push_back({p.q, p.ratio, p.x, p.phase});
        }
        const OrderRunCache::ReciprocalEntry& e = list[i];
        return rec_term(ctx, Geometry{e.q, e.ratio, e.z, e.phase});
      }
    }
    NUVREL_ASSIGN(const Geometry p, rec_geometry(n));
    return rec_term(ctx, p);
  };
  ShellAccumulator<T> rec;
  // Each order that propagates (|kpar + G| <= |k|) weighs about 1/volume,
  // however small that is beside the sum: none of their shells is negligible.
  const double propagating = std::ceil(shells::max_row_length(dim, abs(k0) + length(kpar_re), cell.rows,
                                                              rred ? &rred->dual_transform : nullptr)) + 1.0;
  rec.min_shells = propagating > n_rec ? static_cast<std::int32_t>(std::fmin(propagating, 2147483647.0)) : n_rec;
  rec.compensated = small;
  const auto limits = shell_limit_wavenumber(cell, k0, eta, kpar_re);
  Result<bool> converged = shells::shell_loop(rec, dim, limits[spectral_key ? 1 : 0], rec_visit, false, 0.0);
  if (!converged.ok()) return fallback(std::move(converged).error());
  if (!converged.value()) return fallback(not_converged_error());

  T self{};
  const Complex zero{};
  if (num::value(in.shift[0]) == zero && num::value(in.shift[1]) == zero && num::value(in.shift[2]) == zero)
    self = self_term(mode, in.k, eta, in.shift);
  auto assemble = [&] {
    T total = self + rec.sum;
    if (real) total = total + real->sum;
    T out = phi * total;
    if (symmetric) out = symmetric_zero(out, zero_slots);
    return out;
  };
  T s = assemble();
  // A small split: both loops resume to the scale of the whole sum, whose
  // parts may be far larger than the sum itself; what they leave unsummed
  // counts as truncation.
  double trunc = 0.0;
  if (small) {
    const double scale = num::largest_modulus(s) >= 1.0 ? num::largest_modulus(s) : 1.0;
    Result<bool> more = shells::shell_loop(rec, dim, limits[1], rec_visit, true, scale);
    if (!more.ok()) return fallback(std::move(more).error());
    if (!more.value()) trunc += rec.previous_shell_magnitude + rec.last_shell_magnitude;
    if (real) {
      more = shells::shell_loop(*real, dim, n_split, real_visit, true, scale);
      if (!more.ok()) return fallback(std::move(more).error());
      if (!more.value())
        trunc += real->accepted_at_limit ? real->previous_net_magnitude + real->last_net_magnitude
                                         : real->previous_shell_magnitude + real->last_shell_magnitude;
    }
    s = assemble();
  }
  const Complex s0 = num::value(s);
  NUVREL_ASSIGN(const double u0, check_cancellation(self, {real ? &*real : nullptr, &rec}, phi, s, dim, abs(k0),
                                                    small && !symmetric, small ? tested_slots : 0, trunc));
  const double u = u0 + trunc / kEps;
  // The reduced series of the reciprocal terms are held to the sums' own
  // target: with no other representation to fall back on, a bound beyond
  // 1e-12 of max(|S|, 1) is a failure, not a poorer value.
  const double series = magnitude_total * norm1(num::value(phi));
  const double w_total = u + series;
  if (std::isnan(w_total) || w_total * kEps > 0.001 * big(s0) || series * kEps > 1e-12 * big(s0)) {
    if (spectral_key && spectral_within(1e-12)) return spectral()->value;
    return Error::not_converged(
        "Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter");
  }
  // A small split accepted at its real-space limit is cross-checked once at
  // the automatic split, which is never small: the check never recurses.
  if (real && real->accepted_at_limit && retry) {
    LatticeSumInput<T> again = in;
    for (int c = 0; c < 3; ++c) again.shift[c] = in.shift[c];
    for (std::uint64_t j = 0; j < dim; ++j) again.shift[in.axes[j]] = in.shift[in.axes[j]] + r0[j];
    const Complex auto_eta = inputs::split_parameter(k0, dim, cell.abs_volume, Complex{});
    auto r = ewald_sum<T>(mode, cell, again, auto_eta, part, false);
    if (!r.ok()) {
      Error e = std::move(r).error();
      if (e.is(Error::Kind::NotConverged, kNotConverged))
        return Error::not_converged(e.text() + ", neither at this split nor at the automatic one");
      return e;
    }
    const T& sa = r.value();
    const double ma = big(num::value(sa));
    const double tol = std::fma(u0 / ma, kEps, 8e-13);
    for (int i = 0; i < num::components<T>; ++i) {
      const Complex d = num::comp(s, i) - num::comp(sa, i);
      if (!(abs(d) <= (abs(num::comp(sa, i)) + ma) * tol)) return not_converged_error();
    }
  }
  return s;
}

template Result<Complex> ewald_sum(const LatticeSumMode&, const LatticeCell&, LatticeSumInput<Complex>, Complex,
                                   std::uint64_t, bool, OrderRunCache*);
template Result<LatticeSumDual> ewald_sum(const LatticeSumMode&, const LatticeCell&, LatticeSumInput<LatticeSumDual>,
                                          Complex, std::uint64_t, bool, OrderRunCache*);
template Result<LatticeSumJet<1>> ewald_sum(const LatticeSumMode&, const LatticeCell&,
                                            LatticeSumInput<LatticeSumJet<1>>, Complex, std::uint64_t, bool,
                                            OrderRunCache*);
template Result<LatticeSumJet<2>> ewald_sum(const LatticeSumMode&, const LatticeCell&,
                                            LatticeSumInput<LatticeSumJet<2>>, Complex, std::uint64_t, bool,
                                            OrderRunCache*);
template Result<LatticeSumJet<3>> ewald_sum(const LatticeSumMode&, const LatticeCell&,
                                            LatticeSumInput<LatticeSumJet<3>>, Complex, std::uint64_t, bool,
                                            OrderRunCache*);

}  // namespace nuvrel::lattice::ewald
