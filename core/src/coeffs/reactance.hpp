// The lossless form of a Mie block: T of a lossless reciprocal scatterer,
// taken through its reactance so that its real parts keep their digits.
//
// Per unit of flux (U = W T W^-1, W the host's helicity weights, FluxBasis)
// I + 2 U is unitary and U symmetric: U^H U + (U + U^H) / 2 = 0, so that
// Re U is of the size of |U|^2. The sweep forms T to the rounding of |T|,
// which leaves Re U at ~1e-16 of |U| where |U| is small: its digits, and the
// energy balance they carry, are lost. The reactance K = i U (1 + U)^-1 is
// real and symmetric for such a scatterer (Hermitian as energy is kept,
// symmetric as the helicities' couplings are reciprocal): its imaginary
// parts, dropped, are that rounding. U = -i K (1 + i K)^-1 then reads, with
// K = [[a, c], [c, b]], d = ab - c^2, t = a + b and |D|^2 = (1 - d)^2 + t^2,
//   U00 = -(a^2 + c^2 + d^2 + i (a + d b)) / |D|^2, U11 likewise,
//   U01 = U10 = -c (t + i (1 - d)) / |D|^2,
// whose real parts are sums of squares and products of K's entries, exact
// to their own size, and U is symmetric to the bit. Only blocks well away
// from the resonances take the form (|U| <= 1/4, where 1 + U is far from
// singular), as only they lose those digits.
//
// The derivatives follow the form: along a real direction (the real inputs
// and real material tangents, which keep the scatterer lossless) the
// tangent of K is real and symmetric but for rounding, and the block's
// tangent is formed from K's; the imaginary parts of material tangents are
// i times a real direction. The sweeps' own derivatives supply the tangents
// and cotangents, pushed through these maps.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "nuvrel/coeffs/material.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs::small {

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

// T in the lossless form, or as it is where |U| > 1/4.
Block lossless_block(const Block& t, const FluxBasis& f);

// The same for one parity of an achiral scatterer in its own flux basis
// (t = -i k / (1 + i k), k real): t as it is where |t| > 1/4. A division by
// 1 changes no bit: the small coefficients of the degrees beyond the size
// (|t| below about 1e-8) skip both.
inline Complex lossless_parity(Complex t) {
  if (!(larger(std::fabs(t.re), std::fabs(t.im)) <= 0.25)) return t;
  const double d = (1.0 + t.re) * (1.0 + t.re) + t.im * t.im;
  const double k = d == 1.0 ? -t.im : -t.im / d;
  const double kk = k * k, e = 1.0 + kk;
  if (e == 1.0) return {-kk, -k};
  const double r = 1.0 / e;
  return {-kk * r, -k * r};
}

// Whether the recorded T took the form.
bool lossless_form(const Block& t, const FluxBasis& f);
// The block's tangent from a tangent dt of the sweep along a real direction,
// along which w1 / w0 changes at the rate d log(w1 / w0).
Block lossless_tangent(const Block& t, const FluxBasis& f, const Block& dt, double rate);
// That rate along a real tangent of the host.
double flux_rate(const FluxBasis& f, const Material& host, const Material& dhost);

// The pushforward of a block in the form from push(dmaterials, reals), the
// sweep's tangent for those material tangents with the real inputs'
// tangents (reals) or without: a real direction, or the real and the
// imaginary parts of the material tangents apart. A result beyond the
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

}  // namespace nuvrel::coeffs::small
