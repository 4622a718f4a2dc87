// Ferrers functions P^m_v(x) on the cut -1 < x < 1 at a real noninteger
// degree v and integer order m (DLMF 14.3.1, 14.9.3; Condon-Shortley phase
// for m > 0). Gamma ratios and powers that leave the double range are carried
// as ScaledReal; derivatives as (1 - x^2) dP/dx, divided out only at the end.
// W^m_v = -(2/pi) Q^m_v is the second solution used by the reflection
// P^m_v(-x) = cos(pi(v+m)) P^m_v(x) + sin(pi(v+m)) W^m_v(x) (DLMF 14.9.10).
//
// Every failure is Error::SpecialFunction
// "non-finite real-degree Legendre result or derivative".
#pragma once

#include <cstdint>

#include "nuvrel/numerics/error.hpp"

namespace nuvrel::sf::ferrers {

// mantissa * 2^exponent, mantissa normalised as frexp does (0.5 <= |m| < 1
// or 0); zero, infinities and NaN keep exponent 0.
struct ScaledReal {
  double mantissa = 0.0;
  std::int32_t exponent = 0;
};

ScaledReal make_scaled(double v);
ScaledReal scaled_add(ScaledReal a, ScaledReal b);
ScaledReal scaled_mul(ScaledReal a, ScaledReal b);
ScaledReal scaled_scale(ScaledReal a, double s);
Result<double> to_double(ScaledReal a);

struct DoublePair {
  double value;
  double derivative;
};
// (value, derivative) with the derivative divided by the double-double 1 - x^2.
Result<DoublePair> to_double_with_derivative(ScaledReal value, ScaledReal weighted_derivative, double x);

// 1 - x^2 as hi + lo, hi rounded and lo its rounding error.
struct OneMinusSquare {
  double hi;
  double lo;
};
OneMinusSquare one_minus_square(double x);

double digamma(double x);  // x > 0
double rgamma(double x);   // 1 / Gamma(x)
// psi(2 - d) - psi(1 + d) for 0 < d < 1, given c = pi d cot(pi d).
double digamma_gap(double d, double c);
// Gamma(v + m + 1) / Gamma(v - m + 1).
ScaledReal gamma_ratio(double v, std::int32_t m);
// sin(pi v) Gamma(v - l + 1) / Gamma(v + l + 1).
ScaledReal sin_gamma_ratio(double v, std::int32_t l, double sin_pi_v);
// (1 - x^2)^{m/2} from the pair of one_minus_square.
ScaledReal sine_power(double hi, double lo, std::int32_t m);

struct ScaledPair {
  ScaledReal value;
  ScaledReal weighted_derivative;  // (1 - x^2) d/dx
};

// P^{-m}_v(x) by the series about x = 0.
Result<ScaledReal> near_zero(double v, std::int32_t m, double x);
Result<ScaledPair> near_zero_with_derivative(double v, std::int32_t m, double x);
// P^{-m}_v(x) by the series about x = 1 at a lowered degree and the upward
// degree recurrence (0 <= x < 1); m > 130 fails.
Result<ScaledPair> near_one(double v, std::int32_t m, double x);

// P_v(y), (1 - y^2) P'_v(y), W_v(y), (1 - y^2) W'_v(y).
struct OrderZero {
  double p = 0.0;
  double dp = 0.0;
  double w = 0.0;
  double dw = 0.0;
};
// mode 0: P and W; 1: also dW; 2: all four (a degree lift always gives all four).
Result<OrderZero> log_series(double v, double y, double c);
Result<OrderZero> order_zero(double v, double y, double c, std::uint8_t mode);
// F^l and (1 - x^2) dF^l/dx from an order-zero solution F0, (1 - x^2) F0' (DLMF 14.10.1).
ScaledPair raise_order(double v, std::int32_t l, double x, double f0, double g0);

// P^m_v(-y) for 0 < y < 1, and dP^m_v(x)/dx at x = -y.
Result<double> reflected(double v, std::int32_t m, double y);
Result<DoublePair> reflected_with_derivative(double v, std::int32_t m, double y);

// P^m_v(x) (and dP/dx) for noninteger 0 < v < 128, |m| <= v, -1 < x < 1;
// the caller validates these.
Result<double> value(double v, std::int32_t m, double x);
Result<DoublePair> value_and_derivative(double v, std::int32_t m, double x);

}  // namespace nuvrel::sf::ferrers
