// Shell-by-shell summation: the accumulator with compensated additions, the
// shell counts and limits, the shell loop to convergence and the real-space
// sum with its rule for a sum that reaches its limit. One template serves
// every number type of the lattice sums.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "nuvrel/lattice/cell.hpp"
#include "nuvrel/lattice/number.hpp"
#include "nuvrel/lattice/walk.hpp"
#include "nuvrel/numerics/double_double.hpp"
#include "nuvrel/numerics/error.hpp"

namespace nuvrel::lattice {

// A wave mode of a lattice sum: spherical (degree l, order m) or
// cylindrical (order m; l unused).
struct LatticeSumMode {
  std::uint32_t kind = 0;  // bit 0: 0 spherical, 1 cylindrical
  std::uint32_t l = 0;
  std::int32_t m = 0;
  bool cylindrical() const { return (kind & 1u) != 0; }
  static LatticeSumMode spherical(std::uint32_t l, std::int32_t m) { return {0, l, m}; }
  static LatticeSumMode cylinder(std::int32_t m) { return {1, 0, m}; }
};

template <class T>
struct ShellAccumulator {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  T sum{};
  T compensation{};  // the accumulated value is sum + compensation
  double previous_shell_magnitude = kInf;
  double last_shell_magnitude = kInf;
  double previous_net_magnitude = kInf;
  double last_net_magnitude = kInf;
  // Per component, 8 sum(|Re t| + |Im t|) over the compensated additions:
  // a rounding-error bound in units of 2^-52.
  std::array<double, num::components<T>> magnitudes{};
  std::int32_t shells_done = 0;
  std::int32_t min_shells = 0;
  bool compensated = false;
  bool accepted_at_limit = false;
};

namespace shells {

// s = fl(s + t), c += the exact error.
inline void two_sum(double& s, double& c, double t) {
  const numerics::DD r = numerics::two_sum(s, t);
  s = r.hi;
  c += r.lo;
}

// The two-sum of every part of every component.
template <class T>
void accumulate(T& sum, T& compensation, const T& term) {
  for (int i = 0; i < num::components<T>; ++i) {
    Complex& s = num::comp(sum, i);
    Complex& c = num::comp(compensation, i);
    const Complex& x = num::comp(term, i);
    two_sum(s.re, c.re, x.re);
    two_sum(s.im, c.im, x.im);
  }
}

// One compensated addition, with the magnitudes.
template <class T>
void add_term(ShellAccumulator<T>& acc, const T& t) {
  accumulate(acc.sum, acc.compensation, t);
  for (int i = 0; i < num::components<T>; ++i) {
    const Complex& x = num::comp(t, i);
    acc.magnitudes[static_cast<std::size_t>(i)] += 8.0 * (std::fabs(x.re) + std::fabs(x.im));
  }
}

// Component-wise (|Re| + |Im|) x factor: factor 8 for a term entering an
// accumulator, 1 for a finished running sum.
template <class T>
std::array<double, num::components<T>> magnitudes(const T& y, double factor) {
  std::array<double, num::components<T>> m{};
  for (int i = 0; i < num::components<T>; ++i) {
    const Complex& c = num::comp(y, i);
    m[static_cast<std::size_t>(i)] = (std::fabs(c.re) + std::fabs(c.im)) * factor;
  }
  return m;
}

// The magnitude bound of a product of a quantity bounded by b (value entry
// 0) with y, by the product rule on bounds; an all-zero bound stays zero
// whatever y is.
template <class T>
std::array<double, num::components<T>> product_bound(const std::array<double, num::components<T>>& b, const T& y) {
  bool zero = true;
  for (double x : b) zero = zero && x == 0.0;
  if (zero) return b;
  const auto a = magnitudes(y, 1.0);
  std::array<double, num::components<T>> out{};
  out[0] = b[0] * a[0];
  for (std::size_t i = 1; i < out.size(); ++i) {
    const double p = a[i] * b[0];
    const double q = b[i] * a[0];
    out[i] = p + q;
  }
  return out;
}

// The compensation folded into the sum; the compensation keeps the rounding
// error of that addition only.
template <class T>
void fold_compensation(ShellAccumulator<T>& acc) {
  const T c = acc.compensation;
  acc.compensation = T{};
  accumulate(acc.sum, acc.compensation, c);
}

// radius times the largest row length (rows, or U x rows), over 2 pi.
double max_row_length(std::uint64_t dim, double radius, const Mat3& rows, const Mat3* dual_transform);

// Shells to complete before a sum may be called converged.
std::int32_t shell_count(const LatticeSumMode& mode, std::uint64_t dim, bool with_derivative, double x, double offset,
                         const Mat3& rows, const Mat3* dual_transform);

// The real-space side's shell limit.
std::int32_t shell_limit_split(const LatticeCell& cell, Complex k, Complex eta);

}  // namespace shells

namespace ewald {
Error not_converged_error();
}  // namespace ewald

// What a visited point sees: the accumulator and the current shell's sums.
template <class T>
struct ShellContext {
  ShellAccumulator<T>* accumulator;
  T shell_sum{};
  double shell_magnitude = 0.0;
};

namespace shells {

// The step every Ewald point ends with: a finite term is added to the
// accumulator (compensated when asked) and to the shell's sums.
template <class T>
Status add_point_term(ShellContext<T>& ctx, const T& term) {
  if (!num::is_finite(term))
    return Error::non_finite("non-finite Ewald summand; change the split parameter or reduce the order");
  ShellAccumulator<T>& acc = *ctx.accumulator;
  if (acc.compensated) add_term(acc, term);
  else acc.sum = acc.sum + term;
  ctx.shell_sum = ctx.shell_sum + term;
  ctx.shell_magnitude += num::largest_modulus(term);
  return ok_status();
}

// Walks shell after shell into acc until two consecutive shells are each
// within 2e-13 of the scale and min_shells are done (true), or the limit is
// reached (false). visit(ShellContext<T>&, const std::int64_t (&)[3]).
template <class T, class Visit>
Result<bool> shell_loop(ShellAccumulator<T>& acc, std::uint64_t dim, std::int32_t limit, Visit&& visit,
                        bool use_fixed_scale, double fixed_scale) {
  auto tol = [&] { return 2e-13 * (use_fixed_scale ? fixed_scale : std::fmax(num::largest_modulus(acc.sum), 1.0)); };
  double t = tol();
  int negligible = 0;
  if (acc.last_shell_magnitude <= t) negligible = acc.previous_shell_magnitude <= t ? 2 : 1;
  if (negligible == 2 && acc.shells_done >= acc.min_shells) return true;
  while (acc.shells_done < limit) {
    if (dim < 1 || dim > 3 || acc.shells_done < 0)
      return Error::invalid("cube requires dimension 1, 2 or 3 and nonnegative size");
    ShellContext<T> ctx{&acc};
    auto point = [&](const std::int64_t (&n)[3]) { return visit(ctx, n); };
    NUVREL_TRY(geometry::walk_shell(dim, acc.shells_done, point));
    if (acc.compensated) fold_compensation(acc);
    acc.shells_done += 1;
    acc.previous_shell_magnitude = acc.last_shell_magnitude;
    acc.last_shell_magnitude = ctx.shell_magnitude;
    acc.previous_net_magnitude = acc.last_net_magnitude;
    acc.last_net_magnitude = num::largest_modulus(ctx.shell_sum);
    t = tol();
    if (ctx.shell_magnitude <= t) {
      negligible += 1;
      if (negligible >= 2 && acc.shells_done >= acc.min_shells) return true;
    } else {
      negligible = 0;
    }
  }
  return false;
}

// The real-space side from a fresh accumulator; a sum that stops at its
// limit is kept only when asked and when its last two shells summed to
// almost nothing.
template <class T, class Visit>
Result<ShellAccumulator<T>> real_space_sum(std::uint64_t dim, std::int32_t limit, std::int32_t min_shells, Visit&& visit,
                                           bool accept_at_limit, bool compensated) {
  ShellAccumulator<T> acc;
  acc.min_shells = min_shells;
  acc.compensated = compensated;
  NUVREL_ASSIGN(const bool converged, shell_loop(acc, dim, limit, visit, false, 0.0));
  if (converged) return acc;
  if (accept_at_limit) {
    const double t = 2e-13 * std::fmax(num::largest_modulus(acc.sum), 1.0);
    if (acc.previous_net_magnitude <= t && acc.last_net_magnitude <= t) {
      acc.accepted_at_limit = true;
      return acc;
    }
  }
  return ewald::not_converged_error();
}

}  // namespace shells

}  // namespace nuvrel::lattice
