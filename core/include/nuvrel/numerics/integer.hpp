// Integer helpers with defined behaviour at the ends of the range.
#pragma once

#include <cstdint>

namespace nuvrel::numerics {

// |m| through unsigned arithmetic, so that INT32_MIN has a magnitude (2^31).
constexpr std::uint32_t unsigned_abs(std::int32_t m) {
  const std::uint32_t u = static_cast<std::uint32_t>(m);
  return m < 0 ? 0u - u : u;
}

constexpr std::uint64_t unsigned_abs(std::int64_t m) {
  const std::uint64_t u = static_cast<std::uint64_t>(m);
  return m < 0 ? 0u - u : u;
}

// a / b rounded up (b > 0), without the overflow of (a + b - 1) / b.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// A double truncated to a 32-bit integer, saturating at the ends of the range;
// NaN gives 0 (a bare cast of an out-of-range double is undefined).
constexpr std::int32_t saturate_i32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// The same for 64-bit integers.
constexpr std::int64_t saturate_i64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace nuvrel::numerics
