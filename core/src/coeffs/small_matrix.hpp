// Fixed-size complex matrices of the Mie sweeps, column-major.
#pragma once

#include <array>
#include <cfloat>
#include <cmath>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::coeffs::small {

using Matrix4 = std::array<Complex, 16>;
using Columns = std::array<Complex, 8>;  // 4 x 2
using Block = std::array<Complex, 4>;    // 2 x 2

// X Y for a 4 x 4 X and a 4 x C Y (C = 2 or 4). A zero entry of Y
// contributes nothing: a core holds no outgoing wave, and the columns of X
// that meet those zero amplitudes may overflow at high orders and small sizes.
template <std::size_t N>
std::array<Complex, N> times(const Matrix4& x, const std::array<Complex, N>& y) {
  std::array<Complex, N> out{};
  const Complex zero{};
  for (std::size_t c = 0; c < N / 4; ++c)
    for (int r = 0; r < 4; ++r) {
      Complex s{};
      for (int k = 0; k < 4; ++k)
        if (!(y[k + 4 * c] == zero)) s += x[r + 4 * k] * y[k + 4 * c];
      out[r + 4 * c] = s;
    }
  return out;
}

// X^H Y.
template <std::size_t N>
std::array<Complex, N> adjoint_times(const Matrix4& x, const std::array<Complex, N>& y) {
  std::array<Complex, N> out{};
  for (std::size_t c = 0; c < N / 4; ++c)
    for (int r = 0; r < 4; ++r) {
      Complex s{};
      for (int k = 0; k < 4; ++k) s += conj(x[k + 4 * r]) * y[k + 4 * c];
      out[r + 4 * c] = s;
    }
  return out;
}

// X Y^H for 4 x 2 X and Y (a 4 x 4 result).
inline Matrix4 outer(const Columns& x, const Columns& y) {
  Matrix4 g{};
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) g[row + 4 * col] = x[row] * conj(y[col]) + x[row + 4] * conj(y[col + 4]);
  return g;
}

inline Block mul2(const Block& x, const Block& y) {
  return {x[0] * y[0] + x[2] * y[1], x[1] * y[0] + x[3] * y[1], x[0] * y[2] + x[2] * y[3], x[1] * y[2] + x[3] * y[3]};
}
inline Block adj2(const Block& x) { return {conj(x[0]), conj(x[2]), conj(x[1]), conj(x[3])}; }
inline Block upper(const Columns& a) { return {a[0], a[1], a[4], a[5]}; }
inline Block lower(const Columns& a) { return {a[2], a[3], a[6], a[7]}; }

inline bool beyond_range(Complex z) { return !(std::fabs(z.re) <= DBL_MAX) || !(std::fabs(z.im) <= DBL_MAX); }

// The larger of a and b, passing over a NaN as fmax does (inline: this runs
// once per entry of every Mie degree).
inline double larger(double a, double b) { return (a > b || std::isnan(b)) ? a : b; }

// U^-1 with U scaled by its largest part and the determinant by its own, so
// that large transfer columns neither overflow nor underflow the inverse
// (each scale applied as a multiplication by its reciprocal).
inline Result<Block> scaled_inverse(const Block& u) {
  double s = 0.0;
  for (Complex z : u) s = larger(s, larger(std::fabs(z.re), std::fabs(z.im)));
  if (std::isinf(s) || s == 0.0) return Error::singular();
  const double rs = 1.0 / s;
  Block us;
  for (int k = 0; k < 4; ++k) us[k] = u[k] * rs;
  const Complex d = us[0] * us[3] - us[1] * us[2];
  if (d.re == 0.0 && d.im == 0.0) return Error::singular();
  const double rt = 1.0 / larger(std::fabs(d.re), std::fabs(d.im));
  const Complex dn = d * rt;
  const Complex w = conj(dn) * (1.0 / norm(dn));
  auto inv = [&](Complex v) { return ((v * rt) * w) * rs; };
  return Block{inv(us[3]), inv(-us[1]), inv(-us[2]), inv(us[0])};
}

// Y S for a 4 x 2 Y and a 2 x 2 S.
inline Columns times_right(const Columns& y, const Block& s) {
  Columns out;
  for (int r = 0; r < 4; ++r) {
    out[r] = y[r] * s[0] + y[r + 4] * s[1];
    out[r + 4] = y[r] * s[2] + y[r + 4] * s[3];
  }
  return out;
}

// The columns of a chiral sweep need a new basis where one helicity's path
// outgrows the other's: a boundary whose regular columns (of the inner
// helicities 0 and 1) differ in size by more than 2^10, as behind a thick
// shell that attenuates one helicity more, or past the turning point of one
// helicity only, would mix the weaker path into the stronger one's rounding
// in the next product; and columns whose directions have come within 2^-10
// of each other (or whose sizes have drifted 2^200 apart) lose the digits of
// their span in every further product.
inline bool uneven(const Matrix4& m) {
  double n0 = 0.0, n1 = 0.0;
  for (int r = 0; r < 4; ++r) {
    n0 = larger(n0, larger(std::fabs(m[r].re), std::fabs(m[r].im)));
    n1 = larger(n1, larger(std::fabs(m[r + 4].re), std::fabs(m[r + 4].im)));
  }
  return n0 > 0x1p10 * n1 || n1 > 0x1p10 * n0;
}
inline bool tangled(const Columns& y) {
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

// The new basis: S with Y S = [I; L U^-1] (U, L the upper and lower rows of
// Y), which keeps each helicity's regular wave in a column of its own, so
// that the next products add the paths of the two helicities side by side;
// where U is too close to singular for that, S = R^-1 of Y = Q R
// (Gram-Schmidt, first column first). T, which depends on the span of the
// columns alone, is unchanged.
enum class Basis { kept, ratios, orthonormal };

inline Basis rebasis(const Columns& y, Block& s) {
  const Block u = upper(y);
  double su = 0.0;
  for (Complex z : u) su = larger(su, larger(std::fabs(z.re), std::fabs(z.im)));
  if (su > 0.0 && su <= DBL_MAX) {
    const double r = 1.0 / su;
    const Complex a = (u[0] * r) * (u[3] * r), b = (u[1] * r) * (u[2] * r), d = a - b;
    if (norm1(d) >= 0x1p-30 * (norm1(a) + norm1(b))) {
      const Result<Block> inv = scaled_inverse(u);
      if (inv.ok()) {
        s = inv.value();
        return Basis::ratios;
      }
    }
  }
  double scale = 0.0;
  for (Complex z : y) scale = larger(scale, larger(std::fabs(z.re), std::fabs(z.im)));
  if (!(scale > 0.0 && scale <= DBL_MAX)) return Basis::kept;
  const double rs = 1.0 / scale;
  double n0 = 0.0;
  Complex c{};
  for (int r = 0; r < 4; ++r) {
    n0 += norm(y[r] * rs);
    c += conj(y[r] * rs) * (y[r + 4] * rs);
  }
  if (!(n0 > 0.0)) return Basis::kept;
  const double r00 = std::sqrt(n0);
  const Complex r01 = c * (1.0 / r00), k = r01 * (1.0 / r00);
  double n1 = 0.0;
  for (int r = 0; r < 4; ++r) n1 += norm(y[r + 4] * rs - (y[r] * rs) * k);
  const double r11 = std::sqrt(n1);
  if (!(r11 > 0.0)) return Basis::kept;
  s = {Complex(rs / r00), Complex{}, -(r01 * (rs / (r00 * r11))), Complex(rs / r11)};
  return Basis::orthonormal;
}

// Y S in the new basis (its upper rows exactly I for ratios).
inline Columns rebased(const Columns& y, const Block& s, Basis b) {
  Columns a = times_right(y, s);
  if (b == Basis::ratios) {
    a[0] = 1.0;
    a[1] = Complex{};
    a[4] = Complex{};
    a[5] = 1.0;
  }
  return a;
}

// The tangent of the new columns A = Y S for a tangent dy of Y: dy S, less,
// for ratios, its part A K along the columns (dy S with upper rows K), which
// leaves T as it is but would carry the rounding of the stronger helicity's
// path into the weaker one's: the exact tangent [0; dR] of A = [I; R].
inline Columns rebased_tangent(const Columns& dy, const Block& s, const Columns& a, Basis b) {
  Columns x = times_right(dy, s);
  if (b == Basis::ratios) {
    const Block k = upper(x);
    for (int c = 0; c < 2; ++c)
      for (int r = 2; r < 4; ++r) x[r + 4 * c] = x[r + 4 * c] - (a[r] * k[2 * c] + a[r + 4] * k[2 * c + 1]);
    x[0] = x[1] = x[4] = x[5] = Complex{};
  }
  return x;
}

// Its adjoint: the cotangent of Y from the cotangent abar of A.
inline Columns rebased_cotangent(const Columns& abar, const Block& s, const Columns& a, Basis b) {
  Columns x = abar;
  if (b == Basis::ratios) {
    // less A^H abar on the upper rows, the adjoint of the projection
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 2; ++r) {
        Complex k{};
        for (int q = 0; q < 4; ++q) k += conj(a[q + 4 * r]) * abar[q + 4 * c];
        x[r + 4 * c] = abar[r + 4 * c] - k;
      }
  }
  return times_right(x, adj2(s));
}

// T = L U^-1 and B = U^-1 from final transfer columns; a non-finite T is singular.
struct Solved {
  Block b, t;
};
inline Result<Solved> solve_columns(const Columns& a) {
  NUVREL_ASSIGN(const Block b, scaled_inverse(upper(a)));
  const Block t = mul2(lower(a), b);
  for (Complex z : t)
    if (beyond_range(z)) return Error::singular();
  return Solved{b, t};
}

}  // namespace nuvrel::coeffs::small
