// Clusters of arbitrary particles, each a local T-matrix over its own block
// of modes at its own position, in a spherical or cylindrical basis: the
// coupling is the expansion of the basis into itself with outgoing sources
// (zero within a particle), solved as X = (I - T C)^-1 T, with derivatives in
// the local matrices, the positions and the two wavenumbers.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/cluster/interaction.hpp"
#include "nuvrel/cw/expansion.hpp"
#include "nuvrel/sw/expansion.hpp"

namespace nuvrel::cluster {

using ExpansionRecord = std::variant<sw::expansion::SphericalExpansionRecord, cw::expansion::CylindricalExpansionRecord>;

struct ParticleClusterState {
  InteractionState interaction;
  ExpansionRecord expansion;
};

Result<ParticleClusterState> particle_cluster(std::vector<ComplexMatrix> local, basis::SphericalBasis basis,
                                              const basis::Wavenumbers& ks, bool helicity);
Result<ParticleClusterState> cylindrical_particle_cluster(std::vector<ComplexMatrix> local,
                                                          basis::CylindricalBasis basis, const basis::Wavenumbers& ks,
                                                          bool helicity);

namespace particles {

Result<ComplexMatrix> pushforward(const ParticleClusterState& s, std::span<const ComplexMatrix> dlocal,
                                  std::span<const basis::Position> dpositions, const basis::Wavenumbers& dks);

struct Cotangents {
  std::vector<ComplexMatrix> local;
  std::vector<basis::Position> positions;
  basis::Wavenumbers ks{};
};
Result<Cotangents> pullback(const ParticleClusterState& s, const ComplexMatrix& cotangent);

namespace saved {
// A family byte (0 spherical, 1 cylindrical), the two part lengths, the
// expansion's state, the interaction: 17 + d + e bytes.
Result<std::uint64_t> state_size(std::span<const std::uint64_t> sizes, bool cylindrical);
Result<numerics::Buffer<std::uint8_t>> write_state(const ParticleClusterState& s);
Result<ParticleClusterState> read_state(std::span<const std::uint8_t> bytes);
Error invalid_state();
}  // namespace saved

}  // namespace particles

}  // namespace nuvrel::cluster
