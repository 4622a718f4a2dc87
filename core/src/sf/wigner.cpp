#include "nuvrel/sf/wigner.hpp"

#include <cmath>
#include <cstdlib>

#include <Eigen/Eigenvalues>

#include "nuvrel/linalg/matrix.hpp"
#include "nuvrel/numerics/scaled.hpp"
#include "nuvrel/sf/factorial.hpp"

namespace nuvrel::sf {

namespace wigner {
namespace {

using std::int32_t;
using std::int64_t;

double parity(int64_t n) { return (n & 1) ? -1.0 : 1.0; }

// A(J) of the recurrence, in doubles.
double coeff_a(double j1, double j2, double J, double m3) {
  const double d = j1 - j2, s = j1 + j2 + 1.0;
  return std::sqrt((J * J - d * d) * (s * s - J * J) * (J * J - m3 * m3));
}

struct Labels {
  int32_t j1, j2, m1, m2, m3;
  double a(int32_t J) const { return coeff_a(j1, j2, J, m3); }
  double b(int32_t J) const { return three_j_recurrence_b(j1, j2, J, m1, m2, m3); }
};

}  // namespace

double three_j_recurrence_b(int32_t j1, int32_t j2, int32_t J, int32_t m1, int32_t m2, int32_t m3) {
  const double dj = static_cast<double>(J);
  const double c = static_cast<double>(j2) * (j2 + 1.0) - static_cast<double>(j1) * (j1 + 1.0);
  return (2.0 * dj + 1.0) * (m3 * c + (static_cast<double>(m2) - m1) * dj * (dj + 1.0));
}

double three_j_upper_end(int32_t j1, int32_t j2, int32_t m1, int32_t m2) {
  const int64_t J = int64_t{j1} + j2, M = -(int64_t{m1} + m2);
  return parity(J - M) * factorial_quotient_sqrt({2 * int64_t{j1}, 2 * int64_t{j2}, J + M, J - M},
                                       {2 * J + 1, int64_t{j1} - m1, int64_t{j1} + m1, int64_t{j2} - m2,
                                        int64_t{j2} + m2});
}

double three_j_at_difference(int32_t j1, int32_t j2, int32_t m1, int32_t m2) {
  const int64_t J = int64_t{j1} - j2, M = -(int64_t{m1} + m2);
  return parity(int64_t{j1} + m1) * factorial_quotient_sqrt({int64_t{j1} - m1, int64_t{j1} + m1, 2 * J, 2 * int64_t{j2}},
                                                  {int64_t{j2} - m2, int64_t{j2} + m2, J + M, J - M,
                                                   2 * int64_t{j1} + 1});
}

double three_j_at_order_sum(int32_t j1, int32_t j2, int32_t m1, int32_t m2) {
  const int64_t J = int64_t{m1} + m2;
  return parity(int64_t{j2} + m2) *
         factorial_quotient_sqrt({int64_t{j1} + m1, int64_t{j2} + m2, int64_t{j1} + j2 - J, 2 * J},
                       {int64_t{j1} - m1, int64_t{j2} - m2, int64_t{j1} - j2 + J, int64_t{j2} - j1 + J,
                        int64_t{j1} + j2 + J + 1});
}

double three_j_lower_end(int32_t j1, int32_t j2, int32_t m1, int32_t m2, int32_t jmin) {
  // The first matching closed form; swapping columns costs (-1)^(j1+j2+J),
  // which is +1 at each of these degrees.
  if (int64_t{jmin} == int64_t{j1} - j2) return three_j_at_difference(j1, j2, m1, m2);
  if (int64_t{jmin} == int64_t{j2} - j1) return three_j_at_difference(j2, j1, m2, m1);
  if (int64_t{jmin} == int64_t{m1} + m2) return three_j_at_order_sum(j1, j2, m1, m2);
  return three_j_at_order_sum(j2, j1, -m2, -m1);
}

int32_t three_j_split(int32_t j1, int32_t j2, int32_t m1, int32_t m2, int32_t jmin, int32_t jmax, int32_t lo,
                      int32_t hi) {
  const Labels L{j1, j2, m1, m2, -(m1 + m2)};
  const int32_t q = std::abs(j1 - j2) + std::min(j1, j2) / 2;
  // Forward ratio r(J) = f(J) / f(J - 1) until the symbols stop growing.
  int32_t w = -1;
  double r = INFINITY;
  for (int32_t J = jmin + 1; J <= hi; ++J) {
    if (J == 1) {
      r = -(static_cast<double>(m2) - m1) / L.a(1);
    } else {
      r = -(L.b(J - 1) + J * L.a(J - 1) / r) / ((J - 1.0) * L.a(J));
    }
    if (std::fabs(r) < 1.0) {
      w = J;
      break;
    }
  }
  if (w < 0) return hi + 1;
  const int32_t p = std::max(w, lo);
  if (p >= q) return p;
  // Backward ratio t(J) = f(J - 1) / f(J) from the upper end.
  int32_t b = p;
  double t = -L.b(jmax) / ((jmax + 1.0) * L.a(jmax));
  for (int32_t J = jmax; J > p; --J) {
    if (J < jmax) t = -(L.b(J) + J * L.a(J + 1) / t) / ((J + 1.0) * L.a(J));
    if (std::fabs(t) < 1.0) {
      b = J;
      break;
    }
  }
  return std::min(b, q);
}

void three_j_row(int32_t j1, int32_t j2, int32_t m1, int32_t m2, int32_t lo, int32_t hi, double* out) {
  const Labels L{j1, j2, m1, m2, -(m1 + m2)};
  const int32_t jmin = std::max(std::abs(j1 - j2), std::abs(m1 + m2));
  const int32_t jmax = j1 + j2;
  const int32_t s = three_j_split(j1, j2, m1, m2, jmin, jmax, lo, hi);
  // Forward part, growing away from the lower end.
  double prev = 0.0, cur = three_j_lower_end(j1, j2, m1, m2, jmin);
  const int32_t fwd_end = std::min(hi, s - 1);
  for (int32_t J = jmin;; ++J) {
    if (J >= lo) out[J - lo] = cur;
    if (J >= fwd_end) break;
    double next;
    if (J == 0) {
      // B(J)/J -> (m2 - m1) as J -> 0.
      next = -cur * (static_cast<double>(m2) - m1) / L.a(1);
    } else {
      next = -(L.b(J) * cur + (J + 1.0) * L.a(J) * prev) / (J * L.a(J + 1));
    }
    prev = cur;
    cur = next;
  }
  if (hi < s) return;
  // Backward part, growing away from the upper end.
  const int32_t bwd_end = std::max(s, lo);
  prev = 0.0;
  cur = three_j_upper_end(j1, j2, m1, m2);
  for (int32_t J = jmax;; --J) {
    if (J <= hi) out[J - lo] = cur;
    if (J <= bwd_end) break;
    const double next = -(L.b(J) * cur + J * L.a(J + 1) * prev) / ((J + 1.0) * L.a(J));
    prev = cur;
    cur = next;
  }
}

ThreeJRow three_j_array(int32_t j1, int32_t j2, int32_t m1, int32_t m2) {
  ThreeJRow row;
  if (j1 < 0 || j2 < 0 || std::abs(int64_t{m1}) > j1 || std::abs(int64_t{m2}) > j2) return row;
  if (j1 > kMaxLabel || j2 > kMaxLabel) return row;
  const int32_t jmin = std::max(std::abs(j1 - j2), std::abs(m1 + m2));
  const int32_t jmax = j1 + j2;
  row.values.assign(static_cast<std::size_t>(jmax - jmin + 1), 0.0);
  row.jmin = jmin;
  three_j_row(j1, j2, m1, m2, jmin, jmax, row.values.data());
  return row;
}

}  // namespace wigner

double wigner3j(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t m1, std::int32_t m2,
                std::int32_t m3) {
  using std::int64_t;
  // Selection rules, in this order.
  if (j1 < 0 || j2 < 0 || j3 < 0) return 0.0;
  if (j3 < std::abs(int64_t{j1} - j2) || j3 > int64_t{j1} + j2) return 0.0;
  if (std::abs(int64_t{m1}) > j1 || std::abs(int64_t{m2}) > j2 || std::abs(int64_t{m3}) > j3) return 0.0;
  if (int64_t{m1} + m2 + m3 != 0) return 0.0;
  // Outside the labels callers admit the row length (the work) is unbounded
  // and the 32-bit sums of the recurrence may overflow: not computed.
  for (const int64_t a : {int64_t{j1}, int64_t{j2}, int64_t{j3}, int64_t{m1}, int64_t{m2}, int64_t{m3}})
    if (a < -wigner::kMaxLabel || a > wigner::kMaxLabel) return std::nan("");
  double v = 0.0;
  wigner::three_j_row(j1, j2, m1, m2, j3, j3, &v);
  return v;
}

namespace wigner {

Result<Complex> small_d(std::uint32_t l, std::int32_t m, std::int32_t k, Complex theta) {
  if (l > 128 || !isfinite(theta)) return Error::invalid("require 0 <= l <= 128 and finite Wigner angle");
  const int64_t L = l, M = m, K = k;
  if (std::abs(M) > L || std::abs(K) > L) return Complex{0.0, 0.0};
  // d^l_mk = (-1)^(m-k) d^l_-m-k = (-1)^(m-k) d^l_km = d^l_-k-m.
  int64_t P, Q;
  double r_sign;
  if (std::abs(M) >= std::abs(K)) {
    if (M >= 0) { P = M; Q = K; r_sign = 1.0; }
    else { P = -M; Q = -K; r_sign = parity(M - K); }
  } else {
    if (K >= 0) { P = K; Q = M; r_sign = parity(M - K); }
    else { P = -K; Q = -M; r_sign = 1.0; }
  }
  const int64_t alpha = P - Q, beta = P + Q, n = L - P;
  const double a = theta.re, b = theta.im;
  const Complex x{std::cos(a) * std::cosh(b), -std::sin(a) * std::sinh(b)};
  const Complex sh{std::sin(a / 2) * std::cosh(b / 2), std::cos(a / 2) * std::sinh(b / 2)};
  const Complex ch{std::cos(a / 2) * std::cosh(b / 2), -std::sin(a / 2) * std::sinh(b / 2)};
  // P_n^(alpha, beta)(x) = C(n + alpha, n) R_n with R_n(1) = 1, by the degree
  // recurrence (DLMF 18.9.2) rewritten for R_n and its differences in
  // u = 1 - x = 2 sin^2(theta/2), which is exact where x itself would round
  // away the digits near x = 1. Towards x = -1 the same in 1 + x = 2 cos^2(theta/2)
  // through P_n^(alpha, beta)(x) = (-1)^n P_n^(beta, alpha)(-x) (DLMF 18.6.1).
  const bool near_one = x.re >= 0.0;
  const double da = static_cast<double>(near_one ? alpha : beta), db = static_cast<double>(near_one ? beta : alpha);
  const Complex u = 2.0 * (near_one ? sh * sh : ch * ch);
  Complex r{1.0, 0.0};
  if (n >= 1) {
    Complex delta = (-(da + db + 2.0) / (2.0 * (da + 1.0))) * u;
    r = r + delta;
    for (int64_t i = 2; i <= n; ++i) {
      const double di = static_cast<double>(i), S = 2.0 * di + da + db;
      const double q = (di - 1.0) * (di + db - 1.0) * S / ((di + da) * (di + da + db) * (S - 2.0));
      const double g = (S - 1.0) * S / (2.0 * (di + da + db) * (di + da));
      delta = q * delta - g * (u * r);
      r = r + delta;
    }
  }
  // sqrt((l+P)!(l-P)!/((l+Q)!(l-Q)!)) C(n + a, n), a the first parameter used.
  const double norm = near_one ? factorial_quotient_sqrt({L + P, L - Q}, {L + Q, L - P, alpha, alpha})
                               : factorial_quotient_sqrt({L + P, L + Q}, {L - Q, L - P, beta, beta});
  const double sign = r_sign * parity(alpha) * (near_one ? 1.0 : parity(n));
  // The powers can leave the double range where the product does not.
  const numerics::ScaledComplex prod = numerics::scaled_powi(sh, alpha) * numerics::scaled_powi(ch, beta) *
                                       numerics::scaled((sign * norm) * r);
  const Complex d = numerics::to_complex(prod);
  if (!isfinite(d)) return Error::special_function("non-finite Wigner result");
  return d;
}

Result<Complex> big_d(std::uint32_t l, std::int32_t m, std::int32_t k, Complex phi, Complex theta, Complex psi) {
  if (!isfinite(phi) || !isfinite(theta) || !isfinite(psi)) return Error::invalid("Wigner angles must be finite");
  NUVREL_ASSIGN(const Complex d, small_d(l, m, k, theta));
  // exp(-i (m phi + k psi)) for complex phi, psi.
  const Complex arg = static_cast<double>(m) * phi + static_cast<double>(k) * psi;
  const Complex phase = numerics::cexp(Complex{arg.im, -arg.re});
  const Complex D = phase * d;
  if (!isfinite(D)) return Error::special_function("non-finite Wigner result");
  return D;
}

Result<DPartials> big_d_partials(std::int32_t l, std::int32_t m, std::int32_t k, Complex phi, Complex theta,
                                 Complex psi) {
  const int64_t L = l, M = m, K = k;
  // Selection rule on |l|; the labels are unchecked, so a degree beyond the
  // table is refused rather than run.
  if (std::abs(M) > std::abs(L) || std::abs(K) > std::abs(L)) return DPartials{};
  if (L < 0 || L > 128) return Error::invalid("require 0 <= l <= 128 and finite Wigner angle");
  const Error non_finite = Error::special_function("non-finite Wigner derivative");
  if (!isfinite(theta)) return non_finite;
  // d and d' = c(l, k-1) d^l_m(k-1) - c(l, k) d^l_m(k+1), c the ladder
  // coefficients, all three from the scaled small-d evaluation
  const auto lu = static_cast<std::uint32_t>(l);
  const Result<Complex> d0 = small_d(lu, m, k, theta), dm = small_d(lu, m, k - 1, theta),
                        dp = small_d(lu, m, k + 1, theta);
  if (!d0.ok() || !dm.ok() || !dp.ok()) return non_finite;
  const Complex d = *d0;
  const Complex dd = ladder_coefficient(l, k - 1) * *dm - ladder_coefficient(l, k) * *dp;
  const Complex arg = static_cast<double>(m) * phi + static_cast<double>(k) * psi;
  const Complex E = numerics::cexp(Complex{arg.im, -arg.re});
  const Complex D = E * d;
  const Complex minus_i_D = Complex{D.im, -D.re};  // -i D
  DPartials p{static_cast<double>(m) * minus_i_D, E * dd, static_cast<double>(k) * minus_i_D, D};
  if (!isfinite(D) || !isfinite(p.phi) || !isfinite(p.theta) || !isfinite(p.psi)) return non_finite;
  return p;
}

double ladder_coefficient(std::int32_t l, std::int32_t m) {
  const std::int32_t k = l * (l + 1) - m * (m + 1);
  return 0.5 * std::sqrt(static_cast<double>(k > 0 ? k : 0));
}

Result<std::vector<double>> small_d_matrix(std::uint32_t l, double theta) {
  if (l > 128 || !std::isfinite(theta)) return Error::invalid("require 0 <= l <= 128 and a finite rotation angle");
  const int n = 2 * static_cast<int>(l) + 1;
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<double> block(nn, 0.0);
  if (theta == 0.0) {
    for (int r = 0; r < n; ++r) block[static_cast<std::size_t>(r) * (n + 1)] = 1.0;
    return block;
  }
  // J_x = V diag(k) V^T in the basis m = -l ... l; its eigenvalues are the
  // integers -l ... l, rounded to them exactly.
  const std::int32_t L = static_cast<std::int32_t>(l);
  Eigen::VectorXd diagonal = Eigen::VectorXd::Zero(n), off(n > 1 ? n - 1 : 0);
  for (int i = 0; i + 1 < n; ++i) off[i] = ladder_coefficient(L, i - L);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
  es.computeFromTridiagonal(diagonal, off, Eigen::ComputeEigenvectors);
  const Eigen::MatrixXd& V = es.eigenvectors();
  // E = exp(-i theta J_x) = (V diag(p)) V^T with p_k = exp(-i k theta).
  numerics::ComplexMatrix vp = linalg::zero_matrix(n, n), vt = linalg::zero_matrix(n, n);
  for (int k = 0; k < n; ++k) {
    const Complex p = conj(expi_product(std::round(es.eigenvalues()[k]), theta));
    for (int r = 0; r < n; ++r) {
      vp(r, k) = p * V(r, k);
      vt(r, k) = Complex{V(r, k), 0.0};
    }
  }
  const numerics::ComplexMatrix E = linalg::matmul(linalg::view(vp), linalg::transposed(linalg::view(vt)));
  // exp(-i theta J_y) = exp(-i pi J_z / 2) exp(-i theta J_x) exp(i pi J_z / 2):
  // d[r][c] = Re(i^(c - r) E[r][c]), by (c - r) mod 4 the part Re E, -Im E,
  // -Re E or Im E (multiplying by a power of i is exact).
  for (int col = 0; col < n; ++col)
    for (int r = 0; r < n; ++r) {
      const Complex e = E(r, col);
      const int q = ((col - r) % 4 + 4) % 4;
      block[static_cast<std::size_t>(col) * n + r] = q == 0 ? e.re : q == 1 ? -e.im : q == 2 ? -e.re : e.im;
    }
  return block;
}

}  // namespace wigner
}  // namespace nuvrel::sf
