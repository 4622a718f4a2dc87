// Small arithmetic on blocks of complex numbers shared by the wave kernels:
// the helicity combination of an N-type and an M-type block, the chain rule
// that projects three six-partial jets on a fixed direction, and the scaling
// of a five-partial jet's partials. None allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::fields {

inline constexpr double kSqrtHalf = 0.7071067811865476;

// out_i = (s_i (2 pol - 1) + f_i) sqrt(1/2): (N + M)/sqrt(2) for pol 1,
// (N - M)/sqrt(2) for pol 0, with f the N-type and s the M-type entries.
inline Complex helicity_entry(Complex f, Complex s, std::uint8_t pol) {
  const double sign = 2.0 * static_cast<double>(pol) - 1.0;
  return (s * sign + f) * kSqrtHalf;
}

inline void helicity_block(Complex* out, const Complex* f, const Complex* s, std::uint8_t pol, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = helicity_entry(f[i], s[i], pol);
}

// Three components with a value and five partials each.
inline void jet_kernel_a(Complex* out, const Complex* f, const Complex* s, std::uint8_t pol) {
  helicity_block(out, f, s, pol, 18);
}

// Three components with a value and three partials each.
inline void jet_kernel_c(Complex* out, const Complex* f, const Complex* s, std::uint8_t pol) {
  helicity_block(out, f, s, pol, 12);
}

// r_j = v_z az[j] + (v_y ay[j] + (v_x ax[j] + 0)), j < N: a component's
// derivatives by (kx, ky, kz) applied to the N partials of the wave-vector
// jets (the chain rule).
template <int N>
void project_partials(Complex* out, const Complex v[3], const Complex* ax, const Complex* ay, const Complex* az) {
  for (int j = 0; j < N; ++j) out[j] = v[2] * az[j] + (v[1] * ay[j] + (v[0] * ax[j] + Complex{0.0, 0.0}));
}

// The partials of f(u) from those of u and c = f'(u).
template <int N>
void scale_partials(Complex* out, const Complex* partials, Complex c) {
  for (int j = 0; j < N; ++j) out[j] = partials[j] * c;
}

// The six-partial projection of the field kernels.
inline void jet_kernel_b(Complex* out, const Complex v[3], const Complex* ax, const Complex* ay, const Complex* az) {
  project_partials<6>(out, v, ax, ay, az);
}

inline void jet5_scale(Complex* out, const Complex* partials, Complex c) { scale_partials<5>(out, partials, c); }

}  // namespace nuvrel::fields
