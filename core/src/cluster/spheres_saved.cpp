// The saved sphere cluster: lmax, n, k0, the centres, the sphere T-matrix
// records, the interaction.
#include <cmath>

#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/linalg/saved.hpp"

namespace nuvrel::cluster::spheres::saved {

namespace codec = nuvrel::saved;

namespace {

Error invalid_cluster_state() { return Error::invalid("invalid native sphere-cluster state"); }

// Whether T_i is the sphere's Mie blocks on the diagonal (and zero elsewhere).
bool placed(const ComplexMatrix& t, const tmatrix::SphereContext& s) {
  const std::uint64_t e = t.rows;
  ComplexMatrix want = numerics::alloc_complex(e, e).value();
  std::uint64_t j = 0;
  for (std::uint64_t l = 1; l <= s.mie.size(); ++l)
    for (std::uint64_t k = 0; k < 2 * l + 1; ++k, ++j) {
      const auto& m = s.mie[l - 1].t;
      want(2 * j, 2 * j) = m[3];
      want(2 * j + 1, 2 * j) = m[2];
      want(2 * j, 2 * j + 1) = m[1];
      want(2 * j + 1, 2 * j + 1) = m[0];
    }
  for (std::uint64_t i = 0; i < e * e; ++i)
    if (!(want.data[i] == t.data[i])) return false;
  return true;
}

}  // namespace

Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t particles) {
  if (particles == 0) return invalid_cluster_state();
  if (lmax - 1u >= 128u) return codec::invalid_state();
  const std::uint64_t e = 2 * lmax * (lmax + 2);
  NUVREL_ASSIGN(const std::uint64_t inter, cluster::saved::uniform_interaction_state_size(particles, e));
  codec::SizeSum sum(24);
  sum.add_product(particles, 1232 * lmax + 56).add(inter);
  if (sum.overflowed()) return invalid_cluster_state();
  return sum.total();
}

Result<numerics::Buffer<std::uint8_t>> write_state(const SphereClusterContext& c) {
  if (c.spheres.empty()) return invalid_cluster_state();
  const std::uint64_t lmax = c.spheres[0].mie.size();
  return codec::write_state(state_size(lmax, c.spheres.size()), [&](codec::Writer& w) {
    w.put_word(lmax);
    w.put_word(c.spheres.size());
    w.put_f64(c.k0);
    for (const Position& p : c.positions) w.put_position(p);
    for (const tmatrix::SphereContext& s : c.spheres) tmatrix::sphere::saved::write_state(s, w);
    cluster::saved::write_interaction(c.interaction, w);
  });
}

Result<SphereClusterContext> read_state(std::span<const std::uint8_t> bytes) {
  codec::SavedCursor cur(bytes);
  if (!cur.has(16)) return codec::invalid_state();
  const std::uint64_t lmax = codec::read_word(cur).value(), n = codec::read_word(cur).value();
  NUVREL_ASSIGN(const std::uint64_t size, state_size(lmax, n));
  if (size != bytes.size()) return invalid_cluster_state();
  SphereClusterContext c;
  c.k0 = codec::read_f64(cur).value();
  if (!(std::isfinite(c.k0) && c.k0 > 0.0)) return invalid_cluster_state();
  c.positions.resize(n);
  for (Position& p : c.positions) {
    p = codec::read_position_item(cur).value();
    if (!finite3(p)) return invalid_cluster_state();
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(tmatrix::SphereContext s, tmatrix::sphere::saved::read_state(cur));
    if (s.mie.size() != lmax || s.radii.size() != 1) return invalid_cluster_state();
    c.spheres.push_back(std::move(s));
  }
  NUVREL_ASSIGN(c.interaction, cluster::saved::read_interaction(cur));
  const std::uint64_t e = 2 * lmax * (lmax + 2);
  if (c.interaction.factor.local.size() != n) return invalid_cluster_state();
  for (const ComplexMatrix& b : c.interaction.factor.local)
    if (b.rows != e || b.cols != e) return invalid_cluster_state();
  NUVREL_TRY(codec::finish(cur));
  // What the derivatives rely on: spheres of this k0 in vacuum, apart, whose
  // records give the stored blocks, and the coupling of these centres.
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  for (const tmatrix::SphereContext& s : c.spheres) {
    const auto& m = s.mie[0].materials;
    const bool vacuum = m[0].mu == Complex{1.0, 0.0} && m[0].kappa == Complex{} && m[1].epsilon == Complex{1.0, 0.0} &&
                        m[1].mu == Complex{1.0, 0.0} && m[1].kappa == Complex{};
    if (!(s.k0 == c.k0) || !vacuum) return invalid_cluster_state();
    radii.push_back(s.radii[0]);
    epsilon.push_back(m[0].epsilon);
  }
  for (std::uint64_t i = 0; i < n; ++i)
    if (!placed(c.interaction.factor.local[i], c.spheres[i])) return invalid_cluster_state();
  NUVREL_ASSIGN(c.couplings, mode_couplings(static_cast<std::uint32_t>(lmax)));
  auto fresh = sphere_cluster_coupling(*c.couplings, c.k0, radii, epsilon, c.positions);
  // (validation of the geometry included)
  if (!fresh.ok()) return invalid_cluster_state();
  const ComplexMatrix& stored = c.interaction.factor.coupling;
  for (std::uint64_t k = 0; k < stored.rows * stored.cols; ++k)
    if (!(stored.data[k] == fresh.value().data[k])) return invalid_cluster_state();
  return c;
}

}  // namespace nuvrel::cluster::spheres::saved
