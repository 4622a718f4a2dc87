// Chirality densities and oriented helicity forms of plane modes. One
// template per kernel serves the values (Complex), the tangents (one-partial
// jets) and the pullback (six-partial jets, one per real input direction,
// contracted with the cotangent at once). Jets here differentiate along real
// directions, so real parts, imaginary parts and conjugates act on every
// partial as on the value.
#include <cmath>

#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/chirality.hpp"

namespace nuvrel::smatrix {

namespace {

namespace cod = nuvrel::saved;
using numerics::Jet;
using chirality::DensityCotangent;
using chirality::OrientedCotangent;

constexpr const char* kDensityInputs =
    "chirality requires matching finite wavenumbers, nonzero full k and finite interval";
constexpr const char* kTangents = "chirality tangents must be finite and match inputs";
constexpr const char* kCotangent = "invalid chirality cotangent";
constexpr const char* kOverflow = "chirality density overflow";
constexpr const char* kDerivativeOverflow = "chirality derivative overflow";
constexpr std::uint64_t kParallelModes = 1024;

// ---- arithmetic on values and jets ------------------------------------------------

Complex value(Complex z) { return z; }
// The value part of a jet. The kernels choose branches and scales by it, so values, tangents and
// gradients take the same path at the same input.
template <int N>
Complex value(const Jet<N>& u) {
  return u.v;
}

Complex exp_of(Complex z) { return numerics::cexp(z); }
template <int N>
Jet<N> exp_of(const Jet<N>& u) {
  return numerics::jet::exp(u);
}

// Quotients scaled by the divisor's larger part.
Complex divide(Complex a, Complex b) { return numerics::complex_div(a, b); }
template <int N>
Jet<N> divide(const Jet<N>& a, const Jet<N>& b) {
  return numerics::jet::div(a, b);
}

// The divisor is a plain double and counts as a constant: the jet form below divides value and
// partials alike and adds no term for a change of x.
Complex divide_real(Complex a, double x) { return {a.re / x, a.im / x}; }
template <int N>
Jet<N> divide_real(const Jet<N>& u, double x) {
  Jet<N> r;
  r.v = divide_real(u.v, x);
  for (int i = 0; i < N; ++i) r.d[i] = divide_real(u.d[i], x);
  return r;
}

template <class F>
Complex map_parts(Complex z, F f) {
  return f(z);
}
// Valid only for an f that is linear over the reals, such as conjugation or taking a part, because
// f itself is applied to each partial. Squaring would be wrong here: the derivative of u^2 is 2 u
// du, not du^2.
template <int N, class F>
Jet<N> map_parts(const Jet<N>& u, F f) {
  Jet<N> r;
  r.v = f(u.v);
  for (int i = 0; i < N; ++i) r.d[i] = f(u.d[i]);
  return r;
}
template <class T>
T re(const T& u) {
  return map_parts(u, [](Complex z) { return Complex{z.re, 0.0}; });
}
template <class T>
T im(const T& u) {
  return map_parts(u, [](Complex z) { return Complex{z.im, 0.0}; });
}
template <class T>
T cj(const T& u) {
  return map_parts(u, [](Complex z) { return conj(z); });
}

template <class T>
T constant(Complex c) {
  if constexpr (std::is_same_v<T, Complex>) return c;
  else return T::constant(c);
}

// ---- interval mean -------------------------------------------------------------

template <class T>
T mean(const T& a, const T& z0, const T& z1) {
  // The mean of exp(a z) over [z0, z1] is (exp(a z1) - exp(a z0)) / w with w = a (z1 - z0).
  // Swapping the ends flips the sign of both numerator and w, so the interval needs no order.
  const T w = a * (z1 - z0);
  const Complex wv = value(w);
  // For small w the two exponentials nearly cancel, and w = 0 (a = 0 or an empty interval) would
  // be 0/0. The mean is then written as exp(a (z0 + z1) / 2) sinh(u) / u with u = w / 2, which is
  // regular at zero.
  if (std::hypot(wv.re, wv.im) < 0.1) {
    const T u = w * Complex{0.5, 0.0};
    const T u2 = u * u;
    T t = constant<T>(Complex{1.0, 0.0});
    T s = t;
    // Series of sinh(u) / u: the divisors 2 * 3 = 6, then 4 * 5 = 20, build 3! = 6, 5! = 120 and
    // so on up to 13!. As |u| < 0.05, the first dropped term, u^14 / 15!, is far below double
    // precision.
    for (int j = 1; j <= 6; ++j) {
      t = divide_real(t * u2, static_cast<double>((2 * j) * (2 * j + 1)));
      s = s + t;
    }
    // At a = 0 the series is 1 and the mean is 1, while the partials still come out right: the
    // derivative along a is the midpoint of the interval.
    return exp_of(a * ((z0 + z1) * Complex{0.5, 0.0})) * s;
  }
  return divide(exp_of(a * z1) - exp_of(a * z0), w);
}

// ---- per-mode kernels --------------------------------------------------------------

// Inputs of one mode as real-valued numbers, in the order of the six
// directions of the pullback.
template <class T>
using Six = std::array<T, 6>;

template <class T>
Result<std::array<T, 3>> density_kernel(const Six<T>& x) {
  // The six entries are Re k, Im k, Re q, Im q, z0, z1, with q the entry of normal, as
  // density_point lays them out. The rows returned are P times the mean of exp(-2 Im q z), P times
  // the mean of exp(2 Im q z), and Q times the mean of exp(2i Re q z).
  const T& kre = x[0];
  const T& kim = x[1];
  const T& qre = x[2];
  const T& qim = x[3];
  // Dividing by |k| keeps the squares in range; P and Q do not depend on it.
  const double g = std::hypot(value(kre).re, value(kim).re);
  // g is a plain number, not a jet, so it rescales without adding partials. It is nonzero because
  // chirality_density refuses k = 0.
  const T kr = divide_real(kre, g), ki = divide_real(kim, g), qr = divide_real(qre, g), qi = divide_real(qim, g);
  // The value of n is 1 up to rounding, but its partials are not zero. Dropping the divisions by n
  // would lose the dependence of P and Q on |k|.
  const T n = kr * kr + ki * ki;
  // P = 2 (Re(k)^2 + Im(q)^2) / |k|^2 and Q = 4 (Re(k)^2 - Re(q)^2) / |k|^2. For k = 3 + 4i and q
  // = 0, g is 5 and kr is 0.6, so P = 0.72 and Q = 1.44; the three means are 1 and the rows are
  // 0.72, 0.72, 1.44.
  const T p = divide((kr * kr + qi * qi) * Complex{2.0, 0.0}, n);
  const T q = divide((kr * kr - qr * qr) * Complex{4.0, 0.0}, n);
  // The exponents take the unscaled q, since the interval is not divided by g.
  const T m0 = mean(qim * Complex{-2.0, 0.0}, x[4], x[5]);
  const T m1 = mean(qim * Complex{2.0, 0.0}, x[4], x[5]);
  const T m2 = mean(qre * Complex{0.0, 2.0}, x[4], x[5]);
  return std::array<T, 3>{p * m0, p * m1, q * m2};
}

template <class T>
using Vec = std::array<T, 3>;

// The helicity polarization vector of K; jets carry J dK in their partials.
Result<Vec<Complex>> polarization(const Vec<Complex>& k, std::uint8_t pol) {
  return pw::polarization::vector(k, pol, true);
}
template <int N>
Result<Vec<Jet<N>>> polarization(const Vec<Jet<N>>& k, std::uint8_t pol) {
  const pw::Vec3 kv{k[0].v, k[1].v, k[2].v};
  Vec<Jet<N>> e;
  // When the x and y components are zero jets the vector is taken as a constant, with zero
  // partials, and the derivative routine is not called.
  if (numerics::jet::is_zero(k[0]) && numerics::jet::is_zero(k[1])) {
    NUVREL_ASSIGN(const pw::Vec3 ev, pw::polarization::vector(kv, pol, true));
    for (int i = 0; i < 3; ++i) e[i] = Jet<N>::constant(ev[i]);
    return e;
  }
  NUVREL_ASSIGN(const auto jac, pw::polarization::vector_derivative(kv, pol, true));
  for (int i = 0; i < 3; ++i) {
    e[i] = Jet<N>::constant(jac[i].v);
    // Chain rule: partial p of component i is the sum over j of de_i/dK_j times partial p of K_j.
    for (int p = 0; p < N; ++p)
      for (int j = 0; j < 3; ++j) e[i].d[p] += jac[i].d[j] * k[j].d[p];
  }
  return e;
}

// The first argument is conjugated, so overlap(x, x) is the real squared norm, and swapping two
// different vectors conjugates the result.
template <class T>
T overlap(const Vec<T>& x, const Vec<T>& y) {
  return cj(x[0]) * y[0] + cj(x[1]) * y[1] + cj(x[2]) * y[2];
}

// x = (t0, t1, Re kz, Im kz, z0, z1).
template <class T>
Result<std::array<T, 3>> oriented_kernel(const Six<T>& x, std::uint8_t pol, std::uint64_t axis) {
  // Polarization 1 gives the sign +1 and 0 gives -1. oriented_chirality and the check of a
  // restored state refuse larger values.
  const double h = pol == 1 ? 1.0 : -1.0;
  // The two real inputs join into one complex component, whose partials are 1 along Re kz and i
  // along Im kz.
  const T kz = x[2] + x[3] * Complex{0.0, 1.0};
  const T m0 = mean(x[3] * Complex{-2.0, 0.0}, x[4], x[5]);
  const T m1 = mean(x[3] * Complex{2.0, 0.0}, x[4], x[5]);
  const T m2 = mean(x[2] * Complex{0.0, 2.0}, x[4], x[5]);
  // With no transverse part the overlaps are set directly: 1 for each wave with itself and 0
  // between the two. The rows are then 2h m0, 2h m1 and 0, and their partials along t0 and t1 are
  // zero. A zero kz leaves no direction at all, hence the error.
  if (is_zero(value(x[0])) && is_zero(value(x[1]))) {
    if (is_zero(value(kz))) return Error::invalid("wavevector must be nonzero");
    return std::array<T, 3>{m0 * Complex{2.0 * h, 0.0}, m1 * Complex{2.0 * h, 0.0}, constant<T>(Complex{})};
  }
  Vec<T> k, mirror;
  k[axis] = kz;
  // The transverse pair follows the axis in cyclic order: for axis 2, t0 goes to x and t1 to y;
  // for axis 1, t0 goes to z and t1 to x.
  k[(axis + 1) % 3] = x[0];
  k[(axis + 2) % 3] = x[1];
  // The mirrored wave keeps the transverse part and reverses the component along the axis.
  mirror = k;
  mirror[axis] = -kz;
  NUVREL_ASSIGN(const Vec<T> up, polarization(k, pol));
  NUVREL_ASSIGN(const Vec<T> down, polarization(mirror, pol));
  // The self overlaps are computed rather than taken as 1, and being jets they also carry their
  // partials. The mixed row has the factor 4h in place of 2h and keeps the conjugate on the
  // mirrored wave.
  return std::array<T, 3>{overlap(up, up) * m0 * Complex{2.0 * h, 0.0},
                          overlap(down, down) * m1 * Complex{2.0 * h, 0.0},
                          overlap(down, up) * m2 * Complex{4.0 * h, 0.0}};
}

// ---- drivers -------------------------------------------------------------------

// Jets of one mode: values with one tangent each, or unit partials.
Six<Jet<1>> tangent_inputs(const Six<double>& v, const Six<double>& dv) {
  Six<Jet<1>> x;
  for (int i = 0; i < 6; ++i) {
    x[i] = Jet<1>::constant(Complex{v[i], 0.0});
    // The single partial is seeded with the whole tangent direction, so d[0] of a kernel result is
    // already the directional derivative.
    x[i].d[0] = Complex{dv[i], 0.0};
  }
  return x;
}
Six<Jet<6>> gradient_inputs(const Six<double>& v) {
  Six<Jet<6>> x;
  // Input i is seeded with a unit partial in slot i, so d[i] of a kernel result is its derivative
  // along input i.
  for (int i = 0; i < 6; ++i) x[i] = Jet<6>::variable(Complex{v[i], 0.0}, i);
  return x;
}
Six<Complex> value_inputs(const Six<double>& v) {
  Six<Complex> x;
  for (int i = 0; i < 6; ++i) x[i] = Complex{v[i], 0.0};
  return x;
}

// Fills the 3 x n matrix column by column; a mode's error is the lowest
// failing mode's on either path.
template <class Column>
Result<ComplexMatrix> fill_columns(std::uint64_t n, Column&& column) {
  NUVREL_ASSIGN(ComplexMatrix out, numerics::alloc_complex(3, n));
  // Chunks cover separate ranges of j, so each column is written by one chunk. A failure returns
  // before out does, and a partly filled matrix never reaches the caller.
  NUVREL_TRY(threads::for_each_chunk(n, 1, kParallelModes, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t j = b; j < e; ++j) {
      NUVREL_ASSIGN(const auto c, column(j));
      for (int r = 0; r < 3; ++r) {
        out(r, j) = c[r];
        if (!isfinite(c[r])) return Error::non_finite(kOverflow);
      }
    }
    return ok_status();
  }));
  return out;
}

// The six gradient components of a mode, g_x = Re(conj(W) dC/dx).
template <class Kernel>
Result<Six<double>> mode_gradient(const ComplexMatrix& w, std::uint64_t j, Kernel&& kernel) {
  NUVREL_ASSIGN(const auto c, kernel());
  Six<double> g{};
  for (int x = 0; x < 6; ++x) {
    // Re(conj(W) dC) written out in real parts. For W = 1 + 2i and dC = 3 + 4i it adds 1 * 3 + 2 *
    // 4 = 11.
    for (int r = 0; r < 3; ++r) g[x] += w(r, j).re * c[r].d[x].re + w(r, j).im * c[r].d[x].im;
    if (!std::isfinite(g[x])) return Error::non_finite(kDerivativeOverflow);
  }
  return g;
}

template <class Kernel>
Result<std::vector<Six<double>>> gradients(const ComplexMatrix& w, std::uint64_t n, Kernel&& kernel) {
  // Each mode keeps its own six numbers here and nothing is summed inside the chunks, which leaves
  // no shared total to guard.
  std::vector<Six<double>> out(n);
  NUVREL_TRY(threads::for_each_chunk(n, 1, kParallelModes, [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t j = b; j < e; ++j) {
      NUVREL_ASSIGN(out[j], mode_gradient(w, j, [&] { return kernel(j); }));
    }
    return ok_status();
  }));
  return out;
}

bool valid_cotangent(const ComplexMatrix& w, std::uint64_t n) {
  if (w.rows != 3 || w.cols != n) return false;
  for (const Complex& z : w.data)
    if (!isfinite(z)) return false;
  return true;
}

// The gradients of the modes' six inputs as cotangents: the first pair of
// mode j into a[j], the second into b[j], the interval's summed in mode order.
template <class A, class B>
void split_gradients(const std::vector<Six<double>>& g, std::vector<A>& a, std::vector<B>& b,
                     std::array<double, 2>& interval) {
  // A and B are built from two doubles, so the same code fills complex cotangents and pairs of
  // transverse components.
  a.resize(g.size());
  b.resize(g.size());
  interval = {0.0, 0.0};
  for (std::size_t j = 0; j < g.size(); ++j) {
    a[j] = {g[j][0], g[j][1]};
    b[j] = {g[j][2], g[j][3]};
    // The interval is shared by the modes, so its gradient is a sum over them. Adding serially in
    // index order keeps the rounding independent of how the chunks were split.
    interval[0] += g[j][4];
    interval[1] += g[j][5];
  }
}

// This order is a contract: density_kernel, the tangent dv of the pushforward and split_gradients
// index the six numbers by position. A change here must be made in each of them.
Six<double> density_point(const ChiralityDensityContext& c, std::uint64_t j) {
  return {c.ks[j].re, c.ks[j].im, c.normal[j].re, c.normal[j].im, c.interval[0], c.interval[1]};
}
// Same contract for oriented_kernel, with the two transverse components in the first two places.
Six<double> oriented_point(const OrientedChiralityContext& c, std::uint64_t j) {
  return {c.transverse[j][0], c.transverse[j][1], c.normal[j].re, c.normal[j].im, c.interval[0], c.interval[1]};
}

}  // namespace

Complex chirality::interval_mean(Complex a, double z0, double z1) { return mean(a, Complex{z0, 0.0}, Complex{z1, 0.0}); }

// ---- chirality density ---------------------------------------------------------------

Result<std::pair<ComplexMatrix, ChiralityDensityContext>> chirality_density(std::vector<Complex> ks,
                                                                            std::vector<Complex> normal,
                                                                            const std::array<double, 2>& interval) {
  const std::uint64_t n = ks.size();
  if (n == 0 || normal.size() != n) return Error::invalid(kDensityInputs);
  // A zero k is refused because the kernel divides by |k|. The interval ends need only be finite;
  // equal or reversed ends are handled by mean.
  for (const Complex& k : ks)
    if (!isfinite(k) || is_zero(k)) return Error::invalid(kDensityInputs);
  for (const Complex& q : normal)
    if (!isfinite(q)) return Error::invalid(kDensityInputs);
  if (!std::isfinite(interval[0]) || !std::isfinite(interval[1])) return Error::invalid(kDensityInputs);
  // The inputs move into the context first and the values are computed from it, so the derivative
  // passes see exactly the data behind the values.
  ChiralityDensityContext c{std::move(ks), std::move(normal), interval};
  NUVREL_ASSIGN(ComplexMatrix out,
                fill_columns(n, [&](std::uint64_t j) { return density_kernel(value_inputs(density_point(c, j))); }));
  return std::pair{std::move(out), std::move(c)};
}

Result<ComplexMatrix> chirality::density_pushforward(const ChiralityDensityContext& c, std::span<const Complex> dks,
                                                     std::span<const Complex> dnormal,
                                                     const std::array<double, 2>& dinterval) {
  const std::uint64_t n = c.modes();
  if (dks.size() != c.ks.size() || dnormal.size() != n) return Error::invalid(kTangents);
  for (std::uint64_t j = 0; j < n; ++j)
    if (!isfinite(dks[j]) || !isfinite(dnormal[j])) return Error::invalid(kTangents);
  if (!std::isfinite(dinterval[0]) || !std::isfinite(dinterval[1])) return Error::invalid(kTangents);
  return fill_columns(n, [&](std::uint64_t j) -> Result<std::array<Complex, 3>> {
    // Tangents in the order of density_point; the interval tangent is the same for every mode.
    const Six<double> dv{dks[j].re, dks[j].im, dnormal[j].re, dnormal[j].im, dinterval[0], dinterval[1]};
    NUVREL_ASSIGN(const auto t, density_kernel(tangent_inputs(density_point(c, j), dv)));
    return std::array<Complex, 3>{t[0].d[0], t[1].d[0], t[2].d[0]};
  });
}

Result<DensityCotangent> chirality::density_pullback(const ChiralityDensityContext& c, const ComplexMatrix& cotangent) {
  const std::uint64_t n = c.modes();
  if (!valid_cotangent(cotangent, n)) return Error::invalid(kCotangent);
  // One evaluation per mode with six partials yields the derivatives of all three rows, which
  // mode_gradient contracts with column j of the cotangent.
  NUVREL_ASSIGN(const auto g, gradients(cotangent, n, [&](std::uint64_t j) {
                  return density_kernel(gradient_inputs(density_point(c, j)));
                }));
  DensityCotangent out;
  split_gradients(g, out.ks, out.normal, out.interval);
  return out;
}

template <>
Status DensityState<saved::Data>::check(const DensityState& s) {
  if (s.ks.empty()) return saved::invalid_state();
  // The loop reads normal at the indices of ks, so the two must already have equal lengths here.
  for (std::uint64_t j = 0; j < s.ks.size(); ++j)
    if (!isfinite(s.ks[j]) || !isfinite(s.normal[j])) return saved::invalid_state();
  if (!std::isfinite(s.interval[0]) || !std::isfinite(s.interval[1])) return saved::invalid_state();
  return ok_status();
}

// ---- oriented chirality ---------------------------------------------------------------

Result<std::pair<ComplexMatrix, OrientedChiralityContext>> oriented_chirality(
    std::vector<std::array<double, 2>> transverse, std::vector<Complex> normal, std::vector<std::uint8_t> polarizations,
    std::uint64_t axis, const std::array<double, 2>& interval) {
  const std::uint64_t n = transverse.size();
  // The axis indexes a three-component vector in the kernel, hence the limit of 2. A mode with
  // zero transverse part and zero normal passes these checks and is refused by the kernel.
  if (n == 0 || normal.size() != n || axis > 2 || polarizations.size() != n) return Error::invalid(kOrientedInputs);
  for (const auto& t : transverse)
    if (!std::isfinite(t[0]) || !std::isfinite(t[1])) return Error::invalid(kOrientedInputs);
  for (const Complex& q : normal)
    if (!isfinite(q)) return Error::invalid(kOrientedInputs);
  for (std::uint8_t p : polarizations)
    if (p > 1) return Error::invalid(kOrientedInputs);
  if (!std::isfinite(interval[0]) || !std::isfinite(interval[1])) return Error::invalid(kOrientedInputs);
  OrientedChiralityContext c{std::move(transverse), std::move(normal), std::move(polarizations), axis, interval};
  NUVREL_ASSIGN(ComplexMatrix out, fill_columns(n, [&](std::uint64_t j) {
                  return oriented_kernel(value_inputs(oriented_point(c, j)), c.polarizations[j], c.axis);
                }));
  return std::pair{std::move(out), std::move(c)};
}

Result<ComplexMatrix> chirality::oriented_pushforward(const OrientedChiralityContext& c,
                                                      std::span<const std::array<double, 2>> dtransverse,
                                                      std::span<const Complex> dnormal,
                                                      const std::array<double, 2>& dinterval) {
  const std::uint64_t n = c.modes();
  if (dtransverse.size() != c.transverse.size() || dnormal.size() != n) return Error::invalid(kTangents);
  for (std::uint64_t j = 0; j < n; ++j)
    if (!std::isfinite(dtransverse[j][0]) || !std::isfinite(dtransverse[j][1]) || !isfinite(dnormal[j]))
      return Error::invalid(kTangents);
  if (!std::isfinite(dinterval[0]) || !std::isfinite(dinterval[1])) return Error::invalid(kTangents);
  return fill_columns(n, [&](std::uint64_t j) -> Result<std::array<Complex, 3>> {
    // Polarization and axis are discrete choices, so they have no tangent and go to the kernel
    // unchanged.
    const Six<double> dv{dtransverse[j][0], dtransverse[j][1], dnormal[j].re, dnormal[j].im, dinterval[0],
                         dinterval[1]};
    NUVREL_ASSIGN(const auto t,
                  oriented_kernel(tangent_inputs(oriented_point(c, j), dv), c.polarizations[j], c.axis));
    return std::array<Complex, 3>{t[0].d[0], t[1].d[0], t[2].d[0]};
  });
}

Result<OrientedCotangent> chirality::oriented_pullback(const OrientedChiralityContext& c,
                                                       const ComplexMatrix& cotangent) {
  const std::uint64_t n = c.modes();
  if (!valid_cotangent(cotangent, n)) return Error::invalid(kCotangent);
  // The gradient has six entries per mode, transverse pair, normal and interval; polarization and
  // axis receive no cotangent.
  NUVREL_ASSIGN(const auto g, gradients(cotangent, n, [&](std::uint64_t j) {
                  return oriented_kernel(gradient_inputs(oriented_point(c, j)), c.polarizations[j], c.axis);
                }));
  OrientedCotangent out;
  split_gradients(g, out.transverse, out.normal, out.interval);
  return out;
}

template <>
Status OrientedState<saved::Data>::check(const OrientedState& s) {
  // A restored state did not pass through oriented_chirality, so the bounds on axis and
  // polarizations that the kernel relies on are tested again.
  if (s.normal.empty() || s.axis > 2) return saved::invalid_state();
  for (std::uint64_t j = 0; j < s.normal.size(); ++j)
    if (!std::isfinite(s.transverse[j][0]) || !std::isfinite(s.transverse[j][1]) || !isfinite(s.normal[j]) ||
        s.polarizations[j] > 1)
      return saved::invalid_state();
  if (!std::isfinite(s.interval[0]) || !std::isfinite(s.interval[1])) return saved::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

namespace nuvrel::saved {

// An empty state is no state.
Result<std::uint64_t> Codec<smatrix::ChiralityDensityContext>::size(std::uint64_t n) {
  if (n == 0) return invalid_state();
  smatrix::DensityState<Dims> d;
  // One count sets both lengths, since each mode has one wavenumber and one normal component.
  d.ks.n = d.normal.n = n;
  return state_size(d);
}
Result<std::uint64_t> Codec<smatrix::OrientedChiralityContext>::size(std::uint64_t n) {
  if (n == 0) return invalid_state();
  smatrix::OrientedState<Dims> d;
  d.transverse.n = d.normal.n = d.polarizations.n = n;
  return state_size(d);
}

}  // namespace nuvrel::saved
