// Coupling weights of spherical-wave translations. A translation coefficient
// of the destination mode (lambda, mu, pi) from the source mode (l, m, q) is
//   sum_p  w_p z_p(kr) P_p^(m-mu)(cos theta) e^(i (m-mu) phi),
// z = j (regular) or h of the first kind (singular), P the Ferrers functions
// with the Condon-Shortley phase. The weights are kept normalised:
//   w_p = weight * sqrt((p + dm)! / (p - dm)!),  dm = m - mu,
// so that weight * (sqrt((p - dm)!/(p + dm)!) P_p^dm) involves no factorial
// ratio that under- or overflows at high orders (see normalised_legendre).
#pragma once

#include <cstdint>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/sf/wigner.hpp"

namespace nuvrel::sw::coupling {

using basis::SphericalMode;

struct SeriesTerm {
  std::int32_t p;
  Complex weight;  // normalised, as above
};

struct CouplingTerm {
  std::int32_t p;
  std::int32_t dm;  // m - mu, the same in every term of a pair
  Complex weight;   // normalised, as above
};

struct PairSeries {
  std::vector<SeriesTerm> a;  // equal parity, degrees l + lambda, l + lambda - 2, ...
  std::vector<SeriesTerm> b;  // opposite parity, degrees l + lambda - 1, ...
};

// The A and B series of the source (l, m) and the destination (lambda, mu);
// zero_row is (l lambda p; 0 0 0) over p. A series not asked for is empty.
PairSeries pair_series(std::int32_t l, std::int32_t m, std::int32_t lambda, std::int32_t mu,
                       const sf::wigner::ThreeJRow& zero_row, bool want_a, bool want_b);

// The coupling list of a checked mode pair: in the parity basis the A terms
// (equal parities) or the B terms (opposite); in the helicity basis nothing
// for different helicities, else the A terms and then (2q - 1) times the B terms.
std::vector<CouplingTerm> pair_terms(const SphericalMode& destination, const SphericalMode& source, bool helicity);

}  // namespace nuvrel::sw::coupling
