// Saved form of bases inside a state: the mode count, the entries (17 bytes
// spherical: index u64, l u32, m i32, pol u8; 21 bytes cylindrical: index u64,
// kz f64, m i32, pol u8), the position count and 24 bytes per position. A
// tagged basis is one byte (0 spherical, 1 cylindrical) and then that basis.
#pragma once

#include <cstdint>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::saved {

inline constexpr std::uint64_t kSphericalEntryBytes = 17;
inline constexpr std::uint64_t kCylindricalEntryBytes = 21;

inline constexpr std::uint64_t entry_bytes(basis::BasisKind kind) {
  return kind == basis::BasisKind::Spherical ? kSphericalEntryBytes : kCylindricalEntryBytes;
}

// 16 + entry_bytes * modes + 24 * positions, checked.
inline SizeSum basis_size(basis::BasisKind kind, std::uint64_t modes, std::uint64_t positions) {
  SizeSum s(2 * kWordBytes);
  s.add_product(modes, entry_bytes(kind)).add_product(positions, kPositionBytes);
  return s;
}

// Item readers of the entries, without checks on the labels.
Result<basis::SphericalEntry> read_spherical_entry(SavedCursor& c);
Result<basis::CylindricalEntry> read_cylindrical_entry(SavedCursor& c);

// The position count (bounded by the bytes left) and the positions, unchecked.
Result<std::vector<basis::Position>> read_positions(SavedCursor& c);

// A basis, then its check (whose own texts a bad label or index reports).
Result<basis::SphericalBasis> read_spherical_basis(SavedCursor& c);
Result<basis::CylindricalBasis> read_cylindrical_basis(SavedCursor& c);
Result<basis::TaggedBasis> read_basis(SavedCursor& c);

struct BasisCounts {
  std::uint64_t modes = 0;
  std::uint64_t positions = 0;
};

// Structure only: the two counts, each bounded by the bytes left, moving past
// entries and positions. For the skim, on a copy of the cursor.
Result<BasisCounts> skip_basis(SavedCursor& c, std::uint64_t entry_size);

// Append the saved form as held, without checks; the tagged form is the tag
// byte (0 spherical, 1 cylindrical) and then that basis, as read_basis reads it.
void write_positions(Writer& out, const std::vector<basis::Position>& positions);
void write_spherical_basis(Writer& out, const basis::SphericalBasis& b);
void write_cylindrical_basis(Writer& out, const basis::CylindricalBasis& b);
void write_basis(Writer& out, const basis::TaggedBasis& b);

}  // namespace nuvrel::saved
