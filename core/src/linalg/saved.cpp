/*
 * Writes factors and solver states as bytes and reads them back, refusing input that breaks the
 * rules the solvers rely on. A factor is stored as its LU entries, its row permutation and two
 * runs of scales, in a length that depends on its order alone. Reading checks each part in that
 * order and rebuilds what was not stored. For states, the size functions derive the exact byte
 * count from the dimensions, and the restore functions here compare it with the input before
 * decoding the rest.
 */
#include "nuvrel/linalg/saved.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

namespace nuvrel::linalg::saved {

namespace codec = nuvrel::saved;
using codec::invalid_state;
using codec::SavedCursor;
using codec::Writer;

namespace {

// At 16 bytes per complex entry, 2^60 - 1 entries take 2^64 - 16 bytes, so the byte count still
// fits 64 bits.
constexpr std::uint64_t kMaxEntries = (std::uint64_t{1} << 60) - 1;
constexpr std::uint64_t kOneBits = 0x3FF0000000000000ULL;
constexpr std::uint64_t kLargestFiniteBits = 0x7FEFFFFFFFFFFFFFULL;

Result<double> read_scale(SavedCursor& c) {
  NUVREL_ASSIGN(const std::uint64_t bits, codec::read_word(c));
  if (bits < 1 || bits > kLargestFiniteBits) return invalid_state();
  return std::bit_cast<double>(bits);
}

// Row scales come first, then column scales. A factor without scaling is written as ones, which
// keeps the length the same for each factor of order n.
void write_scales(const LuFactor& f, Writer& w) {
  const std::uint64_t n = f.order();
  for (int side = 0; side < 2; ++side)
    for (std::uint64_t i = 0; i < n; ++i)
      w.put_f64(f.scaling ? (side == 0 ? f.scaling->row_scale[i] : f.scaling->col_scale[i]) : 1.0);
}

}  // namespace

Result<std::uint64_t> square_matrix_size(std::uint64_t n) {
  const codec::Count b = LuBlock::bytes(n);
  if (n == 0 || b.overflow) return invalid_state();
  return b.n;
}

// Goes column by column, the order in which read_factor expects the LU entries.
void write_entries(MatrixView v, Writer& w) {
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i) w.put_complex(v(i, j));
}

// The inverse permutation is left out, since read_factor derives it from forward.
void write_matrix(const LuFactor& factor, Writer& w) {
  write_entries(view(factor.lu), w);
  for (std::uint64_t i = 0; i < factor.order(); ++i) w.put_word(factor.forward[i]);
  if (factor.order() != 0) write_scales(factor, w);
}

Result<LuFactor> read_factor(SavedCursor& c, std::uint64_t n) {
  NUVREL_ASSIGN(ComplexMatrix lu, codec::read_complex_matrix(c, n, n));
  // A zero on the diagonal would mean dividing by zero in a later solve.
  for (std::uint64_t k = 0; k < n; ++k)
    if (lu(k, k).re == 0.0 && lu(k, k).im == 0.0) return invalid_state();
  if (c.left / 8 < n) return invalid_state();  // room for the indices before allocating
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> forward, numerics::alloc_buffer<std::uint64_t>(n));
  NUVREL_ASSIGN(numerics::Buffer<std::uint64_t> inverse, numerics::alloc_buffer<std::uint64_t>(n));
  // UINT64_MAX marks an index not yet used; it cannot clash with a real position, as those are
  // below n.
  for (std::uint64_t i = 0; i < n; ++i) inverse[i] = UINT64_MAX;
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(const std::uint64_t f, codec::read_word(c));
    // With n values all below n and none repeated, forward must be a permutation. For n = 3,
    // forward 2, 0, 1 gives inverse 1, 2, 0, while 2, 0, 2 fails at its third value.
    if (f >= n || inverse[f] != UINT64_MAX) return invalid_state();
    forward[i] = f;
    inverse[f] = i;
  }
  // Two scales of 8 bytes per index remain; checking first stops a short input from causing the
  // allocations.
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
  // Undoes the ones put in by write_scales: when all scales are exactly 1.0, the factor comes back
  // with no scaling.
  if (!unit) f.scaling = LuScaling{std::move(row_scale), std::move(col_scale)};
  return f;
}

}  // namespace nuvrel::linalg::saved

namespace nuvrel::linalg {

namespace codec = nuvrel::saved;
using codec::invalid_state;

// The order argument is unused because the factor knows its own order.
void LuBlock::put(codec::Writer& w, const LuFactor& f, std::uint64_t) { saved::write_matrix(f, w); }

Status LuBlock::get(codec::SavedCursor& c, LuFactor& f, std::uint64_t n) {
  if (n == 0) return invalid_state();
  NUVREL_ASSIGN(f, saved::read_factor(c, n));
  return ok_status();
}

// The slot was filled by Codec<EigState>::save before writing.
void EigFactorBlock::put(codec::Writer& w, const EigFactorSlot& f, std::uint64_t n) {
  const Result<LuFactor>& r = f.get([]() -> Result<LuFactor> { return Error::singular(); });
  // The flag byte is 0 for a usable factor and 1 for a singular one.
  w.put_u8(r.ok() ? 0 : 1);
  if (r.ok()) {
    LuBlock::put(w, r.value(), n);
    return;
  }
  // A singular factor still fills the full length, with an identity matrix, identity permutation
  // and unit scales. These values have to pass read_factor, because the reader decodes the block
  // whatever the flag says.
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) w.put_complex(Complex{i == j ? 1.0 : 0.0, 0.0});
  for (std::uint64_t i = 0; i < n; ++i) w.put_word(i);
  for (std::uint64_t i = 0; i < 2 * n; ++i) w.put_f64(1.0);
}

Status EigFactorBlock::get(codec::SavedCursor& c, EigFactorSlot& f, std::uint64_t n) {
  NUVREL_ASSIGN(const std::uint8_t flag, codec::read_u8(c));
  if (flag > 1) return invalid_state();
  LuFactor factor;
  // Decoded even when the flag is 1, so that the cursor moves past the block; the placeholder is
  // then dropped and the slot records the singular error.
  NUVREL_TRY(LuBlock::get(c, factor, n));
  f.get([&]() -> Result<LuFactor> {
    if (flag == 0) return std::move(factor);
    return Error::singular();
  });
  return ok_status();
}

// Finite eigenvalues, anchors within range, a positive finite scale.
template <>
Status EigState::check(const EigState& s) {
  const std::uint64_t n = s.order();
  for (const Complex& z : s.eigenvalues)
    if (!std::isfinite(z.re) || !std::isfinite(z.im)) return invalid_state();
  for (std::uint64_t a : s.anchors)
    if (a >= n) return invalid_state();
  // The same range test as in read_scale.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(s.scale);
  if (bits < 1 || bits > saved::kLargestFiniteBits) return invalid_state();
  return ok_status();
}

// Nonnegative (either zero) and nonincreasing, as every recorded state is.
template <>
Status SvdvalsState::check(const SvdvalsState& s) {
  for (std::size_t i = 0; i < s.singular_values.size(); ++i) {
    const double v = s.singular_values[i];
    // Equal neighbours pass: 3, 3, 1 is accepted, 1, 3 is not.
    if (!std::isfinite(v) || v < 0.0 || (i > 0 && v > s.singular_values[i - 1])) return invalid_state();
  }
  return ok_status();
}

}  // namespace nuvrel::linalg

namespace nuvrel::saved {

namespace {

// The leading dimensions of a state must give a valid size before anything
// else is read.
Result<std::array<std::uint64_t, 2>> two_words(std::span<const std::uint8_t> bytes) {
  SavedCursor c(bytes);
  // With 16 bytes present both reads succeed, so value() can be called directly. The cursor is
  // local, and the later restore starts again from the first byte.
  if (!c.has(16)) return invalid_state();
  const std::uint64_t a = read_word(c).value();
  const std::uint64_t b = read_word(c).value();
  return std::array<std::uint64_t, 2>{a, b};
}

}  // namespace

// Empty dimensions are refused, and so is a product n * k that overflows or exceeds kMaxEntries.
Result<std::uint64_t> Codec<linalg::SolveState>::size(std::uint64_t n, std::uint64_t k) {
  std::uint64_t nk;
  if (n == 0 || k == 0 || __builtin_mul_overflow(n, k, &nk) || nk > linalg::saved::kMaxEntries) return invalid_state();
  linalg::SolveRecord<Dims> d;
  d.solution = {n, k};
  return state_size(d);
}

// The length implied by the first two words must match the input before the record itself is
// decoded.
Result<linalg::SolveState> Codec<linalg::SolveState>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(const auto nk, two_words(bytes));
  NUVREL_TRY(check_length(bytes.size(), size(nk[0], nk[1])));
  return saved::restore<linalg::SolveRecord>(bytes);
}

Result<std::uint64_t> Codec<linalg::EigState>::size(std::uint64_t n) {
  if (n == 0) return invalid_state();
  linalg::EigRecord<Dims> d;
  d.eigenvalues.n = n;
  d.eigenvectors = {n, n};
  d.anchors.n = n;
  return state_size(d);
}

// Forces the factor to be computed first, so EigFactorBlock::put finds the slot filled. A singular
// outcome is a result worth storing and goes through; another error ends the save.
Result<numerics::Buffer<std::uint8_t>> Codec<linalg::EigState>::save(const linalg::EigState& s) {
  NUVREL_TRY(size(s.order()));
  auto factor = linalg::eig_factor(s);
  if (!factor.ok() && factor.error().kind() != Error::Kind::Singular) return std::move(factor).error();
  return saved::save(s);
}

Result<std::uint64_t> Codec<linalg::SvdvalsState>::size(std::uint64_t m, std::uint64_t n) {
  if (m == 0 || n == 0) return invalid_state();
  // The smaller dimension sets the number of singular values: a 5 x 3 matrix has p = 3, with left
  // 5 x 3 and right 3 x 3.
  const std::uint64_t p = m < n ? m : n;
  linalg::SvdvalsRecord<Dims> d;
  d.left = {m, p};
  d.right = {n, p};
  d.singular_values.n = p;
  return state_size(d);
}

Result<linalg::SvdvalsState> Codec<linalg::SvdvalsState>::restore(std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(const auto mn, two_words(bytes));
  NUVREL_TRY(check_length(bytes.size(), size(mn[0], mn[1])));
  return saved::restore<linalg::SvdvalsRecord>(bytes);
}

}  // namespace nuvrel::saved
