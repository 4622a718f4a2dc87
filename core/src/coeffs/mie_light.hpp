// Shells of a layered sphere near their light line: a helicity index n -+
// kappa near 0 (epsilon or mu near 0, kappa near n).
//
// There a shell's radial functions j_l(k r) and h_l(k r) and its impedance
// degenerate together: the columns formed from them are x^l, x^-(l+1) and
// Z or 1 / Z apart, and the values and tangents of T come out of products
// that cancel. A shell so taken is instead crossed by the transfer of its
// tangential fields, built from solutions entire in k^2 (DLMF 10.53.1 and
// 10.53.2): its amplitudes in the sweep are those fields at its inner
// radius (Cauchy coordinates: f and (x f)' / x of each helicity, in the
// impedance of the medium inside), the boundary matrix into it is the inner
// medium's radial set alone, and the one out of it is the outer medium's
// W^-1 times the fields at its outer radius. Those have entries of size
// 1 / epsilon, 1 / mu or 1 / (n -+ kappa) in the columns of the regular
// coordinates; the columns before that boundary are taken in the basis
// [I; R] and carried times Lambda (the 2 x 2 [[Z_in epsilon, -Z_in
// kappa], [-kappa, mu]] in the parity coordinates of the regular rows),
// which leaves T alone and makes every entry of the boundary matrix a
// polynomial in epsilon, mu and kappa and series in the indices squared.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nuvrel/coeffs/mie.hpp"
#include "mie_scaling.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs::mie::light {

using small::Block;
using small::Columns;
using small::Matrix4;

// Whether shell i (0 < i < N) of validated layers is crossed on its light
// line: a helicity index |n -+ kappa| <= 1/16, each helicity with |n -+
// kappa| x_i <= 4 at its outer size (<= 1 past x_i = 64 x_(i-1)) or, one far
// from the other, taken from its radial functions while their growths across
// the shell stay close, and neither neighbouring shell so. (Of two such shells side by side the outer one's
// Cauchy coordinates would take the inner one's vanishing or growing
// impedance, or lose the parity of its fields among the helicities: both
// keep the ordinary bases.)
bool on_line(std::span<const double> sizes, std::span<const Material> materials, std::size_t i);

// Whether a record's derivatives cannot be resolved: a shell with a
// helicity index below 2^-23 that keeps the ordinary bases with no
// neighbour near its own line (a chiral shell thicker than its light-line
// path takes), whose tangents there lose about 1e-15 / index of the block;
// and the refusal that says so.
bool unresolved(const MieContext& c);
const Error& unresolved_derivative();

// A shell's inputs in the number type T (Complex, or numerics::Jet<1> for a
// tangent): its epsilon, mu, kappa and index n on their absorbing side, the
// impedance z_in of the medium inside (its Cauchy coordinates' own) and its
// inner and outer sizes.
template <class T>
struct Shell {
  T epsilon, mu, kappa, n, z_in, inner, outer;
};

// The medium outside it at its outer size: the radial sets' j, (z j)' / z, h,
// (z h)' / z of both helicities and its arguments z and impedance.
template <class T>
struct Outside {
  std::array<T, 2> j, jr, h, hr, z;
  T impedance;
};

// The boundary matrix out of the shell (column-major, columns in the
// scaled Cauchy coordinates, rows in the outer medium's amplitudes).
template <class T>
std::array<T, 16> boundary(std::uint32_t l, const Shell<T>& s, const Outside<T>& o);

// Lambda in the helicity coordinates of the regular rows (Block layout).
template <class T>
std::array<T, 4> scaling(const Shell<T>& s);

// The boundary matrix into a light shell from an ordinary medium inside
// (its radial sets of helicity 0 and 1): j, (z j)' / z, h, (z h)' / z of
// each helicity in its own rows.
void into(const RadialSet& s0, const RadialSet& s1, Matrix4& m);

// The inputs of shell i on its light line, as values.
Shell<Complex> shell(std::span<const double> sizes, std::span<const Material> materials, std::size_t i);

// The boundary matrix out of shell s of degree l (boundary) from the outer
// medium's radial sets of both helicities, its arguments z and impedance.
void out_of(std::uint32_t l, const Shell<Complex>& s, const std::array<const RadialSet*, 2>& outer,
            const std::array<Complex, 2>& z, Complex impedance, Matrix4& m);

// The frame of the columns y before the boundary out of a light shell: S =
// U^-1 and R = L S (U, L the upper and lower rows of y), with y S = [I; R];
// false where U is singular.
bool frame(const Columns& y, Block& s, Block& r);

// The columns carried into the shell's Cauchy coordinates: [I; R Lambda],
// in helicity form, or in parity form each parity divided by its regular
// amplitude and its outgoing one times Lambda's eigenvalue of that parity
// (z_in epsilon, mu: the shell is achiral). False where the frame cannot be
// formed or the columns leave the doubles.
bool cross(Columns& a, const Shell<Complex>& s);
bool cross(Parity& p, const Shell<Complex>& s);

}  // namespace nuvrel::coeffs::mie::light
