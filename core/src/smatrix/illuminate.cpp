// Illumination of two stacked S-matrices: the internal system
// (I - L01 U10) inner_up = L00 up + L01 U11 down, its derivatives and state.
#include "nuvrel/smatrix/illuminate.hpp"

#include <cmath>

#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::smatrix {

namespace la = nuvrel::linalg;
namespace cod = nuvrel::saved;
using la::MatrixView;
using la::all_finite;
using compose::add_into;
using compose::copy_of;

namespace {

constexpr const char* kLowerTangent = "invalid lower illumination S matrix tangent";
constexpr const char* kUpperTangent = "invalid upper illumination S matrix tangent";
constexpr const char* kInputTangent = "invalid illumination input tangent";
constexpr const char* kCotangent = "invalid field coefficient cotangent";

MatrixView view(const ComplexMatrix& m) { return la::view(m); }
// A^H B and A B^H, conjugation inside the product.
ComplexMatrix mul_ah(MatrixView a, MatrixView b) { return la::matmul_b(la::transposed(a), b); }
ComplexMatrix mul_bh(MatrixView a, MatrixView b) { return la::matmul_c(a, la::transposed(b)); }

// The flat order is 00, 01, 10, 11. The views refer to the matrices in b, so b has to outlive
// them.
SMatrixView flagged_view(const std::array<FlaggedMatrix, 4>& b) {
  return {{b[0].view(), b[1].view(), b[2].view(), b[3].view()}};
}

// Maps the flat index of SMatrixView to a block row and column: k = 2 gives s[1][0], which pairs
// with lv.s[2] or uv.s[2] in the derivatives.
MatrixView block(const SMatrix& s, int k) { return view(s.s[k / 2][k % 2]); }

}  // namespace

// Two coupled equations hold between the matrices: inner_up = L00 up + L01 inner_down and
// inner_down = U11 down + U10 inner_up. Putting the second into the first leaves one system for
// inner_up, solved by GMRES; the other three fields then follow by plain products.
Result<IlluminationFields> illuminate_value(const SMatrixView& lower, const SMatrixView& upper, MatrixView up,
                                            MatrixView down) {
  const std::uint64_t n = lower.s[0].rows, cols = up.cols;
  bool ok = n >= 1 && cols >= 1 && up.rows == n && down.rows == n && down.cols == cols;
  for (const SMatrixView* s : {&lower, &upper})
    for (const MatrixView& b : s->s) ok = ok && b.rows == n && b.cols == n;
  if (!ok) return Error::invalid(kIlluminationInputs);
  for (const SMatrixView* s : {&lower, &upper})
    for (const MatrixView& b : s->s)
      if (!all_finite(b)) return Error::invalid(kIlluminationInputs);
  if (!all_finite(up) || !all_finite(down)) return Error::invalid(kIlluminationInputs);
  const auto& [l00, l01, l10, l11] = lower.s;
  const auto& [u00, u01, u10, u11] = upper.s;
  ComplexMatrix t = la::matmul(u11, down);
  ComplexMatrix r = la::matmul(l00, up);
  compose::accumulate_product(r, l01, view(t));
  // r is given up to the solver here. The returned state is kept as a whole, since the derivatives
  // solve with it again.
  NUVREL_ASSIGN(SolverState st, solve::gmres_value(l01, u10, std::move(r)));
  IlluminationFields f;
  // inner_down = U11 down + U10 inner_up, and it has to be complete before out_down uses it as the
  // input of L11.
  f.inner_down = std::move(t);
  compose::accumulate_product(f.inner_down, u10, view(st.solution));
  f.out_up = la::matmul(u00, view(st.solution));
  compose::accumulate_product(f.out_up, u01, down);
  f.out_down = la::matmul(l10, up);
  compose::accumulate_product(f.out_down, l11, view(f.inner_down));
  // Finite inputs can still overflow in a nearly singular system, so non-finite fields are
  // reported as singular.
  if (!all_finite(f.out_up) || !all_finite(f.out_down) || !all_finite(f.inner_down)) return Error::singular();
  f.solve = std::move(st);
  return f;
}

Result<std::pair<IlluminationValues, IlluminationRecord>> illuminate(const SMatrixView& lower,
                                                                     const SMatrixView& upper, ComplexMatrix up,
                                                                     ComplexMatrix down) {
  IlluminationRecord rec;
  // The solve reads the record's own copies, so the fields and the later derivatives, which also
  // go through flagged_view, see the same blocks.
  for (int k = 0; k < 4; ++k) {
    rec.lower[k] = flagged_copy(lower.s[k]);
    rec.upper[k] = flagged_copy(upper.s[k]);
  }
  // Each illumination is viewed with its own row count; the shape test
  // below rejects a mismatch before anything is read.
  NUVREL_ASSIGN(IlluminationFields f,
                illuminate_value(flagged_view(rec.lower), flagged_view(rec.upper), view(up), view(down)));
  // inner_up and inner_down go both to the caller and into the record, hence the copies; they are
  // taken before f is moved from below.
  IlluminationValues v{std::move(f.out_up), std::move(f.out_down), copy_of(f.solve.solution), copy_of(f.inner_down)};
  rec.up = std::move(up);
  rec.down = std::move(down);
  rec.solve = std::move(f.solve);
  rec.inner_down = std::move(f.inner_down);
  return std::pair{std::move(v), std::move(rec)};
}

// ---- derivatives -------------------------------------------------------------------

Result<IlluminationValues> solve::illuminate_pushforward(const IlluminationRecord& r, const SMatrix& dl,
                                                         const SMatrix& du, const ComplexMatrix& p,
                                                         const ComplexMatrix& q) {
  // Differentiates both coupled equations at the recorded fields. x and y are the recorded
  // inner_up and inner_down, and p and q the tangents of up and down.
  const std::uint64_t n = r.order(), cols = r.columns();
  NUVREL_ASSIGN(const std::uint64_t nl, check_blocks(dl));
  if (nl != n) return Error::invalid(kLowerTangent);
  NUVREL_ASSIGN(const std::uint64_t nu, check_blocks(du));
  if (nu != n) return Error::invalid(kUpperTangent);
  if (p.rows != n || p.cols != cols || q.rows != n || q.cols != cols || !all_finite(p) || !all_finite(q))
    return Error::invalid(kInputTangent);
  const SMatrixView lv = flagged_view(r.lower), uv = flagged_view(r.upper);
  const MatrixView x = view(r.solve.solution), y = view(r.inner_down), up = view(r.up), down = view(r.down);
  // r1 = dU10 x + dU11 down + U11 q is the part of the inner_down tangent known before dx; adding
  // U10 dx later completes it.
  ComplexMatrix r1 = la::matmul(block(du, 2), x);
  compose::accumulate_product(r1, block(du, 3), down);
  compose::accumulate_product(r1, uv.s[3], view(q));
  ComplexMatrix rhs = la::matmul(block(dl, 0), up);
  compose::accumulate_product(rhs, lv.s[0], view(p));
  compose::accumulate_product(rhs, block(dl, 1), y);
  compose::accumulate_product(rhs, lv.s[1], view(r1));
  // The operator I - L01 U10 is that of the value solve; its own change is already in rhs, through
  // dL01 y and the dU10 x inside r1. The false asks for the system itself, while the pullback
  // passes true for its conjugate transpose.
  NUVREL_ASSIGN(ComplexMatrix dx, gmres_tangent(r.solve, lv.s[1], uv.s[2], std::move(rhs), false));
  ComplexMatrix dy = std::move(r1);
  compose::accumulate_product(dy, uv.s[2], view(dx));
  ComplexMatrix du_out = la::matmul(block(du, 0), x);
  compose::accumulate_product(du_out, uv.s[0], view(dx));
  compose::accumulate_product(du_out, block(du, 1), down);
  compose::accumulate_product(du_out, uv.s[1], view(q));
  ComplexMatrix dd_out = la::matmul(block(dl, 2), up);
  compose::accumulate_product(dd_out, lv.s[2], view(p));
  compose::accumulate_product(dd_out, block(dl, 3), y);
  compose::accumulate_product(dd_out, lv.s[3], view(dy));
  IlluminationValues out{std::move(du_out), std::move(dd_out), std::move(dx), std::move(dy)};
  // A tangent that overflowed is a failure, not a result.
  for (const ComplexMatrix& m : out)
    if (!all_finite(m)) return Error::non_finite("non-finite S matrix tangent");
  return out;
}

Result<solve::IlluminationCotangents> solve::illuminate_pullback(const IlluminationRecord& r,
                                                                 const IlluminationValues& g) {
  const std::uint64_t n = r.order(), cols = r.columns();
  for (const ComplexMatrix& m : g)
    if (m.rows != n || m.cols != cols || !all_finite(m)) return Error::invalid(kCotangent);
  const auto& [gu, gd, gx, gy] = g;
  const SMatrixView lv = flagged_view(r.lower), uv = flagged_view(r.upper);
  const MatrixView x = view(r.solve.solution), y = view(r.inner_down), up = view(r.up), down = view(r.down);
  // ty gathers what reaches inner_down without passing through inner_up: its own cotangent and
  // that of out_down through L11.
  ComplexMatrix ty = copy_of(gy);
  add_into(ty, mul_ah(lv.s[3], view(gd)));
  ComplexMatrix rhs = copy_of(gx);
  add_into(rhs, mul_ah(uv.s[0], view(gu)));
  add_into(rhs, mul_ah(uv.s[2], view(ty)));
  // Solves (I - L01 U10)^H lx = rhs, the adjoint of the elimination in illuminate_value. lx must
  // come first, because ly = ty + L01^H lx depends on it.
  NUVREL_ASSIGN(ComplexMatrix lx, gmres_tangent(r.solve, lv.s[1], uv.s[2], std::move(rhs), true));
  ComplexMatrix ly = std::move(ty);
  add_into(ly, mul_ah(lv.s[1], view(lx)));
  IlluminationCotangents out;
  // Each block's cotangent is the cotangent of what the block feeds times the conjugate transpose
  // of what it acted on: L01 maps inner_down into inner_up, giving lx y^H, and U10 the reverse,
  // giving ly x^H.
  out.lower.s[0][0] = mul_bh(view(lx), up);
  out.lower.s[0][1] = mul_bh(view(lx), y);
  out.lower.s[1][0] = mul_bh(view(gd), up);
  out.lower.s[1][1] = mul_bh(view(gd), y);
  out.upper.s[0][0] = mul_bh(view(gu), x);
  out.upper.s[0][1] = mul_bh(view(gu), down);
  out.upper.s[1][0] = mul_bh(view(ly), x);
  out.upper.s[1][1] = mul_bh(view(ly), down);
  // up enters through L10 into out_down and through L00 into inner_up, so both paths are summed;
  // down does the same through U01 and U11.
  out.up = mul_ah(lv.s[2], view(gd));
  add_into(out.up, mul_ah(lv.s[0], view(lx)));
  out.down = mul_ah(uv.s[1], view(gu));
  add_into(out.down, mul_ah(uv.s[3], view(ly)));
  if (!check_blocks(out.lower).ok() || !check_blocks(out.upper).ok() || !all_finite(out.up) || !all_finite(out.down))
    return Error::non_finite("non-finite S matrix cotangent");
  return out;
}

// ---- saved state -------------------------------------------------------------------

template <>
Status IlluminationRecord::check(const IlluminationRecord& s) {
  // Flags are limited to 0 and 1; a state holding 2, say, is refused.
  for (const auto* blocks : {&s.lower, &s.upper})
    for (const FlaggedMatrix& b : *blocks)
      if (b.flag > 1) return cod::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

nuvrel::Result<std::uint64_t> nuvrel::saved::Codec<nuvrel::smatrix::IlluminationRecord>::size(std::uint64_t n,
                                                                                             std::uint64_t columns) {
  if (n == 0 || columns == 0) return invalid_state();
  smatrix::IlluminationState<Dims> d;
  d.up = {n, columns};
  return state_size(d);
}
