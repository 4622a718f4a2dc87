// S-matrices of planar structures: the record, the star product, planar
// interfaces, propagation and layer stacks, with the recorded contexts their
// derivatives and saved states read.
//
// Block s[i][j] maps incoming waves of direction j to outgoing waves of
// direction i; direction 0 travels toward +axis (up). So s[0][0] is upward
// transmission, s[0][1] reflection at the upper side, s[1][0] reflection at
// the lower side, s[1][1] downward transmission. Medium 0 lies lowest;
// add(lower, upper) puts `upper` on top of `lower`. Inside a plane-wave
// channel's 2 x 2 blocks the index is the helicity polarization (1 positive).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/linalg/lu.hpp"
#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::smatrix {

using numerics::ComplexMatrix;
using Bytes = numerics::Buffer<std::uint8_t>;

inline constexpr const char* kBlocksMessage = "S matrices require four finite, equally sized nonempty square blocks";

struct SMatrix {
  std::array<std::array<ComplexMatrix, 2>, 2> s;
};

// The four blocks of an S-matrix being written, in block order s00, s01,
// s10, s11: n x n views of zeros of any strides.
struct SMatrixTarget {
  std::array<linalg::MutMatrixView, 4> s;
};

// The common block size, or kBlocksMessage (a non-finite part is a failure).
Result<std::uint64_t> check_blocks(const SMatrix& s);
// Four zero n x n blocks.
Result<SMatrix> zero_smatrix(std::uint64_t n);

// ---- recorded solves ------------------------------------------------------------

enum class SolverKind : std::uint8_t { Iterative = 0, Assembled = 1, Factored = 2 };

// The solve of (I - A B) X = R: the solution and what solves it again.
struct SolverState {
  ComplexMatrix solution;          // r x c
  SolverKind kind = SolverKind::Factored;
  ComplexMatrix assembled;         // Assembled: I - A B
  linalg::LuFactor factor;         // Factored
};

namespace solve {
// I - A B.
ComplexMatrix system_matrix(linalg::MatrixView a, linalg::MatrixView b);
// Consumes both; M^-1 R in R's buffer, recorded with M's factor.
Result<SolverState> dense_solve(ComplexMatrix m, ComplexMatrix r);
// Z with (I - A B) Z = F, or (I - A B)^H Z = F, from the recorded state; a
// state that kept no factor factors I - A B anew.
Result<ComplexMatrix> recorded_tangent(const SolverState& state, linalg::MatrixView a, linalg::MatrixView b,
                                       ComplexMatrix f, bool adjoint);

namespace saved {
// r, c, the kind byte, the r x c solution, then 16 r^2 + 24 r bytes by kind:
// zeros (Iterative), I - A B and zeros (Assembled) or the factor (Factored).
struct SolverBlock {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count r, nuvrel::saved::Count c) {
    return nuvrel::saved::Count(17) + r * c * 16 + linalg::LuBlock::bytes(r);
  }
  static void put(nuvrel::saved::Writer& w, const SolverState& st, std::uint64_t r, std::uint64_t c);
  // The stored r and c must be the given ones.
  static Status get(nuvrel::saved::SavedCursor& c, SolverState& st, std::uint64_t r, std::uint64_t cols);
};
Result<std::uint64_t> solver_state_spec(std::uint64_t r, std::uint64_t c);
Result<Bytes> write_solver_state(const SolverState& state);
Result<SolverState> read_solver_state(std::span<const std::uint8_t> bytes);
}  // namespace saved
}  // namespace solve

// ---- star product -----------------------------------------------------------------

// Saved as n, the four n x n blocks, T, then the solve (n x 2n).
template <class L>
struct AddState {
  typename L::Matrix lower01, lower11, upper00, upper10;
  SolverState solve;                 // X = (I - L01 U10)^-1 [L00, L01 U11], n x 2n
  typename L::Matrix internal_down;  // T = [U10 X1, U10 X2 + U11], n x 2n

  std::uint64_t order() const noexcept { return internal_down.rows; }

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.internal_down.rows);
    const nuvrel::saved::Count n = s.internal_down.rows;
    v.matrix(s.lower01, n, n);
    v.matrix(s.lower11, n, n);
    v.matrix(s.upper00, n, n);
    v.matrix(s.upper10, n, n);
    v.matrix(s.internal_down, n, n * 2);
    v.template block<solve::saved::SolverBlock>(s.solve, n, n * 2);
  }
};
using SMatrixAddContext = AddState<nuvrel::saved::Data>;

// Consumes both.
Result<std::pair<SMatrix, SMatrixAddContext>> add(SMatrix lower, SMatrix upper);

namespace compose {
// D := D + A B.
void accumulate_product(ComplexMatrix& d, linalg::MatrixView a, linalg::MatrixView b);
// D := D + S, entry by entry (equal shapes).
void add_into(ComplexMatrix& dst, const ComplexMatrix& src);
ComplexMatrix copy_of(const ComplexMatrix& m);
Result<SMatrix> add_pushforward(const SMatrixAddContext& c, const SMatrix& lower, const SMatrix& upper);
Result<std::pair<SMatrix, SMatrix>> add_pullback(const SMatrixAddContext& c, const SMatrix& cotangent);
}  // namespace compose

// ---- planar interface ----------------------------------------------------------------

inline constexpr const char* kInterfaceMessage =
    "interface requires finite transverse components, nonzero finite wavenumbers/impedances, and a Cartesian normal";

using Mat4 = std::array<Complex, 16>;  // column-major 4 x 4

// Saved in 634 bytes: ks, zs, q, axis, fixed_q, has_inverse, the inverse
// (zero when absent), scattering; every value finite.
template <class L>
struct InterfaceState {
  std::array<Complex, 4> ks;  // [0][0], [0][1], [1][0], [1][1]
  std::array<Complex, 2> zs;
  std::array<double, 2> q;
  std::uint64_t axis = 2;
  bool fixed_q = false;
  bool has_inverse = false;  // false for identical media at a threshold
  Mat4 system_inverse{};     // zero when absent
  Mat4 scattering;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.ks);
    v.value(s.zs);
    v.value(s.q);
    v.value(s.axis);
    v.value(s.fixed_q);
    v.value(s.has_inverse);
    v.value(s.system_inverse);
    v.value(s.scattering);
  }
  static Status check(const InterfaceState& s);
};
using InterfaceCoefficientsContext = InterfaceState<saved::Data>;

namespace interface_ops {
// The checks of interface on its inputs.
bool interface_inputs_ok(const std::array<std::array<Complex, 2>, 2>& ks, const std::array<Complex, 2>& zs,
                         const std::array<double, 2>& q, std::uint64_t axis);
// The rest of interface, from the mode matrices of the two media
// (interface_value_kernel), into ctx; the scattering matrix is the context's.
// interface_across solves the system for any m0, also that of identical
// media: a layer stack passes as m0 the lower medium's modes carried across
// layers by their field transfer.
Status interface_across(const std::array<std::array<Complex, 2>, 2>& ks, const std::array<Complex, 2>& zs,
                        const std::array<double, 2>& q, std::uint64_t axis, bool fixed_q, const Mat4& m0,
                        const Mat4& m1, InterfaceCoefficientsContext& ctx);
Status interface_from_modes(const std::array<std::array<Complex, 2>, 2>& ks, const std::array<Complex, 2>& zs,
                            const std::array<double, 2>& q, std::uint64_t axis, bool fixed_q, const Mat4& m0,
                            const Mat4& m1, InterfaceCoefficientsContext& ctx);
}  // namespace interface_ops

// ks[medium][polarization].
Result<std::pair<SMatrix, InterfaceCoefficientsContext>> interface(const std::array<std::array<Complex, 2>, 2>& ks,
                                                                   const std::array<Complex, 2>& zs,
                                                                   const std::array<double, 2>& q, std::uint64_t axis,
                                                                   bool fixed_q);

// ---- propagation ------------------------------------------------------------------

// Saved: n, the n vectors, distance, the n phase pairs; every value finite.
template <class L>
struct PropagationState {
  typename L::template List<std::array<Complex, 3>> vectors;
  typename L::template List<std::array<Complex, 2>> phases;  // (f_j, g_j)
  std::array<double, 3> distance{};
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.counted(s.vectors);
    v.value(s.distance);
    v.items(s.phases, saved::length(s.vectors));
  }
  static Status check(const PropagationState& s);
};
using PropagationContext = PropagationState<saved::Data>;

Result<std::pair<SMatrix, PropagationContext>> propagation(std::vector<std::array<Complex, 3>> vectors,
                                                           const std::array<double, 3>& distance);
// The same checks and record without the S-matrix, for a caller that
// places it (place_transmission of the phases) in memory of its own.
Result<PropagationContext> propagation_context(std::vector<std::array<Complex, 3>> vectors,
                                               const std::array<double, 3>& distance);
// Writes the diagonals of the transmission blocks, (s00(j, j), s11(j, j))
// per wave j, into t; the other entries are left as they are.
void place_transmission(std::span<const std::array<Complex, 2>> diagonal, const SMatrixTarget& t);

namespace interface_ops {
// (p + i r) / z, numerator and denominator scaled by max(|Re z|, |Im z|).
Complex scaled_div(Complex num, Complex z);
// The mode matrix of one medium: columns up 0, up 1, down 0, down 1; rows
// E_t1, E_t2, H_t1, H_t2. Mode p is the curl eigenvector of eigenvalue
// (2p - 1) k_p of the signed k_p, H = -(2p - 1) (i / z) E: in a medium of
// Re k_p < 0 the helicity vector of the principal norm is the other one.
Result<Mat4> interface_value_kernel(const std::array<Complex, 2>& k, Complex z, const std::array<Complex, 2>& q,
                                    std::uint64_t axis);
// The same with the transverse part of the wave vectors known (axis 2: that
// of (q_0, q_1), the same for every medium; null: found here).
Result<Mat4> interface_value_kernel(const std::array<Complex, 2>& k, Complex z, const std::array<Complex, 2>& q,
                                    std::uint64_t axis, const pw::polarization::Transverse* transverse);
// exp(i kz d) with the C exponential's special values.
Complex layer_phase(Complex kz, double d);
// csqrt(k^2 - q0^2 - q1^2), negated as numerics::negates_to_normal_root says
// for the up-going wave.
Complex axial_wavenumber(Complex k, double q0, double q1);

// The partials of a mode matrix by (k_0, k_1, z, q_0, q_1), in that order;
// with fixed_q the last two are zero.
Result<std::array<Mat4, 5>> interface_partials(const std::array<Complex, 2>& k, Complex z,
                                               const std::array<double, 2>& q, std::uint64_t axis, bool fixed_q);
// Which media of an interface, [medium][polarization], have their up- and
// down-going modes of that polarization in each other's columns: a layer of a
// stack that complements a neighbour (k -> -k, the same z) takes them so at
// evanescent q, where its up-going mode matches the neighbour's down-going
// one and the interface of the usual columns is singular.
using Reversed = std::array<std::array<bool, 2>, 2>;
// Swaps columns p and p + 2 of a mode matrix (or of a partial) where asked.
void reverse_modes(Mat4& m, const std::array<bool, 2>& reversed);
// The field transfer F of the layers between the two media of an
// interface_across record (m0 = F times medium 0's modes) and its tangent.
struct TransferTangent {
  Mat4 value, tangent;
};
// Tangents: dks in the order of the context's ks.
Result<SMatrix> interface_pushforward(const InterfaceCoefficientsContext& c, const std::array<Complex, 4>& dks,
                                      const std::array<Complex, 2>& dzs, const std::array<double, 2>& dq,
                                      const TransferTangent* across = nullptr, const Reversed* reversed = nullptr);
// q is held fixed: when asked, and at normal incidence along z.
bool q_fixed(const InterfaceCoefficientsContext& c);
Mat4 mul4(const Mat4& a, const Mat4& b);
// a^H b (left) or a b^H (right); each entry sums its terms in order from zero.
enum class Conjugated { left, right };
Mat4 mul4(const Mat4& a, const Mat4& b, Conjugated which);
// The interface system A = [m1 up, -m0 down], B = [m0 up, -m1 down] from two
// mode matrices, or from their partials.
inline void system_pair(const Mat4& m0, const Mat4& m1, Mat4& a, Mat4& b) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 2; ++c) {
      a[c * 4 + r] = m1[c * 4 + r];
      a[(c + 2) * 4 + r] = -m0[(c + 2) * 4 + r];
      b[c * 4 + r] = m0[c * 4 + r];
      b[(c + 2) * 4 + r] = -m1[(c + 2) * 4 + r];
    }
}
struct InterfaceCotangent {
  std::array<Complex, 4> ks;
  std::array<Complex, 2> zs;
  std::array<double, 2> q;
};
// With a transfer (interface_across), also its cotangent into *transfer_bar.
Result<InterfaceCotangent> interface_pullback(const InterfaceCoefficientsContext& c, const SMatrix& cotangent,
                                              const Mat4* transfer = nullptr, Mat4* transfer_bar = nullptr,
                                              const Reversed* reversed = nullptr);

Result<SMatrix> propagation_pushforward(const PropagationContext& c, std::span<const std::array<Complex, 3>> vectors,
                                        const std::array<double, 3>& distance);
// The tangent's transmission diagonals alone (place_transmission writes them).
Result<std::vector<std::array<Complex, 2>>> propagation_tangent(const PropagationContext& c,
                                                               std::span<const std::array<Complex, 3>> vectors,
                                                               const std::array<double, 3>& distance);
Result<std::pair<std::vector<std::array<Complex, 3>>, std::array<double, 3>>> propagation_pullback(
    const PropagationContext& c, const SMatrix& cotangent);
}  // namespace interface_ops

// ---- layer stacks ----------------------------------------------------------------

inline constexpr const char* kLayersMessage =
    "layers require at least two media, matching impedances, nonempty transverse channels and nonnegative interior "
    "thicknesses";

// ---- order-2 blocks in place -------------------------------------------------------
// A layer stack's channel has 2 x 2 blocks; its records hold them by value
// (column-major), so that a channel costs no heap block per layer.

using Block2 = std::array<Complex, 4>;
using Pair2x4 = std::array<Complex, 8>;  // an n x 2n matrix of order 2, column-major

// The SMatrixAddContext of an order-2 star product, every block by value.
struct StackCompose {
  Block2 lower01, lower11, upper00, upper10;
  Pair2x4 solution;                           // X
  SolverKind kind = SolverKind::Factored;
  Block2 assembled{};                         // kind Assembled: I - L01 U10
  Block2 lu{};                                // kind Factored: the factor, as linalg::LuFactor holds it
  std::array<std::uint64_t, 2> forward{0, 1};
  bool scaled = false;
  std::array<double, 2> row_scale{1.0, 1.0}, col_scale{1.0, 1.0};
  Pair2x4 internal_down;                      // T
};

namespace compose {
// The general record of an order-2 star product, and back (order 2 only).
SMatrixAddContext add_context(const StackCompose& c);
Result<StackCompose> stack_compose(const SMatrixAddContext& c);

// The star product of S-matrices of order 2 given by their blocks [s00, s01,
// s10, s11]: the steps of add (the same failures), with the 2 x 2 products
// and the factor-and-solve of linalg written out for order 2.
struct Blocks2 {
  std::array<Block2, 4> s;
};
Result<Blocks2> add2(const Blocks2& lower, const Blocks2& upper, StackCompose& record);
}  // namespace compose

struct StackLayerRecord {
  InterfaceCoefficientsContext top;
  Block2 below00, below01, below11;
  StackCompose compose;
  Complex kz0, kz1, phase0, phase1;
};

// One channel's records: its bottom interface and its layers from the bottom up.
struct StackChannelRecord {
  const InterfaceCoefficientsContext& bottom;
  std::span<const StackLayerRecord> layers;
};

// The records of every channel of a stack, in one block: channel c's bottom
// interface, then its layer records, at c times a channel's length. A
// context of many channels holds tens of megabytes; as a ScratchBlock it
// takes the memory of a context dropped before instead of having fresh
// pages mapped and faulted in at every call, which cost as much as the
// records' arithmetic.
class StackRecords {
 public:
  StackRecords() = default;
  // Room for the records of channels channels of layers layers each, or
  // Error::Allocation. Each channel is written (start, then put_layer for
  // each of its layers) before it is read.
  static Result<StackRecords> make(std::uint64_t channels, std::uint64_t layers);
  std::uint64_t size() const noexcept { return channels_; }
  StackChannelRecord operator[](std::uint64_t c) const noexcept;
  // Channel c's bottom interface, default-initialised, to be written.
  InterfaceCoefficientsContext& start(std::uint64_t c) noexcept;
  void put_layer(std::uint64_t c, std::uint64_t j, const StackLayerRecord& r) noexcept;

 private:
  std::byte* channel(std::uint64_t c) const noexcept;
  numerics::ScratchBlock block_;
  std::uint64_t channels_ = 0, layers_ = 0;
};

// Per channel: the bottom interface state, then per interior layer kz0, kz1,
// phase0, phase1, the three blocks below it, the order-2 star-product state
// and the top interface state, each nested state as its own list writes it.
struct StackChannelsBlock {
  static nuvrel::saved::Count bytes(nuvrel::saved::Count channels, nuvrel::saved::Count layers) {
    return channels * (nuvrel::saved::Count(634) + layers * 1539);
  }
  static void put(nuvrel::saved::Writer& w, const StackRecords& channels, std::uint64_t, std::uint64_t);
  static Status get(nuvrel::saved::SavedCursor& c, StackRecords& channels, std::uint64_t count,
                    std::uint64_t layers);
};

// Saved as M, C, fixed_q, ks, q, the M - 2 thicknesses, then the channels;
// M >= 2, C >= 1, every value finite, thicknesses nonnegative.
template <class L>
struct StackState {
  typename L::template List<std::array<Complex, 2>> ks;
  typename L::template List<std::array<double, 2>> q;
  typename L::template List<double> thickness;
  StackRecords channels;
  bool fixed_q = false;

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.ks);
    v.count(s.q);
    v.value(s.fixed_q);
    v.items(s.ks);
    v.items(s.q);
    const std::uint64_t media = nuvrel::saved::length(s.ks).n;
    nuvrel::saved::Count layers = media - 2;
    layers.overflow = media < 2;
    v.items(s.thickness, layers);
    v.template block<StackChannelsBlock>(s.channels, nuvrel::saved::length(s.q), layers);
  }
  static Status check(const StackState& s);
};
using LayerStackContext = StackState<nuvrel::saved::Data>;

// Per channel its S-matrix as order-2 blocks (Blocks2: s00, s01, s10, s11),
// by value. The inputs are moved from only where the stack is made: a
// refusal leaves them to the caller (which may explain it from them).
Result<std::pair<std::vector<compose::Blocks2>, LayerStackContext>> layer_stack(std::vector<std::array<Complex, 2>>&& ks,
                                                                       std::vector<Complex>&& zs,
                                                                       std::vector<std::array<double, 2>>&& q,
                                                                       std::vector<double>&& thickness,
                                                                       std::uint64_t axis, bool fixed_q);

}  // namespace nuvrel::smatrix

template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::InterfaceCoefficientsContext> : FieldCodec<smatrix::InterfaceState> {
  static Result<std::uint64_t> size();
  // An absent inverse reads back as zero, whatever finite bytes it had.
  static Result<smatrix::InterfaceCoefficientsContext> restore(std::span<const std::uint8_t> bytes);
};
template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::PropagationContext> : FieldCodec<smatrix::PropagationState> {
  static Result<std::uint64_t> size(std::uint64_t n);
};
template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::SMatrixAddContext> : FieldCodec<smatrix::AddState> {
  static Result<std::uint64_t> size(std::uint64_t n);
};
template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::LayerStackContext> : FieldCodec<smatrix::StackState> {
  // 17 + 32 M + 16 C + 8 (M - 2) + C (634 + 1539 (M - 2)); M >= 2, C >= 1.
  static Result<std::uint64_t> size(std::uint64_t media, std::uint64_t channels);
  static Result<smatrix::LayerStackContext> restore(std::span<const std::uint8_t> bytes);
};
