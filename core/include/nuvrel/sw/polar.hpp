// One translation coefficient of vector spherical waves at a complex
// displacement (kr, theta, phi): a mode pair is prepared once (its coupling
// terms) and evaluated at many displacements.
#pragma once

#include <cstdint>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/sw/coupling.hpp"

namespace nuvrel::sw {

// Ferrers functions normalised and with the sine power taken out:
//   out[p - |dm|] = sqrt((p - dm)!/(p + dm)!) P_p^dm(x) / s^|dm|,  p = |dm| .. top,
// with s = sqrt(1 - x^2). Every entry is of order one (no factorial ratio is
// formed), so degrees and orders up to 256 stay in range. Nothing is written
// when top < |dm|.
void normalised_legendre(std::int32_t dm, std::int32_t top, Complex x, Complex* out);

// cos theta and sin theta of a complex angle, the sine with a non-negative
// real part and exactly zero at theta = 0, pi, 2pi, ... (real).
struct AngleFunctions {
  Complex cos, sin;
};
AngleFunctions angle_functions(Complex theta);

namespace polar {

using basis::SphericalMode;
using coupling::CouplingTerm;

// A prepared mode pair; read-only after preparation, shared by threads.
struct ModePairCouplings {
  std::vector<CouplingTerm> terms;
  std::int32_t lowest = 2147483647;  // smallest degree of the terms
  std::int32_t highest = 0;          // largest degree of the terms
  std::int32_t dm = 0;               // m - mu
  bool singular = false;
};

struct SphericalDisplacement {
  Complex kr, theta, phi;
};

// Degree 1 ..128, |m| <= l, pol 0 or 1.
bool valid_mode(const SphericalMode& mode);

// "invalid spherical mode" for either mode out of range (destination first).
Result<ModePairCouplings> mode_pair_couplings(const SphericalMode& destination, const SphericalMode& source,
                                              bool helicity, bool singular);

// The coefficient at one displacement. "translation arguments must be
// finite"; for a singular pair a kr whose both parts are exactly zero is
// "outgoing spherical waves are singular at zero" (a tiny nonzero kr is
// evaluated, and overflows of h_p are the radial error); a non-finite
// sum is "non-finite translation or derivative"; radial errors pass unchanged.
Result<Complex> translation_coefficient(const ModePairCouplings& pair, const SphericalDisplacement& d);

}  // namespace polar
}  // namespace nuvrel::sw
