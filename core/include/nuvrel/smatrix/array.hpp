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

struct FromArrayRecord {
  ComplexMatrix response;
  std::array<ComplexMatrix, 4> channels;
  ComplexMatrix product0, product1;  // R C0, R C1

  std::uint64_t multipoles() const noexcept { return response.rows; }
  std::uint64_t modes() const noexcept { return channels[0].cols; }
};

namespace array {

Result<std::pair<SMatrix, FromArrayRecord>> from_array(ComplexMatrix response, std::array<ComplexMatrix, 4> channels);
Result<SMatrix> from_array_pushforward(const FromArrayRecord& r, const ComplexMatrix& d_response,
                                       const std::array<ComplexMatrix, 4>& d_channels);
Result<std::pair<ComplexMatrix, std::array<ComplexMatrix, 4>>> from_array_pullback(const FromArrayRecord& r,
                                                                                   const SMatrix& cotangent);
Result<std::uint64_t> from_array_state_spec(std::uint64_t multipoles, std::uint64_t modes);
Result<Bytes> write_from_array_state(const FromArrayRecord& r);
Result<FromArrayRecord> read_from_array_state(std::span<const std::uint8_t> bytes);

}  // namespace array
}  // namespace nuvrel::smatrix
