// Integer helpers with defined behaviour at the ends of the range.
#pragma once

#include <cstdint>

namespace nuvrel::numerics {

// |m| through unsigned arithmetic, so that INT32_MIN has a magnitude (2^31).
constexpr std::uint32_t unsigned_abs(std::int32_t m) {
  const std::uint32_t u = static_cast<std::uint32_t>(m);
  return m < 0 ? 0u - u : u;
}

}  // namespace nuvrel::numerics
