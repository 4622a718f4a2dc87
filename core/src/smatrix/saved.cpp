// Saved states of the star product, its recorded solve and the propagation
// context. Every reader checks the whole length before it allocates and
// rejects non-finite values and trailing bytes.
#include <cmath>

#include "nuvrel/linalg/saved.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

namespace cod = nuvrel::saved;
namespace las = nuvrel::linalg::saved;
using cod::SavedCursor;
using cod::SizeSum;
using cod::Writer;

void solve::saved::SolverBlock::put(Writer& w, const SolverState& st, std::uint64_t r, std::uint64_t c) {
  // The header is two words and one byte, 17 bytes, and is followed by the solution. The tail
  // after that has a length set by r alone, so the size of a state can be known without its kind.
  w.put_word(r);
  w.put_word(c);
  w.put_u8(static_cast<std::uint8_t>(st.kind));
  w.put_complex_matrix(st.solution);
  switch (st.kind) {
    case SolverKind::Iterative:
      // Zeros stand in for the matrix and the rest of the tail: r = 2 gives 64 + 48 = 112 of them.
      // The assembled kind fills the first 64 with its matrix and pads just the last 48.
      for (std::uint64_t i = 0; i < 16 * r * r + 24 * r; ++i) w.put_u8(0);
      break;
    case SolverKind::Assembled:
      w.put_complex_matrix(st.assembled);
      for (std::uint64_t i = 0; i < 24 * r; ++i) w.put_u8(0);
      break;
    case SolverKind::Factored:
      linalg::LuBlock::put(w, st.factor, r);
      break;
  }
}

namespace {

// Padding has to be zero, so a state cannot be altered there and still be accepted.
Status zeros(SavedCursor& c, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(const std::uint8_t b, cod::read_u8(c));
    if (b != 0) return cod::invalid_state();
  }
  return ok_status();
}

}  // namespace

Status solve::saved::SolverBlock::get(SavedCursor& c, SolverState& st, std::uint64_t r, std::uint64_t cols) {
  NUVREL_ASSIGN(const std::uint64_t rows, cod::read_word(c));
  NUVREL_ASSIGN(const std::uint64_t stored_cols, cod::read_word(c));
  NUVREL_ASSIGN(const std::uint8_t kind, cod::read_u8(c));
  // The stored shape must agree with the one the caller expects, and the kind is checked before
  // the cast, so that the switch below meets a known value.
  if (rows != r || stored_cols != cols || r == 0 || cols == 0 || kind > 2) return cod::invalid_state();
  st.kind = static_cast<SolverKind>(kind);
  NUVREL_ASSIGN(st.solution, cod::read_complex_matrix(c, r, cols));
  switch (st.kind) {
    case SolverKind::Iterative:
      return zeros(c, 16 * r * r + 24 * r);
    case SolverKind::Assembled: {
      NUVREL_ASSIGN(st.assembled, cod::read_complex_matrix(c, r, r));
      return zeros(c, 24 * r);
    }
    case SolverKind::Factored:
      return linalg::LuBlock::get(c, st.factor, r);
  }
  return cod::invalid_state();
}

Result<std::uint64_t> solve::saved::solver_state_spec(std::uint64_t r, std::uint64_t c) {
  // With r at most 2^60 - 1, a column of r complex numbers at 16 bytes each still has a 64-bit
  // byte count.
  if (r == 0 || c == 0 || r > (1ULL << 60) - 1) return cod::invalid_state();
  NUVREL_ASSIGN(const std::uint64_t l, las::square_matrix_size(r));
  // 17 is the header of two words and a kind byte. For r = 2 and c = 3 the solution adds 96 bytes,
  // and l covers the tail.
  SizeSum s(17);
  s.add_product(r, c, 16).add(l);
  return s.total();
}

Result<Bytes> solve::saved::write_solver_state(const SolverState& st) {
  // The shape of the solution defines the shape of the state, for every kind.
  const std::uint64_t r = st.solution.rows, c = st.solution.cols;
  return cod::write_state(solver_state_spec(r, c), [&](Writer& w) { SolverBlock::put(w, st, r, c); });
}

Result<SolverState> solve::saved::read_solver_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 17) return cod::invalid_state();
  SavedCursor c(bytes);
  // A copy of the cursor reads the two counts ahead. c stays at the start, because
  // SolverBlock::get reads the same header itself.
  SavedCursor head = c;
  NUVREL_ASSIGN(const std::uint64_t r, cod::read_word(head));
  NUVREL_ASSIGN(const std::uint64_t cols, cod::read_word(head));
  NUVREL_TRY(cod::check_length(bytes.size(), solver_state_spec(r, cols)));
  SolverState st;
  NUVREL_TRY(SolverBlock::get(c, st, r, cols));
  NUVREL_TRY(cod::finish(c));
  return st;
}

// ---- propagation ----------------------------------------------------------------

template <>
Status PropagationState<cod::Data>::check(const PropagationState& s) {
  // At least one vector is required. Distances need to be finite, but their sign is free.
  bool ok = !s.vectors.empty();
  for (const auto& v : s.vectors)
    for (const Complex& z : v) ok = ok && std::isfinite(z.re) && std::isfinite(z.im);
  for (double d : s.distance) ok = ok && std::isfinite(d);
  for (const auto& p : s.phases)
    for (const Complex& z : p) ok = ok && std::isfinite(z.re) && std::isfinite(z.im);
  if (!ok) return cod::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

// An empty state is no state.
nuvrel::Result<std::uint64_t> nuvrel::saved::Codec<nuvrel::smatrix::PropagationContext>::size(std::uint64_t n) {
  if (n == 0) return invalid_state();
  smatrix::PropagationState<Dims> d;
  // Vectors and phases are stored with the same count, so n sets both.
  d.vectors.n = d.phases.n = n;
  return state_size(d);
}

// Above 2^63 - 1 the doubled order has no 64-bit count.
nuvrel::Result<std::uint64_t> nuvrel::saved::Codec<nuvrel::smatrix::SMatrixAddContext>::size(std::uint64_t n) {
  if (n == 0 || n >= (1ULL << 63)) return invalid_state();
  smatrix::AddState<Dims> d;
  d.internal_down.rows = n;
  return state_size(d);
}
