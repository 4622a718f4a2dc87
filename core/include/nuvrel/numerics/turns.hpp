// Angles of exact products of doubles modulo one turn, by Payne and Hanek's
// reduction with 2304 bits of 1/(2 pi): every double from 2^52 on is an
// integer, so the phase of any finite double keeps all its digits.
#pragma once

#include "nuvrel/numerics/double_double.hpp"

namespace nuvrel::numerics {

// x modulo 2 pi in [-pi, pi) for a finite x, to about 2^-104 absolute.
DD reduce_two_pi(double x);

}  // namespace nuvrel::numerics
