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

}  // namespace

void carry_tangent(const Matrix4& m, const Columns& before, const Columns& next, Columns& d) {
  Block s;
  if (carried(m, before, next, s)) d = rebased_tangent(d, s, next);
}

void carry_cotangent(const Matrix4& m, const Columns& before, const Columns& next, Columns& bar) {
  Block s;
  if (carried(m, before, next, s)) bar = rebased_cotangent(bar, s, next);
}

}  // namespace nuvrel::coeffs::small
