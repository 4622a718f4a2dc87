/*
 * Builds the T-matrix of a layered cylinder over a set of axial wavenumbers and the orders -mmax
 * to mmax, and carries derivatives through it in both directions. The matrix is block diagonal,
 * with one 2 x 2 block per (kz, m) pair. cylinder_context solves the Mie blocks as a list of jobs
 * and records for each pair which job it reads; a pair whose mirror (-kz, -m) is solved borrows
 * that job. Placement, pushforward and pullback all walk this list of pairs. A borrowed block is
 * used unchanged, while its kz derivative changes sign.
 */
#include "nuvrel/tmatrix/cylinder.hpp"

#include <bit>
#include <cmath>
#include <map>
#include <utility>

#include "blocks.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::tmatrix {

using coeffs::Material;
namespace mie_cyl = coeffs::mie_cyl;

namespace {

// 0.0 and -0.0 share a key.
std::uint64_t key(double kz) { return std::bit_cast<std::uint64_t>(kz + 0.0); }


Result<numerics::ComplexMatrix> place_all(const std::vector<detail::Block>& blocks) {
  NUVREL_ASSIGN(numerics::ComplexMatrix t, numerics::alloc_complex(2 * blocks.size(), 2 * blocks.size()));
  // place writes only the four entries of pair j, so the zeros between the blocks have to come
  // from the allocation.
  for (std::size_t j = 0; j < blocks.size(); ++j) detail::place(linalg::view_mut(t), j, blocks[j]);
  return t;
}

}  // namespace

Result<CylinderContext> cylinder_context(std::span<const double> kzs, std::uint32_t mmax, double k0,
                                         std::span<const double> radii, std::span<const Material> materials) {
  const Error bad = Error::invalid("require finite nonempty kzs and mmax <= 128");
  if (kzs.empty()) return bad;
  for (double kz : kzs)
    if (!std::isfinite(kz)) return bad;
  if (mmax > 128) return bad;
  // The map both rejects duplicates and finds mirrors below. Since signed zeros share a key, 0.0
  // together with -0.0 is refused as a duplicate.
  std::map<std::uint64_t, std::size_t> where;  // the index of each kz
  for (std::size_t i = 0; i < kzs.size(); ++i)
    if (!where.emplace(key(kzs[i]), i).second) return Error::invalid("axial wavenumbers must be unique");
  const std::int32_t mm = static_cast<std::int32_t>(mmax);
  CylinderContext c;
  c.kz_count = kzs.size();
  c.boundaries = radii.size();
  // The orders computed at each kz: none where kz < 0 has its mirror -kz,
  // m >= 0 at kz = 0 (its own mirror), else all; they share the kz's radial
  // table. The tables, then the orders, in parallel.
  struct Computed {
    std::size_t first = 0;  // job of the lowest order
    std::int32_t low = 0;   // lowest order, or above mmax for none
  };
  std::vector<Computed> computed(kzs.size());
  struct Job {
    std::size_t kz;
    std::int32_t m;
  };
  std::vector<Job> jobs;
  std::vector<std::size_t> tabled;  // the kz of each table
  std::vector<std::size_t> table_of(kzs.size());
  for (std::size_t i = 0; i < kzs.size(); ++i) {
    const double kz = kzs[i];
    const bool has_mirror = where.count(key(0.0 - kz)) != 0;
    // first is taken before this kz adds its own jobs. For kzs -1, 0, 1 and mmax = 1, kz = -1 gets
    // low = 2 and no jobs, kz = 0 gets jobs 0 and 1, and kz = 1 gets jobs 2 to 4: five solutions
    // for nine pairs.
    computed[i] = {jobs.size(), kz < 0.0 && has_mirror ? mm + 1 : (kz == 0.0 ? 0 : -mm)};
    // A skipped kz keeps table_of at 0. That entry is not read, because tables are looked up only
    // through the kz of a job.
    if (computed[i].low > mm) continue;
    table_of[i] = tabled.size();
    tabled.push_back(i);
    for (std::int32_t m = computed[i].low; m <= mm; ++m) jobs.push_back({i, m});
  }
  c.blocks.reserve(kzs.size() * static_cast<std::size_t>(2 * mm + 1));
  for (std::uint64_t i = 0; i < kzs.size(); ++i)
    for (std::int32_t m = -mm; m <= mm; ++m) {
      // In the example above, pair (-1, -1) takes order 1 of kz = 1, job 2 + 1 - (-1) = 4, and
      // pair (0, -1) takes order 1 of its own kz, job 1. The lookup cannot fail: low exceeds -mm
      // only where kz is 0 or its mirror was found.
      const bool mirror = m < computed[i].low;
      const std::size_t at = mirror ? where.at(key(0.0 - kzs[i])) : i;
      const std::int32_t order = mirror ? -m : m;
      c.blocks.push_back({i, computed[at].first + static_cast<std::size_t>(order - computed[at].low), mirror});
    }
  NUVREL_ASSIGN(const std::vector<mie_cyl::OrderTable> tables,
                threads::collect<mie_cyl::OrderTable>(tabled.size(), [&](std::uint64_t g) {
                  return mie_cyl::order_table(kzs[tabled[g]], 0, mmax, k0, radii, materials);
                }));
  // (written in place, as threads::collect would gather them)
  c.mie = numerics::sized_vector<coeffs::MieCylContext>(jobs.size());
  NUVREL_TRY(threads::for_each_chunk(jobs.size(), 1, 2, [&](std::uint64_t begin, std::uint64_t end) -> Status {
    for (std::uint64_t j = begin; j < end; ++j)
      NUVREL_TRY(mie_cyl::from_table(tables[table_of[jobs[j].kz]], jobs[j].m, c.mie[j]));
    return ok_status();
  }));
  const std::uint64_t p = 2 * c.blocks.size();
  NUVREL_TRY(numerics::check_physical(p * p, 2 * 16));  // as the sphere's: room for as much again
  return c;
}

Result<CylinderTMatrix> cylinder_tmatrix(std::span<const double> kzs, std::uint32_t mmax, double k0,
                                         std::span<const double> radii, std::span<const Material> materials) {
  CylinderTMatrix out;
  NUVREL_ASSIGN(out.context, cylinder_context(kzs, mmax, k0, radii, materials));
  const std::uint64_t p = 2 * out.context.blocks.size();
  NUVREL_ASSIGN(out.tmatrix, numerics::alloc_complex(p, p));
  cylinder::place(out.context, linalg::view_mut(out.tmatrix));
  return out;
}

namespace cylinder {

void place(const CylinderContext& c, const linalg::MutMatrixView& t) {
  // Only the diagonal blocks are written, so the view must already hold zeros elsewhere and span
  // two rows and columns per pair.
  for (std::uint64_t j = 0; j < c.blocks.size(); ++j) detail::place(t, j, c.mie[c.blocks[j].job].t);
}

Result<numerics::ComplexMatrix> pushforward(const CylinderContext& c, std::span<const double> dkzs, double dk0,
                                            std::span<const double> dradii, std::span<const Material> dmaterials) {
  NUVREL_TRY(coeffs::material::check_tangents(c.boundaries, dradii, dmaterials));
  const Error waves = Error::invalid("wavenumber tangents must be finite and match the recorded inputs");
  if (dkzs.size() != c.kz_count) return waves;
  for (double x : dkzs)
    if (!std::isfinite(x)) return waves;
  if (!std::isfinite(dk0)) return waves;
  NUVREL_ASSIGN(const std::vector<detail::Block> dt,
                threads::collect<detail::Block>(c.blocks.size(), [&](std::uint64_t j) {
                  const CylinderBlock& b = c.blocks[j];
                  // A mirrored pair reads a block solved at -kz, so a step of 0.5 in its own kz
                  // moves that block by -0.5. kz_index names the pair's own kz, not the one of the
                  // job.
                  const double dkz = b.mirrored ? -dkzs[b.kz_index] : dkzs[b.kz_index];
                  return mie_cyl::pushforward(c.mie[b.job], dkz, dk0, dradii, dmaterials);
                }));
  return place_all(dt);
}

Result<Cotangents> pullback(const CylinderContext& c, const numerics::ComplexMatrix& cotangent) {
  const std::uint64_t n = 2 * c.blocks.size();
  if (cotangent.rows != n || cotangent.cols != n || !linalg::all_finite(cotangent))
    return Error::invalid("invalid cylinder T-matrix cotangent");
  NUVREL_ASSIGN(const std::vector<mie_cyl::Cotangents> g,
                threads::collect<mie_cyl::Cotangents>(c.blocks.size(), [&](std::uint64_t j) {
                  // This runs per pair, not per job, because two pairs sharing a Mie block have
                  // different cotangents. Entries outside the diagonal blocks must be finite but
                  // do not affect the result.
                  return mie_cyl::pullback(c.mie[c.blocks[j].job], detail::gather(cotangent, j));
                }));
  Cotangents out;
  out.kzs.assign(c.kz_count, 0.0);
  coeffs::LayerCotangents acc = coeffs::material::cotangents_new(c.boundaries);
  for (std::size_t j = 0; j < g.size(); ++j) {
    const CylinderBlock& b = c.blocks[j];
    // The sign is the transpose of the one in pushforward. A mirrored pair whose block returns 2
    // adds -2 to its own kz. Summing serially in pair order keeps the rounding independent of
    // thread scheduling.
    out.kzs[b.kz_index] += b.mirrored ? -g[j].kz : g[j].kz;
    coeffs::material::accumulate(acc, g[j].layers);
    out.k0 += g[j].k0;
  }
  out.layers = std::move(acc);
  return out;
}

}  // namespace cylinder

}  // namespace nuvrel::tmatrix
