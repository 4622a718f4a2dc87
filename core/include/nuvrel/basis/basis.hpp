// Bases of wave expansions: lists of modes, each attached to one of a list of
// positions (expansion origins), with the checks every operation on a basis
// runs before computing anything. Entries are never reordered: their order is
// the row or column order of every matrix built on the basis.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::basis {

// Cartesian x, y, z of an expansion origin.
using Position = std::array<double, 3>;

inline constexpr std::uint32_t kMaxDegree = 128;
inline constexpr std::uint32_t kMaxCylindricalOrder = 128;
// The refusal of a spherical mode that valid_mode refuses.
inline constexpr const char* kSphericalModeMessage = "invalid spherical mode";
// The same of a cylindrical mode, and the two other texts of the basis checks.
inline constexpr const char* kCylindricalModeMessage = "require finite kz, |m| <= 128 and polarization 0 or 1";
inline constexpr const char* kNonemptyMessage = "basis must be nonempty with finite positions";
inline constexpr const char* kIndexMessage = "basis position index outside positions";

// Degree 1..128, |m| <= l, pol 0 or 1 (helicity or parity is the flag of the
// operation, not of the mode).
struct SphericalMode {
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
};

// Finite kz, |m| <= 128, pol 0 or 1.
struct CylindricalMode {
  double kz = 0.0;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
};

struct SphericalEntry {
  std::uint64_t position = 0;  // index into the basis's positions
  SphericalMode mode;
};

struct CylindricalEntry {
  std::uint64_t position = 0;
  CylindricalMode mode;
};

struct SphericalBasis {
  std::vector<SphericalEntry> entries;
  std::vector<Position> positions;
};

struct CylindricalBasis {
  std::vector<CylindricalEntry> entries;
  std::vector<Position> positions;
};

// The tag byte of a saved basis is the variant index: 0 spherical, 1 cylindrical.
enum class BasisKind : std::uint8_t { Spherical = 0, Cylindrical = 1 };
using TaggedBasis = std::variant<SphericalBasis, CylindricalBasis>;
inline BasisKind kind_of(const TaggedBasis& b) { return static_cast<BasisKind>(b.index()); }

// Medium wavenumbers, one per polarization.
using Wavenumbers = std::array<Complex, 2>;

// One label: degree 1..128, |m| <= l, pol <= 1; finite kz, |m| <= 128, pol <= 1.
bool valid_mode(const SphericalMode& md);
bool valid_mode(const CylindricalMode& md);

// Nonempty with finite positions, then entry by entry the label and then the
// position index; the first fault decides the message.
Status check_spherical(const SphericalBasis& b);
Status check_cylindrical(const CylindricalBasis& b);

// Finite (and, unless zero_allowed, nonzero) k1 then k2; with parity
// polarization (helicity off) also k1 == k2 exactly.
Status check_media(const Wavenumbers& ks, bool helicity, bool zero_allowed);

// The input gradient of an expansion pullback (ExpansionGradient; made by
// basis::new_zeroed elsewhere): one gradient per destination position, one per
// source position, and one per medium wavenumber.
struct ExpansionGradient {
  numerics::Buffer<Position> destination;
  numerics::Buffer<Position> source;
  Wavenumbers ks{};
};

// Zero-filled gradient for nd destination and ns source positions.
Result<ExpansionGradient> zero_gradient(std::uint64_t nd, std::uint64_t ns);

// Which positions and wavenumber a coefficient depends on.
struct DisplacementIndex {
  std::uint64_t destination = 0;
  std::uint64_t source = 0;
  std::uint8_t pol = 0;
};

// Tangent of a coefficient of the displacement (destination - source) and of
// the wavenumber ks[pol]: sum_i (tD[iD]_i - tS[iS]_i) G_i + S tk[pol]
// (basis::tangent_contraction elsewhere). Indices come from checked bases.
Complex displacement_tangent(std::span<const Position> destination_tangents, std::span<const Position> source_tangents,
                             const Wavenumbers& wavenumber_tangents, const DisplacementIndex& at,
                             const std::array<Complex, 3>& G, Complex S);

}  // namespace nuvrel::basis
