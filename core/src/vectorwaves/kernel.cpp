// The element kernel, written once over the number type: Complex for values,
// Jet<1> for the pushforward (one directional derivative), Jet<K> for the
// pullback (one partial per continuous argument of the family).
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <tuple>
#include <type_traits>

#include "nuvrel/fields/jets.hpp"
#include "nuvrel/numerics/elementary.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/vectorwaves/kernel.hpp"

namespace nuvrel::vectorwaves {

namespace {

using numerics::Jet;
using numerics::jet::is_finite;

constexpr double kY00 = 0.28209479177387814;  // 1 / (2 sqrt(pi))
constexpr double kSmallArgument = 0.5;        // below it, regular z/x from the neighbouring orders

const char* const kNonFiniteText = "non-finite vector wave or undefined derivative";

// ---- the number types ---------------------------------------------------------

template <class T> struct IsJet : std::false_type {};
template <int N> struct IsJet<Jet<N>> : std::true_type {};

inline Complex val(Complex c) { return c; }
template <int N> Complex val(const Jet<N>& j) { return j.v; }

template <class T> T constant(Complex c) {
  if constexpr (IsJet<T>::value) return T::constant(c);
  else return c;
}
// v as a double, a Complex or a constant jet
template <class R> R real(double v) {
  if constexpr (std::is_same_v<R, double>) return v;
  else return constant<R>({v, 0.0});
}

// f(u) with f'(u) = fp.
inline Complex chain(Complex, Complex f, Complex) { return f; }
template <int N> Jet<N> chain(const Jet<N>& u, Complex f, Complex fp) {
  Jet<N> r;
  r.v = f;
  fields::scale_partials<N>(r.d.data(), u.d.data(), fp);
  return r;
}

// f(u, w) with df = cu du + cw dw.
inline Complex chain2(Complex, Complex, Complex f, Complex, Complex) { return f; }
template <int N> Jet<N> chain2(const Jet<N>& u, const Jet<N>& w, Complex f, Complex cu, Complex cw) {
  Jet<N> r;
  r.v = f;
  for (int i = 0; i < N; ++i) r.d[i] = cu * u.d[i] + cw * w.d[i];
  return r;
}

inline Complex scaled(Complex c, double s) { return c * s; }
inline double scaled(double c, double s) { return c * s; }
template <int N> Jet<N> scaled(const Jet<N>& u, double s) {
  Jet<N> r;
  r.v = u.v * s;
  for (int i = 0; i < N; ++i) r.d[i] = u.d[i] * s;
  return r;
}

inline Complex times_i(Complex c) { return mul_i(c); }
template <int N> Jet<N> times_i(const Jet<N>& u) {
  Jet<N> r;
  r.v = mul_i(u.v);
  for (int i = 0; i < N; ++i) r.d[i] = mul_i(u.d[i]);
  return r;
}

inline Complex power(Complex c, std::int32_t n) { return numerics::cpowi(c, n); }
// a real base, n >= 0: the products of cpowi, so that a real angle gives its bits
inline double power(double c, std::int32_t n) {
  if (n == 0) return 1.0;
  auto e = static_cast<std::uint32_t>(n);
  while ((e & 1u) == 0) {
    c *= c;
    e >>= 1;
  }
  double acc = c;
  while (e > 1) {
    e >>= 1;
    c *= c;
    if (e & 1u) acc *= c;
  }
  return acc;
}
template <int N> Jet<N> power(const Jet<N>& u, std::int32_t n) { return numerics::jet::powi(u, n); }

inline Complex exponential(Complex c) { return numerics::cexp(c); }
template <int N> Jet<N> exponential(const Jet<N>& u) { return numerics::jet::exp(u); }

// a / b: a real divisor (the usual real argument) with two divisions, the
// values of complex_div up to the sign of a zero; complex_div for the others
inline Complex quotient(Complex a, Complex b) {
  if (b.im == 0.0 && b.re != 0.0) return {a.re / b.re, a.im / b.re};
  return numerics::complex_div(a, b);
}
template <int N> Jet<N> quotient(const Jet<N>& a, const Jet<N>& b) { return numerics::jet::div(a, b); }

inline void set_value(Complex& c, Complex v) { c = v; }
template <int N> void set_value(Jet<N>& u, Complex v) { u.v = v; }

template <class T> using V3 = std::array<T, 3>;

template <class T> V3<T> zero3() { return {constant<T>({0.0, 0.0}), constant<T>({0.0, 0.0}), constant<T>({0.0, 0.0})}; }

// (N + (2 pol - 1) M) / sqrt(2), entry by entry.
inline Complex helicity_of(Complex n, Complex m, std::uint8_t pol) { return fields::helicity_entry(n, m, pol); }
template <int N> Jet<N> helicity_of(const Jet<N>& n, const Jet<N>& m, std::uint8_t pol) {
  Jet<N> r;
  r.v = fields::helicity_entry(n.v, m.v, pol);
  fields::helicity_block(r.d.data(), n.d.data(), m.d.data(), pol, N);
  return r;
}
template <class T> V3<T> helicity3(const V3<T>& n, const V3<T>& m, std::uint8_t pol) {
  return {helicity_of(n[0], m[0], pol), helicity_of(n[1], m[1], pol), helicity_of(n[2], m[2], pol)};
}

// ---- angular part ---------------------------------------------------------------

// The coefficients of the fixed-order degree recurrence of the normalised
// polynomial part Q_i = a_i x Q_(i-1) - b_i Q_(i-2), with the sectoral
// start N_mm (-1)^m (2m-1)!! (negative orders carry no alternating sign)
// and the factors of pi and tau; formed once, at load time.
struct Recurrence {
  double a[kMaxDegree + 1][kMaxDegree + 1];
  double b[kMaxDegree + 1][kMaxDegree + 1];
  double c[kMaxDegree + 1][kMaxDegree + 1];  // sqrt((2l+1)(l^2-m^2)/(2l-1))
  double start[kMaxDegree + 1], start_negative[kMaxDegree + 1];
  double w[kMaxDegree + 1];                  // sqrt(l(l+1))

  Recurrence() {
    double s = kY00;
    for (std::uint32_t am = 0; am <= kMaxDegree; ++am) {
      const double dm = am;
      if (am > 0) s *= -std::sqrt((2.0 * dm + 1.0) / (2.0 * dm));
      start[am] = s;
      start_negative[am] = (am & 1) ? -s : s;
      const double m2 = dm * dm;
      for (std::uint32_t i = 0; i <= kMaxDegree; ++i) {
        const double di = i;
        const double den = di * di - m2;
        a[am][i] = i > am ? std::sqrt((4.0 * di * di - 1.0) / den) : 0.0;
        b[am][i] = i > am + 1 ? std::sqrt((2.0 * di + 1.0) * ((di - 1.0) * (di - 1.0) - m2) / ((2.0 * di - 3.0) * den))
                              : 0.0;
        c[am][i] = i >= am && i >= 1 ? std::sqrt((2.0 * di + 1.0) * (di * di - m2) / (2.0 * di - 1.0)) : 0.0;
      }
      w[am] = std::sqrt(dm * (dm + 1.0));
    }
  }
};

const Recurrence kRecurrence;
const Recurrence& recurrence() { return kRecurrence; }

template <class T> struct AngularT {
  T y, pi, tau;
};

// The degree recurrence and the parts of Y_lm, pi, tau from x = cos theta,
// sn = sin theta and E = exp(i m phi); R is T, or double for a real angle.
template <class T, class R>
bool legendre_part(std::uint32_t l, std::int32_t m, const R& x, const R& sn, const T& E, bool parts,
                   AngularT<T>& out) {
  const std::int32_t am = m < 0 ? -m : m;
  const double dm = static_cast<double>(m);
  const Recurrence& rc = recurrence();
  const double start = m < 0 ? rc.start_negative[am] : rc.start[am];
  R q_prev = real<R>(0.0), q = real<R>(start);
  R d_prev = real<R>(0.0), d = real<R>(0.0);
  const bool with_d = parts && m == 0;
  const double* ai = rc.a[am];
  const double* bi = rc.b[am];
  for (std::uint32_t i = static_cast<std::uint32_t>(am) + 1; i <= l; ++i) {
    R next = scaled(x * q, ai[i]) - scaled(q_prev, bi[i]);
    if (with_d) {
      R dnext = scaled(x * d + q, ai[i]) - scaled(d_prev, bi[i]);
      d_prev = d;
      d = dnext;
    }
    q_prev = q;
    q = next;
  }
  const R t = power(sn, am < 2 ? 0 : am - 1);
  const R S = power(sn, am);
  const T Eq = E * q;
  out.y = Eq * S;
  if (parts && l >= 1) {
    const double dl = static_cast<double>(l);
    const double w = rc.w[l];
    if (m != 0) {
      const T Et = E * t;
      out.pi = scaled(Et * q, dm / w);
      out.tau = scaled(Et * (scaled(x * q, dl) - scaled(q_prev, rc.c[am][l])), 1.0 / w);
    } else {
      out.pi = constant<T>({0.0, 0.0});
      out.tau = scaled(sn * E * d, -1.0 / w);
    }
  } else {
    out.pi = constant<T>({0.0, 0.0});
    out.tau = constant<T>({0.0, 0.0});
  }
  return true;
}

// Y_lm, pi, tau of a complex polar angle and azimuth; false when l < |m|.
template <class T>
bool angular(std::uint32_t l, std::int32_t m, const T& theta, const T& phi, bool parts, AngularT<T>& out) {
  const std::int32_t am = m < 0 ? -m : m;
  if (l < static_cast<std::uint32_t>(am)) return false;
  const Complex th = val(theta);
  const double a = th.re, b = th.im;
  const auto [sa, ca] = numerics::sin_cos(a);
  const double chb = b == 0.0 ? 1.0 : std::cosh(b), shb = b == 0.0 ? 0.0 : std::sinh(b);
  const Complex c{ca * chb, -(sa * shb)}, s{sa * chb, ca * shb};
  const T x = chain(theta, c, -s);  // d cos = -sin, before the sign of the sine is chosen
  T sn = chain(theta, s, c);
  if (s.re < 0.0) sn = -sn;  // the sine with non-negative real part
  // theta a real multiple of pi: the sine is exactly 0. Such a multiple has
  // |sin a| below |a| 4e-17, so fmod is taken only then.
  if (b == 0.0 && std::fabs(sa) <= std::fabs(a) * 1e-16 && std::fmod(a, std::numbers::pi) == 0.0)
    set_value(sn, {0.0, 0.0});

  // E = exp(i m phi), exponent (-m Im phi) + i (m Re phi).
  const double dm = static_cast<double>(m);
  const Complex ph = val(phi);
  const double arg = dm * ph.re, mag = ph.im == 0.0 ? 1.0 : std::exp(-(dm * ph.im));
  const numerics::SinCos sc = numerics::sin_cos(arg);
  const Complex e{mag * sc.cos, mag * sc.sin};
  const T E = chain(phi, e, Complex{0.0, dm} * e);

  if constexpr (!IsJet<T>::value) {
    // a real polar angle: the recurrence in real numbers (the same products)
    if (b == 0.0) return legendre_part(l, m, x.re, sn.re, E, parts, out);
  }
  return legendre_part(l, m, x, sn, E, parts, out);
}

// ---- the families -----------------------------------------------------------------

template <class T>
V3<T> harmonic(WaveFamily family, std::uint32_t l, std::int32_t m, const T& theta, const T& phi) {
  AngularT<T> a;
  if (!angular(l, m, theta, phi, family != kZ, a)) return zero3<T>();
  const T z = constant<T>({0.0, 0.0});
  switch (family) {
    case kX: return {z, -a.pi, -times_i(a.tau)};
    case kY: return {z, times_i(a.tau), -a.pi};
    default: return {times_i(a.y), z, z};
  }
}

// N from z/x and (x z)'/x, then A = (N +- M)/sqrt(2) when asked for.
template <class T>
V3<T> spherical_n(std::uint32_t l, const AngularT<T>& a, const T& q, const T& d, const V3<T>& M, WaveLabel label,
                  bool helicity) {
  const double dl = static_cast<double>(l);
  const double w = std::sqrt(dl * (dl + 1.0));
  const V3<T> N{times_i(scaled(a.y * q, w)), times_i(a.tau * d), -(a.pi * d)};
  if (!helicity) return N;
  return helicity3(N, M, label.pol);
}

template <class T>
Result<V3<T>> spherical(bool outgoing, WaveLabel label, const T& x, const T& theta, const T& phi, bool helicity) {
  const std::uint32_t l = label.l;
  if (l == 0) return zero3<T>();
  AngularT<T> a;
  if (!angular(l, label.m, theta, phi, true, a)) return zero3<T>();
  const T zc = constant<T>({0.0, 0.0});
  const Complex xv = val(x);
  if constexpr (!IsJet<T>::value) {
    if (outgoing && xv.im == 0.0) {
      // values only: h_l and h_(l-1) from one recurrence in double, (x h_l)'/x = h_(l-1) - l h_l/x
      if (const auto p = sf::bessel::spherical_hankel_pair_double(l, xv.re)) {
        const Complex z = p->second;
        const V3<T> M{zc, -(a.pi * z), -times_i(a.tau * z)};
        if (label.pol == 0 && !helicity) return M;
        const Complex q = quotient(z, x);
        return spherical_n(l, a, q, p->first - q * static_cast<double>(l), M, label, helicity);
      }
    }
    // h_l of a positive real argument from the radial functions below, as N
    // and the helicity waves take it (the single value there is j_l +- i y_l),
    // so that M, N and (N +- M)/sqrt 2 hold one h_l
    const bool axis_hankel = outgoing && xv.im == 0.0 && !std::signbit(xv.im) && xv.re > 0.0;
    if (label.pol == 0 && !helicity && !axis_hankel) {
      NUVREL_ASSIGN(const Complex z, sf::bessel::value(static_cast<double>(l), xv,
                                                            outgoing ? sf::bessel::kH1 : sf::bessel::kJ,
                                                            true, 0));
      return V3<T>{zc, -(a.pi * z), -times_i(a.tau * z)};
    }
  }
  // the second derivative only for the jets' partials
  NUVREL_ASSIGN(const sf::Radial r, sf::spherical_radial(l, xv, outgoing, IsJet<T>::value));
  const T z = chain(x, r.f, r.df), zp = chain(x, r.df, r.d2f);
  const V3<T> M{zc, -(a.pi * z), -times_i(a.tau * z)};
  if (label.pol == 0 && !helicity) return M;
  T q;
  if (outgoing || abs(xv) >= kSmallArgument) {
    q = quotient(z, x);
  } else {
    // j_l(x)/x = (j_(l-1)(x) + j_(l+1)(x)) / (2l + 1), finite at the origin.
    NUVREL_ASSIGN(const sf::Radial lo, sf::spherical_radial(l - 1, xv, false));
    NUVREL_ASSIGN(const sf::Radial hi, sf::spherical_radial(l + 1, xv, false));
    const double f = 2.0 * static_cast<double>(l) + 1.0;
    q = chain(x, (lo.f + hi.f) / f, (lo.df + hi.df) / f);
  }
  return spherical_n(l, a, q, zp + q, M, label, helicity);  // (x z)' / x = z' + z/x
}

template <class T>
Result<V3<T>> cylindrical(bool outgoing, WaveLabel label, const std::array<T, 6>& s, bool helicity) {
  const T &kz = s[0], &xrho = s[1], &phi = s[2], &z = s[3], &k = s[4];
  const std::int32_t m = label.m;
  const Complex xv = val(xrho);
  NUVREL_ASSIGN(const sf::Radial r, sf::cylindrical_radial(m, xv, outgoing));
  const T Z = chain(xrho, r.f, r.df), Zp = chain(xrho, r.df, r.d2f);
  const double dm = static_cast<double>(m);
  T P = constant<T>({0.0, 0.0});
  if (m != 0) {
    if (outgoing || abs(xv) >= kSmallArgument) {
      P = quotient(scaled(Z, dm), xrho);
    } else {
      // m J_m(x) / x = (J_(m-1)(x) + J_(m+1)(x)) / 2, finite at the origin.
      NUVREL_ASSIGN(const sf::Radial lo, sf::cylindrical_radial(m - 1, xv, false));
      NUVREL_ASSIGN(const sf::Radial hi, sf::cylindrical_radial(m + 1, xv, false));
      P = chain(xrho, (lo.f + hi.f) * 0.5, (lo.df + hi.df) * 0.5);
    }
  }
  const T E = exponential(times_i(kz * z + scaled(phi, dm)));
  const T zc = constant<T>({0.0, 0.0});
  const V3<T> M{times_i(P * E), -(Zp * E), zc};
  if (label.pol == 0 && !helicity) return M;
  const Complex kv = val(k), kzv = val(kz);
  if (kv.re == 0.0 && kv.im == 0.0) return Error::invalid("cylindrical N waves require nonzero k");
  const Complex root{(kv.re * kv.re - kv.im * kv.im + kzv.im * kzv.im - kzv.re * kzv.re),
                     (2.0 * kv.re * kv.im - 2.0 * kzv.re * kzv.im)};
  // A difference of signed zeros need not keep k's side where k and kz are real.
  const Complex krho = numerics::csqrt(numerics::on_side_of(root, kv));
  T kr;
  if constexpr (IsJet<T>::value) {
    // d k_rho = (2 k dk - 2 kz dkz) (0.5 / k_rho); not finite where k_rho = 0.
    const double n2 = krho.re * krho.re + krho.im * krho.im;
    const Complex half_inv{(0.5 * krho.re) / n2, -(0.5 * krho.im) / n2};
    kr = chain2(k, kz, krho, (kv * 2.0) * half_inv, -((kzv * 2.0) * half_inv));
  } else {
    kr = krho;
  }
  const T F = quotient(E, k);
  const V3<T> N{times_i(kz * Zp * F), -(kz * P * F), kr * Z * F};
  if (!helicity) return N;
  return helicity3(N, M, label.pol);
}

template <class T>
Result<V3<T>> plane(WaveLabel label, const std::array<T, 6>& s, bool helicity) {
  const pw::Vec3 kv{val(s[0]), val(s[1]), val(s[2])};
  if constexpr (!IsJet<T>::value) {
    NUVREL_ASSIGN(const pw::Vec3 e, pw::polarization::vector(kv, label.pol, helicity));
    return plane_wave_field(e, kv, {s[3], s[4], s[5]});
  } else {
    NUVREL_ASSIGN(const auto J, pw::polarization::vector_derivative(kv, label.pol, helicity));
    const T phase = times_i(s[0] * s[3] + s[1] * s[4] + s[2] * s[5]);
    T E = exponential(phase);
    if (!isfinite(E.v)) {
      // k.r beyond the double range at a real point: the value's exact phase.
      E.v = pw::point_phase(kv, {val(s[3]), val(s[4]), val(s[5])});
      for (std::size_t q = 0; q < E.d.size(); ++q) E.d[q] = E.v * phase.d[q];
    }
    V3<T> out;
    for (int c = 0; c < 3; ++c) {
      T e;
      e.v = J[c].v;
      fields::project_partials<static_cast<int>(std::tuple_size_v<decltype(e.d)>)>(
          e.d.data(), J[c].d.data(), s[0].d.data(), s[1].d.data(), s[2].d.data());
      out[c] = e * E;
    }
    return out;
  }
}

// The wave in the number type T; arguments checked by the caller.
template <class T>
Result<V3<T>> wave(WaveFamily family, bool outgoing, WaveLabel label, const std::array<T, 6>& s, bool helicity) {
  switch (family) {
    case kX:
    case kY:
    case kZ: return harmonic(family, label.l, label.m, s[0], s[1]);
    case kSpherical: return spherical(outgoing, label, s[0], s[1], s[2], helicity);
    case kCylindrical: return cylindrical(outgoing, label, s, helicity);
    default: return plane(label, s, helicity);
  }
}

Status check_arguments(WaveLabel label, const Arguments& a) {
  if (label.pol >= 2 || label.l > kMaxDegree || label.m > 128 || label.m < -128) return Error::invalid(kArgumentsMessage);
  for (const Complex& c : a)
    if (!isfinite(c)) return Error::invalid(kArgumentsMessage);
  return ok_status();
}

// The number of continuous arguments of a family.
int slot_count(WaveFamily family) {
  switch (family) {
    case kSpherical: return 3;
    case kCylindrical: return 5;
    case kPlane: return 6;
    default: return 2;
  }
}

template <int K>
Result<Arguments> cotangent_with(WaveFamily family, bool outgoing, WaveLabel label, const Arguments& a,
                                 bool helicity, const Vec3& t) {
  std::array<Jet<K>, 6> s;
  for (int j = 0; j < 6; ++j) s[j] = j < K ? Jet<K>::variable(a[j], j) : Jet<K>::constant(a[j]);
  NUVREL_ASSIGN(const V3<Jet<K>> f, wave(family, outgoing, label, s, helicity));
  for (const Jet<K>& c : f)
    if (!is_finite(c)) return Error::non_finite(kNonFiniteText);
  Arguments g{};
  for (int j = 0; j < K; ++j) {
    Complex sum{0.0, 0.0};
    for (int c = 0; c < 3; ++c) sum = sum + conj(f[c].d[j]) * t[c];
    g[j] = sum;
  }
  return g;
}

}  // namespace

std::optional<Angular> angular_functions(std::uint32_t l, std::int32_t m, Complex theta, Complex phi, bool parts) {
  AngularT<Complex> a;
  if (!angular(l, m, theta, phi, parts, a)) return std::nullopt;
  return Angular{a.y, a.pi, a.tau};
}

Result<Vec3> plane_wave_field(const Vec3& polarization, const Vec3& k, const Vec3& r) {
  return pw::vector_plane_wave(polarization, k, r);
}

Result<Vec3> vector_wave(WaveFamily family, bool outgoing, WaveLabel label, const Arguments& arguments,
                         bool helicity) {
  NUVREL_TRY(check_arguments(label, arguments));
  NUVREL_ASSIGN(const Vec3 v, wave<Complex>(family, outgoing, label, arguments, helicity));
  for (const Complex& c : v)
    if (!isfinite(c)) return Error::non_finite(kNonFiniteText);
  return v;
}

Result<Vec3> vector_wave_tangent(WaveFamily family, bool outgoing, WaveLabel label, const Arguments& arguments,
                                 bool helicity, const Arguments& tangents) {
  bool all_zero = true;
  for (const Complex& t : tangents) all_zero = all_zero && is_zero(t);
  if (all_zero) {
    NUVREL_TRY(vector_wave(family, outgoing, label, arguments, helicity));
    return Vec3{};
  }
  NUVREL_TRY(check_arguments(label, arguments));
  std::array<Jet<1>, 6> s;
  for (int j = 0; j < 6; ++j) {
    s[j].v = arguments[j];
    s[j].d[0] = tangents[j];
  }
  NUVREL_ASSIGN(const V3<Jet<1>> f, wave(family, outgoing, label, s, helicity));
  Vec3 out;
  for (int c = 0; c < 3; ++c) {
    if (!is_finite(f[c])) return Error::non_finite(kNonFiniteText);
    out[c] = f[c].d[0];
  }
  return out;
}

Result<Arguments> vector_wave_cotangent(WaveFamily family, bool outgoing, WaveLabel label,
                                        const Arguments& arguments, bool helicity, const Vec3& cotangent) {
  bool all_zero = true;
  for (const Complex& t : cotangent) {
    if (!isfinite(t)) return Error::invalid("vector-wave cotangent must be finite");
    all_zero = all_zero && is_zero(t);
  }
  if (all_zero) {
    NUVREL_TRY(vector_wave(family, outgoing, label, arguments, helicity));
    return Arguments{};
  }
  NUVREL_TRY(check_arguments(label, arguments));
  switch (slot_count(family)) {
    case 3: return cotangent_with<3>(family, outgoing, label, arguments, helicity, cotangent);
    case 5: return cotangent_with<5>(family, outgoing, label, arguments, helicity, cotangent);
    case 6: return cotangent_with<6>(family, outgoing, label, arguments, helicity, cotangent);
    default: return cotangent_with<2>(family, outgoing, label, arguments, helicity, cotangent);
  }
}

}  // namespace nuvrel::vectorwaves
