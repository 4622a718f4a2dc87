// Fresnel blocks of a chiral interface in closed form. The boundary
// conditions are solved once symbolically and multiplied through so that no
// wavenumber divides: every entry is a polynomial over one denominator D.
// One template evaluates the table for values, forward jets and the
// ten-partial jets of the pullback.
#include <cmath>

#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/periodic.hpp"

namespace nuvrel::smatrix {

namespace {

namespace cod = nuvrel::saved;
using numerics::Jet;

constexpr const char* kInputs = "Fresnel inputs must be finite";
constexpr const char* kTangents = "Fresnel tangents must be finite";
constexpr const char* kGrazing = "Fresnel derivative is undefined for this grazing-channel limit";

// 1/D with D scaled by its larger part, so |D|^2 neither overflows nor
// underflows.
Complex reciprocal(Complex d) {
  // For d = (3e200, 4e200), |d|^2 would overflow. Here s = 4e200, u = 0.75, v = 1 and m = 1.5625,
  // which gives (1.2e-201, -1.6e-201). A zero d yields NaN, which fresnel later turns into an
  // error through check_blocks.
  const double s = std::fmax(std::fabs(d.re), std::fabs(d.im));
  const double u = d.re / s, v = d.im / s, m = u * u + v * v;
  return {(u / s) / m, (-v / s) / m};
}
// The jet overload lets the one table below also carry derivatives through its only division.
template <int N>
Jet<N> reciprocal(const Jet<N>& d) {
  return numerics::jet::div(Jet<N>::constant(Complex{1.0, 0.0}), d);
}

// The 16 entries, block by block (s00, s01, s10, s11), each row by row.
template <class T>
std::array<T, 16> entries(const std::array<T, 4>& k, const std::array<T, 4>& kz, const std::array<T, 2>& z) {
  // The first index selects a pair and the second an element of it: K(1, 0) is k[2]. Z reads kz in
  // the same layout.
  auto K = [&](int i, int p) -> const T& { return k[2 * i + p]; };
  auto Z = [&](int i, int p) -> const T& { return kz[2 * i + p]; };
  const Complex two{2.0, 0.0}, four{4.0, 0.0};
  const T P = z[0] + z[1], M = z[0] - z[1];
  std::array<T, 2> a, b, g, e;
  for (int i = 0; i < 2; ++i) {
    // a and b combine the two elements of one pair i, while g and e combine element i across the
    // two pairs. When the pairs are equal, e vanishes and g[i] becomes 2 K(0, i) Z(0, i).
    a[i] = K(i, 0) * Z(i, 1) + K(i, 1) * Z(i, 0);
    b[i] = K(i, 0) * Z(i, 1) - K(i, 1) * Z(i, 0);
    g[i] = K(0, i) * Z(1, i) + K(1, i) * Z(0, i);
    e[i] = K(1, i) * Z(0, i) - K(0, i) * Z(1, i);
  }
  const T h0 = K(1, 1) * Z(0, 0) - K(0, 0) * Z(1, 1);
  const T h1 = K(1, 0) * Z(0, 1) - K(0, 1) * Z(1, 0);
  const T zz4 = four * (z[0] * z[1]);
  const T M2 = M * M;
  const T d = zz4 * (g[0] * g[1]) + M2 * (a[0] * a[1]);
  // One reciprocal serves the 16 entries, so a zero D makes the whole table non-finite, and
  // callers test the results instead of D.
  const T inv = reciprocal(d);
  const T t1 = four * z[1], t0 = four * z[0], mp2 = two * (M * P);
  // The off-diagonal entries of each block carry the factor M, so equal z values leave four
  // diagonal blocks. With the k, kz and z values all 1, P = 2, M = 0, D = 16 and the first
  // numerator is 4 * 2 * 2 = 16, so s00(0, 0) = 1.
  const std::array<T, 16> num{
      // s00
      t1 * P * Z(0, 0) * K(1, 0) * g[1], -(t1 * M * Z(0, 1) * K(1, 0) * h0), -(t1 * M * Z(0, 0) * K(1, 1) * h1),
      t1 * P * Z(0, 1) * K(1, 1) * g[0],
      // s01
      -(zz4 * e[0] * g[1]) - M2 * a[0] * b[1], -(mp2 * Z(1, 1) * K(1, 0) * a[0]), -(mp2 * Z(1, 0) * K(1, 1) * a[0]),
      M2 * a[0] * b[1] - zz4 * g[0] * e[1],
      // s10
      zz4 * e[0] * g[1] - M2 * a[1] * b[0], mp2 * Z(0, 1) * K(0, 0) * a[1], mp2 * Z(0, 0) * K(0, 1) * a[1],
      zz4 * g[0] * e[1] + M2 * a[1] * b[0],
      // s11
      t0 * P * Z(1, 0) * K(0, 0) * g[1], -(t0 * M * Z(1, 1) * K(0, 0) * h1), -(t0 * M * Z(1, 0) * K(0, 1) * h0),
      t0 * P * Z(1, 1) * K(0, 1) * g[0]};
  std::array<T, 16> out;
  for (int i = 0; i < 16; ++i) out[i] = num[i] * inv;
  return out;
}

// Entry e = 4 b + 2 r + c of the table into block b at (r, c).
SMatrix blocks_of(const std::array<Complex, 16>& v) {
  // The table runs by rows, so the copy goes through (r, c) and not through the flat storage.
  // Entry 6 has b = 1, r = 1 and c = 0 and lands in s[0][1](1, 0).
  SMatrix s;
  for (int b = 0; b < 4; ++b) {
    ComplexMatrix& m = s.s[b / 2][b % 2];
    m = linalg::zero_matrix(2, 2);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) m(r, c) = v[4 * b + 2 * r + c];
  }
  return s;
}

// True when both sides are exactly equal and some kz is zero. Then a g factor and M are both zero,
// so D is zero and the table would give 0/0, although the common factor cancels for any nonzero
// kz. A zero z or k is excluded and left to the ordinary error path.
bool grazing_limit(const FresnelContext& c) {
  for (int p = 0; p < 2; ++p)
    if (!(c.ks[p] == c.ks[2 + p]) || !(c.kzs[p] == c.kzs[2 + p])) return false;
  if (!(c.zs[0] == c.zs[1])) return false;
  if (is_zero(c.zs[0]) || is_zero(c.ks[0]) || is_zero(c.ks[1])) return false;
  return is_zero(c.kzs[0]) || is_zero(c.kzs[1]);
}

}  // namespace

Result<std::pair<SMatrix, FresnelContext>> fresnel(const std::array<Complex, 4>& ks, const std::array<Complex, 4>& kzs,
                                                   const std::array<Complex, 2>& zs) {
  for (const Complex& x : ks)
    if (!isfinite(x)) return Error::invalid(kInputs);
  for (const Complex& x : kzs)
    if (!isfinite(x)) return Error::invalid(kInputs);
  for (const Complex& x : zs)
    if (!isfinite(x)) return Error::invalid(kInputs);
  FresnelContext c{ks, kzs, zs};
  if (grazing_limit(c)) {
    std::array<Complex, 16> v{};
    // Entries 0 and 3 are the diagonal of s00, and 12 and 15 that of s11. Those blocks become
    // identities and the other two stay zero, the value the table has for equal sides at nonzero
    // kz.
    v[0] = v[3] = v[12] = v[15] = Complex{1.0, 0.0};
    return std::pair{blocks_of(v), c};
  }
  SMatrix s = blocks_of(entries(ks, kzs, zs));
  if (!check_blocks(s).ok()) return Error::singular();
  return std::pair{std::move(s), c};
}

// Each input becomes a jet with its tangent as the single partial, so one evaluation of the table
// gives the directional derivative in d[0]. The special case of fresnel has no counterpart here;
// at such a point D is zero and the finiteness test reports the grazing error.
Result<SMatrix> interface_ops::fresnel_pushforward(const FresnelContext& c, const std::array<Complex, 4>& dks,
                                                   const std::array<Complex, 4>& dkzs,
                                                   const std::array<Complex, 2>& dzs) {
  for (const Complex& x : dks)
    if (!isfinite(x)) return Error::invalid(kTangents);
  for (const Complex& x : dkzs)
    if (!isfinite(x)) return Error::invalid(kTangents);
  for (const Complex& x : dzs)
    if (!isfinite(x)) return Error::invalid(kTangents);
  using J = Jet<1>;
  auto seed = [](Complex v, Complex t) {
    J j = J::constant(v);
    j.d[0] = t;
    return j;
  };
  std::array<J, 4> k, kz;
  std::array<J, 2> z;
  for (int i = 0; i < 4; ++i) {
    k[i] = seed(c.ks[i], dks[i]);
    kz[i] = seed(c.kzs[i], dkzs[i]);
  }
  for (int i = 0; i < 2; ++i) z[i] = seed(c.zs[i], dzs[i]);
  const std::array<J, 16> s = entries(k, kz, z);
  std::array<Complex, 16> t;
  for (int i = 0; i < 16; ++i) {
    if (!numerics::jet::is_finite(s[i])) return Error::invalid(kGrazing);
    t[i] = s[i].d[0];
  }
  return blocks_of(t);
}

Result<std::array<Complex, 10>> interface_ops::fresnel_pullback(const FresnelContext& c, const SMatrix& cotangent) {
  NUVREL_ASSIGN(const std::uint64_t n, check_blocks(cotangent));
  if (n != 2) return Error::invalid("Fresnel cotangent blocks must be 2 by 2");
  using J = Jet<10>;
  std::array<J, 4> k, kz;
  std::array<J, 2> z;
  for (int i = 0; i < 4; ++i) {
    // Partials are numbered 0 to 3 for ks, 4 to 7 for kzs and 8 to 9 for zs, and the returned
    // array follows that order.
    k[i] = J::variable(c.ks[i], i);
    kz[i] = J::variable(c.kzs[i], 4 + i);
  }
  for (int i = 0; i < 2; ++i) z[i] = J::variable(c.zs[i], 8 + i);
  const std::array<J, 16> s = entries(k, kz, z);
  for (const J& e : s)
    if (!numerics::jet::is_finite(e)) return Error::invalid(kGrazing);
  std::array<Complex, 10> out{};
  for (int b = 0; b < 4; ++b)
    for (int r = 0; r < 2; ++r)
      for (int col = 0; col < 2; ++col) {
        const Complex w = cotangent.s[b / 2][b % 2](r, col);
        const J& e = s[4 * b + 2 * r + col];
        // Sums the cotangent times the conjugated partial over the 16 entries, the adjoint of the
        // map that the pushforward applies.
        for (int j = 0; j < 10; ++j) out[j] += w * conj(e.d[j]);
      }
  // An overflow of the finite jets times the cotangent, as in the pushforward.
  if (!all_finite_in(out)) return Error::invalid(kGrazing);
  return out;
}

// Holds a saved state to the same finiteness rule that fresnel applies to its inputs, but reports
// a violation as an invalid state.
template <>
Status FresnelState<saved::Data>::check(const FresnelState& s) {
  for (const Complex& x : s.ks)
    if (!isfinite(x)) return saved::invalid_state();
  for (const Complex& x : s.kzs)
    if (!isfinite(x)) return saved::invalid_state();
  for (const Complex& x : s.zs)
    if (!isfinite(x)) return saved::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

// The size is computed from the Dims form of the state without any context, so it does not depend
// on stored values.
nuvrel::Result<std::uint64_t> nuvrel::saved::Codec<nuvrel::smatrix::FresnelContext>::size() {
  return state_size(smatrix::FresnelState<Dims>{});
}
