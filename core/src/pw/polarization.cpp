/*
 * Turns a complex wavevector into its polarization vectors, their derivatives with respect to the
 * wavevector components, and the phase exp(i k.r). transverse_part supplies k_rho, cos phi and sin
 * phi to wave_direction, which adds the norm k; the vector and derivative routines work from that
 * WaveDirection, so a caller holding one can pass it on. Squares are taken without conjugation, so
 * a nonzero complex vector can have zero length, which is reported as an error. The phase and
 * point_phase functions have no error path, and their callers here test the result for finiteness.
 */
#include "nuvrel/pw/polarization.hpp"

#include <cmath>

#include "nuvrel/fields/jets.hpp"
#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::pw {

namespace polarization {

namespace {

// Parts within these bounds can be squared directly: 1e150 squared is 1e300 and 1e-150 squared is
// 1e-300, both normal doubles.
constexpr double kSmall = 1e-150, kLarge = 1e150;

Error pol_error() { return Error::invalid("polarization must be 0 or 1"); }

Jet3 jet(Complex v, Complex dx, Complex dy, Complex dz) {
  Jet3 j;
  j.v = v;
  j.d = {dx, dy, dz};
  return j;
}

}  // namespace

// Outside the direct range the pair is divided by its largest part before squaring. For (3e200,
// 4e200) it becomes (0.75, 1), the root is 1.25, and the result is k_rho = 5e200, cos phi = 0.6,
// sin phi = 0.8. The ratios use the scaled values, so just k_rho is multiplied back by s.
Result<Transverse> transverse_part(Complex kx, Complex ky) {
  const double m = std::fmax(largest_part(kx), largest_part(ky));
  if (m == 0.0) return Transverse{};
  double s = 1.0;
  if (!(m >= kSmall && m <= kLarge)) {
    s = m;
    kx = kx / m;
    ky = ky / m;
  }
  // kx^2 + ky^2 = k^2 - kz^2: where it is negative, the root of a wave of real
  // k > 0 and real kz is +i sqrt, whatever signs of zero kx and ky carry.
  const Complex t = numerics::csqrt(numerics::on_side_of(kx * kx + ky * ky, Complex{1.0, 0.0}));
  // A nonzero pair can still square to zero: kx = 1, ky = i gives 1 - 1 = 0, and the divisions
  // below would have no meaning.
  if (is_zero(t)) return Error::invalid("undefined polarization for a null transverse vector");
  return Transverse{t * s, kx / t, ky / t};
}

Result<WaveDirection> wave_direction(const Vec3& k) { return wave_direction(k, nullptr); }

// A non-null known replaces the transverse solve and is used as given, so it must belong to the
// same k[0] and k[1].
Result<WaveDirection> wave_direction(const Vec3& k, const Transverse* known) {
  for (const Complex& c : k)
    if (!isfinite(c)) return Error::invalid("wavevector must be finite");
  Transverse t;
  if (known != nullptr) {
    t = *known;
  } else {
    NUVREL_ASSIGN(t, transverse_part(k[0], k[1]));
  }
  const double m = std::fmax(largest_part(k[0]), std::fmax(largest_part(k[1]), largest_part(k[2])));
  Complex norm{0.0, 0.0};
  if (m >= kSmall && m <= kLarge) {
    norm = numerics::csqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
  } else if (m != 0.0) {
    const Complex a = k[0] / m, b = k[1] / m, c = k[2] / m;
    norm = numerics::csqrt(a * a + b * b + c * c) * m;
  }
  // An all-zero k leaves norm at 0 and ends here, as does a rescaled norm that overflows, such as
  // three components of 1.7e308.
  if (is_zero(norm) || !isfinite(norm)) return Error::invalid("wavevector must have nonzero algebraic norm");
  return WaveDirection{norm, t.krho, t.cos_phi, t.sin_phi};
}

// The order of the four entries matches direction_derivative, so jet i there differentiates entry
// i here.
Result<std::array<Complex, 4>> azimuthal_direction(const Vec3& k) {
  NUVREL_ASSIGN(const WaveDirection d, wave_direction(k));
  return std::array<Complex, 4>{d.cos_phi, d.sin_phi, d.k, d.krho};
}

// Gradients follow from cos phi = kx / k_rho and its companions, hence the division by k_rho that
// rules out the axis. For k = (3, 4, 0), d cos phi / dkx = (1 - 0.36) / 5 = 0.128 and d cos phi /
// dky = -0.48 / 5 = -0.096.
Result<std::array<Jet3, 4>> direction_derivative(const Vec3& k, const WaveDirection& d) {
  if (is_zero(d.krho))
    return Error::invalid("plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors");
  const Complex c = d.cos_phi, s = d.sin_phi, zero_c{0.0, 0.0};
  const Complex cs = (c * s) / d.krho;
  return std::array<Jet3, 4>{
      jet(c, (1.0 - c * c) / d.krho, -cs, zero_c),
      jet(s, -cs, (1.0 - s * s) / d.krho, zero_c),
      jet(d.k, k[0] / d.k, k[1] / d.k, k[2] / d.k),
      jet(d.krho, c, s, zero_c),
  };
}

Result<Vec3> vector(const Vec3& k, std::uint8_t pol, bool helicity) {
  if (pol > 1) return pol_error();
  NUVREL_ASSIGN(const WaveDirection d, wave_direction(k));
  return vector_along(k, d, pol, helicity);
}

// Here pol 0 selects m = (i sin phi, -i cos phi, 0) and pol 1 selects n = (-cos theta cos phi,
// -cos theta sin phi, sin theta). d must describe this k, as the two are not compared.
Result<Vec3> vector_along(const Vec3& k, const WaveDirection& d, std::uint8_t pol, bool helicity) {
  if (pol > 1) return pol_error();
  const Complex cos_theta = k[2] / d.k;
  Vec3 m, n;
  if (!is_zero(d.krho)) {
    m = {mul_i(d.sin_phi), -mul_i(d.cos_phi), Complex{0.0, 0.0}};
    n = {-(cos_theta * d.cos_phi), -(cos_theta * d.sin_phi), d.krho / d.k};
  } else {
    // On the axis phi is undefined; these are the general formulas with cos phi = 1, sin phi = 0
    // and sin theta = 0.
    m = {Complex{0.0, 0.0}, Complex{0.0, -1.0}, Complex{0.0, 0.0}};
    n = {-cos_theta, Complex{0.0, 0.0}, Complex{0.0, 0.0}};
  }
  if (!helicity) return pol == 0 ? m : n;
  Vec3 out;
  fields::helicity_block(out.data(), n.data(), m.data(), pol, 3);
  return out;
}

// The square root fixes k up to sign. Flipping d.k reverses cos theta and sin theta wherever they
// are later formed as quotients by it, while k_rho and phi keep their values.
WaveDirection along_wavenumber(WaveDirection d, Complex k) noexcept {
  if (numerics::opposite(d.k, k)) d.k = -d.k;
  return d;
}

Result<std::array<Jet3, 3>> vector_derivative(const Vec3& k, std::uint8_t pol, bool helicity) {
  if (pol > 1) return pol_error();
  NUVREL_ASSIGN(const WaveDirection d, wave_direction(k));
  return vector_derivative(k, d, pol, helicity);
}

// Entry c of the result holds component c of the vector, and its d[q] is the derivative by k[q].
// Unlike vector_along, this fails on the axis.
Result<std::array<Jet3, 3>> vector_derivative(const Vec3& k, const WaveDirection& d, std::uint8_t pol,
                                              bool helicity) {
  if (pol > 1) return pol_error();
  NUVREL_ASSIGN(const auto j, direction_derivative(k, d));
  const Jet3 &cphi = j[0], &sphi = j[1], &kn = j[2], &krho = j[3];
  // cos theta = kz / k and sin theta = k_rho / k by the quotient rule.
  Jet3 ct, st;
  ct.v = k[2] / d.k;
  st.v = d.krho / d.k;
  for (int q = 0; q < 3; ++q) {
    const Complex delta{q == 2 ? 1.0 : 0.0, 0.0};
    // delta is d kz / d k[q]. For k = (3, 0, 4), the q = 2 entry is (1 - 0.8 * 0.8) / 5 = 0.072.
    ct.d[q] = (delta - ct.v * kn.d[q]) / d.k;
    st.d[q] = (krho.d[q] - st.v * kn.d[q]) / d.k;
  }
  // The factor i * sign is constant, so it multiplies the value and each derivative alike.
  auto times_i = [](const Jet3& u, double sign) {
    Jet3 r;
    r.v = mul_i(u.v) * sign;
    for (int q = 0; q < 3; ++q) r.d[q] = mul_i(u.d[q]) * sign;
    return r;
  };
  const std::array<Jet3, 3> m{times_i(sphi, 1.0), times_i(cphi, -1.0), Jet3{}};
  const std::array<Jet3, 3> n{-(ct * cphi), -(ct * sphi), st};
  if (!helicity) return pol == 0 ? m : n;
  std::array<Jet3, 3> out;
  for (int c = 0; c < 3; ++c) {
    out[c].v = fields::helicity_entry(n[c].v, m[c].v, pol);
    fields::helicity_block(out[c].d.data(), n[c].d.data(), m[c].d.data(), pol, 3);
  }
  return out;
}

}  // namespace polarization

Result<Vec3> vector_plane_wave(const Vec3& e, const Vec3& k, const Vec3& r) {
  for (const Complex& c : r)
    if (!isfinite(c)) return Error::invalid("field position must be finite");
  const Complex p = point_phase(k, r);
  Vec3 out;
  for (int c = 0; c < 3; ++c) {
    out[c] = e[c] * p;
    if (!isfinite(out[c])) return Error::non_finite("non-finite plane-wave field");
  }
  return out;
}

// With k.r = a + ib this is exp(-b) (cos a + i sin a). The split keeps an overflowing a apart from
// the decay, since cos and sin of infinity are NaN.
Complex phase(const Vec3& k, const std::array<double, 3>& r) noexcept {
  const double a = (k[0].re * r[0] + k[1].re * r[1]) + k[2].re * r[2];
  const double b = (k[0].im * r[0] + k[1].im * r[1]) + k[2].im * r[2];
  const double e = std::exp(-b);
  if (std::isfinite(a)) return {e * std::cos(a), e * std::sin(a)};
  // Re k . r beyond the double range: nothing of a wave decayed below the
  // smallest double, otherwise the phase of the exact sum of exact products.
  if (e == 0.0) return {0.0, 0.0};
  const double kr[3] = {k[0].re, k[1].re, k[2].re};
  return numerics::expi_exact_dot(kr, r) * e;
}

// The position may be complex here. The exact fallback applies to real points; at a complex one a
// non-finite value is returned as it is.
Complex point_phase(const Vec3& k, const Vec3& r) noexcept {
  Complex s{0.0, 0.0};
  for (int c = 0; c < 3; ++c) s = s + k[c] * r[c];
  const Complex p = numerics::cexp(mul_i(s));
  // k.r beyond the double range at a real point: the exact phase.
  if (!isfinite(p) && r[0].im == 0.0 && r[1].im == 0.0 && r[2].im == 0.0) return phase(k, {r[0].re, r[1].re, r[2].re});
  return p;
}

Result<Complex> translation_phase(const Vec3& k, const std::array<double, 3>& r) {
  for (const Complex& c : k)
    if (!isfinite(c)) return Error::invalid("plane translation requires finite arguments");
  for (double x : r)
    if (!std::isfinite(x)) return Error::invalid("plane translation requires finite arguments");
  const Complex p = phase(k, r);
  // Finite input can still overflow: Im k . r = -800 asks for exp(800).
  if (!isfinite(p)) return Error::non_finite("non-finite plane translation");
  return p;
}

}  // namespace nuvrel::pw
