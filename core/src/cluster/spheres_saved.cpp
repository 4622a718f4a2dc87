// The saved sphere cluster: lmax, n, k0, the centres, the sphere T-matrix
// records, the interaction.
#include <cmath>

#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/linalg/saved.hpp"

namespace nuvrel::cluster::spheres::saved {

namespace codec = nuvrel::saved;

// Saves a sphere cluster as bytes and restores it, refusing bytes whose parts disagree. Both
// directions start from lmax and the sphere count, which fix the exact length. Saving writes the
// record from the context's own fields; restoring reads it back through the block codecs, moves
// the fields into a new context and has rebuild check them against one another. The mode couplings
// are not stored but computed again, so a restored context is complete only after rebuild.
Error invalid_cluster_state() { return Error::invalid("invalid native sphere-cluster state"); }

namespace {

// Whether T_i is the sphere's Mie blocks on the diagonal (and zero elsewhere).
bool placed(const ComplexMatrix& t, const tmatrix::SphereContext& s) {
  // t must be square, with two rows for each (l, k) visited below: 2 L (L + 2) for L Mie blocks,
  // so 6 + 10 = 16 for L = 2.
  const std::uint64_t e = t.rows;
  ComplexMatrix want = numerics::alloc_complex(e, e).value();
  std::uint64_t j = 0;
  for (std::uint64_t l = 1; l <= s.mie.size(); ++l)
    for (std::uint64_t k = 0; k < 2 * l + 1; ++k, ++j) {
      const auto& m = s.mie[l - 1].t;
      // Each 2 x 2 block goes in back to front, m[3] first and m[0] last, and is repeated for the
      // 2l + 1 values of k.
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

// The Mie records' materials and k0, the stored blocks and the coupling
// checked against the geometry; the couplings rebuilt.
Status rebuild(SphereClusterContext& c, std::uint64_t lmax) {
  // What the derivatives rely on: spheres of this k0 in vacuum, apart, whose
  // records give the stored blocks, and the coupling of these centres.
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  for (const tmatrix::SphereContext& s : c.spheres) {
    // Index 0 exists here and in radii: SphereBlocks::get accepts only lmax Mie records and one
    // radius, and lmax is at least 1.
    const auto& m = s.mie[0].materials;
    const bool vacuum = m[0].mu == Complex{1.0, 0.0} && m[0].kappa == Complex{} && m[1].epsilon == Complex{1.0, 0.0} &&
                        m[1].mu == Complex{1.0, 0.0} && m[1].kappa == Complex{};
    if (!(s.k0 == c.k0) || !vacuum) return invalid_cluster_state();
    radii.push_back(s.radii[0]);
    epsilon.push_back(m[0].epsilon);
  }
  for (std::uint64_t i = 0; i < c.spheres.size(); ++i)
    if (!placed(c.interaction.factor.local[i], c.spheres[i])) return invalid_cluster_state();
  // The cast loses nothing, as restore has held lmax to 1 ... 128 through size. The coupling below
  // reads these tables, so they come first.
  NUVREL_ASSIGN(c.couplings, mode_couplings(static_cast<std::uint32_t>(lmax)));
  auto fresh = sphere_cluster_coupling(*c.couplings, c.k0, radii, epsilon, c.positions);
  // (validation of the geometry included)
  if (!fresh.ok()) return invalid_cluster_state();
  // Compared without tolerance: a change to sphere_cluster_coupling that alters even a last digit
  // makes states saved before it unreadable.
  const ComplexMatrix& stored = c.interaction.factor.coupling;
  for (std::uint64_t k = 0; k < stored.rows * stored.cols; ++k)
    if (!(stored.data[k] == fresh.value().data[k])) return invalid_cluster_state();
  return ok_status();
}

Status finite_geometry(double k0, std::span<const Position> positions) {
  if (!(std::isfinite(k0) && k0 > 0.0)) return invalid_cluster_state();
  for (const Position& p : positions)
    if (!finite3(p)) return invalid_cluster_state();
  return ok_status();
}

// Must equal what put writes, since restore compares the total length exactly. Two spheres at lmax
// = 3 take 2 (3 * 1232 + 32) = 7456 bytes.
codec::Count SphereBlocks::bytes(codec::Count n, codec::Count lmax) { return n * (lmax * 1232 + 32); }

void SphereBlocks::put(codec::Writer& w, const std::vector<tmatrix::SphereContext>& s, std::uint64_t,
                       std::uint64_t) {
  for (const tmatrix::SphereContext& x : s) tmatrix::sphere::saved::write_state(x, w);
}

Status SphereBlocks::get(codec::SavedCursor& c, std::vector<tmatrix::SphereContext>& s, std::uint64_t n,
                         std::uint64_t lmax) {
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(tmatrix::SphereContext x, tmatrix::sphere::saved::read_state(c));
    // The records carry their own lengths, which must agree with the cluster's lmax; rebuild
    // indexes them without further checks.
    if (x.mie.size() != lmax || x.radii.size() != 1) return invalid_cluster_state();
    s.push_back(std::move(x));
  }
  return ok_status();
}

codec::Count InteractionBlock::bytes(codec::Count n, codec::Count e) {
  const Result<std::uint64_t> b = cluster::saved::uniform_interaction_state_size(n.n, e.n);
  // Doubling the largest value overflows the Count, which is how a failed size is passed on
  // through a return type that holds no error.
  if (n.overflow || e.overflow || !b.ok()) return codec::Count(UINT64_MAX) * 2;
  return b.value();
}

void InteractionBlock::put(codec::Writer& w, const InteractionState& s, std::uint64_t, std::uint64_t) {
  cluster::saved::write_interaction(s, w);
}

Status InteractionBlock::get(codec::SavedCursor& c, InteractionState& s, std::uint64_t n, std::uint64_t e) {
  NUVREL_ASSIGN(s, cluster::saved::read_interaction(c));
  // One local block per sphere, each e x e: rebuild pairs local[i] with spheres[i] and compares
  // all e * e entries.
  if (s.factor.local.size() != n) return invalid_cluster_state();
  for (const ComplexMatrix& b : s.factor.local)
    if (b.rows != e || b.cols != e) return invalid_cluster_state();
  return ok_status();
}

Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t particles) {
  return codec::Codec<SphereClusterContext>::size(lmax, particles);
}
Result<numerics::Buffer<std::uint8_t>> write_state(const SphereClusterContext& c) {
  return codec::Codec<SphereClusterContext>::save(c);
}
Result<SphereClusterContext> read_state(std::span<const std::uint8_t> bytes) {
  return codec::Codec<SphereClusterContext>::restore(bytes);
}

}  // namespace nuvrel::cluster::spheres::saved

namespace nuvrel::saved {

using cluster::spheres::saved::invalid_cluster_state;

Result<std::uint64_t> Codec<cluster::SphereClusterContext>::size(std::uint64_t lmax, std::uint64_t particles) {
  if (particles == 0) return invalid_cluster_state();
  // Unsigned wrap-around lets one test refuse both lmax = 0 and lmax > 128. It comes before e is
  // formed, so e is at most 2 * 128 * 130 = 33280.
  if (lmax - 1u >= 128u) return invalid_state();
  const std::uint64_t e = 2 * lmax * (lmax + 2);
  NUVREL_TRY(cluster::saved::uniform_interaction_state_size(particles, e));
  cluster::spheres::saved::Record<Dims> d;
  d.lmax = lmax;
  d.n = particles;
  const Result<std::uint64_t> size = state_size(d);
  if (!size.ok()) return invalid_cluster_state();
  return size;
}

Result<numerics::Buffer<std::uint8_t>> Codec<cluster::SphereClusterContext>::save(
    const cluster::SphereClusterContext& c) {
  // Must come first, as lmax is read from the first sphere.
  if (c.spheres.empty()) return invalid_cluster_state();
  const std::uint64_t lmax = c.spheres[0].mie.size();
  NUVREL_TRY(size(lmax, c.spheres.size()));
  return saved::save(
      cluster::spheres::saved::RecordView{lmax, c.spheres.size(), c.k0, c.positions, c.spheres, c.interaction});
}

// lmax and n give the exact length before anything else is read.
Result<cluster::SphereClusterContext> Codec<cluster::SphereClusterContext>::restore(
    std::span<const std::uint8_t> bytes) {
  SavedCursor cur(bytes);
  // Two 8-byte words, lmax and n; with them present, the value() calls below cannot fail for want
  // of bytes.
  if (!cur.has(16)) return invalid_state();
  const std::uint64_t lmax = read_word(cur).value(), n = read_word(cur).value();
  NUVREL_ASSIGN(const std::uint64_t size, size(lmax, n));
  if (size != bytes.size()) return invalid_cluster_state();
  // Back to the start, because the record's own fields begin with the lmax and n just read.
  cur = SavedCursor(bytes);
  NUVREL_ASSIGN(cluster::spheres::saved::Record<Data> r, read_fields<cluster::spheres::saved::Record>(cur));
  NUVREL_TRY(finish(cur));
  cluster::SphereClusterContext c;
  c.positions = std::move(r.positions);
  c.spheres = std::move(r.spheres);
  c.interaction = std::move(r.interaction);
  c.k0 = r.k0;
  // Last, since it compares k0, centres, spheres and interaction already in c, and fills
  // c.couplings.
  NUVREL_TRY(cluster::spheres::saved::rebuild(c, lmax));
  return c;
}

}  // namespace nuvrel::saved
