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
#include <limits>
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
// Cotangents in the order k00, k01, k10, k11, kz00, kz01, kz10, kz11, z0, z1;
// an overflow of them fails as a non-finite entry jet does.
Result<std::array<Complex, 10>> fresnel_pullback(const FresnelContext& c, const SMatrix& cotangent);
}  // namespace interface_ops

// ---- transfer matrix of one period -----------------------------------------------

// The largest order a signed 64-bit index can hold.
inline constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Saved as n, r, s10, then the solve (n x 2n).
template <class L>
struct PeriodicState {
  typename L::Matrix r;            // [s00 s01], n x 2n
  typename L::Matrix s10;          // n x n
  linalg::SolveRecord<L> solve;    // s11 X = [-s10 s00, I - s10 s01]

  std::uint64_t order() const noexcept { return s10.rows; }

  template <class V, class S>
  static void fields(V& v, S& s) {
    std::uint64_t n = s.s10.rows;
    v.value(n);
    v.matrix(s.r, n, nuvrel::saved::Count(n) * 2);
    v.matrix(s.s10, n, n);
    linalg::SolveRecord<L>::fields(v, s.solve);
    v.require(s.solve.solution.rows == n && s.solve.solution.cols == 2 * n, nuvrel::saved::invalid_state);
  }
};
using SMatrixPeriodicContext = PeriodicState<nuvrel::saved::Data>;

// Consumes S; returns T (2n x 2n) and the context.
Result<std::pair<ComplexMatrix, SMatrixPeriodicContext>> periodic(SMatrix s);

namespace periodic_ops {
Result<ComplexMatrix> transfer_pushforward(const SMatrixPeriodicContext& c, const SMatrix& tangent);
Result<SMatrix> transfer_pullback(const SMatrixPeriodicContext& c, const ComplexMatrix& cotangent);
}  // namespace periodic_ops

// ---- Bloch bands ------------------------------------------------------------------

// Saved as n, the period, the wavenumbers, the transfer state, then the
// eigen-decomposition of T (2n); the period positive, every value finite.
template <class L>
struct BandsState {
  PeriodicState<L> transfer;
  linalg::EigRecord<L> eig;                               // of T
  typename L::template List<Complex> wavenumbers;         // 2n, in the order of the eigenvalues
  double period = 1.0;

  std::uint64_t order() const noexcept { return transfer.order(); }

  template <class V, class S>
  static void fields(V& v, S& s) {
    std::uint64_t n = s.transfer.s10.rows;
    v.value(n);
    v.value(s.period);
    v.items(s.wavenumbers, nuvrel::saved::Count(n) * 2);
    PeriodicState<L>::fields(v, s.transfer);
    v.require(s.transfer.s10.rows == n, nuvrel::saved::invalid_state);
    linalg::EigRecord<L>::fields(v, s.eig);
    v.require(nuvrel::saved::length(s.eig.eigenvalues).n == 2 * n, nuvrel::saved::invalid_state);
  }
  static Status check(const BandsState& s);
};
using BandsContext = BandsState<nuvrel::saved::Data>;

// Consumes S.
Result<BandsContext> bands(SMatrix s, double period);

namespace periodic_ops {
// (dq, dV).
Result<std::pair<std::vector<Complex>, ComplexMatrix>> bands_pushforward(const BandsContext& c, const SMatrix& tangent,
                                                                         double period_tangent);
// Consumes the eigenvector cotangent; returns (S̄, p̄).
Result<std::pair<SMatrix, double>> bands_pullback(const BandsContext& c, std::span<const Complex> wavenumbers,
                                                  ComplexMatrix eigenvectors);
}  // namespace periodic_ops

}  // namespace nuvrel::smatrix

template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::FresnelContext> : FieldCodec<smatrix::FresnelState> {
  static Result<std::uint64_t> size();
};
template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::SMatrixPeriodicContext> : FieldCodec<smatrix::PeriodicState> {
  static Result<std::uint64_t> size(std::uint64_t n);
  static Result<smatrix::SMatrixPeriodicContext> restore(std::span<const std::uint8_t> bytes);
};
template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::BandsContext> : FieldCodec<smatrix::BandsState> {
  static Result<std::uint64_t> size(std::uint64_t n);
  // Factors the eigenvectors first, as the eigen state's own save does.
  static Result<numerics::Buffer<std::uint8_t>> save(const smatrix::BandsContext& c);
  static Result<smatrix::BandsContext> restore(std::span<const std::uint8_t> bytes);
};
