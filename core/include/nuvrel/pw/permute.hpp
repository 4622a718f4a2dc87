// Plane waves after a cyclic permutation of the Cartesian axes. One turn maps
// (vx, vy, vz) to (vz, vx, vy), so k becomes k' = (kz, kx, ky); two turns are
// the inverse. With P that map of vector components,
//   P e0(k) = c e0(k') + d e1(k'),  P e1(k) = d e0(k') + c e1(k')
// in the parity vectors of pw::polarization; the amplitude M[p][q] of
// polarization p after, q before, is c (p = q) or d in the parity basis and
// c + (2q - 1) d (p = q) or 0 in the helicity basis.
#pragma once

#include <cstdint>

#include "nuvrel/pw/polarization.hpp"

namespace nuvrel::pw {

namespace permute {

struct Coefficients {
  Complex c, d;
};

// (c, d) for t = turns mod 3 in 0, 1, 2; the wave vector is validated also
// for t = 0.
Result<Coefficients> coefficients(const Vec3& k, unsigned t);

}  // namespace permute

// M[p][q] after `turns` turns.
Result<Complex> permute_xyz(const Vec3& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity);

}  // namespace nuvrel::pw
