// Wigner 3j symbols of integer labels, whole 3j rows over the third degree,
// and the rotation functions d^l_mk(theta) = <l m| exp(-i theta J_y) |l k>
// and D^l_mk(phi, theta, psi) = exp(-i m phi) d^l_mk(theta) exp(-i k psi) of
// complex angles.
//
// Labels are signed 32-bit integers. Callers that take labels from users
// bound every one to [-kMaxLabel, kMaxLabel] with their own check; the work
// of a 3j call is proportional to the length of its row, so beyond that
// bound wigner3j returns NaN and three_j_array an empty row.
#pragma once

#include <cstdint>
#include <vector>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/sf/labels.hpp"

namespace nuvrel::sf {
namespace wigner {
using sf::kMaxLabel;
}

// (j1 j2 j3; m1 m2 m3); 0 where a selection rule forbids it, NaN for an
// allowed symbol with a label beyond kMaxLabel. Never fails.
double wigner3j(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t m1, std::int32_t m2,
                std::int32_t m3);

namespace wigner {

// The symbols (j1 j2 J; m1 m2 -m1-m2) for J = jmin ... j1 + j2; empty with
// jmin 0 for invalid labels.
struct ThreeJRow {
  std::vector<double> values;
  std::int32_t jmin = 0;
};

// Whole row over [Jmin, Jmax]; the only allocation of this module (a failed
// allocation throws std::bad_alloc, which the entry points turn into MemoryError).
ThreeJRow three_j_array(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);

// Writes the symbols for J = lo ... hi (Jmin <= lo <= hi <= Jmax, valid labels
// within kMaxLabel) into out[J - lo].
void three_j_row(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int32_t lo,
                 std::int32_t hi, double* out);

// The degree s > Jmin where the row switches from the forward to the
// backward recurrence for the request [lo, hi].
std::int32_t three_j_split(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int32_t jmin,
                           std::int32_t jmax, std::int32_t lo, std::int32_t hi);

// B(J) of the three-term recurrence in the third degree.
double three_j_recurrence_b(std::int32_t j1, std::int32_t j2, std::int32_t J, std::int32_t m1, std::int32_t m2,
                            std::int32_t m3);

// Closed forms at the ends of a row.
double three_j_upper_end(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);
double three_j_lower_end(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int32_t jmin);
double three_j_at_difference(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);
double three_j_at_order_sum(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);

// d^l_mk(theta); 0 when |m| > l or |k| > l.
// "require 0 <= l <= 128 and finite Wigner angle" (Invalid), "non-finite Wigner result".
Result<Complex> small_d(std::uint32_t l, std::int32_t m, std::int32_t k, Complex theta);

// D^l_mk(phi, theta, psi); "Wigner angles must be finite" (Invalid) first.
Result<Complex> big_d(std::uint32_t l, std::int32_t m, std::int32_t k, Complex phi, Complex theta, Complex psi);

// The partial derivatives of D^l_mk in phi, theta and psi, with D itself:
// dD/dphi = -i m D, dD/dpsi = -i k D, dD/dtheta = E dd/dtheta. Zero where
// |m| > |l| or |k| > |l|; "require 0 <= l <= 128 and finite Wigner angle"
// (Invalid) for any other label outside the table; "non-finite Wigner
// derivative" for a non-finite theta, D or partial.
struct DPartials {
  Complex phi, theta, psi, value;
};
Result<DPartials> big_d_partials(std::int32_t l, std::int32_t m, std::int32_t k, Complex phi, Complex theta,
                                 Complex psi);

// (1/2) sqrt(max(l(l+1) - m(m+1), 0)): half the matrix element of J+ from
// order m to m + 1.
double ladder_coefficient(std::int32_t l, std::int32_t m);

// The whole block d^l_(m'm)(theta), m', m = -l ... l, as (2l+1)^2 doubles,
// column-major: entry (m' + l, m + l) at index (m + l)(2l+1) + m' + l. Built
// from the eigenvectors of J_x, so every entry of the block has the same
// absolute accuracy (about 1e-14 at l = 128). Real theta only.
// "require 0 <= l <= 128 and a finite rotation angle" (Invalid).
Result<std::vector<double>> small_d_matrix(std::uint32_t l, double theta);

}  // namespace wigner
}  // namespace nuvrel::sf
