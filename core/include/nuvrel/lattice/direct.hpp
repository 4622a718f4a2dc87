// One shell of the direct lattice sum: the lattice points whose largest
// integer coordinate magnitude is the shell index, each adding
// h_l(k |r + R|) Y_lm(-r - R) exp(i kpar . R) (spherical) or
// H_m(k |r + R|) exp(i m phi) exp(i kpar . R) (cylindrical, phi the azimuth
// of -r - R), the point r + R = 0 left out.
#pragma once

#include <cstdint>

#include "nuvrel/lattice/sum.hpp"

namespace nuvrel::lattice::direct {

// pitch: the entry a_11 of the cell. Explicitly instantiated for the five
// number types.
template <class T>
Result<T> direct_shell(const LatticeSumMode& mode, double pitch, const LatticeSumInput<T>& input, std::uint64_t shell);

}  // namespace nuvrel::lattice::direct
