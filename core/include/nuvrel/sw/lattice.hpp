// Spherical lattice expansions: the expansion matrix between two spherical
// bases when every source mode is repeated at all points R of a 1D, 2D or 3D
// lattice with the Bloch phase exp(i kpar.R). Entry (destination mode,
// source mode) is
//   sum_R exp(i kpar.R) C(d - R),  d = destination position - source position,
// C the singular-to-regular translation coefficient. Per (destination
// position, source position) group the coefficient's harmonics
// h_p(kr) P_p^s e^(i s phi) are replaced by the lattice sums D(p, s) of
// h_p Y_ps (Ewald sums, lattice::sum_part) divided by sqrt((2p + 1)/(4 pi)):
// the coupling weights are kept normalised (sw/coupling.hpp), so the factor
// sqrt((p - s)!/(p + s)!) of Y_ps cancels and no factorial ratio is formed.
//
// The same map from tabulated lattice sums (D values supplied by the
// caller) is linear in the table; its derivatives are the map itself and
// its adjoint.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/lattice/batch.hpp"
#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/sw/expansion.hpp"
#include "nuvrel/sw/plan.hpp"

namespace nuvrel::sw::plan {

// One degree and a run of consecutive orders first .. last.
struct HarmonicPiece {
  std::int32_t degree = 0, first = 0, last = 0;
};

// The harmonics (p, s), p = 0 .. L, of a table of n = (L + 1)^2 entries cut
// into pieces: one per degree, or runs of ceil(n / target) orders when more
// pieces than degrees are wanted. In order they cover every index once.
std::vector<HarmonicPiece> harmonic_pieces(std::uint64_t n, std::int32_t degree_limit, std::uint64_t target);

}  // namespace nuvrel::sw::plan

namespace nuvrel::sw::expansion {

// Index p (p + 1) + s of the harmonic (p, s).
inline std::uint64_t harmonic_index(std::int32_t p, std::int32_t s) {
  return static_cast<std::uint64_t>(std::int64_t{p} * (p + 1) + s);
}

// sqrt((2p + 1) / (4 pi)): what a lattice sum of Y_ps is divided by.
double harmonic_scale(std::int32_t p);

// "invalid lattice wave degree or dimension" for a group whose degree limit
// (largest destination plus largest source degree) the lattice sums refuse.
Status check_degrees(const std::vector<ExpansionGroup>& groups);

}  // namespace nuvrel::sw::expansion

namespace nuvrel::sw {

struct SphericalLatticeExpansionRecord {
  basis::SphericalBasis destination, source;
  std::vector<expansion::ExpansionGroup> groups;
  basis::Wavenumbers ks{};
  lattice::LatticeCell cell;
  Complex eta{};
  bool helicity = false;
};

struct SphericalLatticeExpansion {
  numerics::ComplexMatrix values;
  SphericalLatticeExpansionRecord record;
};

// The basis checks (destination first), then the wavenumbers (finite; equal
// in the parity basis); zero passes here and fails in the lattice sums.
Status check_lattice_inputs(const basis::SphericalBasis& destination, const basis::SphericalBasis& source,
                            const basis::Wavenumbers& ks, bool helicity);

// The matrix and its record; a non-finite eta is refused up front with the
// lattice sums' text, as is a group whose degree limit exceeds 128.
Result<SphericalLatticeExpansion> lattice_expansion(basis::SphericalBasis destination, basis::SphericalBasis source,
                                                    const basis::Wavenumbers& ks, bool helicity,
                                                    lattice::LatticeCell cell, Complex eta);

}  // namespace nuvrel::sw

namespace nuvrel::sw::expansion {

// The pullback's result: position gradients (destination added, source
// subtracted), the two wavenumber gradients, the Bloch-vector gradient (dim
// entries) and the lattice-vector gradient (dim x dim, column-major, entry
// (i, j) by component j of vector i).
struct LatticeExpansionGradient {
  numerics::Buffer<basis::Position> destination;
  numerics::Buffer<basis::Position> source;
  basis::Wavenumbers ks{};
  numerics::Buffer<double> kpar;
  numerics::Buffer<double> vectors;
};

// Tangents of the destination and source positions, of ks, of the Bloch
// vector (dim entries) and of the lattice vectors (dim x dim, column-major,
// row i the tangent of vector i). "expansion tangents must be finite and
// match inputs", then "lattice tangent must be finite and match the lattice
// dimension"; both derivatives give "non-finite periodic expansion
// derivative" where they leave the double range.
Result<numerics::ComplexMatrix> lattice_pushforward(const SphericalLatticeExpansionRecord& record,
                                                    std::span<const basis::Position> destination_tangent,
                                                    std::span<const basis::Position> source_tangent,
                                                    const basis::Wavenumbers& ks_tangent,
                                                    const std::vector<double>& kpar_tangent,
                                                    const lattice::RealMatrixView& vectors_tangent);

// "invalid periodic expansion cotangent" for a wrong shape or a non-finite
// entry. Lattice sums are evaluated only for harmonics whose cotangent is
// nonzero.
Result<LatticeExpansionGradient> lattice_pullback(const SphericalLatticeExpansionRecord& record,
                                                  const numerics::ComplexMatrix& cotangent);

}  // namespace nuvrel::sw::expansion

namespace nuvrel::sw {

// The tabulated form: channel j of a helicity table serves the source modes
// of polarization j; one channel serves every source mode. The table is
// Pd Ps C H values, row-major over (destination position, source position,
// channel, harmonic), H = (L + 1)^2 with L the largest destination degree
// plus the largest source degree.
struct LatticeTableRecord {
  basis::SphericalBasis destination, source;
  std::vector<expansion::ExpansionGroup> groups;
  bool helicity = false;
  std::uint64_t destination_positions = 0, source_positions = 0, channels = 0, harmonics = 0;
  std::uint64_t table_size() const { return destination_positions * source_positions * channels * harmonics; }
};

struct LatticeTableExpansion {
  numerics::ComplexMatrix values;
  LatticeTableRecord record;
};

Result<LatticeTableExpansion> lattice_expansion_from_table(basis::SphericalBasis destination,
                                                           basis::SphericalBasis source, bool helicity,
                                                           std::uint64_t channels, std::span<const Complex> table);

}  // namespace nuvrel::sw

namespace nuvrel::sw::expansion {

// The matrix of a table of the record's size; "lattice table sum overflows"
// for a non-finite entry.
Result<numerics::ComplexMatrix> table_matrix(const LatticeTableRecord& record, std::span<const Complex> values);
// "lattice table tangent must be finite and match the table", then the
// overflow as above (the map of the tangent).
Result<numerics::ComplexMatrix> table_pushforward(const LatticeTableRecord& record, std::span<const Complex> tangent);
// "invalid lattice table cotangent"; the cotangent table in table order, or
// "lattice table sum overflows" where it leaves the double range.
Result<numerics::Buffer<Complex>> table_pullback(const LatticeTableRecord& record,
                                                 const numerics::ComplexMatrix& cotangent);

}  // namespace nuvrel::sw::expansion

// Saved payloads of both forms.
namespace nuvrel::sw::expansion_lattice_state {

// The payload length for a modes and b positions of the destination, c and d
// of the source: (16 + 17a + 24b) + (16 + 17c + 24d) + 523, or "invalid
// native derivative state" on overflow.
Result<std::uint64_t> state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);

// The spherical payload: both bases, ks, eta, helicity, the saved geometry.
Result<numerics::Buffer<std::uint8_t>> write_state(const SphericalLatticeExpansionRecord& record);
// Exact length first; the basis, wavenumber and geometry errors pass
// unchanged; a non-finite eta, or a group of degrees the lattice sums refuse
// (no recording holds one), is "invalid native derivative state".
Result<SphericalLatticeExpansionRecord> read_state(std::span<const std::uint8_t> payload);

}  // namespace nuvrel::sw::expansion_lattice_state

// The tabulated form: both bases and 33 bytes (the flag and the table sizes).
template <>
struct nuvrel::saved::Codec<nuvrel::sw::LatticeTableRecord> {
  static Result<std::uint64_t> size(std::uint64_t destination_count, std::uint64_t source_count,
                                    std::uint64_t destination_positions, std::uint64_t source_positions);
  static Result<numerics::Buffer<std::uint8_t>> save(const sw::LatticeTableRecord& record);
  static Result<sw::LatticeTableRecord> restore(std::span<const std::uint8_t> bytes);
};
