// Constants the numerics share, written as the doubles they are.
#pragma once

namespace nuvrel::numerics {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kPiLo = 1.2246467991473532e-16;  // pi - kPi
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kFourPi = 12.566370614359172;
// One unit in the last place below the double nearest sqrt(pi); the values
// that use it were fixed with this one.
inline constexpr double kSqrtPi = 1.7724538509055159;
inline constexpr double kSqrtPiOver8 = 0.6266570686577502;  // sqrt(pi / 8)
inline constexpr double kEps = 0x1p-52;  // the spacing of the doubles at 1

}  // namespace nuvrel::numerics
