#include "nuvrel/lattice/direct.hpp"

#include <cmath>

#include "nuvrel/lattice/harmonic.hpp"
#include "nuvrel/lattice/walk.hpp"
#include "nuvrel/sf/bessel.hpp"

namespace nuvrel::lattice {

namespace {

constexpr Complex kI{0.0, 1.0};
constexpr const char* kNonFiniteTerm = "non-finite direct lattice term";

template <class T>
constexpr bool kPlain = num::components<T> == 1;

// f(k rho) with f' carried into the partials: h_l (spherical) or H_m.
template <class T>
Result<T> radial(const LatticeSumMode& mode, const T& krho) {
  if constexpr (kPlain<T>) {
    const double order = mode.cylindrical() ? static_cast<double>(mode.m) : static_cast<double>(mode.l);
    return sf::bessel::value(order, krho, sf::bessel::kH1, !mode.cylindrical(), 0);
  } else {
    const Complex z = krho.v;
    NUVREL_ASSIGN(const sf::Radial f, mode.cylindrical() ? sf::cylindrical_radial(mode.m, z, true)
                                                               : sf::spherical_radial(mode.l, z, true));
    T out;
    out.v = f.f;
    for (std::size_t i = 0; i < out.d.size(); ++i) out.d[i] = f.df * krho.d[i];
    return out;
  }
}

template <class T>
Vec3Of<T> point_offset(const LatticeSumInput<T>& in, const Vec3Of<T>& lattice_point) {
  Vec3Of<T> d{-in.shift[0], -in.shift[1], -in.shift[2]};
  for (std::uint64_t j = 0; j < in.dim; ++j) d[in.axes[j]] = d[in.axes[j]] - lattice_point[j];
  return d;
}

// exp(i kpar . R) where kpar . R leaves the double range: the product of
// the phases of the components, each reduced by itself (real kpar and
// lattice only; otherwise the overflow stands).
inline Complex real_bloch_phase(const LatticeSumInput<Complex>& in, const Vec3Of<Complex>& r) {
  Complex p{1.0, 0.0};
  for (std::uint64_t j = 0; j < in.dim; ++j) {
    if (in.bloch[j].im != 0.0 || r[j].im != 0.0) return Complex{NAN, NAN};
    p = p * expi_product(in.bloch[j].re, r[j].re);
  }
  return p;
}

template <class T>
Status direct_term(const LatticeSumInput<T>& in, const LatticeSumMode& mode, T& acc, const std::int64_t (&n)[3]) {
  const double x[3] = {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
  const Vec3Of<T> vectors[3] = {{in.rows[0], in.rows[1], in.rows[2]},
                                {in.rows[3], in.rows[4], in.rows[5]},
                                {in.rows[6], in.rows[7], in.rows[8]}};
  const Vec3Of<T> r = inputs::lattice_point(in.dim, x, vectors);
  const Vec3Of<T> d = point_offset(in, r);
  const Complex zero{};
  if (num::value(d[0]) == zero && num::value(d[1]) == zero && num::value(d[2]) == zero) return ok_status();
  T phase_arg{};
  for (std::uint64_t j = 0; j < in.dim; ++j) phase_arg = phase_arg + in.bloch[j] * r[j];
  T phase = num::exp(kI * phase_arg);
  if constexpr (kPlain<T>) {
    if (!num::is_finite(phase)) phase = real_bloch_phase(in, r);
  }
  T rho = num::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double s = std::fmax(largest_part(num::value(d[0])),
                             std::fmax(largest_part(num::value(d[1])), largest_part(num::value(d[2]))));
  if (!isfinite(num::value(rho))) {
    // Beyond 1.3e154 the squares leave the range, the distance does not:
    // the radial function then reports the argument it cannot take.
    const Vec3Of<T> e{d[0] * (1.0 / s), d[1] * (1.0 / s), d[2] * (1.0 / s)};
    rho = num::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) * s;
  } else if (s < 0x1p-500) {
    // Below 1.5e-154 the squares lose their digits or vanish, the distance
    // does not (a cell of side 1e-170): the same at the scale of 1, exactly.
    const int x = std::ilogb(s);
    const double up = std::ldexp(1.0, -x), down = std::ldexp(1.0, x);
    const Vec3Of<T> e{d[0] * up, d[1] * up, d[2] * up};
    rho = num::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) * down;
  }
  NUVREL_ASSIGN(const T f, radial(mode, in.k * rho));
  T angular;
  if (mode.cylindrical()) {
    angular = num::powi((d[0] + kI * d[1]) / rho, mode.m);
  } else {
    angular = inputs::harmonic<T>(mode.l, mode.m, Vec3Of<T>{d[0] / rho, d[1] / rho, d[2] / rho});
  }
  const T term = f * angular;
  if (!num::is_finite(term) || !num::is_finite(phase)) return Error::non_finite(kNonFiniteTerm);
  acc = acc + term * phase;
  // Finite terms near the end of the range may still sum past it.
  if (!num::is_finite(acc)) return Error::non_finite(kNonFiniteTerm);
  return ok_status();
}

}  // namespace

namespace direct {

template <class T>
Result<T> direct_shell(const LatticeSumMode& mode, double pitch, const LatticeSumInput<T>& in, std::uint64_t shell) {
  if (in.dim == 1) {
    // A shift of exactly half a pitch along the axis: pair the two points at
    // equal distance, so that the shells keep a definite grouping.
    const std::uint64_t axis = in.axes[0];
    bool off_axis_zero = true;
    for (std::uint64_t c = 0; c < 3; ++c)
      if (c != axis && !(num::value(in.shift[c]) == Complex{})) off_axis_zero = false;
    const double ratio = num::value(in.shift[axis]).re / pitch;
    if (off_axis_zero && std::fabs(ratio) == 0.5) {
      if constexpr (!kPlain<T>) {
        return Error::invalid("direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints");
      } else {
        const std::int64_t s = ratio > 0 ? 1 : -1;
        const auto i = static_cast<std::int64_t>(shell);
        T acc{};
        for (const std::int64_t p : {s * i, -s * (i + 1)}) {
          const std::int64_t n[3] = {p, 0, 0};
          NUVREL_TRY(direct_term(in, mode, acc, n));
        }
        return acc;
      }
    }
  }
  if (in.dim < 1 || in.dim > 3 || shell > static_cast<std::uint64_t>(INT64_MAX))
    return Error::invalid("cube requires dimension 1, 2 or 3 and nonnegative size");
  T acc{};
  auto visit = [&](const std::int64_t (&n)[3]) { return direct_term(in, mode, acc, n); };
  NUVREL_TRY(geometry::walk_shell(in.dim, static_cast<std::int64_t>(shell), visit));
  return acc;
}

template Result<Complex> direct_shell(const LatticeSumMode&, double, const LatticeSumInput<Complex>&, std::uint64_t);
template Result<LatticeSumDual> direct_shell(const LatticeSumMode&, double, const LatticeSumInput<LatticeSumDual>&,
                                             std::uint64_t);
template Result<LatticeSumJet<1>> direct_shell(const LatticeSumMode&, double, const LatticeSumInput<LatticeSumJet<1>>&,
                                               std::uint64_t);
template Result<LatticeSumJet<2>> direct_shell(const LatticeSumMode&, double, const LatticeSumInput<LatticeSumJet<2>>&,
                                               std::uint64_t);
template Result<LatticeSumJet<3>> direct_shell(const LatticeSumMode&, double, const LatticeSumInput<LatticeSumJet<3>>&,
                                               std::uint64_t);

}  // namespace direct

}  // namespace nuvrel::lattice
