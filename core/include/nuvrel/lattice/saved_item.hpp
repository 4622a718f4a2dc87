// The cell as an item of a saved field list (saved/fields.hpp): its
// 474-byte geometry record. Geometry<L> is the cell in the data form and a
// placeholder that only skips the bytes in the length form.
#pragma once

#include <type_traits>

#include "nuvrel/lattice/saved.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::saved {

template <>
struct Item<lattice::LatticeCell> {
  static constexpr std::uint64_t bytes = lattice::saved::kGeometryBytes;
  static void put(Writer& w, const lattice::LatticeCell& c) { lattice::saved::write_geometry(c, w); }
  static Result<lattice::LatticeCell> get(SavedCursor& c) { return lattice::saved::read_geometry(c); }
};

struct SkippedGeometry {};
template <>
struct Item<SkippedGeometry> {
  static constexpr std::uint64_t bytes = lattice::saved::kGeometryBytes;
  static void put(Writer&, const SkippedGeometry&) {}
  static Result<SkippedGeometry> get(SavedCursor& c) {
    NUVREL_TRY(skip(c, bytes));
    return SkippedGeometry{};
  }
};

template <class L>
using Geometry = std::conditional_t<std::is_same_v<L, Data>, lattice::LatticeCell, SkippedGeometry>;

}  // namespace nuvrel::saved
