#include "nuvrel/lattice/saved.hpp"

namespace nuvrel::lattice::saved {

namespace codec = nuvrel::saved;

Error invalid_geometry_error() { return Error::invalid("invalid saved lattice geometry"); }

namespace {

void put_matrix(codec::Writer& w, const Mat3& m) {
  for (double v : m) w.put_f64(v);
}

Status read_doubles(codec::SavedCursor& c, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(out[i], codec::read_finite_f64(c));
  }
  return ok_status();
}

Result<BasisReduction> read_reduction(codec::SavedCursor& c) {
  NUVREL_ASSIGN(const std::uint8_t present, codec::read_u8(c));
  if (present > 1) return invalid_geometry_error();
  BasisReduction r;
  NUVREL_TRY(read_doubles(c, r.transform.data(), 9));
  NUVREL_TRY(read_doubles(c, r.dual_transform.data(), 9));
  if (present == 0) return BasisReduction{};
  r.present = 1;
  return r;
}

}  // namespace

void write_geometry(const LatticeCell& cell, codec::Writer& w) {
  w.put_word(cell.dim);
  put_matrix(w, cell.rows);
  put_matrix(w, cell.reciprocal_rows);
  for (double v : cell.bloch) w.put_f64(v);
  w.put_f64(cell.abs_volume);
  for (const BasisReduction* r : {&cell.lattice_reduction, &cell.reciprocal_reduction}) {
    w.put_u8(r->present ? 1 : 0);
    put_matrix(w, r->present ? r->transform : Mat3{});
    put_matrix(w, r->present ? r->dual_transform : Mat3{});
  }
}

Result<LatticeCell> read_geometry(codec::SavedCursor& c) {
  LatticeCell cell;
  NUVREL_ASSIGN(cell.dim, codec::read_word(c));
  if (cell.dim < 1 || cell.dim > 3) return invalid_geometry_error();
  NUVREL_TRY(read_doubles(c, cell.rows.data(), 9));
  NUVREL_TRY(read_doubles(c, cell.reciprocal_rows.data(), 9));
  NUVREL_TRY(read_doubles(c, cell.bloch.data(), 3));
  NUVREL_TRY(read_doubles(c, &cell.abs_volume, 1));
  if (!(cell.abs_volume > 0.0)) return invalid_geometry_error();
  NUVREL_ASSIGN(cell.lattice_reduction, read_reduction(c));
  NUVREL_ASSIGN(cell.reciprocal_reduction, read_reduction(c));
  return cell;
}

}  // namespace nuvrel::lattice::saved
