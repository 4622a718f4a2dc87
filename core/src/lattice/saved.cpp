#include "nuvrel/lattice/saved.hpp"

#include <algorithm>
#include <cmath>

#include "nuvrel/saved/fields.hpp"

namespace nuvrel::lattice::saved {

namespace codec = nuvrel::saved;

Error invalid_geometry_error() { return Error::invalid("invalid saved lattice geometry"); }

namespace {

template <class V, class A>
void each(V& v, A& values) {
  for (auto& x : values) v.value(x);
}

// A reduction as stored: its presence byte, then both transforms (zeros
// when absent, read and checked all the same).
struct ReductionRecord {
  std::uint8_t present = 0;
  Mat3 transform{}, dual_transform{};

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.present);
    v.require(s.present <= 1, invalid_geometry_error);
    each(v, s.transform);
    each(v, s.dual_transform);
    v.require(all_finite_in(s.transform, s.dual_transform), codec::invalid_state);
  }

  static ReductionRecord of(const BasisReduction& r) {
    if (!r.present) return {};
    return {1, r.transform, r.dual_transform};
  }
  BasisReduction reduction() const {
    if (present == 0) return {};
    return {1, transform, dual_transform};
  }
};

// The record in layout order; each check runs as soon as the fields it reads
// are in, so a record with several faults reports the first of them.
struct GeometryRecord {
  std::uint64_t dim = 0;
  Mat3 rows{}, reciprocal_rows{};
  Vec3 bloch{};
  double abs_volume = 0.0;
  ReductionRecord lattice_reduction, reciprocal_reduction;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.dim);
    v.require(s.dim >= 1 && s.dim <= 3, invalid_geometry_error);
    each(v, s.rows);
    each(v, s.reciprocal_rows);
    each(v, s.bloch);
    v.value(s.abs_volume);
    v.require(all_finite_in(s.rows, s.reciprocal_rows, s.bloch) && std::isfinite(s.abs_volume), codec::invalid_state);
    v.require(s.abs_volume > 0.0, invalid_geometry_error);
    ReductionRecord::fields(v, s.lattice_reduction);
    ReductionRecord::fields(v, s.reciprocal_reduction);
  }
};

}  // namespace

void write_geometry(const LatticeCell& cell, codec::Writer& w) {
  const GeometryRecord g{cell.dim,
                         cell.rows,
                         cell.reciprocal_rows,
                         cell.bloch,
                         cell.abs_volume,
                         ReductionRecord::of(cell.lattice_reduction),
                         ReductionRecord::of(cell.reciprocal_reduction)};
  codec::detail::WriteVisitor v(w);
  GeometryRecord::fields(v, g);
}

Result<LatticeCell> read_geometry(codec::SavedCursor& c) {
  // The record's bytes only, so that the reader ends with them.
  const std::uint64_t n = std::min(c.left, kGeometryBytes);
  GeometryRecord g;
  codec::detail::ReadVisitor v(codec::SavedCursor(c.data, n));
  GeometryRecord::fields(v, g);
  NUVREL_TRY(v.finish_state());
  c.advance(n);
  return LatticeCell{g.dim,
                     g.rows,
                     g.reciprocal_rows,
                     g.bloch,
                     g.abs_volume,
                     g.lattice_reduction.reduction(),
                     g.reciprocal_reduction.reduction()};
}

}  // namespace nuvrel::lattice::saved
