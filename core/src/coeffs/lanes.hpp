// Two complex values side by side, one a lane (two degrees, or two entries,
// at once): numerics' lanes of width 2, whose values are bit for bit those
// of Complex, in half the instructions.
#pragma once

#include "nuvrel/numerics/lanes.hpp"

namespace nuvrel::coeffs {

using Lanes = numerics::ComplexLanes<2>;
using Mask2 = decltype(Double2{} < Double2{});  // what comparisons of lanes give

inline Lanes lanes(Complex a, Complex b) { return {Double2{a.re, b.re}, Double2{a.im, b.im}}; }
inline Complex lane(const Lanes& a, int k) { return {a.re[k], a.im[k]}; }

}  // namespace nuvrel::coeffs
