#include "nuvrel/cluster/interaction.hpp"

#include <algorithm>
#include <utility>

#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::cluster {

using linalg::MatrixView;
using linalg::MutMatrixView;
using linalg::all_finite;
using linalg::view;
using linalg::view_mut;

namespace {

// An empty matrix is refused although it is square, so a block that passes adds at least one row
// to the system.
bool square_finite(const ComplexMatrix& m) { return m.rows != 0 && m.rows == m.cols && all_finite(m); }

// The block sizes add up to the order N of the system: blocks of 2 and 3 rows give N = 5.
std::uint64_t total_rows(std::span<const ComplexMatrix> blocks) {
  std::uint64_t n = 0;
  for (const ComplexMatrix& b : blocks) n += b.rows;
  return n;
}

// The list of G_j E_j^H.
std::vector<ComplexMatrix> block_cotangents(std::span<const ComplexMatrix> blocks, const ComplexMatrix& g,
                                            const ComplexMatrix& e) {
  // The running offset o cuts matching row ranges from g and e in block order: with blocks of 2
  // and 3 rows, the second product uses rows 2 to 4. The products between different blocks are not
  // formed, because T has no entries there to receive a cotangent.
  std::vector<ComplexMatrix> out;
  out.reserve(blocks.size());
  std::uint64_t o = 0;
  for (const ComplexMatrix& t : blocks) {
    const std::uint64_t n = t.rows;
    out.push_back(linalg::matmul_c(view(g).block(o, 0, n, g.cols), linalg::transposed(view(e).block(o, 0, n, e.cols))));
    o += n;
  }
  return out;
}

// Cotangents of finite inputs that overflowed are a failure, not a result.
Status finite_cotangents(std::span<const ComplexMatrix> local, const ComplexMatrix& coupling, const char* text) {
  bool ok = all_finite(coupling);
  for (const ComplexMatrix& m : local) ok = ok && all_finite(m);
  if (!ok) return Error::non_finite(text);
  return ok_status();
}

Status check_tangents(const InteractionFactor& f, std::span<const ComplexMatrix> dlocal, const ComplexMatrix& dc) {
  // A wrong block count leaves ok false from the start and a mismatch ends the loop, so f.local[j]
  // is not read out of range.
  bool ok = dlocal.size() == f.local.size();
  for (std::size_t j = 0; ok && j < dlocal.size(); ++j)
    ok = dlocal[j].rows == f.local[j].rows && dlocal[j].cols == f.local[j].cols && all_finite(dlocal[j]);
  if (!ok) return Error::invalid("local tangent blocks must be finite and match the local matrices");
  if (dc.rows != f.coupling.rows || dc.cols != f.coupling.cols || !all_finite(dc))
    return Error::invalid("coupling tangent must be finite and match the coupling matrix");
  return ok_status();
}

// Y with (I - T C)^H Y = g; an overflowing adjoint solve is as singular as
// an overflowing solve.
Result<ComplexMatrix> adjoint_solve(const InteractionFactor& f, const ComplexMatrix& g) {
  // The solve overwrites its right-hand side, so g is copied first. The flag true selects the
  // conjugate-transposed system from the same LU factors, which saves a second factorization.
  NUVREL_ASSIGN(ComplexMatrix y, numerics::alloc_complex(g.rows, g.cols));
  for (std::uint64_t i = 0; i < g.rows * g.cols; ++i) y.data[i] = g.data[i];
  NUVREL_TRY(linalg::lu_solve_in_place(f.lu, view_mut(y), true));
  if (!all_finite(y)) return Error::singular();
  return y;
}

// dT M + T (dC X + extra), solved: the tangent of both recorded solutions.
Result<ComplexMatrix> solved_tangent(const InteractionFactor& f, std::span<const ComplexMatrix> dlocal,
                                     const ComplexMatrix& m, const ComplexMatrix& dc, const ComplexMatrix& x,
                                     const ComplexMatrix* extra) {
  // Differentiating (I - T C) X = T a gives (I - T C) dX = dT (a + C X) + T (dC X + da). Here m is
  // a + C X and extra is da; a null extra means da = 0. extra has to be added to q before the
  // block product, since da also passes through T.
  NUVREL_ASSIGN(ComplexMatrix p, numerics::alloc_complex(m.rows, m.cols));
  linalg::block_diagonal_product_into(view_mut(p), dlocal, view(m), false);
  ComplexMatrix q = linalg::matmul(view(dc), view(x));
  if (extra != nullptr)
    for (std::uint64_t i = 0; i < q.rows * q.cols; ++i) q.data[i] += extra->data[i];
  NUVREL_ASSIGN(const ComplexMatrix r, interaction::block_product(f.local, q, false));
  for (std::uint64_t i = 0; i < p.rows * p.cols; ++i) p.data[i] += r.data[i];
  return f.solve_columns(std::move(p));
}

// W = I + C X.
ComplexMatrix exciting_units(const InteractionState& s) {
  // This is the exciting field a + C X for unit incident columns, a = I. It is rebuilt from the
  // stored X, so the state does not have to carry it.
  ComplexMatrix w = linalg::matmul(view(s.factor.coupling), view(s.interacting));
  for (std::uint64_t i = 0; i < w.rows; ++i) w(i, i) += 1.0;
  return w;
}

// The dense block-diagonal T, N x N.
Result<ComplexMatrix> dense_local(const InteractionFactor& f) {
  // Only the diagonal blocks are written, so the zeros between them have to come from the
  // allocation.
  const std::uint64_t n = f.dimension();
  NUVREL_ASSIGN(ComplexMatrix s, numerics::alloc_complex(n, n));
  std::uint64_t o = 0;
  for (const ComplexMatrix& t : f.local) {
    for (std::uint64_t c = 0; c < t.cols; ++c)
      for (std::uint64_t r = 0; r < t.rows; ++r) s(o + r, o + c) = t(r, c);
    o += t.rows;
  }
  return s;
}

}  // namespace

namespace interaction {

Result<std::uint64_t> dense_bytes(std::uint64_t n) {
  std::uint64_t bytes;
  // Both products are checked, n * n first and then 80 bytes per entry, so n = 1000 gives
  // 80,000,000. A wrap in either one becomes a size error and not a small, wrong byte count.
  if (__builtin_mul_overflow(n, n, &bytes) || __builtin_mul_overflow(bytes, std::uint64_t{5 * 16}, &bytes))
    return numerics::alloc_size_error(UINT64_MAX, 2);
  return bytes;
}

// The result has the shape of m, whose rows must match the rows of all blocks together. With
// adjoint set, each block acts as its conjugate transpose in the same diagonal position.
Result<ComplexMatrix> block_product(std::span<const ComplexMatrix> blocks, const ComplexMatrix& m, bool adjoint) {
  NUVREL_ASSIGN(ComplexMatrix out, numerics::alloc_complex(m.rows, m.cols));
  linalg::block_diagonal_product_into(view_mut(out), blocks, view(m), adjoint);
  return out;
}

Status check_blocks(std::span<const ComplexMatrix> blocks, const ComplexMatrix& g) {
  // Zero columns are refused along with a wrong row count, so the products and solves that follow
  // see N rows and at least one column.
  if (g.cols == 0 || g.rows != total_rows(blocks) || !all_finite(g))
    return Error::invalid("require finite channel-by-illumination columns matching the factorization");
  return ok_status();
}

Result<InteractionFactor> factor(std::vector<ComplexMatrix> blocks, ComplexMatrix coupling) {
  const std::uint64_t n = total_rows(blocks);
  if (coupling.rows != n || coupling.cols != n) return Error::invalid("invalid cluster coupling matrix");
  // all_of is true for an empty list, so the test n > 0 keeps an empty system off this path.
  if (n > 0 && std::all_of(blocks.begin(), blocks.end(), linalg::is_sparse_block)) {
    bool finite = true;
    // The coupling is not scanned beforehand on this path; the factorization reports through
    // finite. That flag has to be tested before lu, so that a bad coupling comes back as invalid
    // input and not as a factorization error.
    Result<linalg::LuFactor> lu = linalg::lu_factor_unit_minus(blocks, coupling, finite);
    if (!finite) return Error::invalid("invalid cluster coupling matrix");
    NUVREL_TRY(lu);
    return InteractionFactor{std::move(blocks), std::move(coupling), std::move(lu).value()};
  }
  if (!all_finite(coupling)) return Error::invalid("invalid cluster coupling matrix");
  NUVREL_ASSIGN(ComplexMatrix a, numerics::alloc_complex(n, n));
  // The last flag negates the product, so a holds -T C and the loop below turns it into I - T C.
  linalg::block_diagonal_product_into(view_mut(a), blocks, view(coupling), false, true);
  for (std::uint64_t i = 0; i < n; ++i) a(i, i) += 1.0;
  NUVREL_ASSIGN(linalg::LuFactor lu, linalg::lu_factor(std::move(a)));
  return InteractionFactor{std::move(blocks), std::move(coupling), std::move(lu)};
}

Result<InteractionState> interacting_tmatrix(std::vector<ComplexMatrix> blocks, ComplexMatrix coupling) {
  NUVREL_ASSIGN(InteractionFactor f, factor(std::move(blocks), std::move(coupling)));
  // T in dense form is the right-hand side for a = I, which makes the solution X = (I - T C)^-1 T.
  NUVREL_ASSIGN(ComplexMatrix s, dense_local(f));
  NUVREL_ASSIGN(ComplexMatrix x, f.solve_columns(std::move(s)));
  return InteractionState{std::move(f), std::move(x)};
}

Result<InteractionState> reciprocal_interacting_tmatrix(std::vector<ComplexMatrix> blocks, ComplexMatrix coupling,
                                                        const Reciprocity& j) {
  NUVREL_ASSIGN(InteractionFactor f, factor(std::move(blocks), std::move(coupling)));
  const std::uint64_t e = j.partner.size(), p = f.local.size(), n = f.dimension();
  // One partner and sign table of length e serves every block, so the order of the system has to
  // be p * e. A mismatch goes to linalg::defect and is not returned as an Error.
  if (j.sign.size() != e || p * e != n) linalg::defect("reciprocity does not match the blocks");
  bool finite = false;
  NUVREL_ASSIGN(ComplexMatrix x, linalg::lu_solve_block_diagonal(f.lu, f.local, finite));
  // The blocks above the diagonal are signed copies of solved entries: the
  // solved ones decide.
  if (!finite) return Error::singular();
  // Block (r, s), r < s: X(i, k) = sign_i sign_k X(partner k, partner i),
  // an entry of the solved block (s, r). Eight columns k at a time, so that
  // each source column is read a few cache lines at once, not one entry.
  constexpr std::uint64_t kRun = 8;
  // The tasks number all p * p block positions. For p = 3, q = 5 is block (1, 2), filled from the
  // solved block (2, 1), while q = 3 is block (1, 0) and is skipped. Writes land above the
  // diagonal and reads come from below it, so tasks can run in any order.
  NUVREL_TRY(threads::for_each_chunk(p * p, 1, 2, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    for (std::uint64_t q = begin; q < end; ++q) {
      const std::uint64_t r = q / p, s = q % p;
      if (r >= s) continue;
      for (std::uint64_t k0 = 0; k0 < e; k0 += kRun) {
        const std::uint64_t k1 = std::min(e, k0 + kRun);
        for (std::uint64_t i = 0; i < e; ++i) {
          // Storage is column-major, so from is the top of column partner i in block (s, r), and
          // from[partner k] steps down that column.
          const Complex* from = &x(s * e, r * e + j.partner[i]);
          for (std::uint64_t k = k0; k < k1; ++k) x(r * e + i, s * e + k) = (j.sign[i] * j.sign[k]) * from[j.partner[k]];
        }
      }
    }
    return ok_status();
  }));
  return InteractionState{std::move(f), std::move(x)};
}

Result<ComplexMatrix> pushforward(const InteractionState& s, std::span<const ComplexMatrix> dlocal,
                                  const ComplexMatrix& dcoupling) {
  NUVREL_TRY(check_tangents(s.factor, dlocal, dcoupling));
  const ComplexMatrix w = exciting_units(s);
  // The incident columns behind X are the constant identity, so there is no incident tangent and
  // extra is null.
  return solved_tangent(s.factor, dlocal, w, dcoupling, s.interacting, nullptr);
}

Result<Cotangents> pullback(const InteractionState& s, const ComplexMatrix& cotangent, bool blocks) {
  const std::uint64_t n = s.interacting.rows;
  if (cotangent.rows != n || cotangent.cols != n || !all_finite(cotangent))
    return Error::invalid("invalid interacting-matrix cotangent");
  const ComplexMatrix w = exciting_units(s);
  // With Y = (I - T C)^-H G for the cotangent G, the cotangent of T is Y W^H and that of C is T^H
  // Y X^H, where W = I + C X.
  NUVREL_ASSIGN(const ComplexMatrix y, adjoint_solve(s.factor, cotangent));
  Cotangents out;
  if (blocks) {
    out.local = block_cotangents(s.factor.local, y, w);
  } else {
    // The dense form is one N x N matrix that also holds the entries between blocks, which the
    // block form leaves out.
    out.local.push_back(linalg::matmul_c(view(y), linalg::transposed(view(w))));
  }
  NUVREL_ASSIGN(const ComplexMatrix z, block_product(s.factor.local, y, true));
  out.coupling = linalg::matmul_adjoint(z, s.interacting);
  NUVREL_TRY(finite_cotangents(out.local, out.coupling, "non-finite interacting-matrix cotangent"));
  return out;
}

}  // namespace interaction

Result<InteractionFactor> InteractionFactor::make(ComplexMatrix local, ComplexMatrix coupling) {
  if (!square_finite(local)) return Error::invalid("local matrix must be finite, square and nonempty");
  std::vector<ComplexMatrix> blocks;
  blocks.push_back(std::move(local));
  return interaction::factor(std::move(blocks), std::move(coupling));
}

Result<InteractionFactor> InteractionFactor::from_blocks(std::vector<ComplexMatrix> local, ComplexMatrix coupling) {
  // An empty list is refused here, since the loop below would accept it.
  bool ok = !local.empty();
  for (const ComplexMatrix& b : local) ok = ok && square_finite(b);
  if (!ok) return Error::invalid("local blocks must be finite nonempty square matrices");
  return interaction::factor(std::move(local), std::move(coupling));
}

Result<ComplexMatrix> InteractionFactor::solve_columns(ComplexMatrix b) const {
  // b must already be T times the incident columns. A nearly singular matrix can pass the
  // factorization and show up only as overflow here, so a non-finite result is reported as
  // singular.
  NUVREL_TRY(linalg::lu_solve_in_place(lu, view_mut(b), false));
  if (!all_finite(b)) return Error::singular();
  return b;
}

Result<InteractionState> interaction_tmatrix(ComplexMatrix local, ComplexMatrix coupling) {
  if (!square_finite(local)) return Error::invalid("local matrix must be finite, square and nonempty");
  std::vector<ComplexMatrix> blocks;
  blocks.push_back(std::move(local));
  return interaction::interacting_tmatrix(std::move(blocks), std::move(coupling));
}

Result<ComplexMatrix> solve(const InteractionFactor& f, const ComplexMatrix& incident) {
  NUVREL_TRY(interaction::check_blocks(f.local, incident));
  NUVREL_ASSIGN(ComplexMatrix ta, interaction::block_product(f.local, incident, false));
  return f.solve_columns(std::move(ta));
}

Result<IlluminateState> record(const SharedFactor& factor, ComplexMatrix incident) {
  // The solve must read the incident columns before the loop below turns that same matrix into the
  // exciting field a + C X. The state holds the factor by shared pointer, so several illuminations
  // can use one factorization.
  NUVREL_ASSIGN(ComplexMatrix x, solve(*factor, incident));
  const ComplexMatrix cx = linalg::matmul(view(factor->coupling), view(x));
  for (std::uint64_t i = 0; i < cx.rows * cx.cols; ++i) incident.data[i] += cx.data[i];
  return IlluminateState{std::move(incident), std::move(x), factor};
}

Result<ComplexMatrix> pullback_incident(const InteractionFactor& f, const ComplexMatrix& cotangent) {
  NUVREL_TRY(interaction::check_blocks(f.local, cotangent));
  // The scattered field is linear in the incident field, so this pullback T^H (I - T C)^-H G needs
  // the factor alone and no recorded solution.
  NUVREL_ASSIGN(const ComplexMatrix y, adjoint_solve(f, cotangent));
  return interaction::block_product(f.local, y, true);
}

Result<ComplexMatrix> illuminate_pushforward(const IlluminateState& s, std::span<const ComplexMatrix> dlocal,
                                             const ComplexMatrix& dcoupling, const ComplexMatrix& dincident) {
  NUVREL_TRY(check_tangents(*s.factor, dlocal, dcoupling));
  if (dincident.rows != s.scattered.rows || dincident.cols != s.scattered.cols || !all_finite(dincident))
    return Error::invalid("incident tangent must be finite and match the incident fields");
  return solved_tangent(*s.factor, dlocal, s.exciting, dcoupling, s.scattered, &dincident);
}

Result<IlluminateCotangents> illuminate_pullback(const IlluminateState& s, const ComplexMatrix& cotangent) {
  const InteractionFactor& f = *s.factor;
  NUVREL_TRY(interaction::check_blocks(f.local, cotangent));
  // check_blocks accepts any positive column count, so the match with the recorded fields is
  // tested separately before they are multiplied.
  if (cotangent.cols != s.scattered.cols) return Error::invalid("cotangent shape must match scattered fields");
  NUVREL_ASSIGN(const ComplexMatrix y, adjoint_solve(f, cotangent));
  IlluminateCotangents out;
  // T^H Y is the incident cotangent and also the left factor of the coupling cotangent T^H Y X^H,
  // so it is computed first and reused.
  NUVREL_ASSIGN(out.incident, interaction::block_product(f.local, y, true));
  out.local = block_cotangents(f.local, y, s.exciting);
  out.coupling = linalg::matmul_adjoint(out.incident, s.scattered);
  if (!all_finite(out.incident)) return Error::non_finite("non-finite illumination cotangent");
  NUVREL_TRY(finite_cotangents(out.local, out.coupling, "non-finite illumination cotangent"));
  return out;
}

}  // namespace nuvrel::cluster
