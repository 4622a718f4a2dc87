// The saved form of a whole lattice cell, read back bit for bit without
// recomputing anything. 474 bytes, little-endian, in this order:
//   u64 dim (1..3); 9 f64 rows; 9 f64 reciprocal rows; 3 f64 Bloch vector;
//   f64 volume (> 0); then for the lattice and the reciprocal reduction in
//   turn: u8 present (0 or 1), 9 f64 transform, 9 f64 dual transform (zeros
//   when absent, read and checked all the same).
// A record cut short or holding a non-finite double is "invalid native
// derivative state"; a dimension, volume or presence byte out of range is
// "invalid saved lattice geometry".
#pragma once

#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::lattice::saved {

inline constexpr std::uint64_t kGeometryBytes = 474;

Error invalid_geometry_error();
void write_geometry(const LatticeCell& cell, nuvrel::saved::Writer& out);
Result<LatticeCell> read_geometry(nuvrel::saved::SavedCursor& c);

}  // namespace nuvrel::lattice::saved
