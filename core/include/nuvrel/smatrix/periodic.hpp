// Closed-form Fresnel blocks of one chiral interface, the transfer matrix of
// one period of a stack and the Bloch bands of the infinite periodic stack,
// each with its recorded context, derivatives and saved state.
//
// Fresnel: one channel in the helicity basis, given directly by the
// wavenumbers k[i][p], the axial components kz[i][p] (medium i, helicity p)
// and the impedances z[i]; nothing is derived from a transverse vector.
//
// Transfer matrix of a period with S-matrix S (block convention of
// planar.hpp): T = [[s00, s01], [X1, X2]], X = s11^-1 [-s10 s00, I - s10 s01],
// mapping (up entering from below, down entering from above) of one period to
// the same vector of the period above. Bloch multipliers are the eigenvalues
// of T, wavenumbers q = -i Log(lambda) / period.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/linalg/eig.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/saved/fields.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

// ---- Fresnel blocks ---------------------------------------------------------------

// Saved: ks, kzs, zs, every value finite (160 bytes).
template <class L>
struct FresnelState {
  std::array<Complex, 4> ks;   // k00, k01, k10, k11
  std::array<Complex, 4> kzs;  // same order
  std::array<Complex, 2> zs;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.ks);
    v.value(s.kzs);
    v.value(s.zs);
  }
  static Status check(const FresnelState& s);
};
using FresnelContext = FresnelState<saved::Data>;

Result<std::pair<SMatrix, FresnelContext>> fresnel(const std::array<Complex, 4>& ks, const std::array<Complex, 4>& kzs,
                                                   const std::array<Complex, 2>& zs);

namespace interface_ops {
Result<SMatrix> fresnel_pushforward(const FresnelContext& c, const std::array<Complex, 4>& dks,
                                    const std::array<Complex, 4>& dkzs, const std::array<Complex, 2>& dzs);
// Cotangents in the order k00, k01, k10, k11, kz00, kz01, kz10, kz11, z0, z1.
Result<std::array<Complex, 10>> fresnel_pullback(const FresnelContext& c, const SMatrix& cotangent);
}  // namespace interface_ops

// ---- transfer matrix of one period -----------------------------------------------

struct SMatrixPeriodicContext {
  ComplexMatrix r;           // [s00 s01], n x 2n
  ComplexMatrix s10;         // n x n
  linalg::SolveState solve;  // s11 X = [-s10 s00, I - s10 s01]

  std::uint64_t order() const noexcept { return s10.rows; }
};

// Consumes S; returns T (2n x 2n) and the context.
Result<std::pair<ComplexMatrix, SMatrixPeriodicContext>> periodic(SMatrix s);

namespace periodic_ops {
Result<ComplexMatrix> transfer_pushforward(const SMatrixPeriodicContext& c, const SMatrix& tangent);
Result<SMatrix> transfer_pullback(const SMatrixPeriodicContext& c, const ComplexMatrix& cotangent);
Result<std::uint64_t> transfer_state_spec(std::uint64_t n);
Result<Bytes> write_transfer_state(const SMatrixPeriodicContext& c);
Result<SMatrixPeriodicContext> read_transfer_state(std::span<const std::uint8_t> bytes);
}  // namespace periodic_ops

// ---- Bloch bands ------------------------------------------------------------------

struct BandsContext {
  SMatrixPeriodicContext transfer;
  linalg::EigState eig;            // of T
  std::vector<Complex> wavenumbers;  // 2n, in the order of the eigenvalues
  double period = 1.0;

  std::uint64_t order() const noexcept { return transfer.order(); }
};

// Consumes S.
Result<BandsContext> bands(SMatrix s, double period);

namespace periodic_ops {
// (dq, dV).
Result<std::pair<std::vector<Complex>, ComplexMatrix>> bands_pushforward(const BandsContext& c, const SMatrix& tangent,
                                                                         double period_tangent);
// Consumes the eigenvector cotangent; returns (S̄, p̄).
Result<std::pair<SMatrix, double>> bands_pullback(const BandsContext& c, std::span<const Complex> wavenumbers,
                                                  ComplexMatrix eigenvectors);
Result<std::uint64_t> bands_state_spec(std::uint64_t n);
Result<Bytes> write_bands_state(const BandsContext& c);
Result<BandsContext> read_bands_state(std::span<const std::uint8_t> bytes);
}  // namespace periodic_ops

}  // namespace nuvrel::smatrix

template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::FresnelContext> : FieldCodec<smatrix::FresnelState> {
  static Result<std::uint64_t> size();
};
