// T-matrices of layered chiral spheres in the helicity basis: one 2 x 2 Mie
// block per degree, repeated on the diagonal for its 2l + 1 orders. Modes
// run l = 1 ... lmax, m = -l ... l, pol 1 then pol 0, so (l, m, pol) is row
// 2 (l^2 - 1 + l + m) + 1 - pol; entry (k(l, m, p), k(l, m, q)) is T_l[p][q].
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/coeffs/mie.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"

namespace nuvrel::tmatrix {

// What the derivatives of a sphere's T-matrix need: the radii as given, the
// Mie context of each degree 1 ... lmax and k0.
struct SphereContext {
  std::vector<double> radii;
  coeffs::MieSequence mie;
  double k0 = 0.0;
  std::uint32_t lmax() const { return static_cast<std::uint32_t>(mie.size()); }
};

struct SphereTMatrix {
  numerics::ComplexMatrix tmatrix;
  SphereContext context;
};

// The number of modes up to lmax, 2 lmax (lmax + 2); "require 1 <= lmax <= 128".
Result<std::uint64_t> sphere_modes(std::uint32_t lmax);

// k0 finite and positive, lmax 1 ... 128, then the layers of the Mie
// coefficients (sizes k0 r_i; radii innermost first, N + 1 materials with
// the embedding medium last).
Result<SphereTMatrix> sphere_tmatrix(std::uint32_t lmax, double k0, std::span<const double> radii,
                                     std::span<const coeffs::Material> materials);
// The same checks and records without the matrix, for a caller that places
// it in memory of its own (sphere::place).
Result<SphereContext> sphere_context(std::uint32_t lmax, double k0, std::span<const double> radii,
                                     std::span<const coeffs::Material> materials);

namespace sphere {

// Writes the blocks of the recorded T-matrix into t, n x n zeros of any
// strides; the entries off the blocks are left as they are.
void place(const SphereContext& c, const linalg::MutMatrixView& t);

// dT for dk0, radius tangents and material tangents {depsilon, dmu, dkappa}.
Result<numerics::ComplexMatrix> pushforward(const SphereContext& c, double dk0, std::span<const double> dradii,
                                            std::span<const coeffs::Material> dmaterials);

struct Cotangents {
  double k0 = 0.0;
  coeffs::LayerCotangents layers;  // sizes: the radii
};
// The cotangents of k0, radii and materials for an n x n cotangent of T.
Result<Cotangents> pullback(const SphereContext& c, const numerics::ComplexMatrix& cotangent);

// The Mie records of degrees 1 ... lmax in a saved state, each of N
// boundaries; each is read as its own count says and must have N.
struct MieBlocks {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count lmax, nuvrel::saved::Count boundaries);
  static void put(nuvrel::saved::Writer& w, const coeffs::MieSequence& mie, std::uint64_t lmax, std::uint64_t n);
  static Status get(nuvrel::saved::SavedCursor& c, coeffs::MieSequence& mie, std::uint64_t lmax, std::uint64_t n);
};

// The saved record: lmax, N, k0, the N radii, the Mie records; read back
// only as a recording makes it (check).
template <class L>
struct Record {
  std::uint64_t lmax = 0;
  typename L::template List<double> radii;
  double k0 = 0.0;
  coeffs::MieSequence mie;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.lmax);
    v.count(s.radii);
    v.value(s.k0);
    v.items(s.radii);
    v.template block<MieBlocks>(s.mie, s.lmax, nuvrel::saved::length(s.radii));
  }
  static Status check(const Record& s);
};

namespace saved {
// A record nested in another state: written at the writer's end, read from
// the cursor, which moves past it.
void write_state(const SphereContext& c, nuvrel::saved::Writer& w);
Result<SphereContext> read_state(nuvrel::saved::SavedCursor& cur);
}  // namespace saved

}  // namespace sphere

}  // namespace nuvrel::tmatrix

// 24 + 8 N + lmax (184 + 1048 N) bytes.
template <>
struct nuvrel::saved::Codec<nuvrel::tmatrix::SphereContext> {
  static Result<std::uint64_t> size(std::uint64_t lmax, std::uint64_t boundaries);
  static Result<numerics::Buffer<std::uint8_t>> save(const tmatrix::SphereContext& c);
  static Result<tmatrix::SphereContext> restore(std::span<const std::uint8_t> bytes);
};
