/*
 * Turns an iterative sphere cluster with its fields and convergence data into one flat byte
 * record, and back. Saving lays the Mie tables of the spheres end to end in a single list and
 * copies both matrices; restoring works out the expected length from three leading words, decodes
 * the record and deals the list out to the spheres again. The mode list, degree index and
 * translation plan are not taken from the record: they follow from lmax and are rebuilt before the
 * cluster is shared as const.
 */
#include <cmath>
#include <cstring>
#include <utility>

#include "nuvrel/cluster/iterative.hpp"
#include "nuvrel/cluster/spheres.hpp"
#include "nuvrel/saved/codec.hpp"
#include "degree_index.hpp"

namespace nuvrel::cluster::iterative {

// The restored geometry must be one the constructor accepts.
template <>
Status IterativeRecord<nuvrel::saved::Data>::check_geometry() const {
  const std::uint64_t n = radii.size();
  std::vector<Complex> epsilon;
  // Entries lie sphere by sphere, lmax to a sphere: with lmax = 3, sphere 2 starts at entry 6. The
  // permittivity is read from that first entry alone.
  for (std::uint64_t i = 0; i < n; ++i) epsilon.push_back(mie[i * lmax].m.materials[0].epsilon);
  return validate(k0, radii, epsilon, positions);
}

namespace {

Result<ComplexMatrix> copy_of(const ComplexMatrix& m) {
  NUVREL_ASSIGN(ComplexMatrix out, numerics::alloc_complex(m.rows, m.cols));
  // An empty matrix may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (m.rows * m.cols != 0) std::memcpy(out.data.data(), m.data.data(), m.rows * m.cols * sizeof(Complex));
  return out;
}

}  // namespace

}  // namespace nuvrel::cluster::iterative

namespace nuvrel::saved {

namespace it = cluster::iterative;

Result<it::SavedMie> Item<it::SavedMie>::get(SavedCursor& c) {
  NUVREL_ASSIGN(const auto b, read_bytes(c, bytes));
  NUVREL_ASSIGN(coeffs::MieContext m, coeffs::mie::saved::from_state(b));
  // One table entry describes a sphere with a single radius, so a layered state is refused.
  if (m.sizes.size() != 1) return invalid_state();
  return it::SavedMie{std::move(m)};
}

Result<std::uint64_t> Codec<it::IterativeContext>::size(std::uint32_t lmax, std::uint64_t particles,
                                                       std::uint64_t columns) {
  if (lmax < 1 || lmax > 128 || particles == 0 || columns == 0) return invalid_state();
  const std::uint64_t e = 2 * std::uint64_t{lmax} * (lmax + 2);
  std::uint64_t d;
  // The product counts the entries of one matrix: lmax = 1 gives e = 6, so two particles and one
  // column give 12. Its bound leaves room to turn entries into bytes without overflow.
  if (__builtin_mul_overflow(columns, particles, &d) || __builtin_mul_overflow(d, e, &d) || d >= (1ULL << 59))
    return invalid_state();
  it::IterativeRecord<Dims> r;
  r.lmax = lmax;
  r.radii.n = particles;
  r.convergence.n = columns;
  return state_size(r);
}

Result<numerics::Buffer<std::uint8_t>> Codec<it::IterativeContext>::save(const it::IterativeContext& ctx) {
  const it::IterativeSphereCluster& c = *ctx.cluster;
  // Without spheres lmax becomes 0, which size() refuses before any matrix is copied.
  const std::uint64_t lmax = c.mie_tables.empty() ? 0 : c.mie_tables[0].size();
  if (lmax > 0xffffffffULL) return invalid_state();
  NUVREL_TRY(size(static_cast<std::uint32_t>(lmax), c.radii.size(), ctx.incident.cols));
  it::IterativeRecord<Data> r;
  r.lmax = lmax;
  r.k0 = c.k0;
  r.options = ctx.options;
  r.radii = c.radii;
  r.positions = c.positions;
  for (const auto& table : c.mie_tables)
    for (const coeffs::MieContext& m : table) r.mie.push_back(it::SavedMie{m});
  NUVREL_ASSIGN(r.incident, it::copy_of(ctx.incident));
  NUVREL_ASSIGN(r.solution, it::copy_of(ctx.solution));
  r.convergence = ctx.convergence;
  return saved::save(r);
}

Result<it::IterativeContext> Codec<it::IterativeContext>::restore(std::span<const std::uint8_t> bytes) {
  SavedCursor c(bytes);
  // Three words of 8 bytes must be present, so the reads below can take their values unchecked.
  if (bytes.size() < 24) return invalid_state();
  const std::uint64_t lmax = read_word(c).value();
  if (lmax > 0xffffffffULL) return invalid_state();
  const std::uint64_t n = read_word(c).value();
  const std::uint64_t k = read_word(c).value();
  // The length must match before decoding, which also ties n and k to the bytes really supplied.
  NUVREL_TRY(check_length(bytes.size(), size(static_cast<std::uint32_t>(lmax), n, k)));
  NUVREL_ASSIGN(it::IterativeRecord<Data> r, saved::restore<it::IterativeRecord>(bytes));
  it::IterativeSphereCluster cl;
  cl.k0 = r.k0;
  cl.radii = std::move(r.radii);
  cl.positions = std::move(r.positions);
  cl.mie_tables.resize(n);
  // Undoes the flattening of save(): entry i * lmax + l returns to sphere i.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t l = 0; l < lmax; ++l) cl.mie_tables[i].push_back(std::move(r.mie[i * lmax + l].m));
  NUVREL_ASSIGN(const std::vector<sw::SphericalMode> modes, sw::modes_up_to(static_cast<std::uint32_t>(lmax)));
  cl.dimension = modes.size() * n;
  it::IterativeContext ctx;
  ctx.incident = std::move(r.incident);
  ctx.solution = std::move(r.solution);
  ctx.convergence = std::move(r.convergence);
  cl.degree_index = cluster::iterative::detail::degree_index(static_cast<std::uint32_t>(lmax));
  NUVREL_ASSIGN(sw::plan::TranslationPlan plan, sw::plan::build(modes, modes, true));
  cl.plan = std::make_shared<const sw::plan::TranslationPlan>(std::move(plan));
  ctx.cluster = std::make_shared<const it::IterativeSphereCluster>(std::move(cl));
  ctx.options = r.options;
  return ctx;
}

}  // namespace nuvrel::saved
