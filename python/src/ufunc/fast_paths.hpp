// Pieces of the scalar fast paths shared by more than one front end.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nuvrel/numerics/alloc.hpp"

namespace nuvrel::py::ufunc::fast_paths {

// The 3 x 3 row-major cell of a d x d cell (d <= 3) given as d * d values in
// row-major order, copied bit for bit, zero outside the leading block.
template <class T>
std::array<T, 9> scalar_cell(std::uint64_t d, std::span<const T> values) {
  std::array<T, 9> cell{};
  for (std::uint64_t i = 0; i < d && i < 3; ++i)
    for (std::uint64_t j = 0; j < d && j < 3; ++j) cell[3 * i + j] = values[d * i + j];
  return cell;
}

// The upper-left a x b corner (a, b <= 3) of a row-major 3 x 3 block, as an
// owned row-major buffer.
inline Result<numerics::Buffer<double>> reciprocal_scalar_cell(std::uint64_t a, std::uint64_t b,
                                                               const std::array<double, 9>& block) {
  NUVREL_ASSIGN(numerics::Buffer<double> out, numerics::alloc_buffer<double>(a * b));
  for (std::uint64_t i = 0; i < a; ++i)
    for (std::uint64_t j = 0; j < b; ++j) out[i * b + j] = block[3 * i + j];
  return out;
}

}  // namespace nuvrel::py::ufunc::fast_paths
