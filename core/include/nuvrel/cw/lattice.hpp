// Cylindrical lattice expansions: every source position repeated over a 1D
// or 2D lattice in the xy plane with the Bloch phase exp(i kpar.R). Each
// distinct coupling of the cylindrical expansion (position pair, kz, order
// difference n, wavenumber) takes one cylindrical Ewald sum of order n at
// the radial wavenumber krho = sqrt(k^2 - kz^2) (Im krho >= 0) and the shift
// source minus destination position, times the axial phase exp(-i kz dz).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nuvrel/cw/expansion.hpp"
#include "nuvrel/lattice/batch.hpp"
#include "nuvrel/lattice/cell.hpp"

namespace nuvrel::cw::expansion {

struct CylindricalLatticeExpansionRecord {
  lattice::LatticeCell cell;
  basis::CylindricalBasis destination, source;
  CylindricalCouplingTable couplings;
  basis::Wavenumbers ks{};
  Complex eta{};
};

struct CylindricalLatticeExpansion {
  numerics::ComplexMatrix values;
  CylindricalLatticeExpansionRecord record;
};

// The basis checks, "medium wavenumbers must be finite and nonzero", a cell
// of dimension 3 ("invalid lattice wave degree or dimension") and a
// non-finite eta refused up front (what the saved state cannot hold), the
// coupling table, then the lattice sums.
Result<CylindricalLatticeExpansion> lattice_expansion(basis::CylindricalBasis destination,
                                                      basis::CylindricalBasis source, const basis::Wavenumbers& ks,
                                                      lattice::LatticeCell cell, Complex eta);

// Without an axial tangent the axial wavenumbers stay fixed; with one (one
// entry per axial_wavenumbers): "axial tangent must be finite and match the
// shared wavenumbers". Both derivatives give "non-finite periodic expansion
// derivative" where they leave the double range.
Result<numerics::ComplexMatrix> lattice_pushforward(const CylindricalLatticeExpansionRecord& r,
                                                    std::span<const basis::Position> destination_tangent,
                                                    std::span<const basis::Position> source_tangent,
                                                    const basis::Wavenumbers& ks_tangent,
                                                    const std::vector<double>& kpar_tangent,
                                                    const lattice::RealMatrixView& vectors_tangent,
                                                    std::optional<std::span<const double>> axial);

struct CylindricalLatticeGradient {
  basis::ExpansionGradient gradient;
  numerics::Buffer<double> kpar;     // dim
  numerics::Buffer<double> vectors;  // dim x dim, column-major
  std::vector<double> axial;         // empty unless asked for
};

// "invalid periodic expansion cotangent".
Result<CylindricalLatticeGradient> lattice_pullback(const CylindricalLatticeExpansionRecord& r,
                                                    const numerics::ComplexMatrix& cotangent, bool axial);

// (16 + 21a + 24b) + (16 + 21c + 24d) + 522, or "invalid native derivative state".
Result<std::uint64_t> lattice_state_len(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);
Result<numerics::Buffer<std::uint8_t>> write_lattice_state(const CylindricalLatticeExpansionRecord& r);
Result<CylindricalLatticeExpansionRecord> read_lattice_state(std::span<const std::uint8_t> payload);

}  // namespace nuvrel::cw::expansion
