// The multiple-scattering problem of a cluster: local T-matrices T_1 ... T_P
// (block-diagonal T, block j owning rows [o_j, o_j + n_j)), a coupling C
// (N x N) and the factor of I - T C, with the interacting T-matrix
// X = (I - T C)^-1 T, illuminations X = (I - T C)^-1 T a and their
// derivatives. Everything is immutable once made; a factor is shared by
// reference count with the illuminations recorded from it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nuvrel/linalg/lu.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::cluster {

using numerics::ComplexMatrix;

struct InteractionFactor {
  std::vector<ComplexMatrix> local;
  ComplexMatrix coupling;
  linalg::LuFactor lu;

  std::uint64_t dimension() const { return coupling.rows; }

  // One dense local matrix ("local matrix must be finite, square and nonempty").
  static Result<InteractionFactor> make(ComplexMatrix local, ComplexMatrix coupling);
  // Separate blocks ("local blocks must be finite nonempty square matrices").
  static Result<InteractionFactor> from_blocks(std::vector<ComplexMatrix> local, ComplexMatrix coupling);
  // X with (I - T C) X = b, in b's buffer; a non-finite X is singular.
  Result<ComplexMatrix> solve_columns(ComplexMatrix b) const;
};

using SharedFactor = std::shared_ptr<const InteractionFactor>;

struct InteractionState {
  InteractionFactor factor;
  ComplexMatrix interacting;  // X = (I - T C)^-1 T
};

struct IlluminateState {
  ComplexMatrix exciting;   // E = a + C X
  ComplexMatrix scattered;  // X = (I - T C)^-1 T a
  SharedFactor factor;
};

namespace interaction {

// Block products: T M (or T^H M) with each block on its own rows.
Result<ComplexMatrix> block_product(std::span<const ComplexMatrix> blocks, const ComplexMatrix& m, bool adjoint);
// "require finite channel-by-illumination columns matching the factorization"
// unless g has N rows, at least one column and finite entries.
Status check_blocks(std::span<const ComplexMatrix> blocks, const ComplexMatrix& g);
// The factor of I - T C from checked blocks.
Result<InteractionFactor> factor(std::vector<ComplexMatrix> blocks, ComplexMatrix coupling);
Result<InteractionState> interacting_tmatrix(std::vector<ComplexMatrix> blocks, ComplexMatrix coupling);

// A signed permutation J of the modes of a block, the same for every block
// (all of one size): mode i goes to partner[i] with the factor sign[i] (1 or
// -1), J J = I. Reciprocal blocks and coupling, T^T = J T J and C^T = J C J
// (J on every block), give X^T = J X J.
struct Reciprocity {
  std::vector<std::uint64_t> partner;
  std::vector<double> sign;
};
// X of a reciprocal cluster: each column solved for from its own block's
// rows down (half the work of the full triangle), the blocks above the
// diagonal taken from the solved ones by X^T = J X J.
Result<InteractionState> reciprocal_interacting_tmatrix(std::vector<ComplexMatrix> blocks, ComplexMatrix coupling,
                                                        const Reciprocity& j);

// dX for block tangents dT_j and a coupling tangent dC.
Result<ComplexMatrix> pushforward(const InteractionState& s, std::span<const ComplexMatrix> dlocal,
                                  const ComplexMatrix& dcoupling);
struct Cotangents {
  std::vector<ComplexMatrix> local;  // one N x N matrix (dense) or one per block
  ComplexMatrix coupling;
};
// Tbar as one dense N x N matrix, or (blocks) as the diagonal blocks.
Result<Cotangents> pullback(const InteractionState& s, const ComplexMatrix& cotangent, bool blocks);

}  // namespace interaction

// X = (I - T C)^-1 T for one dense local matrix.
Result<InteractionState> interaction_tmatrix(ComplexMatrix local, ComplexMatrix coupling);

// The scattered and exciting fields of the incident columns a.
Result<IlluminateState> record(const SharedFactor& factor, ComplexMatrix incident);
// The scattered coefficients alone.
Result<ComplexMatrix> solve(const InteractionFactor& factor, const ComplexMatrix& incident);
// T^H (I - T C)^-H gbar.
Result<ComplexMatrix> pullback_incident(const InteractionFactor& factor, const ComplexMatrix& cotangent);

struct IlluminateCotangents {
  std::vector<ComplexMatrix> local;  // one per block
  ComplexMatrix coupling, incident;
};
Result<ComplexMatrix> illuminate_pushforward(const IlluminateState& s, std::span<const ComplexMatrix> dlocal,
                                             const ComplexMatrix& dcoupling, const ComplexMatrix& dincident);
Result<IlluminateCotangents> illuminate_pullback(const IlluminateState& s, const ComplexMatrix& cotangent);

namespace saved {
// The factor: P, the P sizes, the blocks, C, the LU block (8 + 8 P + 16 S +
// 32 N^2 + 24 N bytes). Interaction: the factor, X. Illumination: K, the
// factor, E, X.
Result<std::uint64_t> interaction_state_size(std::span<const std::uint64_t> sizes);
// The same for `blocks` blocks of one size.
Result<std::uint64_t> uniform_interaction_state_size(std::uint64_t blocks, std::uint64_t size);
Result<std::uint64_t> illuminate_state_size(std::span<const std::uint64_t> sizes, std::uint64_t columns);
Result<numerics::Buffer<std::uint8_t>> write_interaction_state(const InteractionState& s);
Result<numerics::Buffer<std::uint8_t>> write_illuminate_state(const IlluminateState& s);
Result<InteractionState> read_interaction_state(std::span<const std::uint8_t> bytes);
Result<IlluminateState> read_illuminate_state(std::span<const std::uint8_t> bytes);
Error invalid_state_error();
// The interaction layout inside another state (the sphere cluster's).
void write_interaction(const InteractionState& s, nuvrel::saved::Writer& w);
Result<InteractionState> read_interaction(nuvrel::saved::SavedCursor& c);
}  // namespace saved

}  // namespace nuvrel::cluster
