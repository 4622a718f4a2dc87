// Clusters of homogeneous spheres in vacuum: the block-diagonal T of the
// sphere T-matrices (helicity basis, modes of degrees 1 ... lmax per sphere,
// spheres in input order) and the coupling C, whose block (d, s), d != s,
// re-expands outgoing waves about centre s as regular waves about centre d
// (displacement r_d - r_s), solved as X = (I - T C)^-1 T, with derivatives in
// k0, the radii, the permittivities and the positions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nuvrel/basis/basis.hpp"
#include "nuvrel/cluster/interaction.hpp"
#include "nuvrel/sw/plan.hpp"
#include "nuvrel/tmatrix/sphere.hpp"

namespace nuvrel::cluster {

inline constexpr const char* kSpheresMessage =
    "require positive finite k0 and radii, and matching finite permittivities and positions";
inline constexpr const char* kOverlapMessage =
    "spherical particles must have finite separation and must not touch or overlap";

using Position = basis::Position;

// The translation plan of the modes up to lmax into themselves (helicity
// basis), built once per cluster and shared.
struct ModeCouplings {
  std::uint32_t lmax = 0;
  std::uint64_t modes = 0;
  sw::plan::TranslationPlan plan;
};
Result<std::shared_ptr<const ModeCouplings>> mode_couplings(std::uint32_t lmax);

struct SphereClusterContext {
  std::vector<Position> positions;
  std::shared_ptr<const ModeCouplings> couplings;  // never saved: rebuilt on load
  std::vector<tmatrix::SphereContext> spheres;
  InteractionState interaction;
  double k0 = 0.0;
};

Error too_large_error();

// The geometry checks of every sphere cluster: at least one sphere, matching
// lengths, k0 and radii finite and positive, finite permittivities and
// centres, and no two spheres touching or overlapping.
Status validate(double k0, std::span<const double> radii, std::span<const Complex> epsilon,
                std::span<const Position> positions);

// C of the spheres' geometry (validated as sphere_cluster validates it).
Result<ComplexMatrix> sphere_cluster_coupling(const ModeCouplings& mc, double k0, std::span<const double> radii,
                                              std::span<const Complex> epsilon, std::span<const Position> positions);

Result<SphereClusterContext> sphere_cluster(std::uint32_t lmax, double k0, std::span<const double> radii,
                                            std::span<const Complex> epsilon, std::span<const Position> positions);
Result<InteractionFactor> sphere_cluster_factor(std::uint32_t lmax, double k0, std::span<const double> radii,
                                                std::span<const Complex> epsilon,
                                                std::span<const Position> positions);

namespace spheres {

Result<ComplexMatrix> pushforward(const SphereClusterContext& c, double dk0, std::span<const double> dradii,
                                  std::span<const Complex> depsilon, std::span<const Position> dpositions);

struct Cotangents {
  double k0 = 0.0;
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Position> positions;
};
Result<Cotangents> pullback(const SphereClusterContext& c, const ComplexMatrix& cotangent);

// X of a context made by cluster::sphere_cluster, row by row (row-major).
// Off the diagonal blocks an entry is the signed mirror that the solve made
// it, X(i, k) = sign_i sign_k X(partner k, partner i) either way round, so
// each row is read down one column; only the diagonal blocks are transposed.
Result<numerics::Buffer<Complex>> row_major_interacting(const SphereClusterContext& c);

namespace saved {
// lmax, n, k0, the n centres, the n sphere T-matrix records (one radius
// each), the interaction: 24 + n (1232 lmax + 56) + the interaction's bytes.
Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t particles);
Result<numerics::Buffer<std::uint8_t>> write_state(const SphereClusterContext& c);
Result<SphereClusterContext> read_state(std::span<const std::uint8_t> bytes);

// The n sphere records (1232 lmax + 32 bytes each), each read as its own
// counts say and then required to have lmax degrees and one radius.
struct SphereBlocks {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count n, nuvrel::saved::Count lmax);
  static void put(nuvrel::saved::Writer& w, const std::vector<tmatrix::SphereContext>& s, std::uint64_t n,
                  std::uint64_t lmax);
  static Status get(nuvrel::saved::SavedCursor& c, std::vector<tmatrix::SphereContext>& s, std::uint64_t n,
                    std::uint64_t lmax);
};
// The interaction of n blocks of e modes each.
struct InteractionBlock {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count n, nuvrel::saved::Count e);
  static void put(nuvrel::saved::Writer& w, const InteractionState& s, std::uint64_t n, std::uint64_t e);
  static Status get(nuvrel::saved::SavedCursor& c, InteractionState& s, std::uint64_t n, std::uint64_t e);
};
Status finite_geometry(double k0, std::span<const Position> positions);
Status rebuild(SphereClusterContext& c, std::uint64_t lmax);
Error invalid_cluster_state();

template <class L>
struct Record {
  std::uint64_t lmax = 0, n = 0;
  double k0 = 0.0;
  typename L::template List<Position> positions;
  std::vector<tmatrix::SphereContext> spheres;
  InteractionState interaction;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.lmax);
    v.value(s.n);
    v.value(s.k0);
    v.items(s.positions, s.n);
    v.verify([](const auto& r) { return finite_geometry(r.k0, r.positions); }, s);
    v.template block<SphereBlocks>(s.spheres, s.n, s.lmax);
    v.template block<InteractionBlock>(s.interaction, s.n, 2 * s.lmax * (s.lmax + 2));
  }
};
// The same fields of a cluster being saved, by reference.
struct RecordView {
  std::uint64_t lmax, n;
  double k0;
  const std::vector<Position>& positions;
  const std::vector<tmatrix::SphereContext>& spheres;
  const InteractionState& interaction;
  template <class V>
  static void fields(V& v, const RecordView& s) {
    Record<nuvrel::saved::Data>::fields(v, s);
  }
};
}  // namespace saved

}  // namespace spheres

}  // namespace nuvrel::cluster

template <>
struct nuvrel::saved::Codec<nuvrel::cluster::SphereClusterContext> {
  static Result<std::uint64_t> size(std::uint64_t lmax, std::uint64_t particles);
  static Result<numerics::Buffer<std::uint8_t>> save(const cluster::SphereClusterContext& c);
  static Result<cluster::SphereClusterContext> restore(std::span<const std::uint8_t> bytes);
};
