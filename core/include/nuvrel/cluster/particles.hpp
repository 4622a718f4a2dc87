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

// The expansion's own state, d bytes of the given family.
struct ExpansionBlock {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count, nuvrel::saved::Count d) { return d; }
  static void put(nuvrel::saved::Writer& w, const ExpansionRecord& r, std::uint64_t, std::uint64_t);
  static Status get(nuvrel::saved::SavedCursor& c, ExpansionRecord& r, std::uint64_t family, std::uint64_t d);
};
// The interaction's own state, e bytes.
struct InteractionPart {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count e) { return e; }
  static void put(nuvrel::saved::Writer& w, const InteractionState& s, std::uint64_t);
  static Status get(nuvrel::saved::SavedCursor& c, InteractionState& s, std::uint64_t e);
};

template <class L>
struct Record {
  std::uint8_t family = 0;
  std::uint64_t d = 0, e = 0;
  ExpansionRecord expansion;
  InteractionState interaction;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.family);
    v.value(s.d);
    v.value(s.e);
    v.template block<ExpansionBlock>(s.expansion, s.family, s.d);
    v.template block<InteractionPart>(s.interaction, s.e);
  }
};
// The same fields of a cluster being saved, by reference.
struct RecordView {
  std::uint8_t family;
  std::uint64_t d, e;
  const ExpansionRecord& expansion;
  const InteractionState& interaction;
  template <class V>
  static void fields(V& v, const RecordView& s) {
    Record<nuvrel::saved::Data>::fields(v, s);
  }
};
// The two part lengths of the given local sizes, and the local sizes of a state.
struct Parts {
  std::uint64_t d = 0, e = 0;
};
Result<Parts> parts(std::span<const std::uint64_t> sizes, bool cylindrical);
std::vector<std::uint64_t> sizes_of(const ParticleClusterState& s);
// The bases and the coupling checked against the interaction.
Status consistent(const ParticleClusterState& s);
}  // namespace saved

}  // namespace particles

}  // namespace nuvrel::cluster

template <>
struct nuvrel::saved::Codec<nuvrel::cluster::ParticleClusterState> {
  static Result<std::uint64_t> size(std::span<const std::uint64_t> local_sizes, bool cylindrical);
  static Result<numerics::Buffer<std::uint8_t>> save(const cluster::ParticleClusterState& s);
  static Result<cluster::ParticleClusterState> restore(std::span<const std::uint8_t> bytes);
};
