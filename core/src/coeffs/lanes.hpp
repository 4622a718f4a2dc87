// Two complex values side by side, one a lane (two degrees, or two entries,
// at once): each lane runs the operations of Complex, so its values are bit
// for bit the scalar ones, in half the instructions.
#pragma once

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::coeffs {

using Double2 = double __attribute__((vector_size(16)));
struct Lanes {
  Double2 re, im;
};
inline Lanes operator*(Lanes a, Lanes b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Lanes operator+(Lanes a, Lanes b) { return {a.re + b.re, a.im + b.im}; }
inline Lanes operator-(Lanes a, Lanes b) { return {a.re - b.re, a.im - b.im}; }
inline Lanes operator*(Double2 s, Lanes a) { return {s * a.re, s * a.im}; }
inline Lanes operator*(double s, Lanes a) { return {s * a.re, s * a.im}; }
inline Lanes lanes(Complex a, Complex b) { return {Double2{a.re, b.re}, Double2{a.im, b.im}}; }
inline Complex lane(const Lanes& a, int k) { return {a.re[k], a.im[k]}; }

}  // namespace nuvrel::coeffs
