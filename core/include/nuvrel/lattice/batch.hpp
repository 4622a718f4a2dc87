// Many lattice-sum elements at once: broadcast inputs, values, and the
// tangent and cotangent rules of each element, on the module's pool for
// eight or more elements.
#pragma once

#include <cstdint>
#include <vector>

#include "nuvrel/lattice/sum.hpp"
#include "nuvrel/numerics/alloc.hpp"

namespace nuvrel::lattice {

// The tangent (or cotangent) of one element's inputs, paired with the jet's
// slots 1 to 17.
struct LatticeSumTangent {
  Complex dk;
  Complex deta;
  std::array<double, 3> dr{};
  std::array<double, 3> dkpar{};
  std::array<double, 9> da{};  // row-major by lattice vector
};
static_assert(sizeof(LatticeSumTangent) == 19 * sizeof(double), "19 doubles");

// A column-major real matrix of tangents of the lattice vectors.
struct RealMatrixView {
  const double* data;
  std::uint64_t rows;
  std::uint64_t cols;
};

// The Bloch-vector and lattice-vector tangents of a d-dimensional lattice as
// a record; the other fields are zero.
Result<LatticeSumTangent> validate_lattice_tangent(const std::vector<double>& kpar_tangent,
                                                   const RealMatrixView& vectors_tangent, std::uint64_t dimension);

// The element with its inputs; part is the part code, shell the direct shell.
struct LatticeSumPart {
  std::uint64_t part = 0;
  std::uint64_t shell = 0;
};

// Element i takes entry i of each array, or entry 0 of an array of length 1.
struct LatticeSumBatch {
  std::vector<LatticeSumMode> modes;
  std::vector<Complex> k;
  std::vector<LatticeCell> cells;
  std::vector<Vec3> r;
  std::vector<Complex> eta;
  std::vector<LatticeSumPart> parts;
  std::uint64_t n = 0;
};

namespace batch {

struct Element {
  LatticeSumMode mode;
  Complex k;
  const LatticeCell* cell;
  Vec3 r;
  Complex eta;
  std::uint64_t part;
  std::uint64_t shell;
};

Result<LatticeSumBatch> broadcast_inputs(std::vector<LatticeSumMode> modes, std::vector<Complex> k,
                                         std::vector<LatticeCell> cells, std::vector<Vec3> r, std::vector<Complex> eta,
                                         std::vector<LatticeSumPart> parts);

Element element(const LatticeSumBatch& b, std::uint64_t i);

// dk J_1 + deta J_2 + the real tangents times slots 3 to 17, in a fixed order.
Complex contract_jet(const WideLatticeSumJet& jet, const LatticeSumTangent& t);

// tangents: 1 or n records; the n directional derivatives. Both derivatives
// give "non-finite lattice sum derivative" where they leave the double range.
Result<numerics::Buffer<Complex>> pushforward(const LatticeSumBatch& b, const std::vector<LatticeSumTangent>& tangents);

// cotangents: n values; the n input cotangent records (not summed).
Result<numerics::Buffer<LatticeSumTangent>> pullback(const LatticeSumBatch& b, const std::vector<Complex>& cotangents);

}  // namespace batch

// The n values in element order.
Result<numerics::Buffer<Complex>> sum_array(const LatticeSumBatch& b);

}  // namespace nuvrel::lattice
