// Singular values of a dense complex m x n matrix with their derivatives:
// dσ_i = Re u_i^H dA v_i and Ā = Σ σ̄_i u_i v_i^H, refused at zero and at
// repeated values (within 2^-46 σ_0) unless the cotangent makes the result
// well defined.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/saved/fields.hpp"

namespace nuvrel::linalg {

// Saved as m, n, U, V, the p singular values.
template <class L>
struct SvdvalsRecord {
  typename L::template List<double> singular_values;  // p = min(m, n), nonincreasing
  typename L::Matrix left;                            // U, m x p
  typename L::Matrix right;                           // V, n x p

  template <class V, class S>
  static void fields(V& v, S& s) {
    v.value(s.left.rows);
    v.value(s.right.rows);
    const nuvrel::saved::Count p = std::min(s.left.rows, s.right.rows);
    v.matrix(s.left, s.left.rows, p);
    v.matrix(s.right, s.right.rows, p);
    v.items(s.singular_values, p);
  }
  static Status check(const SvdvalsRecord& s);
};
using SvdvalsState = SvdvalsRecord<nuvrel::saved::Data>;

Result<SvdvalsState> svdvals(const ComplexMatrix& op);
Result<std::vector<double>> svdvals_pushforward(const SvdvalsState& state, const ComplexMatrix& da);
Result<ComplexMatrix> svdvals_pullback(const SvdvalsState& state, const std::vector<double>& sbar);

}  // namespace nuvrel::linalg

// 16 + 16 (m + n) p + 8 p bytes, p = min(m, n) >= 1.
template <>
struct nuvrel::saved::Codec<nuvrel::linalg::SvdvalsState> : FieldCodec<linalg::SvdvalsRecord> {
  static Result<std::uint64_t> size(std::uint64_t m, std::uint64_t n);
  static Result<linalg::SvdvalsState> restore(std::span<const std::uint8_t> bytes);
};
