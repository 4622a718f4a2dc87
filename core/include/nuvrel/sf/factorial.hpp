// ln n! from one process-wide table for n <= 256 and log-gamma above it.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace nuvrel::sf {

inline constexpr int kLnFactorialTableSize = 257;

// The table, filled once on first use (thread-safe); entry n holds ln(n!).
const double* ln_factorial_table();

// ln(n!): the table for 0 <= n <= 256, log-gamma(n + 1) otherwise.
double ln_factorial(std::int32_t n);

// sqrt((l - m)! / (l + m)!) through the halved exponent.
double factorial_ratio_sqrt(std::int32_t l, std::int32_t m);

// n! = mantissa * 2^exponent, the mantissa in [0.5, 1) and correctly rounded,
// for 0 <= n <= kScaledFactorialMax (the largest factorial a 3j symbol of
// labels up to 260 needs: (2 * 520 + 1)!). Filled once on first use.
inline constexpr int kScaledFactorialMax = 1041;
struct ScaledFactorial {
  double mantissa;
  int exponent;
};
ScaledFactorial scaled_factorial(int n);

// sqrt(a0! a1! ... / (b0! b1! ...)), rounded about once per factor where
// every argument lies in [0, kScaledFactorialMax] (the sum of ln n! would
// carry an absolute error near 1e-13 in the exponent), through ln n! otherwise.
double factorial_quotient_sqrt(std::initializer_list<std::int64_t> numerator,
                               std::initializer_list<std::int64_t> denominator);

}  // namespace nuvrel::sf
