// The label readers of the wave-coefficient loops: int64 inputs narrowed to
// the widths the kernels take. Ranges beyond the widths are the kernels'
// own checks (pol = 2 passes here).
#pragma once

#include <cstdint>

#include "nuvrel/numerics/error.hpp"

namespace nuvrel::py::ufunc {

struct WaveLabels {
  std::int32_t l = 0, m = 0;
  std::uint8_t pol = 0;
};

// l and m within 32 signed bits, pol below 256 (unsigned, so a negative pol
// fails): else "invalid integer wave labels".
inline Result<WaveLabels> wave_labels(std::int64_t l, std::int64_t m, std::int64_t pol) {
  if (l != static_cast<std::int32_t>(l) || m != static_cast<std::int32_t>(m) || static_cast<std::uint64_t>(pol) >= 256)
    return Error::invalid("invalid integer wave labels");
  return WaveLabels{static_cast<std::int32_t>(l), static_cast<std::int32_t>(m), static_cast<std::uint8_t>(pol)};
}

}  // namespace nuvrel::py::ufunc
