// Saved states of the linear-algebra contexts: the codecs beside their
// records (eig.hpp, solve.hpp, svd.hpp, the factor block in lu.hpp), and the
// pieces the states that nest a factor or a whole solve or eigensystem use.
//
// LuFactor block of order n, 16 n^2 + 24 n bytes: lu (column-major), the n
// forward indices, n row scales, n column scales (all 1.0 when unscaled).
// Solve state: n, k, the factor block, the n x k solution.
// Eig state: n, n eigenvalues, the n x n eigenvectors, n anchors, scale, a
// flag byte (0: the factor of the eigenvectors follows; 1: they are singular
// and an identity placeholder follows), the factor block.
// Svdvals state: m, n, U (m x p), V (n x p), p singular values.
// Readers check everything before use: finite entries, a nonsingular U,
// a permutation, positive finite scales, anchors within range.
#pragma once

#include <cstdint>
#include <span>

#include "nuvrel/linalg/eig.hpp"
#include "nuvrel/linalg/solve.hpp"
#include "nuvrel/linalg/svd.hpp"
#include "nuvrel/saved/codec.hpp"

namespace nuvrel::linalg::saved {

using Bytes = numerics::Buffer<std::uint8_t>;

Result<std::uint64_t> square_matrix_size(std::uint64_t n);

void write_entries(MatrixView v, nuvrel::saved::Writer& w);
void write_matrix(const LuFactor& factor, nuvrel::saved::Writer& w);
Result<LuFactor> read_factor(nuvrel::saved::SavedCursor& c, std::uint64_t n);

}  // namespace nuvrel::linalg::saved
