// T-matrices of layered chiral infinite cylinders in the helicity basis: one
// 2 x 2 Mie block per (kz, m) pair, pairs ordered by the position of kz in
// the list, then m = -mmax ... mmax, pol 1 before pol 0 within a pair. A
// pair whose mirror (-kz, -m) is computed (kz < 0 with -kz listed, or kz = 0
// and m < 0) takes the mirror's block unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuvrel/coeffs/mie_cyl.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::tmatrix {

struct CylinderBlock {
  std::uint64_t kz_index = 0;
  std::uint64_t job = 0;  // the computed pair whose Mie context this pair uses
  bool mirrored = false;
};

struct CylinderContext {
  std::vector<CylinderBlock> blocks;
  std::vector<coeffs::MieCylContext> mie;
  std::uint64_t kz_count = 0;
  std::uint64_t boundaries = 0;
};

struct CylinderTMatrix {
  numerics::ComplexMatrix tmatrix;
  CylinderContext context;
};

// kzs nonempty, finite and distinct (0.0 and -0.0 alike), mmax <= 128; the
// Mie coefficients of the computed pairs run in parallel and check k0, the
// radii and the materials.
Result<CylinderTMatrix> cylinder_tmatrix(std::span<const double> kzs, std::uint32_t mmax, double k0,
                                         std::span<const double> radii, std::span<const coeffs::Material> materials);
// The same checks and records without the matrix, for a caller that places
// it in memory of its own (cylinder::place).
Result<CylinderContext> cylinder_context(std::span<const double> kzs, std::uint32_t mmax, double k0,
                                         std::span<const double> radii, std::span<const coeffs::Material> materials);

namespace cylinder {

// Writes the blocks of the recorded T-matrix into t, 2P x 2P zeros of any
// strides; the entries off the blocks are left as they are.
void place(const CylinderContext& c, const linalg::MutMatrixView& t);

Result<numerics::ComplexMatrix> pushforward(const CylinderContext& c, std::span<const double> dkzs, double dk0,
                                            std::span<const double> dradii,
                                            std::span<const coeffs::Material> dmaterials);

struct Cotangents {
  std::vector<double> kzs;
  double k0 = 0.0;
  coeffs::LayerCotangents layers;  // sizes: the radii
};
Result<Cotangents> pullback(const CylinderContext& c, const numerics::ComplexMatrix& cotangent);

// The pairs in a saved state: per pair its kz index, its mirror byte and
// its own copy of the Mie record it uses (N boundaries), read as the
// record's own count says.
struct PairBlocks {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count kz_count, nuvrel::saved::Count boundaries,
                                    nuvrel::saved::Count pairs);
  static void put(nuvrel::saved::Writer& w, const CylinderContext& c, std::uint64_t kz_count,
                  std::uint64_t boundaries, std::uint64_t pairs);
  static Status get(nuvrel::saved::SavedCursor& cur, CylinderContext& c, std::uint64_t kz_count,
                    std::uint64_t boundaries, std::uint64_t pairs);
};

// The saved record: K, N, P = K (2 mmax + 1), the pairs; read back only as
// a recording makes it (check).
template <class L>
struct Record {
  std::uint64_t kz_count = 0, boundaries = 0, pairs = 0;
  CylinderContext context;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.kz_count);
    v.value(s.boundaries);
    v.value(s.pairs);
    v.template block<PairBlocks>(s.context, s.kz_count, s.boundaries, s.pairs);
  }
  static Status check(const Record& s);
};

}  // namespace cylinder

}  // namespace nuvrel::tmatrix

// 24 + P (121 + 1304 N) bytes.
template <>
struct nuvrel::saved::Codec<nuvrel::tmatrix::CylinderContext> {
  static Result<std::uint64_t> size(std::uint64_t kz_count, std::uint64_t mmax, std::uint64_t boundaries);
  static Result<numerics::Buffer<std::uint8_t>> save(const tmatrix::CylinderContext& c);
  static Result<tmatrix::CylinderContext> restore(std::span<const std::uint8_t> bytes);
};
