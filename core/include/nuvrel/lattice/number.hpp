// The five number types of the lattice sums seen through one interface:
// plain complex values, duals (Jet<1>) and the lattice jets (Jet<6>,
// Jet<10>, Jet<16>). Component 0 is the value, then the partials.
#pragma once

#include <cmath>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/jet.hpp"

namespace nuvrel::lattice::num {

template <class T>
struct Traits;

template <>
struct Traits<Complex> {
  static constexpr int components = 1;
  static Complex& comp(Complex& z, int) { return z; }
  static const Complex& comp(const Complex& z, int) { return z; }
};

template <int N>
struct Traits<numerics::Jet<N>> {
  static constexpr int components = N + 1;
  static Complex& comp(numerics::Jet<N>& j, int i) { return i == 0 ? j.v : j.d[i - 1]; }
  static const Complex& comp(const numerics::Jet<N>& j, int i) { return i == 0 ? j.v : j.d[i - 1]; }
};

template <class T>
inline constexpr int components = Traits<T>::components;

template <class T>
Complex& comp(T& x, int i) { return Traits<T>::comp(x, i); }
template <class T>
const Complex& comp(const T& x, int i) { return Traits<T>::comp(x, i); }
template <class T>
const Complex& value(const T& x) { return Traits<T>::comp(x, 0); }

template <class T>
T constant(Complex c) {
  T x{};
  comp(x, 0) = c;
  return x;
}

inline Complex exp(Complex z) { return numerics::cexp(z); }
template <int N>
numerics::Jet<N> exp(const numerics::Jet<N>& u) { return numerics::jet::exp(u); }
inline Complex sqrt(Complex z) { return numerics::csqrt(z); }
template <int N>
numerics::Jet<N> sqrt(const numerics::Jet<N>& u) { return numerics::jet::sqrt(u); }
inline Complex powi(Complex z, std::int32_t n) { return numerics::cpowi(z, n); }
template <int N>
numerics::Jet<N> powi(const numerics::Jet<N>& u, std::int32_t n) { return numerics::jet::powi(u, n); }

template <class T>
bool is_finite(const T& x) {
  for (int i = 0; i < components<T>; ++i)
    if (!isfinite(comp(x, i))) return false;
  return true;
}

// The largest component modulus, without overflow: the largest squared
// modulus when finite, else the largest hypot; a NaN component is skipped
// when another is a number. abs(z) for plain values.
template <class T>
double largest_modulus(const T& x) {
  if constexpr (components<T> == 1) {
    return abs(comp(x, 0));
  } else {
    double m2 = std::nan("");
    for (int i = 0; i < components<T>; ++i) m2 = std::fmax(m2, norm(comp(x, i)));
    if (std::isfinite(m2)) return std::sqrt(m2);
    double m = std::nan("");
    for (int i = 0; i < components<T>; ++i) m = std::fmax(m, abs(comp(x, i)));
    return m;
  }
}

}  // namespace nuvrel::lattice::num
