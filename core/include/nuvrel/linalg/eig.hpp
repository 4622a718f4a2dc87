// The recorded eigensystem of a dense complex matrix and its derivatives.
//
// eig keeps the eigenvalues in the order the decomposition delivers them;
// eigvals sorts them (with their vectors) by (Re, Im) in IEEE total order.
// Each eigenvector has unit norm and its anchor (its entry of largest
// modulus, the later row on ties) real and positive. Derivatives are refused
// where an eigenpair is not locally smooth, each refusal with its own text;
// the tolerance is 2^-46 times the recorded scale.
#pragma once

#include <vector>

#include "nuvrel/linalg/lu.hpp"
#include "nuvrel/numerics/lazy.hpp"

namespace nuvrel::linalg {

inline constexpr double kResolution = 1.4210854715202004e-14;  // 2^-46

using EigFactorSlot = numerics::Lazy<Result<LuFactor>>;

// The factor of the eigenvectors in a saved state: a flag byte (0: the
// factor follows; 1: they are singular and an identity placeholder follows),
// then the factor block. Read back, the slot is filled and never recomputed.
struct EigFactorBlock {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count n) { return LuBlock::bytes(n) + 1; }
  static void put(nuvrel::saved::Writer& w, const EigFactorSlot& f, std::uint64_t n);
  static Status get(nuvrel::saved::SavedCursor& c, EigFactorSlot& f, std::uint64_t n);
};

// Saved as n, the eigenvalues, the eigenvectors, the anchors, the scale and
// the factor block.
template <class L>
struct EigRecord {
  typename L::template List<Complex> eigenvalues;
  typename L::Matrix eigenvectors;                       // column j: unit eigenvector of eigenvalue j
  typename L::template List<std::uint64_t> anchors;      // row of each column's anchor entry
  double scale = 1.0;                                    // largest entry modulus of the operator (1 for zero)
  // The LU factor of the eigenvectors, or the Error it gave: computed once,
  // on the first derivative or state that needs it.
  EigFactorSlot factor;

  std::uint64_t order() const noexcept { return eigenvalues.size(); }
  bool anchor_is_ambiguous(std::uint64_t j) const;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.eigenvalues);
    v.items(s.eigenvalues);
    const nuvrel::saved::Count n = nuvrel::saved::length(s.eigenvalues);
    v.matrix(s.eigenvectors, n, n);
    v.items(s.anchors, n);
    v.value(s.scale);
    v.template block<EigFactorBlock>(s.factor, n);
  }
  static Status check(const EigRecord& s);
};
using EigState = EigRecord<nuvrel::saved::Data>;

// The operator is taken by value: it is scaled and reduced in place.
Result<EigState> eig(ComplexMatrix op);
Result<EigState> eigvals(ComplexMatrix op);
// The factor of the eigenvectors, or a copy of the error it gave.
Result<const LuFactor*> eig_factor(const EigState& state);

// P = V^-1 dA V.
Result<ComplexMatrix> eig_tangent_projection(const EigState& state, const ComplexMatrix& da);
Result<std::pair<std::vector<Complex>, ComplexMatrix>> eig_pushforward(const EigState& state, const ComplexMatrix& da);
Result<std::vector<Complex>> eigvals_pushforward(const EigState& state, const ComplexMatrix& da);
// Consumes the eigenvector cotangent (its buffer is the working copy).
Result<ComplexMatrix> eig_pullback(const EigState& state, const std::vector<Complex>& gbar, ComplexMatrix wbar);
Result<ComplexMatrix> eigvals_pullback(const EigState& state, const std::vector<Complex>& gbar);

// The largest entry modulus of a finite matrix, 1 for the zero matrix. Where
// the modulus itself overflows, the largest real or imaginary part: a finite
// matrix always gets a finite scale.
double entry_scale(const ComplexMatrix& m);

}  // namespace nuvrel::linalg

// 32 n^2 + 48 n + 17 bytes.
template <>
struct nuvrel::saved::Codec<nuvrel::linalg::EigState> : FieldCodec<linalg::EigRecord> {
  static Result<std::uint64_t> size(std::uint64_t n);
  static Result<numerics::Buffer<std::uint8_t>> save(const linalg::EigState& s);
};
