// Kambe integrals of the Ewald lattice sums,
//   I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2 / 2 + 1 / (2 t^2)) dt,
// for integer n and complex z, eta: plain values, values with an error
// magnitude, their tools (closed forms, recurrences in n, the series over
// scaled incomplete gamma functions) and the per-split-parameter tables.
//
// Even orders are independent of the path (the integrand is even in t); odd
// orders are defined by the series on the principal branch, which is what a
// path around t = 0 on the side of the principal logarithm gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/scaled.hpp"

namespace nuvrel::sf {

// I_n(z, eta). Checks nothing and never fails; may be infinite.
Complex intkambe(std::int32_t n, Complex z, Complex eta);

// The checked element of the intkambe ufunc and intkambe_scalar; fails where
// the value is not finite (beyond the double range, or at eta = 0) and where
// its own error bound leaves fewer than three digits.
Result<Complex> intkambe_element(std::int32_t n, Complex z, Complex eta);

// Cotangents (for z, for eta) of I_n(z, eta) given the cotangent c of its
// value: conj(dI/dz) c and conj(dI/deta) c. A zero c is returned as it is;
// otherwise orders outside [-260, 260] and non-finite results fail with the
// Kambe derivative error.
Result<std::pair<Complex, Complex>> intkambe_pullback(std::int32_t n, Complex z, Complex eta, Complex c);

// dI/dz dz + dI/deta deta, each term evaluated only for a nonzero tangent;
// failures as for the pullback.
Result<Complex> intkambe_pushforward(std::int32_t n, Complex z, Complex eta, Complex dz, Complex deta);

// The pullback for element i of broadcast inputs (a span of length 1 serves
// every element).
Result<std::pair<Complex, Complex>> intkambe_pullback_element(std::size_t i, std::span<const std::int32_t> n,
                                                              std::span<const Complex> z,
                                                              std::span<const Complex> eta, Complex c);

namespace integrals {

inline constexpr const char* kKambeDomainText = "Kambe order must be in [-260, 260] and arguments finite";
inline constexpr const char* kKambeDerivativeText = "Kambe derivative is singular or overflowed";
inline constexpr const char* kKambePrecisionText =
    "Kambe integral cannot be evaluated to precision at these arguments";
inline constexpr const char* kKambeTableOrderText = "Kambe table order must be 2 or an even order in [-260, 0]";

// n in [-260, 260], all parts of z and eta finite.
Status check_kambe_domain(std::int32_t n, Complex z, Complex eta);

// A Kambe value and its error magnitude (times the machine epsilon it bounds
// the absolute error).
struct KambeEstimate {
  Complex value;
  double error = 0.0;
};

// G(t, w) = w^(-t) Gamma(t, w); second_sheet continues Gamma(t, .) once
// around w = 0 (for half-integer t).
Complex scaled_incgamma(double t, Complex w, bool second_sheet);

// Iterator over G(s, w), G(s - 1, w), ... that evaluates G directly only at
// the start of each block and otherwise takes one recurrence step, upward in
// blocks of at most 16 where |w| > |s| and downward where |w| <= |s|.
struct ScaledGammaIterator {
  ScaledGammaIterator(double s0, Complex w, bool second_sheet);

  bool started = false;
  Complex previous;
  std::array<Complex, 16> stack{};
  int stack_size = 0;
  double s;
  Complex w;
  double w_abs;
  Complex exp_minus_w;
  bool second_sheet;
};

// The coefficients c_k = x^k / k! of the series for one eta (x = 1/(2 eta^2)).
struct KambeCoefficients {
  numerics::Buffer<Complex> coefficients;
  Complex eta;
  double c_tab = 0.0;  // |x| - Re x
  std::span<const Complex> view() const { return {coefficients.data(), coefficients.size()}; }
};

// Even orders I_0, I_-2, I_-4, ... of one (z, eta), grown on demand.
struct KambeEvenTable {
  std::vector<Complex> values;  // entry k holds I_(-2k)
  Complex z_prime, z2, eta, e;
  double em_abs = 0.0, ep_abs = 0.0;
};

namespace kambe {

// exp(-i z') erfc(u-/sqrt 2) and exp(i z') erfc(u+/sqrt 2) with
// u-+ = z' eta -+ i/eta, and z' = z or -z with Re z' >= 0.
struct ErfcPieces {
  Complex e_minus, e_plus, z_prime;
};
ErfcPieces erfc_pieces(Complex z, Complex eta);

enum class Parity { Odd, Even };

// Two estimates of orders of equal parity: (I_(p-2), I_p) for the bases.
struct EstimatePair {
  KambeEstimate first, second;
};

// (I_-3, I_-1) by the series, or (I_-2, I_0) from the closed forms.
EstimatePair base_pair(Parity parity, Complex z, Complex eta);

// I_n from the base pair of n's parity upward (n <= upper base order gives
// the upper base value); sigma scales the error of the inhomogeneous term.
KambeEstimate recur_upward(int n, Complex z, Complex eta, const EstimatePair& base, double sigma);

// I_n from the base pair (I_v, I_(v+2)), v = -3 or -2, downward to n < v.
KambeEstimate recur_downward(int n, Complex z, Complex eta, const EstimatePair& base);

// G(s, w) for the current order s; advances to s - 1.
Complex order_iterator_next(ScaledGammaIterator& it);

// The series for I_n with the coefficients of `table` (entries beyond it
// count as 0), or computed on the fly when the table is empty.
KambeEstimate series_value(int n, Complex z, Complex eta, std::span<const Complex> table = {});
// Two orders of equal parity in one pass, in the order given.
EstimatePair series_pair(int p, int q, Complex z, Complex eta, std::span<const Complex> table = {});

// dI_n/d eta = -eta^n exp(f(eta)).
Complex eta_derivative(int n, Complex z, Complex eta);
// dI_n/dz = -z I_(n+2).
Complex z_derivative(int n, Complex z, Complex eta);

// I_n by quadrature along the path of steepest descent from eta and, where
// that path ends in another valley than the integral, over the saddles of the
// integrand between the two (a pair of saddles that merge or nearly do is
// crossed as one); empty where a path cannot be followed (z = 0) or the
// paths cancel.
std::optional<numerics::ScaledComplex> descent_value(int n, Complex z, Complex eta);

// I_n(0, eta) for n <= -2 and any eta != 0, from the forms of
// int_0^1 tau^(s-1) e^(x tau) dtau, s = -(n+1)/2, x = 1/(2 eta^2), that keep
// their digits; the flag is false where fewer than three digits are left.
struct OriginValue {
  numerics::ScaledComplex value;
  bool reliable = true;
};
OriginValue origin_value(int n, Complex eta);

// I_n with an error magnitude, choosing between recurrence and series: the
// closed forms for n = -2, 0; the recurrence upward for larger n unless its
// error exceeds 64 ulp of the value and the series does better; for lower n
// the series or the downward recurrence, whichever claims the smaller error.
KambeEstimate value_with_error(int n, Complex z, Complex eta);

// ---- Tables of the lattice sums ----

// Coefficients c_0 ... c_(K-1), K = floor(3 min(|x|, 1000) + 200) + 1,
// carried in double-double and rounded once when stored.
Result<KambeCoefficients> coefficient_table(Complex eta);

// I_n for n >= -3 odd or n >= -2 even from the table's bases; rho scales the
// errors of the series bases. Lower orders are evaluated by value_with_error.
KambeEstimate upward_value(const KambeCoefficients& table, int n, Complex z, double rho);

// Orders p and q of equal parity, recurrence first and the series where the
// recurrence's error exceeds the tolerance tau.
EstimatePair pair_value(const KambeCoefficients& table, int p, int q, Complex z, double tau);

// The table of (z, eta) with its two start entries I_0 and I_-2.
KambeEvenTable start_values(Complex z, Complex eta);

// I_a for even a in [-260, 0] (growing the table) or a = 2; any other order
// is refused.
Result<Complex> even_table_value(KambeEvenTable& table, int a);

// A-posteriori bound B of sum_k w_k I_(-2k) computed from the table and the
// magnitude M of that sum; the table route is sound where B <= M.
struct WeightedSumBound {
  double bound = 0.0;
  double magnitude = 0.0;
};
WeightedSumBound weighted_sum_bound(const KambeEvenTable& table, std::span<const Complex> weights);

}  // namespace kambe
}  // namespace integrals
}  // namespace nuvrel::sf
