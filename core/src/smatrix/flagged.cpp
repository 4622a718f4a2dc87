// Blocks copied in the memory order of the view they came from, with the
// flag that says how to read them back.
#include "nuvrel/smatrix/solve.hpp"

namespace nuvrel::smatrix {

namespace cod = nuvrel::saved;

template <>
linalg::MatrixView FlaggedMatrix::view() const {
  const std::int64_t stored_rows = static_cast<std::int64_t>(matrix.rows);
  if (flag == 1) return {matrix.data.data(), matrix.cols, matrix.rows, stored_rows, 1};
  return {matrix.data.data(), matrix.rows, matrix.cols, 1, stored_rows};
}

FlaggedMatrix flagged_copy(linalg::MatrixView v) {
  FlaggedMatrix out;
  if (v.col_stride == 1 && v.row_stride != 1) {
    out.flag = 1;
    out.matrix = linalg::zero_matrix(v.cols, v.rows);
    for (std::uint64_t i = 0; i < v.rows; ++i)
      for (std::uint64_t j = 0; j < v.cols; ++j) out.matrix(j, i) = v(i, j);
  } else {
    out.matrix = linalg::zero_matrix(v.rows, v.cols);
    for (std::uint64_t j = 0; j < v.cols; ++j)
      for (std::uint64_t i = 0; i < v.rows; ++i) out.matrix(i, j) = v(i, j);
  }
  return out;
}

void saved::write_flagged_matrix(cod::Writer& w, const FlaggedMatrix& m) {
  w.put_u8(m.flag);
  w.put_complex_matrix(m.matrix);
}

Result<FlaggedMatrix> saved::read_flagged_matrix(cod::SavedCursor& c, std::uint64_t n) {
  FlaggedMatrix m;
  NUVREL_ASSIGN(const std::uint8_t flag, cod::read_u8(c));
  if (flag > 1) return cod::invalid_state();
  m.flag = flag;
  // read_complex_matrix checks the bytes are there before it allocates.
  NUVREL_ASSIGN(m.matrix, cod::read_complex_matrix(c, n, n));
  return m;
}

}  // namespace nuvrel::smatrix
