#include "nuvrel/linalg/saved.hpp"

#include <bit>
#include <cmath>

namespace nuvrel::linalg::saved {

namespace codec = nuvrel::saved;
using codec::invalid_state;
using codec::SavedCursor;
using codec::Writer;

namespace {

constexpr std::uint64_t kMaxEntries = (std::uint64_t{1} << 60) - 1;
constexpr std::uint64_t kOneBits = 0x3FF0000000000000ULL;
constexpr std::uint64_t kLargestFiniteBits = 0x7FEFFFFFFFFFFFFFULL;

// n^2 within 2^60 - 1 and 24 n without overflow.
bool square_fits(std::uint64_t n) {
  std::uint64_t nn, t;
  return n != 0 && !__builtin_mul_overflow(n, n, &nn) && nn <= kMaxEntries && !__builtin_mul_overflow(n, 24, &t);
}

Result<double> read_scale(SavedCursor& c) {
  NUVREL_ASSIGN(const std::uint64_t bits, codec::read_word(c));
  if (bits < 1 || bits > kLargestFiniteBits) return invalid_state();
  return std::bit_cast<double>(bits);
}

void write_scales(const LuFactor& f, Writer& w) {
  const std::uint64_t n = f.order();
  for (int side = 0; side < 2; ++side)
    for (std::uint64_t i = 0; i < n; ++i)
      w.put_f64(f.scaling ? (side == 0 ? f.scaling->row_scale[i] : f.scaling->col_scale[i]) : 1.0);
}

}  // namespace

Result<std::uint64_t> square_matrix_size(std::uint64_t n) {
  if (!square_fits(n)) return invalid_state();
  return codec::SizeSum().add_product(n, n, 16).add_product(n, 24).total();
}

Result<std::uint64_t> eig_state_size(std::uint64_t n) {
  if (!square_fits(n)) return invalid_state();
  NUVREL_ASSIGN(const std::uint64_t factor, square_matrix_size(n));
  return codec::SizeSum().add_product(n, n, 16).add(17).add_product(n, 24).add(factor).total();
}

Result<std::uint64_t> solve_state_size(std::uint64_t n, std::uint64_t k) {
  NUVREL_ASSIGN(const std::uint64_t factor, square_matrix_size(n));
  std::uint64_t nk;
  if (k == 0 || __builtin_mul_overflow(n, k, &nk) || nk > kMaxEntries) return invalid_state();
  return codec::SizeSum(factor).add(16).add_product(nk, 16).total();
}

Result<std::uint64_t> svdvals_state_size(std::uint64_t m, std::uint64_t n) {
  const std::uint64_t p = m < n ? m : n;
  std::uint64_t mp, np;
  if (p == 0 || __builtin_mul_overflow(m, p, &mp) || mp > kMaxEntries || __builtin_mul_overflow(n, p, &np) ||
      np > kMaxEntries || p >= (std::uint64_t{1} << 61))
    return invalid_state();
  return codec::SizeSum(16).add_product(mp, 16).add_product(np, 16).add_product(p, 8).total();
}

void write_entries(MatrixView v, Writer& w) {
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i) w.put_complex(v(i, j));
}

void write_matrix(const LuFactor& factor, Writer& w) {
  write_entries(view(factor.lu), w);
  for (std::uint64_t i = 0; i < factor.order(); ++i) w.put_word(factor.forward[i]);
  if (factor.order() != 0) write_scales(factor, w);
}

Result<ComplexMatrix> read_finite_matrix(SavedCursor& c, std::uint64_t rows, std::uint64_t cols) {
  return codec::read_complex_matrix(c, rows, cols);
}

Result<LuFactor> read_factor(SavedCursor& c, std::uint64_t n) {
  NUVREL_ASSIGN(ComplexMatrix lu, codec::read_complex_matrix(c, n, n));
  for (std::uint64_t k = 0; k < n; ++k)
    if (lu(k, k).re == 0.0 && lu(k, k).im == 0.0) return invalid_state();
  if (c.left / 8 < n) return invalid_state();  // room for the indices before allocating
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> forward, numerics::alloc_buffer<std::uint64_t>(n));
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> inverse, numerics::alloc_buffer<std::uint64_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) inverse[i] = UINT64_MAX;
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(const std::uint64_t f, codec::read_word(c));
    if (f >= n || inverse[f] != UINT64_MAX) return invalid_state();
    forward[i] = f;
    inverse[f] = i;
  }
  if (c.left / 16 < n) return invalid_state();
  NUVREL_ASSIGN(numerics::Buffer<double> row_scale, numerics::alloc_buffer<double>(n));
  NUVREL_ASSIGN(numerics::Buffer<double> col_scale, numerics::alloc_buffer<double>(n));
  bool unit = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(row_scale[i], read_scale(c));
    unit = unit && std::bit_cast<std::uint64_t>(row_scale[i]) == kOneBits;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(col_scale[i], read_scale(c));
    unit = unit && std::bit_cast<std::uint64_t>(col_scale[i]) == kOneBits;
  }
  LuFactor f{std::move(lu), std::nullopt, std::move(forward), std::move(inverse)};
  if (!unit) f.scaling = LuScaling{std::move(row_scale), std::move(col_scale)};
  return f;
}

Result<Bytes> write_solve_state(const SolveState& state) {
  const std::uint64_t n = state.solution.rows, k = state.solution.cols;
  return codec::write_state(solve_state_size(n, k), [&](Writer& w) {
    w.put_word(n);
    w.put_word(k);
    write_matrix(state.factor, w);
    write_entries(view(state.solution), w);
  });
}

Result<SolveState> read_solve_state(std::span<const std::uint8_t> bytes) {
  SavedCursor c(bytes);
  if (!c.has(16)) return invalid_state();
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(c));
  NUVREL_ASSIGN(const std::uint64_t k, codec::read_word(c));
  NUVREL_TRY(codec::check_length(bytes.size(), solve_state_size(n, k)));
  NUVREL_ASSIGN(LuFactor factor, read_factor(c, n));
  NUVREL_ASSIGN(ComplexMatrix solution, codec::read_complex_matrix(c, n, k));
  NUVREL_TRY(codec::finish(c));
  return SolveState{std::move(factor), std::move(solution)};
}

Result<Bytes> write_eig_state(const EigState& state) {
  const std::uint64_t n = state.order();
  auto size = eig_state_size(n);
  if (!size.ok()) return std::move(size).error();
  auto factor = eig_factor(state);
  if (!factor.ok() && factor.error().kind() != Error::Kind::Singular) return std::move(factor).error();
  ComplexMatrix identity;
  numerics::Buffer<std::uint64_t> order;
  if (!factor.ok()) {
    NUVREL_ASSIGN(identity, numerics::alloc_complex(n, n));
    for (std::uint64_t i = 0; i < n; ++i) identity(i, i) = Complex{1.0, 0.0};
  }
  return codec::write_state(size, [&](Writer& w) {
    w.put_word(n);
    w.put_complexes(state.eigenvalues);
    write_entries(view(state.eigenvectors), w);
    for (std::uint64_t a : state.anchors) w.put_word(a);
    w.put_f64(state.scale);
    w.put_u8(factor.ok() ? 0 : 1);
    if (factor.ok()) {
      write_matrix(*factor.value(), w);
    } else {
      write_entries(view(identity), w);
      for (std::uint64_t i = 0; i < n; ++i) w.put_word(i);
      for (std::uint64_t i = 0; i < 2 * n; ++i) w.put_f64(1.0);
    }
  });
}

Result<EigState> read_eig_state(std::span<const std::uint8_t> bytes) {
  SavedCursor c(bytes);
  if (!c.has(8)) return invalid_state();
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(c));
  NUVREL_TRY(codec::check_length(bytes.size(), eig_state_size(n)));
  EigState st;
  st.eigenvalues.reserve(n);  // bounded by the length check
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(const Complex z, codec::read_finite_complex(c));
    st.eigenvalues.push_back(z);
  }
  NUVREL_ASSIGN(st.eigenvectors, codec::read_complex_matrix(c, n, n));
  st.anchors.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(const std::uint64_t a, codec::read_word(c));
    if (a >= n) return invalid_state();
    st.anchors.push_back(a);
  }
  NUVREL_ASSIGN(st.scale, read_scale(c));
  NUVREL_ASSIGN(const std::uint8_t flag, codec::read_u8(c));
  if (flag > 1) return invalid_state();
  NUVREL_ASSIGN(LuFactor factor, read_factor(c, n));
  NUVREL_TRY(codec::finish(c));
  // The restored slot is filled now and never recomputed.
  st.factor.get([&]() -> Result<LuFactor> {
    if (flag == 0) return std::move(factor);
    return Error::singular();
  });
  return st;
}

Result<Bytes> write_svdvals_state(const SvdvalsState& state) {
  const std::uint64_t m = state.left.rows, n = state.right.rows;
  return codec::write_state(svdvals_state_size(m, n), [&](Writer& w) {
    w.put_word(m);
    w.put_word(n);
    write_entries(view(state.left), w);
    write_entries(view(state.right), w);
    for (double s : state.singular_values) w.put_f64(s);
  });
}

Result<SvdvalsState> read_svdvals_state(std::span<const std::uint8_t> bytes) {
  SavedCursor c(bytes);
  if (!c.has(16)) return invalid_state();
  NUVREL_ASSIGN(const std::uint64_t m, codec::read_word(c));
  NUVREL_ASSIGN(const std::uint64_t n, codec::read_word(c));
  NUVREL_TRY(codec::check_length(bytes.size(), svdvals_state_size(m, n)));
  const std::uint64_t p = m < n ? m : n;
  SvdvalsState st;
  NUVREL_ASSIGN(st.left, read_finite_matrix(c, m, p));
  NUVREL_ASSIGN(st.right, read_finite_matrix(c, n, p));
  st.singular_values.reserve(p);
  for (std::uint64_t i = 0; i < p; ++i) {
    NUVREL_ASSIGN(const double s, codec::read_finite_f64(c));
    // Nonnegative (either zero) and nonincreasing, as every recorded state is.
    if (s < 0.0 || (i > 0 && s > st.singular_values[i - 1])) return invalid_state();
    st.singular_values.push_back(s);
  }
  NUVREL_TRY(codec::finish(c));
  return st;
}

}  // namespace nuvrel::linalg::saved
