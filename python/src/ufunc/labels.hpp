// The label reader of the wave-coefficient loops: int64 inputs narrowed to
// the widths the kernels take. Ranges beyond the widths are the kernels'
// own checks (pol = 2 passes here).
#pragma once

#include <cstdint>

#include "nuvrel/numerics/error.hpp"
#include "nuvrel/vectorwaves/vectorwaves.hpp"

namespace nuvrel::py::ufunc {

// l and m within 32 signed bits, pol below 256 (unsigned, so a negative pol
// fails): else "invalid integer wave labels". A negative l wraps far above
// 128, where the kernels refuse it.
inline Result<vectorwaves::WaveLabel> wave_labels(std::int64_t l, std::int64_t m, std::int64_t pol) {
  if (l != static_cast<std::int32_t>(l) || m != static_cast<std::int32_t>(m) || static_cast<std::uint64_t>(pol) >= 256)
    return Error::invalid("invalid integer wave labels");
  return vectorwaves::WaveLabel{static_cast<std::uint32_t>(static_cast<std::int32_t>(l)), static_cast<std::int32_t>(m),
                                static_cast<std::uint8_t>(pol)};
}

}  // namespace nuvrel::py::ufunc
