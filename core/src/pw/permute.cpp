#include "nuvrel/pw/permute.hpp"

#include <cmath>

namespace nuvrel::pw {

namespace permute {

namespace {

bool zero(Complex z) { return z.re == 0.0 && z.im == 0.0; }
double largest_part(Complex z) { return std::fmax(std::fabs(z.re), std::fabs(z.im)); }

// The principal root with a zero imaginary part read as +0, so that the sign
// of a zero (-0.0 against 0.0 in a component) never picks the branch.
Complex root(Complex z) { return numerics::csqrt(Complex{z.re, z.im == 0.0 ? 0.0 : z.im}); }

// a / b with both first scaled by the larger part of b.
Complex scaled_div(Complex a, Complex b) {
  const double s = largest_part(b);
  return (a / s) / (b / s);
}

Vec3 turned(const Vec3& v, unsigned t) {
  return t == 1 ? Vec3{v[2], v[0], v[1]} : Vec3{v[1], v[2], v[0]};
}

Vec3 e0_of(const polarization::WaveDirection& d) {
  if (zero(d.krho)) return {Complex{0.0, 0.0}, Complex{0.0, -1.0}, Complex{0.0, 0.0}};
  return {mul_i(d.sin_phi), -mul_i(d.cos_phi), Complex{0.0, 0.0}};
}

Complex dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// From the direction data: every zero, tiny, huge or non-finite input and
// the waves on a z axis before or after the turn.
Result<Coefficients> direction_form(const Vec3& k, unsigned t) {
  const Vec3 kp = turned(k, t);
  NUVREL_ASSIGN(const polarization::WaveDirection d, polarization::wave_direction(k));
  NUVREL_ASSIGN(const polarization::Transverse tp, polarization::transverse_part(kp[0], kp[1]));
  if (!zero(d.krho) && !zero(tp.krho)) {
    const Complex q = scaled_div(d.k, tp.krho);
    if (t == 1) return Coefficients{-(tp.cos_phi * d.sin_phi), -mul_i(d.cos_phi) * q};
    return Coefficients{-(tp.sin_phi * d.cos_phi), mul_i(d.sin_phi) * q};
  }
  const Vec3 pe0 = turned(e0_of(d), t);
  NUVREL_ASSIGN(const polarization::WaveDirection dp, polarization::wave_direction(kp));
  NUVREL_ASSIGN(const Vec3 e1p, polarization::vector(kp, 1, false));
  return Coefficients{-dot(pe0, e0_of(dp)), dot(pe0, e1p)};
}

}  // namespace

Result<Coefficients> coefficients(const Vec3& k, unsigned t) {
  if (t == 0) {
    NUVREL_TRY(polarization::wave_direction(k));
    return Coefficients{Complex{1.0, 0.0}, Complex{0.0, 0.0}};
  }
  bool finite = true;
  double m = 0.0;
  for (const Complex& c : k) {
    finite = finite && std::isfinite(c.re) && std::isfinite(c.im);
    m = std::fmax(m, largest_part(c));
  }
  if (finite && m >= 1e-70 && m <= 1e70) {
    const Complex &kx = k[0], &ky = k[1], &kz = k[2];
    const Complex rho = root(kx * kx + ky * ky), kn = root(kx * kx + ky * ky + kz * kz);
    const Complex rhop = t == 1 ? root(kx * kx + kz * kz) : root(ky * ky + kz * kz);
    const Complex r = rho * rhop;
    const double r2 = r.re * r.re + r.im * r.im;
    if (r2 >= 1e-140 && r2 <= 1e140 && !zero(kn)) {
      const Complex inv = scaled_div(Complex{1.0, 0.0}, r);
      if (t == 1) return Coefficients{-(ky * kz) * inv, kn * -mul_i(kx) * inv};
      return Coefficients{-(kx * kz) * inv, kn * mul_i(ky) * inv};
    }
  }
  return direction_form(k, t);
}

}  // namespace permute

Result<Complex> permute_xyz(const Vec3& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity) {
  if (p > 1 || q > 1) return Error::invalid("polarization must be 0 or 1");
  NUVREL_ASSIGN(const permute::Coefficients cd, permute::coefficients(k, static_cast<unsigned>(turns % 3)));
  Complex v;
  if (helicity) v = p == q ? cd.c + (2.0 * q - 1.0) * cd.d : Complex{0.0, 0.0};
  else v = p == q ? cd.c : cd.d;
  if (!std::isfinite(v.re) || !std::isfinite(v.im)) return Error::non_finite("non-finite plane permutation");
  return v;
}

}  // namespace nuvrel::pw
