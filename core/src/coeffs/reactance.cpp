// The lossless form of Mie blocks (reactance.hpp).
#include "reactance.hpp"

#include <cmath>

namespace nuvrel::coeffs::small {

namespace {

// x^-1 of a 2 x 2 block.
Block inverse2(const Block& x) {
  const Complex r = numerics::complex_div(Complex(1.0), x[0] * x[3] - x[1] * x[2]);
  return {x[3] * r, -(x[1] * r), -(x[2] * r), x[0] * r};
}

// s_i (w_j / w_i) x[i][j], or its inverse s_i (w_i / w_j) x[i][j].
Block weighted(const FluxBasis& f, const Block& x, bool into) {
  if (f.plain()) return x;
  Block y;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) y[i + 2 * j] = (f.s[i] * (into ? f.w[j] / f.w[i] : f.w[i] / f.w[j])) * x[i + 2 * j];
  return y;
}

// The form's domain, |U| <= 1/4.
bool small_block(const Block& u) {
  double largest = 0.0;
  for (Complex z : u) largest = larger(largest, larger(std::fabs(z.re), std::fabs(z.im)));
  return largest <= 0.25;
}

Block plus_one(const Block& u) { return {1.0 + u[0], u[1], u[2], 1.0 + u[3]}; }

// The real symmetric part of i x (as a block of real entries).
Block real_symmetric_i(const Block& x) {
  const double c = -0.5 * (x[1].im + x[2].im);
  return {Complex(-x[0].im), Complex(c), Complex(c), Complex(-x[3].im)};
}

}  // namespace

Block to_flux(const FluxBasis& f, const Block& t) { return weighted(f, t, true); }
Block from_flux(const FluxBasis& f, const Block& u) { return weighted(f, u, false); }

Block lossless_block(const Block& t, const FluxBasis& f) {
  const Block u = to_flux(f, t);
  if (!small_block(u)) return t;
  const Block k = real_symmetric_i(mul2(u, inverse2(plus_one(u))));
  const double a = k[0].re, b = k[3].re, c = k[1].re;
  const double d = a * b - c * c, s = a + b, e = 1.0 - d;
  const double r = 1.0 / (e * e + s * s);
  const double cc = c * c, dd = d * d;
  const Complex off{-(c * s) * r, -(c * e) * r};
  return from_flux(f, {Complex{-((a * a + cc) + dd) * r, -(a + d * b) * r}, off, off,
                       Complex{-((b * b + cc) + dd) * r, -(b + d * a) * r}});
}

bool lossless_form(const Block& t, const FluxBasis& f) { return small_block(to_flux(f, t)); }

// U = (1 + i K)^-1 - 1, so a tangent dU of the sweep is dK = i Y dU Y with
// Y = (1 + U)^-1, real and symmetric along a real direction but for
// rounding; the tangent of the block is -i (1 + U) dK (1 + U) with dK's real
// symmetric part, whose real parts, Im((1 + U) dK (1 + U)), are products of
// Im U and dK, exact to their own size. dU = F dT + rate E, with F the flux
// weights and E = [[0, U01], [-U10, 0]] their change, and back.
Block lossless_tangent(const Block& t, const FluxBasis& f, const Block& dt, double rate) {
  const Block u = to_flux(f, t), p = plus_one(u), y = inverse2(p);
  Block du = to_flux(f, dt);
  du[1] -= rate * u[1];
  du[2] += rate * u[2];
  const Block dk = real_symmetric_i(mul2(y, mul2(du, y)));
  Block out = times_minus_i(mul2(p, mul2(dk, p)));
  out[1] += rate * u[1];
  out[2] -= rate * u[2];
  return from_flux(f, out);
}

double flux_rate(const FluxBasis& f, const Material& host, const Material& dhost) {
  const double n = material::index(host).re, kappa = host.kappa.re;
  const material::MaterialTangent d = material::tangent(host, dhost);
  return f.power * ((d.dn.re + d.dkappa.re) / (n + kappa) - (d.dn.re - d.dkappa.re) / (n - kappa));
}

// Its adjoint, step by step: i Y^H (.) Y^H, the real symmetric part (its own
// adjoint), -i (1 + U)^H (.) (1 + U)^H; the flux weights, real, their own.
Block lossless_cotangent(const Block& t, const FluxBasis& f, const Block& bar) {
  const Block p = plus_one(to_flux(f, t)), ph = adj2(p), yh = adj2(inverse2(p));
  const Block g = real_symmetric_i(mul2(ph, mul2(from_flux(f, bar), ph)));
  return to_flux(f, times_minus_i(mul2(yh, mul2(g, yh))));
}

double rate_cotangent(const Block& v, const Block& bar) {
  double s = 0.0;
  for (int k = 0; k < 4; ++k) s += bar[k].re * v[k].re + bar[k].im * v[k].im;
  return s;
}

}  // namespace nuvrel::coeffs::small
