// Translation coefficients over flat broadcast inputs, and their derivatives
// in kr, theta and phi (every coefficient is holomorphic in each).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "nuvrel/numerics/broadcast.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/sw/polar.hpp"

namespace nuvrel::sw::polar {

namespace {

using numerics::Buffer;
using numerics::broadcast::at;

// Elements from which values and derivatives are evaluated on the pool, and
// distinct pairs from which they are prepared there.
constexpr std::uint64_t kSerialBelow = 1024;
constexpr std::uint64_t kPrepareSerialBelow = 64;

// Two pairs count as the same when l, m and pol agree at both destination and source. The helicity
// and singular flags are left out because one translation_context call applies the same two flags
// to all its pairs.
struct PairKey {
  std::uint32_t l0, l1;
  std::int32_t m0, m1;
  std::uint8_t p0, p1;
  bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    std::uint64_t h = 1469598103934665603ULL;
    // A negative m is sign-extended to 64 bits, so -1 enters as all ones, and the product wraps
    // modulo 2^64. Two keys with the same hash cost only time, since operator== decides whether
    // they match.
    for (std::uint64_t v : {std::uint64_t{k.l0}, std::uint64_t{k.l1}, static_cast<std::uint64_t>(k.m0),
                            static_cast<std::uint64_t>(k.m1), std::uint64_t{k.p0}, std::uint64_t{k.p1}})
      h = (h ^ v) * 1099511628211ULL;
    return static_cast<std::size_t>(h);
  }
};

bool all_finite(const SphericalDisplacement& d) {
  return isfinite(d.kr) && isfinite(d.theta) && isfinite(d.phi);
}

// 1/z as conj(z)/|z|^2.
Complex reciprocal(Complex z) {
  // For z = 3 + 4i, n2 is 25 and the result is 0.12 - 0.16i. At z = 0 this would divide by zero,
  // so coefficient_partials rejects kr = 0 before calling it.
  const double n2 = z.re * z.re + z.im * z.im;
  return Complex{z.re / n2, -z.im / n2};
}

}  // namespace

Result<SphericalTranslationContext> translation_context(const std::vector<ModePair>& pairs, std::vector<Complex> kr,
                                                        std::vector<Complex> theta, std::vector<Complex> phi,
                                                        bool helicity, bool singular) {
  const std::uint64_t p = pairs.size(), a = kr.size(), b = theta.size(), c = phi.size();
  // The common length is the longest input, or 0 as soon as one input is empty. One pair with 5
  // kr, 1 theta and 5 phi gives n = 5. With an empty kr, n is 0 and the other inputs may only have
  // length 0 or 1.
  const std::uint64_t n = (p && a && b && c) ? std::max({p, a, b, c}) : 0;
  auto fits = [n](std::uint64_t len) { return len == 1 || len == n; };
  if ((p != 0 && !fits(p)) || !fits(a) || !fits(b) || !fits(c))
    return Error::invalid("translation arrays must have equal lengths or scalar inputs");
  SphericalTranslationContext ctx;
  std::vector<ModePair> distinct;
  std::unordered_map<PairKey, std::uint64_t, PairKeyHash> seen;
  ctx.index.reserve(pairs.size());
  // Repeated pairs share one set of couplings. For the input A, B, A the distinct list is A, B and
  // the index is 0, 1, 0, so the couplings are prepared twice instead of three times.
  for (const ModePair& mp : pairs) {
    const PairKey key{mp.destination.l, mp.source.l, mp.destination.m, mp.source.m, mp.destination.pol, mp.source.pol};
    // distinct.size() is read before the push_back below, so a new key gets exactly the position
    // its pair is about to take.
    auto [it, fresh] = seen.try_emplace(key, distinct.size());
    if (fresh) distinct.push_back(mp);
    ctx.index.push_back(it->second);
  }
  // Sized before the parallel loop, so each worker assigns its own slots and nothing reallocates
  // under the others.
  ctx.pairs.resize(distinct.size());
  auto prepare = [&](std::uint64_t begin, std::uint64_t end) -> Status {
    for (std::uint64_t i = begin; i < end; ++i) {
      NUVREL_ASSIGN(ctx.pairs[i],
                    mode_pair_couplings(distinct[i].destination, distinct[i].source, helicity, singular));
    }
    return ok_status();
  };
  NUVREL_TRY(threads::for_each_chunk(distinct.size(), 1, kPrepareSerialBelow, prepare));
  ctx.kr = std::move(kr);
  ctx.theta = std::move(theta);
  ctx.phi = std::move(phi);
  ctx.n = n;
  return ctx;
}

std::pair<const ModePairCouplings*, SphericalDisplacement> element_at(const SphericalTranslationContext& c,
                                                                      std::uint64_t i) {
  // Element i first finds its slot through index, then the couplings in pairs. The pointer refers
  // into the context, so it holds only while c lives and its pairs stay unchanged.
  return {&c.pairs[at(c.index, i)], SphericalDisplacement{at(c.kr, i), at(c.theta, i), at(c.phi, i)}};
}

Result<Buffer<Complex>> translation_values(const SphericalTranslationContext& c) {
  return numerics::broadcast::evaluate(c.n, kSerialBelow, [&](std::uint64_t i) {
    const auto [pair, d] = element_at(c, i);
    return translation_coefficient(*pair, d);
  });
}

// The coefficient is a sum over terms p of weight * z_p(kr) * q_p(cos theta) * s^k * exp(i dm
// phi), with k = |dm|. The value and its three partial derivatives are gathered in the same pass
// by the product rule.
Result<CoefficientPartials> coefficient_partials(const ModePairCouplings& pair, const SphericalDisplacement& d) {
  if (!all_finite(d)) return Error::invalid("translation arguments must be finite");
  CoefficientPartials out{};
  // A pair without couplings is zero everywhere. Returning here also means that it gives zeros
  // rather than an error for outgoing waves at kr = 0.
  if (pair.terms.empty()) return out;
  const std::int32_t dm = pair.dm, k = std::abs(dm);
  const AngleFunctions angle = angle_functions(d.theta);
  // The true sine (before the sign and zero adjustments) gives dx/dtheta;
  // the adjusted sine s = sigma sin theta has ds/dtheta = sigma cos theta,
  // also where s itself is set to exactly 0.
  const double a = d.theta.re, b = d.theta.im;
  // From sin(a + ib) = sin a cosh b + i cos a sinh b.
  const Complex true_sin{std::sin(a) * std::cosh(b), std::cos(a) * std::sinh(b)};
  const Complex dx = -true_sin;
  const Complex ds = true_sin.re < 0.0 ? -angle.cos : angle.cos;
  const Complex power = numerics::cpowi(angle.sin, k);
  // For k = 0 the power is the constant 1. The separate case keeps cpowi from being asked for the
  // exponent -1, which has no finite value where the sine is 0.
  const Complex dpower = k == 0 ? Complex{0.0, 0.0} : (static_cast<double>(k) * numerics::cpowi(angle.sin, k - 1)) * ds;
  // This is exp(i dm phi) written out: i dm (x + iy) has real part -dm y and imaginary part dm x.
  const Complex phase = numerics::cexp(Complex{-dm * d.phi.im, dm * d.phi.re});
  // Both arrays are offset by k: entry p - k belongs to degree p, and no degree below k has a
  // slot.
  std::array<Complex, 2 * basis::kMaxDegree + 1> q, dq;
  normalised_legendre(dm, pair.highest, angle.cos, q.data());
  // d/dx of the same recurrence.
  if (pair.highest >= k) {
    // The sine power is kept apart in power, so the lowest function does not depend on x and its
    // derivative is 0.
    dq[0] = Complex{0.0, 0.0};
    if (pair.highest > k) dq[1] = std::sqrt(2.0 * k + 1.0) * q[0];
    const double kk = static_cast<double>(k) * k;
    for (std::int32_t p = k + 2; p <= pair.highest; ++p) {
      const double pm = p - 1.0;
      // The product rule on x * q_(p-1) adds the extra q term. With k = 0, q_0 = 1 and p = 2 this
      // gives u = 3 (x + x), v = 0 and a divisor of 2, hence 3x, the derivative of (3x^2 - 1) / 2.
      const Complex u = (2.0 * p - 1.0) * (q[p - 1 - k] + angle.cos * dq[p - 1 - k]);
      const Complex v = std::sqrt(pm * pm - kk) * dq[p - 2 - k];
      dq[p - k] = (u - v) / std::sqrt(static_cast<double>(p) * p - kk);
    }
  }
  Complex value{0.0, 0.0}, dkr{0.0, 0.0}, dtheta{0.0, 0.0};
  auto add = [&](const CouplingTerm& t, Complex z, Complex dz) {
    const Complex wz = t.weight * z;
    // q is differentiated in x = cos theta, so dx converts that to a derivative in theta. The sine
    // power brings its own theta derivative through dpower.
    const Complex qp = q[t.p - k], dqp = dq[t.p - k] * dx;
    value += wz * (qp * power * phase);
    dkr += (t.weight * dz) * (qp * power * phase);
    dtheta += wz * ((dqp * power + qp * dpower) * phase);
  };
  if (pair.singular) {
    if (d.kr.re == 0.0 && d.kr.im == 0.0) return Error::invalid("outgoing spherical waves are singular at zero");
    const auto first = static_cast<std::uint32_t>(std::max(pair.lowest, 0));
    // One order above the highest term is needed because the derivative of h_p reads h_(p+1). For
    // terms from 2 to 5 the sequence covers 2 to 6, and p = 5 reads h[3] and h[4].
    const auto last = static_cast<std::uint32_t>(std::max(pair.highest, 0)) + 1;
    NUVREL_ASSIGN(const sf::bessel::Sequence h, sf::bessel::spherical_hankel_sequence(first, last, d.kr));
    const Complex inv = reciprocal(d.kr);
    for (const CouplingTerm& t : pair.terms) {
      const std::size_t j = static_cast<std::size_t>(t.p) - first;
      // h_p' = (p/z) h_p - h_(p+1) (DLMF 10.51.2)
      add(t, h[j], (static_cast<double>(t.p) * inv) * h[j] - h[j + 1]);
    }
  } else {
    for (const CouplingTerm& t : pair.terms) {
      // Accurate also near kr = 0, where the recurrence would divide by kr.
      NUVREL_ASSIGN(const sf::Radial r, sf::spherical_radial(static_cast<std::uint32_t>(t.p), d.kr, false));
      add(t, r.f, r.df);
    }
  }
  // phi enters only through the phase, so its derivative is i dm times the finished value and
  // needs no sum of its own.
  out = {value, dkr, dtheta, mul_i(static_cast<double>(dm) * value)};
  if (!isfinite(out.value) || !isfinite(out.kr) || !isfinite(out.theta) || !isfinite(out.phi))
    return Error::non_finite("non-finite translation or derivative");
  return out;
}

Result<Buffer<Complex>> translation_pushforward(const SphericalTranslationContext& c, std::span<const Complex> t_kr,
                                                std::span<const Complex> t_theta, std::span<const Complex> t_phi) {
  using numerics::broadcast::tangent_ok;
  if (!tangent_ok(c.n, t_kr) || !tangent_ok(c.n, t_theta) || !tangent_ok(c.n, t_phi))
    return Error::invalid("translation tangents must be finite and match output");
  return numerics::broadcast::evaluate(c.n, kSerialBelow, [&](std::uint64_t i) -> Result<Complex> {
    const auto [pair, d] = element_at(c, i);
    NUVREL_ASSIGN(const CoefficientPartials p, coefficient_partials(*pair, d));
    // The coefficient is holomorphic in each input, so the tangent is a plain complex sum of
    // products without conjugates.
    const Complex dc = p.kr * at(t_kr, i) + p.theta * at(t_theta, i) + p.phi * at(t_phi, i);
    // Finite partials and finite tangents can still overflow when multiplied, so the sum needs its
    // own test.
    if (!isfinite(dc)) return Error::non_finite("non-finite translation or derivative");
    return dc;
  });
}

Result<std::array<Complex, 3>> translation_cotangent_element(const ModePairCouplings& pair,
                                                             const SphericalDisplacement& d, Complex g) {
  if (!isfinite(g)) return Error::invalid("translation cotangent must be finite");
  // A zero cotangent yields exact zeros even where a partial derivative would overflow, since the
  // partials are not evaluated at all.
  if (g.re == 0.0 && g.im == 0.0) {
    // Only the coefficient's own failures.
    NUVREL_TRY(translation_coefficient(pair, d));
    return std::array<Complex, 3>{};
  }
  NUVREL_ASSIGN(const CoefficientPartials p, coefficient_partials(pair, d));
  // The adjoint of multiplying by a partial p is multiplying by its conjugate: p = 2i and g = 1
  // give -2i.
  return std::array<Complex, 3>{conj(p.kr) * g, conj(p.theta) * g, conj(p.phi) * g};
}

Result<std::array<Buffer<Complex>, 3>> translation_pullback(const SphericalTranslationContext& c,
                                                            std::span<const Complex> cotangent) {
  if (!numerics::broadcast::cotangent_ok(c.n, cotangent))
    return Error::invalid("translation cotangent must be finite and match output");
  // The gradients take the lengths of the recorded inputs, not c.n. A scalar kr has a single
  // entry, to which all the elements that used it contribute.
  const std::array<std::uint64_t, 3> lengths{c.kr.size(), c.theta.size(), c.phi.size()};
  return numerics::broadcast::pull_back<3>(
      c.n, kSerialBelow, lengths, Error::non_finite("non-finite translation or derivative"),
      [&](std::uint64_t i, Complex* out) -> Status {
        const auto [pair, d] = element_at(c, i);
        NUVREL_ASSIGN(const auto g, translation_cotangent_element(*pair, d, cotangent[i]));
        for (int j = 0; j < 3; ++j) out[j] = g[j];
        return ok_status();
      });
}

}  // namespace nuvrel::sw::polar

namespace nuvrel::sw {

Result<sf::Recorded<polar::SphericalTranslationContext>> polar_translation_array(
    const std::vector<polar::ModePair>& pairs, std::vector<Complex> kr, std::vector<Complex> theta,
    std::vector<Complex> phi, bool helicity, bool singular) {
  NUVREL_ASSIGN(polar::SphericalTranslationContext c,
                polar::translation_context(pairs, std::move(kr), std::move(theta), std::move(phi), helicity, singular));
  // The values must be computed before the context is moved into the result below.
  NUVREL_ASSIGN(numerics::Buffer<Complex> values, polar::translation_values(c));
  return sf::Recorded<polar::SphericalTranslationContext>{std::move(values), std::move(c)};
}

}  // namespace nuvrel::sw
