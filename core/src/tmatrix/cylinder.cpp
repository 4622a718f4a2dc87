#include "nuvrel/tmatrix/cylinder.hpp"

#include <bit>
#include <cmath>
#include <map>
#include <set>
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
  std::set<std::uint64_t> seen;
  for (double kz : kzs)
    if (!seen.insert(key(kz)).second) return Error::invalid("axial wavenumbers must be unique");
  const std::int32_t mm = static_cast<std::int32_t>(mmax);
  CylinderContext c;
  c.kz_count = kzs.size();
  c.boundaries = radii.size();
  struct Job {
    double kz;
    std::int32_t m;
  };
  std::vector<Job> jobs;
  std::map<std::pair<std::uint64_t, std::int32_t>, std::uint64_t> index;
  auto mirrored = [&](double kz, std::int32_t m) {
    return (kz < 0.0 || (kz == 0.0 && m < 0)) && seen.count(key(0.0 - kz)) != 0;
  };
  for (double kz : kzs)
    for (std::int32_t m = -mm; m <= mm; ++m)
      if (!mirrored(kz, m)) {
        index.emplace(std::pair{key(kz), m}, jobs.size());
        jobs.push_back({kz, m});
      }
  for (std::uint64_t i = 0; i < kzs.size(); ++i)
    for (std::int32_t m = -mm; m <= mm; ++m) {
      const bool mirror = mirrored(kzs[i], m);
      const double kz = mirror ? -kzs[i] : kzs[i];
      c.blocks.push_back({i, index.at({key(kz), mirror ? -m : m}), mirror});
    }
  NUVREL_ASSIGN(c.mie, threads::collect<coeffs::MieCylContext>(jobs.size(), [&](std::uint64_t j) {
                  return coeffs::mie_cyl_coefficients(jobs[j].kz, jobs[j].m, k0, radii, materials);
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
                  return mie_cyl::pullback(c.mie[c.blocks[j].job], detail::gather(cotangent, j));
                }));
  Cotangents out;
  out.kzs.assign(c.kz_count, 0.0);
  coeffs::LayerCotangents acc = coeffs::material::cotangents_new(c.boundaries);
  for (std::size_t j = 0; j < g.size(); ++j) {
    const CylinderBlock& b = c.blocks[j];
    out.kzs[b.kz_index] += b.mirrored ? -g[j].kz : g[j].kz;
    coeffs::material::accumulate(acc, g[j].layers);
    out.k0 += g[j].k0;
  }
  out.layers = std::move(acc);
  return out;
}

}  // namespace cylinder

}  // namespace nuvrel::tmatrix
