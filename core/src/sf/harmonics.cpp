/*
 * Computes complex solid harmonics at a Cartesian point, with first and optionally second
 * derivatives, plus their normalization and the factor linking orders a and -a. For a = |m| the
 * work climbs from the constant 1 to R_a^a, then raises the degree at fixed a, and reflects last
 * for negative orders. A single (l, m) and a whole table share these steps, and a compile-time
 * flag drops the Hessian work.
 */
#include "nuvrel/sf/harmonics.hpp"

#include <cmath>

#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "nuvrel/sf/harmonic_steps.hpp"

namespace nuvrel::sf::harmonics {

double normalization(std::int32_t l, std::int32_t m) {
  const double s = std::sqrt((2.0 * l + 1.0) / 12.566370614359172);  // 4 pi
  return factorial_ratio_sqrt(l, m) * s;
}

namespace {

using D = SolidHarmonicDerivatives;

void zero(D& r) { r = D{}; }

// One sectoral step R <- w c R with c = x + i y (dc = (1, i, 0), no second
// derivative of c), by the product rule.
template <bool Second>
void sectoral_step(D& r, double w, Complex c) {
  // The step overwrites r, yet the Hessian below still needs the old gradient, so everything is
  // read from this copy.
  const D o = r;
  sectoral_gradient_step(r, o, w, c);
  if constexpr (Second) {
    const auto& h = o.hessian;
    const auto& g = o.gradient;
    r.hessian[0][0] = w * (c * h[0][0] + 2.0 * g[0]);
    r.hessian[1][1] = w * (c * h[1][1] + mul_i(2.0 * g[1]));
    r.hessian[2][2] = w * (c * h[2][2]);
    // Mixed terms are c_x R_y + c_y R_x with c_x = 1 and c_y = i, hence g[1] + i g[0].
    r.hessian[0][1] = w * (c * h[0][1] + g[1] + mul_i(g[0]));
    r.hessian[0][2] = w * (c * h[0][2] + g[2]);
    r.hessian[1][2] = w * (c * h[1][2] + mul_i(g[2]));
    r.hessian[1][0] = r.hessian[0][1];
    r.hessian[2][0] = r.hessian[0][2];
    r.hessian[2][1] = r.hessian[1][2];
  }
}

// R_j = K z R_(j-1) - L r2 R_(j-2) and its derivatives; cur holds R_(j-1),
// prev R_(j-2); the result goes to prev.
template <bool Second>
void degree_step(D& prev, const D& cur, double K, double L, const Point& p, double r2) {
  D n;
  degree_gradient_step(n, prev, cur, K, L, p, r2);
  if constexpr (Second) {
    const double z = p[2];
    for (int a = 0; a < 3; ++a) {
      for (int b = a; b < 3; ++b) {
        Complex kt = z * cur.hessian[a][b];
        // For a = b = 2 both conditions hold and add 2 R_z, the cross term of (z R)_zz.
        if (a == 2) kt += cur.gradient[b];
        if (b == 2) kt += cur.gradient[a];
        Complex lt = 2.0 * p[a] * prev.gradient[b] + 2.0 * p[b] * prev.gradient[a] + r2 * prev.hessian[a][b];
        if (a == b) lt += 2.0 * prev.value;
        n.hessian[a][b] = K * kt - L * lt;
        n.hessian[b][a] = n.hessian[a][b];
      }
    }
  }
  prev = n;
}

// R_l^(-a) from R_l^a, in place.
template <bool Second>
void reflect(D& out, std::int32_t l, std::uint32_t a) {
  // The factor depends on l and a, not on the point, so derivatives go through the same map as the
  // value.
  const Reflection r = reflection(l, a);
  out.value = reflect_entry(out.value, r);
  for (Complex& e : out.gradient) e = reflect_entry(e, r);
  if constexpr (Second)
    for (auto& row : out.hessian)
      for (Complex& e : row) e = reflect_entry(e, r);
}

template <bool Second>
void evaluate(D& out, std::int32_t l, std::int32_t m, const Point& p) {
  const std::uint32_t a = numerics::unsigned_abs(m);
  zero(out);
  // The sign test must precede the cast: l = -1 would become 4294967295 and pass the comparison.
  // Pairs outside |m| <= l leave the zeros just written.
  if (l < 0 || static_cast<std::uint32_t>(l) < a) return;

  // Sectoral start: R_a^a = prod_s -(2s - 1) (x + i y).
  D cur;
  cur.value = Complex{1.0, 0.0};
  const Complex c{p[0], p[1]};
  // For a = 2 the weights -1 and -3 give 3 c^2; for a = 0 the constant 1 stands.
  for (std::uint32_t s = 1; s <= a; ++s) sectoral_step<Second>(cur, -(2.0 * s - 1.0), c);

  // Upward in degree from R_(a-1) = 0.
  const double r2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  D prev;
  for (std::uint32_t j = a + 1; j <= static_cast<std::uint32_t>(l); ++j) {
    double K, L;
    degree_coefficients(j, a, K, L);
    degree_step<Second>(prev, cur, K, L, p, r2);
    // The step left R_j in prev, so the swap restores cur = R_j and prev = R_(j-1) for the next
    // degree.
    std::swap(prev, cur);
  }
  out = cur;

  if (m < 0) reflect<Second>(out, l, a);
}

// Every (l, m) with l <= top: the sectoral chain once, each order's upward
// sweep once, by the same steps as evaluate (so the same values).
template <bool Second>
void fill(std::span<D> out, std::int32_t top, const Point& p) {
  const Complex c{p[0], p[1]};
  const double r2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  auto store = [&](std::int32_t l, std::uint32_t a, const D& v) {
    // Slot of order 0; order m sits at l(l + 1) + m, so l = 2 fills 4 to 8.
    const std::size_t at = static_cast<std::size_t>(l) * static_cast<std::size_t>(l + 1);
    out[at + a] = v;
    if (a > 0) {
      // Reflect a copy, because the caller's v still feeds the recurrence.
      D r = v;
      reflect<Second>(r, l, a);
      out[at - a] = r;
    }
  };
  D sect;
  zero(sect);
  sect.value = Complex{1.0, 0.0};
  for (std::uint32_t a = 0; a <= static_cast<std::uint32_t>(top); ++a) {
    if (a > 0) sectoral_step<Second>(sect, -(2.0 * a - 1.0), c);
    // The sweep works on a copy, as sect must stay R_a^a for the next order's step.
    D cur = sect, prev;
    zero(prev);
    store(static_cast<std::int32_t>(a), a, cur);
    for (std::uint32_t j = a + 1; j <= static_cast<std::uint32_t>(top); ++j) {
      double K, L;
      degree_coefficients(j, a, K, L);
      degree_step<Second>(prev, cur, K, L, p, r2);
      std::swap(prev, cur);
      store(static_cast<std::int32_t>(j), a, cur);
    }
  }
}

}  // namespace

Reflection reflection(std::int32_t l, std::uint32_t a) {
  const double d = ln_factorial(l - static_cast<std::int32_t>(a)) - ln_factorial(l + static_cast<std::int32_t>(a));
  const double sign = (a & 1u) ? -1.0 : 1.0;
  Reflection r;
  // Below -700 the exponential nears the end of the normal double range, so it is carried as two
  // factors of exp(d / 2). With l = a = 85, d = -ln 170! is about -706.6 and each half about
  // exp(-353.3).
  r.split = d < -700.0;
  r.f = r.split ? sign * std::exp(d * 0.5) : sign * std::exp(d);
  r.f2 = r.split ? std::exp(d * 0.5) : 1.0;
  return r;
}

// Needs top >= 0 and room for (top + 1)^2 entries in out; neither is checked here.
void cartesian_table(std::span<SolidHarmonicDerivatives> out, std::int32_t top, const Point& p, bool second) {
  if (second) fill<true>(out, top, p);
  else fill<false>(out, top, p);
}

void cartesian_with_derivatives(SolidHarmonicDerivatives& out, std::int32_t l, std::int32_t m, const Point& p) {
  evaluate<false>(out, l, m, p);
}

void cartesian_second_derivatives(SolidHarmonicDerivatives& out, std::int32_t l, std::int32_t m, const Point& p) {
  evaluate<true>(out, l, m, p);
}

// Rows follow one another by degree with m rising from -l to l, so (l, m) is at l(l + 1) + m. A
// negative lmax yields no values.
FactorialRatioTable factorial_ratio_table(std::int32_t lmax) {
  FactorialRatioTable t;
  t.lmax = lmax;
  if (lmax < 0) return t;
  const std::uint64_t n1 = static_cast<std::uint64_t>(lmax) + 1;
  t.values.reserve(n1 * n1);
  for (std::int32_t l = 0; l <= lmax; ++l) {
    for (std::int32_t m = -l; m <= l; ++m) {
      const std::int32_t a = m < 0 ? -m : m;
      const double sign = (a & 1) ? -1.0 : 1.0;
      t.values.push_back(sign * std::exp(ln_factorial(l - a) - ln_factorial(l + a)));
    }
  }
  return t;
}

}  // namespace nuvrel::sf::harmonics
