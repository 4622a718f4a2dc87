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

// X^H Y, where a zero entry of Y contributes nothing, as in times: the
// adjoint of those products (a cotangent of 0 where the block underflows to
// 0 meets the columns that overflow).
template <std::size_t N>
std::array<Complex, N> adjoint_times(const Matrix4& x, const std::array<Complex, N>& y) {
  std::array<Complex, N> out{};
  const Complex zero{};
  for (std::size_t c = 0; c < N / 4; ++c)
    for (int r = 0; r < 4; ++r) {
      Complex s{};
      for (int k = 0; k < 4; ++k)
        if (!(y[k + 4 * c] == zero)) s += conj(x[k + 4 * r]) * y[k + 4 * c];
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
inline Block times_minus_i(const Block& x) {
  return {Complex{x[0].im, -x[0].re}, Complex{x[1].im, -x[1].re}, Complex{x[2].im, -x[2].re},
          Complex{x[3].im, -x[3].re}};
}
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

// The columns y before a boundary with matrix m, in a new basis where one
// helicity's path outgrows the other's (small_matrix.cpp); T, which depends
// on the span of the columns alone, is unchanged.
void rebase(Columns& y, const Matrix4& m);

// A tangent d of the columns past a boundary (matrix m, columns before it),
// carried into the basis of the columns next that follow, where rebase gave
// them one; and a cotangent of those back.
void carry_tangent(const Matrix4& m, const Columns& before, const Columns& next, Columns& d);
void carry_cotangent(const Matrix4& m, const Columns& before, const Columns& next, Columns& bar);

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
