// S-matrices of periodic arrays from their response and channels.
#include "nuvrel/smatrix/array.hpp"

#include <cmath>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::smatrix::array {

namespace la = nuvrel::linalg;
namespace cod = nuvrel::saved;
using la::MatrixView;
using la::all_finite;

namespace {

constexpr const char* kInputs = "require a finite square response and four matching multipole-by-plane channel arrays";
constexpr const char* kNonFinite = "non-finite array scattering matrix";
constexpr const char* kTangent = "invalid array scattering tangent";
constexpr const char* kCotangent = "invalid array scattering cotangent shape";
// The products are taken from the record as stored, so a restored one can
// carry derivatives out of range: a failure, not a result.
constexpr const char* kNonFiniteTangent = "non-finite S matrix tangent";
constexpr const char* kNonFiniteCotangent = "non-finite S matrix cotangent";

bool shaped(const ComplexMatrix& m, std::uint64_t r, std::uint64_t c) { return m.rows == r && m.cols == c; }

MatrixView v(const ComplexMatrix& m) { return la::view(m); }
// A plain transpose without conjugation, as the products of from_array need.
MatrixView t(const ComplexMatrix& m) { return la::transposed(la::view(m)); }

}  // namespace

// Block (i, j) is ch[2 + i]^T (response ch[j]), plus the identity when i = j. With m multipoles
// and n modes the response is m x m, each channel m x n and each block n x n.
Result<std::pair<SMatrix, FromArrayRecord>> from_array(ComplexMatrix response, std::array<ComplexMatrix, 4> ch) {
  const std::uint64_t m = response.rows, n = ch[0].cols;
  // m comes from the response and n from the first channel; the other shapes are held to these
  // two. Finite entries are required too, so a later non-finite block comes from the arithmetic.
  bool ok = m >= 1 && n >= 1 && response.cols == m && all_finite(response);
  for (const ComplexMatrix& c : ch) ok = ok && shaped(c, m, n) && all_finite(c);
  if (!ok) return Error::invalid(kInputs);
  FromArrayRecord r;
  // Each product serves both block rows and is kept in the record, where the pushforward and the
  // pullback use it again instead of multiplying by the response anew.
  r.product0 = la::matmul(v(response), v(ch[0]));
  r.product1 = la::matmul(v(response), v(ch[1]));
  SMatrix s;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) s.s[i][j] = la::matmul(t(ch[2 + i]), v(j == 0 ? r.product0 : r.product1));
  // The identity makes S the unit matrix for a zero response. It is constant, so neither
  // derivative pass has a term for it.
  for (std::uint64_t k = 0; k < n; ++k) {
    s.s[0][0](k, k).re += 1.0;
    s.s[1][1](k, k).re += 1.0;
  }
  if (!check_blocks(s).ok()) return Error::invalid(kNonFinite);
  // The inputs are moved only now, after the products and blocks that read them are formed.
  r.response = std::move(response);
  r.channels = std::move(ch);
  return std::pair{std::move(s), std::move(r)};
}

Result<SMatrix> from_array_pushforward(const FromArrayRecord& r, const ComplexMatrix& dr,
                                       const std::array<ComplexMatrix, 4>& dc) {
  const std::uint64_t m = r.multipoles(), n = r.modes();
  bool ok = shaped(dr, m, m) && all_finite(dr);
  for (const ComplexMatrix& c : dc) ok = ok && shaped(c, m, n) && all_finite(c);
  if (!ok) return Error::invalid(kTangent);
  std::array<ComplexMatrix, 2> dp;
  for (int j = 0; j < 2; ++j) {
    // Product rule for P_j = R C_j: dP_j = dR C_j + R dC_j, with the second term added in place.
    dp[j] = la::matmul(v(dr), v(r.channels[j]));
    compose::accumulate_product(dp[j], v(r.response), v(dc[j]));
  }
  SMatrix s;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      // Product rule once more: dS_ij = dC_(2+i)^T P_j + C_(2+i)^T dP_j, where P_j is the recorded
      // product.
      s.s[i][j] = la::matmul(t(dc[2 + i]), v(j == 0 ? r.product0 : r.product1));
      compose::accumulate_product(s.s[i][j], t(r.channels[2 + i]), v(dp[j]));
    }
  if (!check_blocks(s).ok()) return Error::non_finite(kNonFiniteTangent);
  return s;
}

Result<std::pair<ComplexMatrix, std::array<ComplexMatrix, 4>>> from_array_pullback(const FromArrayRecord& r,
                                                                                   const SMatrix& g) {
  // check_blocks yields the mode count of the cotangent, which must equal that of the record
  // before any product is formed.
  NUVREL_ASSIGN(const std::uint64_t n, check_blocks(g));
  if (n != r.modes()) return Error::invalid(kCotangent);
  const std::uint64_t m = r.multipoles();
  ComplexMatrix rbar = la::zero_matrix(m, m);
  std::array<ComplexMatrix, 4> cbar;
  for (int j = 0; j < 2; ++j) {
    // gj is the cotangent of product j. It gathers both block rows, since P_j enters S_0j through
    // channel 2 and S_1j through channel 3. The response and channel j then receive theirs through
    // gj.
    ComplexMatrix gj = la::matmul_b(v(r.channels[2]), v(g.s[0][j]));
    compose::add_into(gj, la::matmul_b(v(r.channels[3]), v(g.s[1][j])));
    // The response enters both products, so its cotangent is a sum over j and has to start from
    // zero.
    compose::add_into(rbar, la::matmul_c(v(gj), t(r.channels[j])));
    cbar[j] = la::matmul_b(t(r.response), v(gj));
    // conj(P0) s[j][0]^T + conj(P1) s[j][1]^T
    cbar[2 + j] = la::matmul_b(v(r.product0), t(g.s[j][0]));
    compose::add_into(cbar[2 + j], la::matmul_b(v(r.product1), t(g.s[j][1])));
  }
  // The result is all or nothing: one non-finite entry in any of the five cotangents fails the
  // pullback.
  bool finite = all_finite(rbar);
  for (const ComplexMatrix& c : cbar) finite = finite && all_finite(c);
  if (!finite) return Error::non_finite(kNonFiniteCotangent);
  return std::pair{std::move(rbar), std::move(cbar)};
}

}  // namespace nuvrel::smatrix::array

namespace nuvrel::smatrix {

// An empty state is no state (the entries were read finite).
template <>
Status FromArrayState<saved::Data>::check(const FromArrayState& s) {
  if (s.multipoles() == 0 || s.modes() == 0) return saved::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

namespace nuvrel::saved {

Result<std::uint64_t> Codec<smatrix::FromArrayRecord>::size(std::uint64_t multipoles, std::uint64_t modes) {
  if (multipoles == 0 || modes == 0) return invalid_state();
  // Two numbers fix the shapes: the response is multipoles square, and the channels, like the
  // products, are multipoles by modes.
  smatrix::FromArrayState<Dims> d;
  d.response = {multipoles, multipoles};
  d.channels[0] = {multipoles, modes};
  return state_size(d);
}

}  // namespace nuvrel::saved
