/*
 * Builds the interacting T-matrix of a cluster from one local matrix per particle and the
 * translation couplings between them, for spherical or cylindrical waves. Both builders check the
 * basis and its grouping, prepare an expansion of the basis into itself, evaluate it as the
 * coupling matrix and hand everything to one shared last step. The returned state keeps the
 * interaction and the expansion record, because both derivative functions need them: tangents run
 * from the expansion to the interaction, cotangents the opposite way.
 */
#include "nuvrel/cluster/particles.hpp"

#include <utility>

#include "nuvrel/linalg/solve.hpp"

namespace nuvrel::cluster {

namespace {

// Block j of the modes sits at position j, every position once.
template <class Basis>
Status check_grouping(const std::vector<ComplexMatrix>& local, const Basis& b) {
  std::uint64_t total = 0;
  for (const ComplexMatrix& t : local) total += t.rows;
  // Equal totals keep the running index k below within the entries, so this test must come before
  // the loop.
  if (local.size() != b.positions.size() || total != b.entries.size())
    return Error::invalid("one local matrix and mode block required per position");
  const Error bad = Error::invalid("particle modes must be grouped at distinct positions");
  std::uint64_t k = 0;
  for (std::uint64_t j = 0; j < local.size(); ++j) {
    // k runs on across the blocks: for local sizes 2 and 3, entries 0 and 1 must name position 0
    // and entries 2 to 4 position 1.
    for (std::uint64_t i = 0; i < local[j].rows; ++i, ++k)
      if (b.entries[k].position != j) return bad;
    for (std::uint64_t i = 0; i < j; ++i) {
      const basis::Position &p = b.positions[i], &q = b.positions[j];
      // Positions are compared exactly, so two that differ only by rounding count as distinct.
      if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) return bad;
    }
  }
  return ok_status();
}

// Takes ownership of its arguments. The coupling is consumed by the solve, while the expansion
// record is kept beside the result for derivatives.
Result<ParticleClusterState> finish(std::vector<ComplexMatrix> local, ComplexMatrix coupling, ExpansionRecord e) {
  bool ok = !local.empty();
  // An empty list fails through the initial value of ok; after a first failure the short circuit
  // skips the finiteness scan of later blocks.
  for (const ComplexMatrix& b : local) ok = ok && b.rows != 0 && b.rows == b.cols && linalg::all_finite(b);
  if (!ok) return Error::invalid("local blocks must be finite nonempty square matrices");
  NUVREL_ASSIGN(InteractionState s, interaction::interacting_tmatrix(std::move(local), std::move(coupling)));
  return ParticleClusterState{std::move(s), std::move(e)};
}

}  // namespace

Result<ParticleClusterState> particle_cluster(std::vector<ComplexMatrix> local, basis::SphericalBasis basis,
                                              const basis::Wavenumbers& ks, bool helicity) {
  NUVREL_TRY(basis::check_spherical(basis));
  NUVREL_TRY(check_grouping(local, basis));
  // Outgoing waves have no translation at k = 0: two particles there would
  // couple through infinite coefficients.
  if (basis.positions.size() >= 2) NUVREL_TRY(basis::check_media(ks, helicity, false));
  // The plans are counted with the matrices of the solve.
  NUVREL_ASSIGN(const std::uint64_t dense, interaction::dense_bytes(basis.entries.size()));
  // The copy must be made before basis is moved into the call as the source; destination and
  // source then describe the same modes at the same positions.
  basis::SphericalBasis destination = basis;
  NUVREL_ASSIGN(sw::expansion::SphericalExpansionRecord r,
                sw::expansion::prepare(std::move(destination), std::move(basis), ks, helicity, true, dense));
  NUVREL_ASSIGN(ComplexMatrix c, sw::expansion::matrix(r));
  return finish(std::move(local), std::move(c), std::move(r));
}

Result<ParticleClusterState> cylindrical_particle_cluster(std::vector<ComplexMatrix> local,
                                                          basis::CylindricalBasis basis, const basis::Wavenumbers& ks,
                                                          bool helicity) {
  NUVREL_TRY(basis::check_cylindrical(basis));
  NUVREL_TRY(check_grouping(local, basis));
  // Unlike the spherical case, the media are checked even for a single position.
  NUVREL_TRY(basis::check_media(ks, helicity, false));
  // Only x and y are compared: cylinders at (0, 0, 0) and (0, 0, 5) pass the grouping check but
  // are refused here.
  for (std::size_t j = 0; j < basis.positions.size(); ++j)
    for (std::size_t i = 0; i < j; ++i)
      if (basis.positions[i][0] == basis.positions[j][0] && basis.positions[i][1] == basis.positions[j][1])
        return Error::invalid("cylinders require distinct transverse positions");
  NUVREL_ASSIGN(const std::uint64_t dense, interaction::dense_bytes(basis.entries.size()));
  basis::CylindricalBasis destination = basis;
  NUVREL_ASSIGN(cw::expansion::CylindricalExpansionRecord r,
                cw::expansion::check_inputs(std::move(destination), std::move(basis), ks, true, dense));
  NUVREL_ASSIGN(ComplexMatrix c, cw::expansion::matrix(r));
  return finish(std::move(local), std::move(c), std::move(r));
}

namespace particles {

Result<ComplexMatrix> pushforward(const ParticleClusterState& s, std::span<const ComplexMatrix> dlocal,
                                  std::span<const basis::Position> dpositions, const basis::Wavenumbers& dks) {
  // The same position tangents serve as destination and source, since moving a particle moves both
  // the waves it receives and those it sends.
  const nuvrel::expansion::Tangents t{dpositions, dpositions, dks};
  // The record type chooses the wave family at compile time inside the visitor; either branch
  // gives the tangent of the whole coupling matrix.
  NUVREL_ASSIGN(const ComplexMatrix dc, std::visit(
                    [&](const auto& r) -> Result<ComplexMatrix> {
                      using R = std::decay_t<decltype(r)>;
                      if constexpr (std::is_same_v<R, sw::expansion::SphericalExpansionRecord>)
                        return sw::expansion::pushforward(r, t);
                      else
                        return cw::expansion::pushforward(r, t, std::nullopt);
                    },
                    s.expansion));
  return interaction::pushforward(s.interaction, dlocal, dc);
}

Result<Cotangents> pullback(const ParticleClusterState& s, const ComplexMatrix& cotangent) {
  // The solve is reversed first, as its coupling cotangent is the input of the expansion's
  // pullback below.
  NUVREL_ASSIGN(interaction::Cotangents g, interaction::pullback(s.interaction, cotangent, true));
  NUVREL_ASSIGN(const basis::ExpansionGradient e, std::visit(
                    [&](const auto& r) -> Result<basis::ExpansionGradient> {
                      using R = std::decay_t<decltype(r)>;
                      if constexpr (std::is_same_v<R, sw::expansion::SphericalExpansionRecord>) {
                        return sw::expansion::pullback(r, g.coupling);
                      } else {
                        NUVREL_ASSIGN(cw::expansion::AxialGradient a, cw::expansion::pullback(r, g.coupling, false));
                        // Of the axial gradient only the part common to both families is passed
                        // on.
                        return std::move(a.gradient);
                      }
                    },
                    s.expansion));
  Cotangents out;
  out.local = std::move(g.local);
  // A particle's position enters the expansion twice, so its gradient is the sum of both: 0.5 as
  // destination and -0.2 as source give 0.3.
  for (std::size_t i = 0; i < std::min(e.destination.size(), e.source.size()); ++i)
    out.positions.push_back({e.destination[i][0] + e.source[i][0], e.destination[i][1] + e.source[i][1],
                             e.destination[i][2] + e.source[i][2]});
  out.ks = e.ks;
  return out;
}

}  // namespace particles

}  // namespace nuvrel::cluster
