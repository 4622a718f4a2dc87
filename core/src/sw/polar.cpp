/*
 * Computes the translation coefficient between two spherical modes for a complex displacement in
 * spherical coordinates. mode_pair_couplings does the work that depends on the modes alone;
 * translation_coefficient then sums the stored terms at a displacement, so one pair can serve many
 * displacements. The power sin^|dm| is kept out of the values from normalised_legendre and
 * multiplied back once, with the sine from angle_functions.
 */
#include "nuvrel/sw/polar.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::sw {

// Fills out[p - |dm|] for p = |dm| .. top, so out needs top - |dm| + 1 slots; nothing is written
// when top < |dm|.
void normalised_legendre(std::int32_t dm, std::int32_t top, Complex x, Complex* out) {
  const std::int32_t k = std::abs(dm);
  if (top < k) return;
  // sqrt((2k-1)!!/(2k)!!), with the Condon-Shortley sign for dm > 0; the
  // negative order differs by (-1)^k (P^-k = (-1)^k (p-k)!/(p+k)! P^k).
  double start = 1.0;
  for (std::int32_t i = 1; i <= k; ++i) start *= std::sqrt((2.0 * i - 1.0) / (2.0 * i));
  if (dm > 0 && (k & 1) != 0) start = -start;
  out[0] = Complex{start, 0.0};
  if (top == k) return;
  out[1] = (std::sqrt(2.0 * k + 1.0) * start) * x;
  const double kk = static_cast<double>(k) * k;
  // Each degree comes from the two below it: for dm = 0 and p = 2 this gives (3x * x - 1) / 2.
  for (std::int32_t p = k + 2; p <= top; ++p) {
    const double pm = p - 1.0;
    const Complex a = ((2.0 * p - 1.0) * x) * out[p - 1 - k];
    const Complex b = std::sqrt(pm * pm - kk) * out[p - 2 - k];
    out[p - k] = (a - b) / std::sqrt(static_cast<double>(p) * p - kk);
  }
}

AngleFunctions angle_functions(Complex theta) {
  const double a = theta.re, b = theta.im;
  const double ca = std::cos(a), sa = std::sin(a), chb = std::cosh(b), shb = std::sinh(b);
  AngleFunctions f{{ca * chb, -sa * shb}, {sa * chb, ca * shb}};
  // The rounded sine of pi is about 1.2e-16; an exact zero makes terms with dm != 0 vanish on the
  // axis.
  if (b == 0.0 && std::fmod(a, 3.141592653589793) == 0.0) {
    f.sin = Complex{0.0, 0.0};
  } else if (f.sin.re < 0.0) {
    // Keeps the real part non-negative, so theta = -0.5 gives the same result as theta = 0.5.
    f.sin = -f.sin;
  }
  return f;
}

namespace polar {

Result<ModePairCouplings> mode_pair_couplings(const SphericalMode& destination, const SphericalMode& source,
                                              bool helicity, bool singular) {
  if (!basis::valid_mode(destination) || !basis::valid_mode(source)) return Error::invalid("invalid spherical mode");
  ModePairCouplings pair;
  pair.dm = source.m - destination.m;
  pair.terms = coupling::pair_terms(destination, source, helicity);
  for (const CouplingTerm& t : pair.terms) {
    pair.lowest = std::min(pair.lowest, t.p);
    pair.highest = std::max(pair.highest, t.p);
  }
  pair.singular = singular;
  return pair;
}

Result<Complex> translation_coefficient(const ModePairCouplings& pair, const SphericalDisplacement& d) {
  const double parts[6] = {d.kr.re, d.kr.im, d.theta.re, d.theta.im, d.phi.re, d.phi.im};
  for (double v : parts)
    if (!std::isfinite(v)) return Error::invalid("translation arguments must be finite");
  // Comes after the finiteness test, so a pair without terms still rejects a NaN, yet gives zero
  // at kr = 0 even when singular.
  if (pair.terms.empty()) return Complex{0.0, 0.0};
  const std::int32_t dm = pair.dm, k = std::abs(dm);
  const AngleFunctions angle = angle_functions(d.theta);
  const Complex power = numerics::cpowi(angle.sin, k);
  const Complex phase = numerics::cexp(Complex{-dm * d.phi.im, dm * d.phi.re});
  const Complex factor = power * phase;
  // Degrees are at most 256 (two modes of degree 128).
  std::array<Complex, 2 * basis::kMaxDegree + 1> legendre;
  normalised_legendre(dm, pair.highest, angle.cos, legendre.data());
  Complex sum{0.0, 0.0};
  if (pair.singular) {
    // Only an exact zero is the singular point; a tiny kr is evaluated.
    if (d.kr.re == 0.0 && d.kr.im == 0.0) return Error::invalid("outgoing spherical waves are singular at zero");
    const auto first = static_cast<std::uint32_t>(std::max(pair.lowest, 0));
    const auto last = static_cast<std::uint32_t>(std::max(pair.highest, 0));
    // The sequence starts at degree first: for degrees 2 .. 5, h[0] belongs to p = 2.
    NUVREL_ASSIGN(const sf::bessel::Sequence h, sf::bessel::spherical_hankel_sequence(first, last, d.kr));
    for (const CouplingTerm& t : pair.terms)
      sum += (t.weight * h[static_cast<std::size_t>(t.p) - first]) * (legendre[t.p - k] * factor);
  } else {
    for (const CouplingTerm& t : pair.terms) {
      NUVREL_ASSIGN(const Complex j, sf::bessel::value(t.p, d.kr, sf::bessel::kJ, true, 0));
      sum += (t.weight * j) * (legendre[t.p - k] * factor);
    }
  }
  // Finite arguments can still overflow, as cosh does for an imaginary theta of 800.
  if (!isfinite(sum)) return Error::non_finite("non-finite translation or derivative");
  return sum;
}

}  // namespace polar
}  // namespace nuvrel::sw
