// ln n! from one process-wide table for n <= 256 and log-gamma above it.
#pragma once

#include <cstdint>

namespace nuvrel::special {

inline constexpr int kLnFactorialTableSize = 257;

// The table, filled once on first use (thread-safe); entry n holds ln(n!).
const double* ln_factorial_table();

// ln(n!): the table for 0 <= n <= 256, log-gamma(n + 1) otherwise.
double ln_factorial(std::int32_t n);

// sqrt((l - m)! / (l + m)!) through the halved exponent.
double factorial_ratio_sqrt(std::int32_t l, std::int32_t m);

}  // namespace nuvrel::special
