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

// An illumination and the kind of factor it came from (separate blocks or
// one dense local matrix), which fixes the derivatives it answers.
struct Illumination {
  IlluminateState state;
  bool block_local = false;
};

namespace interaction {

// The bytes of the about five N x N matrices that a dense cluster keeps at
// once (C, the factor, X, and the right-hand sides and cotangents of its
// derivatives), for counting before any is made; past 2^64 the allocation
// error.
Result<std::uint64_t> dense_bytes(std::uint64_t n);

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

// A saved factor: P and the P sizes, the blocks, C, the LU block; read back
// only when factoring I - T C again gives the stored LU bit for bit (the
// derivatives trust it), and then it is the factor made again.
template <class L>
struct FactorRecord;

// Factors I - T C of the blocks and C just read and keeps that factor if its
// LU is the stored one (a step of the list with no bytes of its own).
struct Refactored {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count) { return 0; }
  template <class S>
  static void put(nuvrel::saved::Writer&, const S&, std::uint64_t) {}
  static Status get(nuvrel::saved::SavedCursor&, FactorRecord<nuvrel::saved::Data>& f, std::uint64_t);
};

template <class L>
struct FactorRecord {
  std::vector<std::uint64_t> sizes;
  std::vector<typename L::Matrix> local;
  typename L::Matrix coupling;
  linalg::LuFactor lu;

  static nuvrel::saved::Count dimension(const std::vector<std::uint64_t>& sizes) {
    nuvrel::saved::Count n = 0;
    for (std::uint64_t k : sizes) n = n + k;
    return n;
  }
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.words(s.sizes);
    const nuvrel::saved::Count n = dimension(s.sizes);
    v.square_matrices(s.local, s.sizes);
    v.matrix(s.coupling, n, n);
    v.template block<linalg::LuBlock>(s.lu, n);
    v.template block<Refactored>(s, n);
  }
};

template <class L>
struct InteractionRecord {
  FactorRecord<L> factor;
  typename L::Matrix interacting;

  template <class V, class S>
  static void fields(V& v, S& s) {
    FactorRecord<L>::fields(v, s.factor);
    v.matrix(s.interacting, FactorRecord<L>::dimension(s.factor.sizes), FactorRecord<L>::dimension(s.factor.sizes));
  }
};

// K, the factor, E, X (the kind byte of an Illumination follows).
template <class L>
struct IlluminateRecord {
  std::uint64_t columns = 0;
  FactorRecord<L> factor;
  typename L::Matrix exciting, scattered;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.columns);
    FactorRecord<L>::fields(v, s.factor);
    const nuvrel::saved::Count n = FactorRecord<L>::dimension(s.factor.sizes);
    v.matrix(s.exciting, n, s.columns);
    v.matrix(s.scattered, n, s.columns);
  }
};

// The same fields of a factor or an interaction being saved, by reference.
struct FactorView {
  std::vector<std::uint64_t> sizes;
  const std::vector<ComplexMatrix>& local;
  const ComplexMatrix& coupling;
  const linalg::LuFactor& lu;
  explicit FactorView(const InteractionFactor& f);
  template <class V>
  static void fields(V& v, const FactorView& s) {
    FactorRecord<nuvrel::saved::Data>::fields(v, s);
  }
};
struct InteractionView {
  FactorView factor;
  const ComplexMatrix& interacting;
  template <class V>
  static void fields(V& v, const InteractionView& s) {
    InteractionRecord<nuvrel::saved::Data>::fields(v, s);
  }
};
struct IlluminateView {
  std::uint64_t columns;
  FactorView factor;
  const ComplexMatrix &exciting, &scattered;
  template <class V>
  static void fields(V& v, const IlluminateView& s) {
    IlluminateRecord<nuvrel::saved::Data>::fields(v, s);
  }
};

// The factor: P, the P sizes, the blocks, C, the LU block (8 + 8 P + 16 S +
// 32 N^2 + 24 N bytes). Interaction: the factor, X. Illumination: K, the
// factor, E, X.
Result<std::uint64_t> interaction_state_size(std::span<const std::uint64_t> sizes);
// The same for `blocks` blocks of one size.
Result<std::uint64_t> uniform_interaction_state_size(std::uint64_t blocks, std::uint64_t size);
Result<std::uint64_t> illuminate_state_size(std::span<const std::uint64_t> sizes, std::uint64_t columns);
Result<numerics::Buffer<std::uint8_t>> write_interaction_state(const InteractionState& s);
Result<InteractionState> read_interaction_state(std::span<const std::uint8_t> bytes);
Result<IlluminateState> read_illuminate_state(std::span<const std::uint8_t> bytes);
Error invalid_state_error();
// The interaction layout inside another state (the sphere cluster's).
void write_interaction(const InteractionState& s, nuvrel::saved::Writer& w);
Result<InteractionState> read_interaction(nuvrel::saved::SavedCursor& c);
}  // namespace saved

}  // namespace nuvrel::cluster

namespace nuvrel::saved {

// The interaction of one dense local matrix of the given dimension.
template <>
struct Codec<cluster::InteractionState> {
  static Result<std::uint64_t> size(std::uint64_t dimension);
  static Result<numerics::Buffer<std::uint8_t>> save(const cluster::InteractionState& s);
  static Result<cluster::InteractionState> restore(std::span<const std::uint8_t> bytes);
};

// An illumination's state and one byte more, its kind.
template <>
struct Codec<cluster::Illumination> {
  static Result<std::uint64_t> size(std::span<const std::uint64_t> local_sizes, std::uint64_t columns);
  static Result<numerics::Buffer<std::uint8_t>> save(const cluster::Illumination& c);
  static Result<cluster::Illumination> restore(std::span<const std::uint8_t> bytes);
};

}  // namespace nuvrel::saved
