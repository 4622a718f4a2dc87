// The derivatives of a Mie record: the boundaries' tangents carried through
// the recorded transfer columns (pushforward) and the cotangents back
// through them (pullback), with no radial function evaluated.
#include <cfloat>
#include <cmath>

#include "mie_boundary.hpp"
#include "mie_derivatives.hpp"
#include "mie_light.hpp"
#include "mie_scaling.hpp"
#include "nuvrel/coeffs/mie.hpp"
#include "reactance.hpp"
#include "scaled_radial.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs::mie {

// The static is built on the first call and handed out by reference, so the sweeps here and the
// lossless forms, which take it as an argument, report the same error.
const Error& non_finite_derivative() {
  static const Error e = Error::non_finite("non-finite Mie derivative");
  return e;
}

// The tangents of boundary i's four arguments along t.
std::array<Complex, 4> argument_tangents(const MieContext& c, std::size_t i, const Tangents& t) {
  const BoundaryRecord& r = c.boundaries[i];
  // Each argument is x (n - kappa) or x (n + kappa), so its tangent is x (dn -+ dkappa) plus z dx
  // / x. The size must be nonzero, since rx divides by it. Boundary i lies between layers i and i
  // + 1, hence the two entries of t.derived.
  const double x = c.sizes[i], rx = t.sizes[i] / x;
  const auto& ti = t.derived[i];
  const auto& to = t.derived[i + 1];
  return {scaled(ti.dn - ti.dkappa, x) + r.z[0] * rx, scaled(ti.dn + ti.dkappa, x) + r.z[1] * rx,
          scaled(to.dn - to.dkappa, x) + r.z[2] * rx, scaled(to.dn + to.dkappa, x) + r.z[3] * rx};
}

Complex contracted(const Columns& abar, const Matrix4& dm, const Columns& before) {
  const Columns q = small::times(dm, before);
  const Complex zero{};
  Complex s{};
  // Sums conj(abar) times dM before. A zero cotangent entry is skipped, not multiplied, because
  // zero times an infinite entry of q would make the whole sum NaN.
  for (int k = 0; k < 8; ++k)
    if (!(abar[k] == zero)) s += conj(abar[k]) * q[k];
  return s;
}

namespace {

using material::quotient;
using small::adj2;
using small::adjoint_times;
using small::mul2;
using small::times;

// dM for argument tangents dz (inner 0, inner 1, outer 0, outer 1) and
// impedance tangents dzi, dzo.
Matrix4 boundary_tangent(const BoundaryRecord& r, const std::array<Complex, 4>& dz, Complex dzi, Complex dzo) {
  Matrix4 d{};
  const Complex rho = quotient(r.z_out, r.z_in);
  // Quotient rule for rho = z_out / z_in: d rho = (dzo - rho dzi) / z_in.
  const Complex drho = quotient(dzo - rho * dzi, r.z_in);
  each_pair([&](Pair q) {
    const RadialSet& in = r.radial[q.a];
    const RadialSet& out = r.radial[2 + q.b];
    const Complex zb = r.z[2 + q.b], da = dz[q.a], db = dz[2 + q.b];
    // Every entry of M for this pair is +-i c f, with c = (rho + p) zb^2 / 2. In dc the halves
    // cancel, d(zb^2 / 2) being zb db.
    const Complex c = (rho + q.p) * (zb * zb) * 0.5;
    const Complex dc = drho * (zb * zb) * 0.5 + (rho + q.p) * zb * db;
    // f = u_a v_b - p U_a w_b and its tangent.
    auto entry = [&](Complex u, Complex du, Complex uu, Complex duu, Complex v, Complex dv, Complex w, Complex dw) {
      const Complex f = u * v - q.p * uu * w;
      // The recorded du, duu, dv and dw are derivatives by the function's own argument, so the
      // inner ones take da and the outer ones db.
      const Complex df = (du * da) * v + u * (dv * db) - q.p * ((duu * da) * w + uu * (dw * db));
      return dc * f + c * df;
    };
    // Entries are stored by columns, row + 4 column. The inner j and h choose column a or 2 + a,
    // the outer h and j row b or 2 + b; the pair a = 1, b = 0 fills d[4], d[6], d[12] and d[14].
    d[q.b + 4 * q.a] = -(kI * entry(in.j, in.dj, in.jr, in.djr, out.hr, out.dhr, out.h, out.dh));
    d[2 + q.b + 4 * q.a] = kI * entry(in.j, in.dj, in.jr, in.djr, out.jr, out.djr, out.j, out.dj);
    d[q.b + 4 * (2 + q.a)] = -(kI * entry(in.h, in.dh, in.hr, in.dhr, out.hr, out.dhr, out.h, out.dh));
    d[2 + q.b + 4 * (2 + q.a)] = kI * entry(in.h, in.dh, in.hr, in.dhr, out.jr, out.djr, out.j, out.dj);
  });
  return d;
}

Result<Block> sweep_pushforward(const MieContext& c, std::span<const double> dsizes,
                                std::span<const Material> dmaterials) {
  const std::size_t n = c.sizes.size();
  NUVREL_TRY(material::check_tangents(n, dsizes, dmaterials));
  std::vector<material::MaterialTangent> mt(n + 1);
  for (std::size_t k = 0; k <= n; ++k) mt[k] = material::tangent(c.materials[k], dmaterials[k]);
  const Tangents along{dsizes, dmaterials, mt};
  // The tangent starts at zero: the amplitudes before the innermost boundary do not vary with
  // sizes or materials.
  Columns da{};
  for (std::size_t i = 0; i < n; ++i) {
    const BoundaryRecord& r = c.boundaries[i];
    const bool leaves = i > 0 && r.out_of_light != 0;
    if (leaves) [[unlikely]] {
      if (!light::carry(c, i, along, da)) return non_finite_derivative();
    } else if (i > 0) {
      const BoundaryRecord& q = c.boundaries[i - 1];
      // da stands just after boundary i - 1 here and must be brought to the amplitudes recorded
      // before boundary i, or the product below would mix two normalizations.
      small::carry_tangent(q.m, q.before, r.before, da);
    }
    Matrix4 dm;
    if (leaves || r.into_light != 0) [[unlikely]] {
      dm = light::tangent(c, i, along);
    } else {
      dm = boundary_tangent(r, argument_tangents(c, i, along), mt[i].dz, mt[i + 1].dz);
    }
    // Product rule for M before: M takes the tangent carried so far, dM the recorded amplitudes.
    const Columns p = times(r.m, da), q = times(dm, r.before);
    for (int k = 0; k < 8; ++k) da[k] = p[k] + q[k];
  }
  const Block du = small::upper(da), dl = small::lower(da);
  const Block tdu = mul2(c.t, du);
  const Block diff{dl[0] - tdu[0], dl[1] - tdu[1], dl[2] - tdu[2], dl[3] - tdu[3]};
  // With U and L the upper and lower blocks of the final columns, T = L U^-1 gives dT = (dL - T
  // dU) U^-1, and c.b is that right-hand factor.
  const Block dt = mul2(diff, c.b);
  for (Complex z : dt)
    if (!isfinite(z)) return non_finite_derivative();
  return dt;
}

Result<LayerCotangents> sweep_pullback(const MieContext& c, const Block& cotangent) {
  for (Complex z : cotangent)
    if (!isfinite(z)) return Error::invalid("cotangents must be finite");
  const std::size_t n = c.sizes.size();
  LayerCotangents out = workspace_new(n);
  const Block bh = adj2(c.b);
  // The last steps of sweep_pushforward are transposed first: low = cotangent b^H belongs to dL,
  // and -T^H low to dU.
  Block low = mul2(cotangent, bh);
  // Where T lies near the bottom of the doubles, T^H low would fall among
  // the subnormals and lose its digits: the sweep runs on low 2^k (k
  // bringing T^H low to 2^-600, low to at most 2^64) and the cotangents
  // take 2^-k at the end.
  int k = 0;
  {
    double st = 0.0, sl = 0.0;
    for (int q = 0; q < 4; ++q) {
      st = std::fmax(st, largest_part(c.t[q]));
      sl = std::fmax(sl, largest_part(low[q]));
    }
    // The tests for zero and infinity come first, as ilogb gives no usable exponent there. With T
    // near 2^-700 and low near 2^-300 the sum is -1000, and k = min(400, 364) = 364.
    if (st > 0.0 && sl > 0.0 && st <= DBL_MAX && sl <= DBL_MAX && std::ilogb(st) + std::ilogb(sl) < -900) {
      k = std::min(-600 - std::ilogb(st) - std::ilogb(sl), 64 - std::ilogb(sl));
      // The upper limit keeps 2^-k a normal double, 2^-1022 at the least; the lower one forbids
      // scaling down.
      k = std::clamp(k, 0, 1022);
      for (Complex& z : low) z = z * power_of_two(k);
    }
  }
  const Block up = mul2(adj2(c.t), low);
  Columns abar{-up[0], -up[1], low[0], low[1], -up[2], -up[3], low[2], low[3]};
  Units units(c);  // (for shells on their light line)
  // Boundaries run from the outermost inwards; the test before the decrement ends the unsigned
  // index at 0.
  for (std::size_t ii = n; ii-- > 0;) {
    const BoundaryRecord& r = c.boundaries[ii];
    if (ii + 1 < n && c.boundaries[ii + 1].out_of_light != 0) [[unlikely]] {
      if (!light::uncarry(c, ii + 1, units, abar, out)) return non_finite_derivative();
    } else if (ii + 1 < n) {
      // Undoes the carry between boundaries ii and ii + 1, so that abar belongs to the columns
      // just after boundary ii.
      small::carry_cotangent(r.m, r.before, c.boundaries[ii + 1].before, abar);
    }
    if ((ii > 0 && r.out_of_light != 0) || r.into_light != 0) [[unlikely]] {
      light::cotangents(c, ii, units, abar, out);
      // The cotangent must still pass through M^H before the next boundary inwards, as at the end
      // of the ordinary path.
      abar = adjoint_times(r.m, abar);
      continue;
    }
    const double x = c.sizes[ii];
    const Complex zero{};
    auto contract = [&](const Matrix4& dm) { return contracted(abar, dm, r.before); };
    // A unit change of the size moves each argument by z / x and no impedance. The size is real,
    // so only the real part counts.
    out.sizes[ii] = contract(boundary_tangent(r, {r.z[0] / x, r.z[1] / x, r.z[2] / x, r.z[3] / x}, zero, zero)).re;
    for (int side = 0; side < 2; ++side) {
      const std::size_t k = ii + static_cast<std::size_t>(side);
      const Material& m = c.materials[k];
      const Complex nn = material::index(m), zz = material::impedance(m);
      auto direction = [&](Complex arg0, Complex arg1, Complex dz) {
        std::array<Complex, 4> d{};
        d[2 * side] = arg0;
        d[2 * side + 1] = arg1;
        // The contraction is linear in the complex parameter, and its conjugate is the cotangent g
        // for which Re(conj(g) dm) is the change.
        return conj(contract(side == 0 ? boundary_tangent(r, d, dz, zero) : boundary_tangent(r, d, zero, dz)));
      };
      // From n^2 = epsilon mu, dn/depsilon = mu / (2 n), and both arguments move by x dn. For
      // epsilon = 4, mu = 1 that is x / 4, while the impedance 1/2 changes by -1/16.
      const Complex ae = scaled(material::quotient(m.mu, 2.0 * nn), x);
      const Complex am = scaled(material::quotient(m.epsilon, 2.0 * nn), x);
      // Added, not assigned: an inner shell meets two boundaries, as the outer side of one and the
      // inner side of the next.
      out.epsilon[k] += direction(ae, ae, -material::quotient(zz, 2.0 * m.epsilon));
      out.mu[k] += direction(am, am, material::quotient(zz, 2.0 * m.mu));
      out.kappa[k] += direction(Complex{-x, 0.0}, Complex{x, 0.0}, zero);
    }
    // Only after all contractions of this boundary, which need abar on its outer side.
    abar = adjoint_times(r.m, abar);
  }
  if (k != 0) {
    // The sweep is linear in the cotangent, so one factor undoes the scaling of low.
    const double f = power_of_two(-k);
    for (double& v : out.sizes) v *= f;
    for (auto* list : {&out.epsilon, &out.mu, &out.kappa})
      for (Complex& z : *list) z = z * f;
  }
  if (!all_finite_in(out.sizes, out.epsilon, out.mu, out.kappa)) return non_finite_derivative();
  return out;
}

}  // namespace

// A block in lossless form takes the derivatives of that form (reactance.hpp).
Result<Block> pushforward(const MieContext& c, std::span<const double> dsizes, std::span<const Material> dmaterials) {
  if (light::unresolved(c)) [[unlikely]]
    return light::unresolved_derivative();
  const Flux f = flux(c.materials, c.boundaries.back().z);
  if (!f.lossless || !small::lossless_form(c.t, f.basis)) return sweep_pushforward(c, dsizes, dmaterials);
  // A run without the real tangents still reads one size tangent for each boundary, hence zeros of
  // the same length.
  const std::vector<double> none(dsizes.size(), 0.0);
  return small::lossless_pushforward(c.t, f.basis, c.materials.back(), dmaterials, non_finite_derivative(),
                                     [&](std::span<const Material> dm, bool reals) {
                                       return sweep_pushforward(c, reals ? dsizes : std::span<const double>(none), dm);
                                     });
}

Result<LayerCotangents> pullback(const MieContext& c, const Block& cotangent) {
  if (light::unresolved(c)) [[unlikely]]
    return light::unresolved_derivative();
  const Flux f = flux(c.materials, c.boundaries.back().z);
  if (!f.lossless || !small::lossless_form(c.t, f.basis)) return sweep_pullback(c, cotangent);
  // the cotangents of that form are of the size of |T| times the given one:
  // the sweep takes them near one (times 2^-e, lest its products leave the
  // doubles), its results take 2^e again
  auto pull = [&](const Block& bar) -> Result<LayerCotangents> {
    double big = 0.0;
    for (Complex z : bar) big = small::larger(big, largest_part(z));
    // Entries up to 2^300 give e = 300 and enter the sweep near one. For zero or infinite input e
    // stays 0, and the sweep refuses the infinite one.
    const int e = big > 0.0 && big <= DBL_MAX ? std::ilogb(big) : 0;
    Block near;
    for (int k = 0; k < 4; ++k) near[k] = scaled::shifted(bar[k], -e);
    NUVREL_ASSIGN(LayerCotangents g, sweep_pullback(c, near));
    for (double& v : g.sizes) v = std::ldexp(v, e);
    for (auto* list : {&g.epsilon, &g.mu, &g.kappa})
      for (Complex& z : *list) z = scaled::shifted(z, e);
    // Checked again, since the factor 2^e can overflow results that were finite when the sweep
    // tested them.
    if (!all_finite_in(g.sizes, g.epsilon, g.mu, g.kappa)) return non_finite_derivative();
    return g;
  };
  return small::lossless_pullback(c.t, f.basis, c.materials.back(), cotangent, non_finite_derivative(), pull,
                                  [](LayerCotangents& g) -> LayerCotangents& { return g; });
}

}  // namespace nuvrel::coeffs::mie
