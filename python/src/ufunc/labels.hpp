// Integer wave labels of the ufuncs, narrowed to the widths of the core's
// labels; the core checks the ranges.
#pragma once

#include <cstdint>
#include <limits>

#include "nuvrel/numerics/error.hpp"
#include "nuvrel/vectorwaves/kernel.hpp"

namespace nuvrel::py::ufunc {

inline Error label_error() { return Error::invalid("invalid integer wave labels"); }

inline bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// (l, m, pol): l and m must fit 32 bits and pol 0..255 (a negative l wraps
// far above 128, where the core refuses it).
inline Result<vectorwaves::WaveLabel> wave_labels(std::int64_t l, std::int64_t m, std::int64_t pol) {
  if (!fits_i32(l) || !fits_i32(m) || static_cast<std::uint64_t>(pol) >= 256) return label_error();
  return vectorwaves::WaveLabel{static_cast<std::uint32_t>(static_cast<std::int32_t>(l)), static_cast<std::int32_t>(m),
                                static_cast<std::uint8_t>(pol)};
}

}  // namespace nuvrel::py::ufunc
