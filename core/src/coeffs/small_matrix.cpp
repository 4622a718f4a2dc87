// New bases for the transfer columns of the chiral Mie sweeps.
#include <cfloat>
#include <cmath>

#include "small_matrix.hpp"

namespace nuvrel::coeffs::small {

namespace {

// The columns of a chiral sweep need a new basis where one helicity's path
// outgrows the other's: a boundary whose regular columns (of the inner
// helicities 0 and 1) differ in size by more than 2^10, as behind a thick
// shell that attenuates one helicity more, or past the turning point of one
// helicity only, would mix the weaker path into the stronger one's rounding
// in the next product; and columns whose directions have come within 2^-10
// of each other (or whose sizes have drifted 2^200 apart) lose the digits of
// their span in every further product.
bool uneven(const Matrix4& m) {
  double n0 = 0.0, n1 = 0.0;
  for (int r = 0; r < 4; ++r) {
    n0 = larger(n0, larger(std::fabs(m[r].re), std::fabs(m[r].im)));
    n1 = larger(n1, larger(std::fabs(m[r + 4].re), std::fabs(m[r + 4].im)));
  }
  return n0 > 0x1p10 * n1 || n1 > 0x1p10 * n0;
}
bool tangled(const Columns& y) {
  double scale = 0.0;
  for (Complex z : y) scale = larger(scale, larger(std::fabs(z.re), std::fabs(z.im)));
  if (!(scale > 0.0 && scale <= DBL_MAX)) return false;
  const double rs = 1.0 / scale;
  double n0 = 0.0, n1 = 0.0;
  Complex c{};
  for (int r = 0; r < 4; ++r) {
    const Complex a = y[r] * rs, b = y[r + 4] * rs;
    n0 += norm(a);
    n1 += norm(b);
    c += conj(a) * b;
  }
  if (n0 == 0.0 || n1 == 0.0) return false;
  // the squared sine of the angle between the columns
  return 1.0 - norm(c) / n0 / n1 < 0x1p-20 || n0 > 0x1p400 * n1 || n1 > 0x1p400 * n0;
}

// The new basis: S = U^-1 (U, L the upper and lower rows of Y), with Y S =
// [I; L U^-1], which keeps each helicity's regular wave in a column of its
// own, so that the next products add the paths of the two helicities side
// by side. False where U is too close to singular for that.
bool rebasis(const Columns& y, Block& s) {
  const Block u = upper(y);
  double su = 0.0;
  for (Complex z : u) su = larger(su, larger(std::fabs(z.re), std::fabs(z.im)));
  if (!(su > 0.0 && su <= DBL_MAX)) return false;
  const double r = 1.0 / su;
  const Complex a = (u[0] * r) * (u[3] * r), b = (u[1] * r) * (u[2] * r), d = a - b;
  if (!(norm1(d) >= 0x1p-30 * (norm1(a) + norm1(b)))) return false;
  const Result<Block> inv = scaled_inverse(u);
  if (!inv.ok()) return false;
  s = inv.value();
  return true;
}

// Y S in the new basis, its upper rows exactly I.
Columns rebased(const Columns& y, const Block& s) {
  Columns a = times_right(y, s);
  a[0] = 1.0;
  a[1] = Complex{};
  a[4] = Complex{};
  a[5] = 1.0;
  return a;
}

}  // namespace

void rebase(Columns& y, const Matrix4& m) {
  if (!uneven(m) && !tangled(y)) return;
  Block s;
  if (rebasis(y, s)) y = rebased(y, s);
}

namespace {

// The tangent of the new columns A = Y S = [I; R] for a tangent dy of Y:
// the exact tangent [0; dR], dy S less its part A K along the columns (K the
// upper rows of dy S), which leaves T as it is but would carry the rounding
// of the stronger helicity's path into the weaker one's.
Columns rebased_tangent(const Columns& dy, const Block& s, const Columns& a) {
  Columns x = times_right(dy, s);
  const Block k = upper(x);
  for (int c = 0; c < 2; ++c)
    for (int r = 2; r < 4; ++r) x[r + 4 * c] = x[r + 4 * c] - (a[r] * k[2 * c] + a[r + 4] * k[2 * c + 1]);
  x[0] = x[1] = x[4] = x[5] = Complex{};
  return x;
}

// Its adjoint: the cotangent of Y from the cotangent abar of A.
Columns rebased_cotangent(const Columns& abar, const Block& s, const Columns& a) {
  Columns x = abar;
  // less A^H abar on the upper rows, the adjoint of the projection
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 2; ++r) {
      Complex k{};
      for (int q = 0; q < 4; ++q) k += conj(a[q + 4 * r]) * abar[q + 4 * c];
      x[r + 4 * c] = abar[r + 4 * c] - k;
    }
  return times_right(x, adj2(s));
}

// Whether next, the columns that follow those before a boundary with matrix
// m, are their product in a new basis, and then its S: only those have
// upper rows exactly I (a product that has them by chance takes S = I,
// whose projected tangent differs from its own by a part along the columns
// alone).
bool carried(const Matrix4& m, const Columns& before, const Columns& next, Block& s) {
  if (!(next[0] == Complex(1.0) && next[1] == Complex{} && next[4] == Complex{} && next[5] == Complex(1.0)))
    return false;
  return rebasis(times(m, before), s);
}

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

// Only blocks well away from the resonances (|U| <= 1/4, where 1 + U is far
// from singular) take the lossless form, as only they lose the digits of
// their real parts.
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

// Through the reactance K = i U (1 + U)^-1, real and symmetric for a
// lossless reciprocal scatterer (Hermitian as energy is kept, symmetric as
// the helicities' couplings are reciprocal): its imaginary parts, dropped,
// are the rounding that Re U carries at ~1e-16 of |U| where it is of order
// |U|^2. U = -i K (1 + i K)^-1 then reads, with K = [[a, c], [c, b]],
// d = ab - c^2, t = a + b and |D|^2 = (1 - d)^2 + t^2,
//   U00 = -(a^2 + c^2 + d^2 + i (a + d b)) / |D|^2, U11 likewise,
//   U01 = U10 = -c (t + i (1 - d)) / |D|^2,
// its real parts sums of squares and products of K's entries, exact to
// their own size, and U symmetric to the bit.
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

void carry_tangent(const Matrix4& m, const Columns& before, const Columns& next, Columns& d) {
  Block s;
  if (carried(m, before, next, s)) d = rebased_tangent(d, s, next);
}

void carry_cotangent(const Matrix4& m, const Columns& before, const Columns& next, Columns& bar) {
  Block s;
  if (carried(m, before, next, s)) bar = rebased_cotangent(bar, s, next);
}

}  // namespace nuvrel::coeffs::small
