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

namespace {

void append_solver_state(Writer& w, const SolverState& st) {
  const std::uint64_t r = st.solution.rows;
  w.put_word(r);
  w.put_word(st.solution.cols);
  w.put_u8(static_cast<std::uint8_t>(st.kind));
  w.put_complex_matrix(st.solution);
  const std::uint64_t payload = 16 * r * r + 24 * r;
  switch (st.kind) {
    case SolverKind::Iterative:
      for (std::uint64_t i = 0; i < payload; ++i) w.put_u8(0);
      break;
    case SolverKind::Assembled:
      w.put_complex_matrix(st.assembled);
      for (std::uint64_t i = 0; i < 24 * r; ++i) w.put_u8(0);
      break;
    case SolverKind::Factored:
      las::write_matrix(st.factor, w);
      break;
  }
}

}  // namespace

Result<std::uint64_t> solve::saved::solver_state_spec(std::uint64_t r, std::uint64_t c) {
  if (r == 0 || c == 0 || r > (1ULL << 60) - 1) return cod::invalid_state();
  NUVREL_ASSIGN(const std::uint64_t l, las::square_matrix_size(r));
  SizeSum s(17);
  s.add_product(r, c, 16).add(l);
  return s.total();
}

Result<Bytes> solve::saved::write_solver_state(const SolverState& st) {
  return cod::write_state(solver_state_spec(st.solution.rows, st.solution.cols),
                          [&](Writer& w) { append_solver_state(w, st); });
}

Result<SolverState> solve::saved::read_solver_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 17) return cod::invalid_state();
  SavedCursor c(bytes);
  NUVREL_ASSIGN(const std::uint64_t r, cod::read_word(c));
  NUVREL_ASSIGN(const std::uint64_t cols, cod::read_word(c));
  NUVREL_ASSIGN(const std::uint8_t kind, cod::read_u8(c));
  NUVREL_TRY(cod::check_length(bytes.size(), solver_state_spec(r, cols)));
  if (kind > 2) return cod::invalid_state();
  SolverState st;
  st.kind = static_cast<SolverKind>(kind);
  NUVREL_ASSIGN(st.solution, cod::read_complex_matrix(c, r, cols));
  if (st.kind == SolverKind::Assembled) {
    NUVREL_ASSIGN(st.assembled, cod::read_complex_matrix(c, r, r));
  } else if (st.kind == SolverKind::Factored) {
    NUVREL_ASSIGN(st.factor, las::read_factor(c, r));
  }
  while (c.left > 0) {
    NUVREL_ASSIGN(const std::uint8_t b, cod::read_u8(c));
    if (b != 0) return cod::invalid_state();
  }
  NUVREL_TRY(cod::finish(c));
  return st;
}

// ---- star product ---------------------------------------------------------------

Result<std::uint64_t> compose::add_state_spec(std::uint64_t n) {
  if (n == 0 || n >= (1ULL << 63)) return cod::invalid_state();
  std::uint64_t two_n;
  if (__builtin_mul_overflow(n, 2, &two_n)) return cod::invalid_state();
  NUVREL_ASSIGN(const std::uint64_t solve_bytes, solve::saved::solver_state_spec(n, two_n));
  SizeSum s(8);
  s.add_product(n, n, 96).add(solve_bytes);
  return s.total();
}

Result<Bytes> compose::write_add_state(const SMatrixAddContext& ctx) {
  return cod::write_state(add_state_spec(ctx.order()), [&](Writer& w) {
    w.put_word(ctx.order());
    w.put_complex_matrix(ctx.lower01);
    w.put_complex_matrix(ctx.lower11);
    w.put_complex_matrix(ctx.upper00);
    w.put_complex_matrix(ctx.upper10);
    w.put_complex_matrix(ctx.internal_down);
    append_solver_state(w, ctx.solve);
  });
}

Result<SMatrixAddContext> compose::read_add_state(std::span<const std::uint8_t> bytes) {
  SavedCursor c(bytes);
  NUVREL_ASSIGN(const std::uint64_t n, cod::read_word(c));
  NUVREL_TRY(cod::check_length(bytes.size(), add_state_spec(n)));
  SMatrixAddContext ctx;
  NUVREL_ASSIGN(ctx.lower01, cod::read_complex_matrix(c, n, n));
  NUVREL_ASSIGN(ctx.lower11, cod::read_complex_matrix(c, n, n));
  NUVREL_ASSIGN(ctx.upper00, cod::read_complex_matrix(c, n, n));
  NUVREL_ASSIGN(ctx.upper10, cod::read_complex_matrix(c, n, n));
  NUVREL_ASSIGN(ctx.internal_down, cod::read_complex_matrix(c, n, 2 * n));
  NUVREL_ASSIGN(const std::uint64_t solve_bytes, solve::saved::solver_state_spec(n, 2 * n));
  NUVREL_ASSIGN(auto span, cod::read_bytes(c, solve_bytes));
  NUVREL_ASSIGN(ctx.solve, solve::saved::read_solver_state(span));
  if (ctx.solve.solution.rows != n || ctx.solve.solution.cols != 2 * n) return cod::invalid_state();
  NUVREL_TRY(cod::finish(c));
  return ctx;
}

// ---- propagation ----------------------------------------------------------------

template <>
Status PropagationState<cod::Data>::check(const PropagationState& s) {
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
  d.vectors.n = d.phases.n = n;
  return state_size(d);
}
