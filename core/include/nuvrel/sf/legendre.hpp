// Associated Legendre functions P^m_v(z) of integer degree at complex z (and
// of real degree on the cut, through special/ferrers.hpp), the angular
// functions pi and tau of vector spherical harmonics, and the fixed-order
// degree recurrence in plain and jet arithmetic.
//
// P^m for m > 0 carries the Condon-Shortley factor (-1)^m, P^{-m} no sign of
// its own; (1 - z^2)^{1/2} is the principal square root (a real |x| > 1
// gives +i sqrt(x^2 - 1)); an order larger than the degree gives 0.
#pragma once

#include <cstdint>

#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/jet.hpp"

namespace nuvrel::sf {

// Selector of the angular functions; the binding maps "legendre", "pi", "tau".
enum class AngularFunction : std::uint8_t { Legendre = 0, Pi = 1, Tau = 2 };

// One value of P^m_v(z), pi_vm(z) = m P^m_v(z) / sqrt(1 - z^2) or
// tau_vm(z) = d P^m_v(cos t)/dt at z = cos t, for z = x + i y.
// Real noninteger degrees are for the Legendre function at real x only.
Result<Complex> angular_value(double degree, double order, double x, double y, AngularFunction function);

// P^m_v(x) of a real argument as a real number; fails where the value has a
// nonzero (or NaN) imaginary part.
Result<double> lpmv_real(double degree, double order, double x);

namespace legendre {

template <class T>
struct TwoTop {
  T top;    // reduced P~^m_n(z) = P^m_n(z) / (1 - z^2)^{|m|/2}
  T below;  // P~^m_{n-1}(z); 0 when n = |m|
};

using Tangent1 = numerics::Jet<1>;
using Tangent2 = numerics::Jet<2>;
using Tangent3 = numerics::Jet<3>;
using Tangent7 = numerics::Jet<7>;

// Upward degree recurrence at fixed order; (0, 0) when n < |m|.
TwoTop<Complex> lpmv_top(std::int32_t n, std::int32_t m, Complex z);
TwoTop<Tangent1> lpmv_top_with_derivative(std::int32_t n, std::int32_t m, const Tangent1& z);
TwoTop<Tangent2> lpmv_top_jet2(std::int32_t n, std::int32_t m, const Tangent2& z);
TwoTop<Tangent3> lpmv_top_jet3(std::int32_t n, std::int32_t m, const Tangent3& z);
TwoTop<Tangent7> lpmv_top_jet7(std::int32_t n, std::int32_t m, const Tangent7& z);

// (1 - z^2)^{e/2}, e >= 0, with 1 - z^2 formed as (1 - x^2 + y^2) - 2xy i.
Complex sine_power(Complex z, std::int32_t e);
Tangent1 sine_power_derivative(const Tangent1& z, std::int32_t e);

// (1 - z^2)^{e/2} P~^m_n(z): e = |m| gives P^m_n(z), e = |m| - 1 gives
// P^m_n(z) / sqrt(1 - z^2). 0 when n < |m|.
Complex lpmv_with_power(std::int32_t n, std::int32_t m, Complex z, std::int32_t e);
Tangent1 lpmv_with_power_derivative(std::int32_t n, std::int32_t m, const Tangent1& z, std::int32_t e);

// P^m_n(z), pi_nm(z) or tau_nm(z) of an integer degree n >= 0 with its
// derivative in z (zeros where |m| > n), in range wherever they are.
Tangent1 integer_degree_jet(std::int32_t n, std::int32_t m, Complex z, AngularFunction function);

// n z P~_n - (n + m) P~_{n-1}: tau at z = cos t is (1 - z^2)^{(|m|-1)/2} times this.
Complex tau_numerator(std::int32_t n, std::int32_t m, const TwoTop<Complex>& p, Complex z);
Tangent1 tau_numerator_derivative(std::int32_t n, std::int32_t m, const TwoTop<Tangent1>& p, const Tangent1& z);

// One angular factor at z = cos t, w = sin t (supplied by the caller): with
// helicity tau + (2q - 1) pi, otherwise tau when p = q and pi when p != q.
Complex pi_tau(std::int32_t n, std::int32_t m, Complex z, Complex w, std::uint8_t p, std::uint8_t q, bool helicity);
// The same in jets of z = cos t and w = sin t (instances for 3 and 7 partials).
template <int N>
numerics::Jet<N> pi_tau_jet(std::int32_t n, std::int32_t m, const numerics::Jet<N>& z, const numerics::Jet<N>& w,
                            std::uint8_t p, std::uint8_t q, bool helicity);

// A complex polar angle with three tangents turned into cos t and the sine
// with non-negative real part, each with its three tangents.
struct AngleTermsInput {
  Complex theta;
  Complex dtheta[3];
};
struct AngleTerms {
  Complex cos;
  Complex dcos[3];
  Complex sin;
  Complex dsin[3];
};
AngleTerms complex_angle_terms(const AngleTermsInput& in);

}  // namespace legendre
}  // namespace nuvrel::sf
