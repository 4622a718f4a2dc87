// The S-matrix of a periodic array from its response R (multipoles x
// multipoles) and its plane-wave channels C0..C3 (multipoles x plane modes:
// expansion of upward and downward modes, radiation into upward and
// downward modes): s[i][j] = delta_ij I + C(2+i)^T R C(j), plain transposes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

// Saved: the multipoles m and modes d, then R (m x m), C0..C3, R C0 and R C1
// (m x d each), column-major and finite.
template <class L>
struct FromArrayState {
  typename L::Matrix response;
  std::array<typename L::Matrix, 4> channels;
  typename L::Matrix product0, product1;  // R C0, R C1

  std::uint64_t multipoles() const noexcept { return response.rows; }
  std::uint64_t modes() const noexcept { return channels[0].cols; }
  template <class V, class S>
  static void fields(V& v, S& s) {
    // The sizes stored are those of the matrices (read into these, then used).
    std::uint64_t m = s.response.rows, d = s.channels[0].cols;
    v.value(m);
    v.value(d);
    v.matrix(s.response, m, m);
    for (auto& c : s.channels) v.matrix(c, m, d);
    v.matrix(s.product0, m, d);
    v.matrix(s.product1, m, d);
  }
  static Status check(const FromArrayState& s);
};
using FromArrayRecord = FromArrayState<saved::Data>;

namespace array {

Result<std::pair<SMatrix, FromArrayRecord>> from_array(ComplexMatrix response, std::array<ComplexMatrix, 4> channels);
Result<SMatrix> from_array_pushforward(const FromArrayRecord& r, const ComplexMatrix& d_response,
                                       const std::array<ComplexMatrix, 4>& d_channels);
Result<std::pair<ComplexMatrix, std::array<ComplexMatrix, 4>>> from_array_pullback(const FromArrayRecord& r,
                                                                                   const SMatrix& cotangent);

}  // namespace array
}  // namespace nuvrel::smatrix

template <>
struct nuvrel::saved::Codec<nuvrel::smatrix::FromArrayRecord> : FieldCodec<smatrix::FromArrayState> {
  static Result<std::uint64_t> size(std::uint64_t multipoles, std::uint64_t modes);
};
