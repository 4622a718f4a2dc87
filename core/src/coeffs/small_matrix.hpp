// Fixed-size complex matrices of the Mie sweeps, column-major.
#pragma once

#include <array>
#include <cfloat>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/coeffs/material.hpp"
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

// The helicity weights of a lossless host: the block per unit of flux is
// U[i][j] = s_i (w_j / w_i) T[i][j] (U = T where plain), with w_h =
// |k_h|^power (k_h = k0 (n -+ kappa) of the host).
struct FluxBasis {
  double w[2] = {1.0, 1.0};
  double s[2] = {1.0, 1.0};
  double power = 1.0;
  bool plain() const { return w[0] == w[1] && s[0] == 1.0 && s[1] == 1.0; }
};
Block to_flux(const FluxBasis& f, const Block& t);
Block from_flux(const FluxBasis& f, const Block& u);

// T of a lossless reciprocal scatterer (U: I + 2 U unitary, U symmetric) in
// the form that keeps U^H U + (U + U^H) / 2 = 0 to rounding of |U|^2 in every
// entry, at every size (small_matrix.cpp).
Block lossless_block(const Block& t, const FluxBasis& f);

// Its derivatives at the recorded T (small_matrix.cpp): whether T took that
// form; and a tangent of the sweep along a real direction (the real inputs
// and real material tangents, which keep the scatterer lossless), along
// which w1 / w0 changes at the rate d log(w1 / w0), brought onto the
// tangents of lossless blocks: that drops the rounding its real parts carry
// at ~1e-16 of its size.
bool lossless_form(const Block& t, const FluxBasis& f);
Block lossless_tangent(const Block& t, const FluxBasis& f, const Block& dt, double rate);
// The rate d log(w1 / w0) along a real tangent of the host.
double flux_rate(const FluxBasis& f, const Material& host, const Material& dhost);

// The pushforward of a block in lossless form from push(dmaterials, reals),
// the sweep's tangent for those material tangents with the real inputs'
// tangents (reals) or without: the real parts of the material tangents are
// a real direction, their imaginary parts i times one. A result beyond the
// doubles (from a saved state) is the error non_finite.
template <class Push>
Result<Block> lossless_pushforward(const Block& t, const FluxBasis& f, const Material& host,
                                   std::span<const Material> dmaterials, const Error& non_finite, Push&& push) {
  auto checked = [&](const Block& d) -> Result<Block> {
    for (Complex z : d)
      if (!isfinite(z)) return non_finite;
    return d;
  };
  bool real = true;
  for (const Material& m : dmaterials) real = real && m.epsilon.im == 0.0 && m.mu.im == 0.0 && m.kappa.im == 0.0;
  if (real) {
    NUVREL_ASSIGN(const Block d, push(dmaterials, true));
    return checked(lossless_tangent(t, f, d, flux_rate(f, host, dmaterials.back())));
  }
  std::vector<Material> re(dmaterials.size()), im(dmaterials.size());
  for (std::size_t k = 0; k < dmaterials.size(); ++k) {
    const Material& m = dmaterials[k];
    re[k] = {Complex(m.epsilon.re), Complex(m.mu.re), Complex(m.kappa.re)};
    im[k] = {Complex(m.epsilon.im), Complex(m.mu.im), Complex(m.kappa.im)};
  }
  NUVREL_ASSIGN(const Block dr, push(std::span<const Material>(re), true));
  NUVREL_ASSIGN(const Block di, push(std::span<const Material>(im), false));
  const Block a = lossless_tangent(t, f, dr, flux_rate(f, host, re.back()));
  const Block b = lossless_tangent(t, f, di, flux_rate(f, host, im.back()));
  Block out;
  for (int k = 0; k < 4; ++k) out[k] = a[k] + Complex{-b[k].im, b[k].re};
  return checked(out);
}

// The cotangent of the sweep's tangent for a cotangent bar (the adjoint of
// lossless_tangent at rate 0), and that of the rate, from v, the block's
// tangent at unit rate alone (lossless_tangent(t, f, 0, 1)).
Block lossless_cotangent(const Block& t, const FluxBasis& f, const Block& bar);
double rate_cotangent(const Block& v, const Block& bar);

// Its adjoint from pull(cotangent), the sweep's cotangents, and layers(r),
// the material cotangents of a result: those of the real parts from the
// cotangent bar, those of the imaginary parts from -i bar.
template <class Pull, class Layers>
auto lossless_pullback(const Block& t, const FluxBasis& f, const Material& host, const Block& bar,
                       const Error& non_finite, Pull&& pull, Layers&& layers) -> decltype(pull(bar)) {
  for (Complex z : bar)
    if (!isfinite(z)) return pull(bar);  // (its refusal)
  const Block turned = times_minus_i(bar);
  const Block first = lossless_cotangent(t, f, bar), second = lossless_cotangent(t, f, turned);
  for (int k = 0; k < 4; ++k)
    if (!isfinite(first[k]) || !isfinite(second[k])) return non_finite;
  NUVREL_ASSIGN(auto out, pull(first));
  NUVREL_ASSIGN(auto imaginary, pull(second));
  LayerCotangents& a = layers(out);
  const LayerCotangents& b = layers(imaginary);
  for (auto [x, y] : {std::pair{&a.epsilon, &b.epsilon}, std::pair{&a.mu, &b.mu}, std::pair{&a.kappa, &b.kappa}})
    for (std::size_t k = 0; k < x->size(); ++k) (*x)[k] = Complex{(*x)[k].re, (*y)[k].re};
  const Block v = lossless_tangent(t, f, Block{}, 1.0);
  const double re = rate_cotangent(v, bar), im = rate_cotangent(v, turned);
  const Complex one(1.0), zero{};
  a.epsilon.back() += Complex{re, im} * flux_rate(f, host, {one, zero, zero});
  a.mu.back() += Complex{re, im} * flux_rate(f, host, {zero, one, zero});
  a.kappa.back() += Complex{re, im} * flux_rate(f, host, {zero, zero, one});
  if (!isfinite(a.epsilon.back()) || !isfinite(a.mu.back()) || !isfinite(a.kappa.back())) return non_finite;
  return out;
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
