#include "nuvrel/coeffs/mie_cyl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "scaled_radial.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs {

namespace mie_cyl {

namespace {

using material::quotient;
using small::adj2;
using small::adjoint_times;
using small::mul2;
using small::times;

constexpr double kSign[2] = {1.0, -1.0};

// sqrt(k^2 - kz^2) on the decaying branch: a negative q with a zero
// imaginary part of either sign (epsilon = 2 - 0j, or a negative k.re) gives
// +i sqrt(-q), so that the outgoing wave decays.
Complex radial_root(double a, double b) {
  if (b == 0.0) {
    if (!std::signbit(a)) return {std::sqrt(a), b};
    return {0.0, std::sqrt(-a)};
  }
  if (a == 0.0) {
    const double t = std::sqrt(std::fabs(b) * 0.5);
    return {t, std::copysign(t, b)};
  }
  const double r = std::hypot(a, b), phi = std::atan2(b, a), sr = std::sqrt(r);
  return {sr * std::cos(phi * 0.5), sr * std::sin(phi * 0.5)};
}

// X^-1 by cofactors after scaling rows and columns to a largest part of 1,
// so entries beyond 1e154 (high orders, small radii) keep a representable
// determinant.
Result<Matrix4> inverse4(const Matrix4& w) {
  auto size = [](Complex z) { return std::fmax(std::fabs(z.re), std::fabs(z.im)); };
  double rs[4], cs[4];
  // Columns first: a regular column may be 1e-300 of its outgoing neighbour.
  for (int c = 0; c < 4; ++c) {
    cs[c] = 0.0;
    for (int r = 0; r < 4; ++r) cs[c] = std::fmax(cs[c], size(w[r + 4 * c]));
    if (cs[c] == 0.0 || std::isinf(cs[c])) return Error::singular();
  }
  for (int r = 0; r < 4; ++r) {
    rs[r] = 0.0;
    for (int c = 0; c < 4; ++c) rs[r] = std::fmax(rs[r], size(w[r + 4 * c] / cs[c]));
    if (rs[r] == 0.0) return Error::singular();
  }
  Complex a[4][4];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) a[r][c] = w[r + 4 * c] / cs[c] / rs[r];
  // 2 x 2 minors of the top and bottom row pairs.
  auto m2 = [&](int r0, int r1, int c0, int c1) { return a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]; };
  Complex cof[4][4];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      int rr[3], cc[3];
      for (int i = 0, k = 0; i < 4; ++i)
        if (i != r) rr[k++] = i;
      for (int j = 0, k = 0; j < 4; ++j)
        if (j != c) cc[k++] = j;
      const Complex minor = a[rr[0]][cc[0]] * m2(rr[1], rr[2], cc[1], cc[2]) -
                            a[rr[0]][cc[1]] * m2(rr[1], rr[2], cc[0], cc[2]) +
                            a[rr[0]][cc[2]] * m2(rr[1], rr[2], cc[0], cc[1]);
      cof[r][c] = ((r + c) % 2 == 0) ? minor : -minor;
    }
  Complex det{};
  for (int c = 0; c < 4; ++c) det += a[0][c] * cof[0][c];
  if (det.re == 0.0 && det.im == 0.0) return Error::singular();
  Matrix4 inv{};
  // (R A C)^-1 = C^-1 A^-1 R^-1, A^-1 = cof^T / det.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) inv[r + 4 * c] = numerics::complex_div(cof[c][r], det) / cs[r] / rs[c];
  return inv;
}

// dW for the direction (dk_0, dk_1, dkz, dR, dZ).
struct Direction {
  std::array<Complex, 2> dk{};
  double dkz = 0.0, dr = 0.0;
  Complex dz{};
};

Matrix4 field_tangent(const Layer& l, std::int32_t m, double kz, double radius, bool innermost, const Direction& d) {
  Matrix4 dw{};
  const double md = static_cast<double>(m);
  for (int h = 0; h < 2; ++h)
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      const sf::Radial& j = l.jet[h][kind];
      const int c = h + 2 * kind;
      const Complex k = l.k[h], kr = l.krho[h], x = l.x[h], dk = d.dk[h];
      const double s = kSign[h];
      const Complex w0 = -quotient(kr * j.f, k);
      const Complex w1 = quotient((-kz * md) * j.f, k * x) + s * j.df;
      const Complex dkr = quotient(k * dk - kz * d.dkz, kr);
      const Complex dx = radius * dkr + d.dr * kr;
      const Complex d0 = -quotient(dkr * j.f + kr * j.df * dx, k) - w0 * quotient(dk, k);
      const Complex d1 = s * j.d2f * dx + quotient(Complex{-md, 0.0}, k * x) *
                                              (d.dkz * j.f + kz * j.df * dx - kz * j.f * (quotient(dk, k) + quotient(dx, x)));
      dw[0 + 4 * c] = d0;
      dw[1 + 4 * c] = d1;
      dw[2 + 4 * c] = -s * quotient(d0 - w0 * quotient(d.dz, l.z), l.z);
      dw[3 + 4 * c] = -s * quotient(d1 - w1 * quotient(d.dz, l.z), l.z);
    }
  return dw;
}

const Error& non_finite_derivative() {
  static const Error e = Error::non_finite("non-finite cylindrical Mie derivative");
  return e;
}


}  // namespace

namespace {

// Wavenumbers, impedance and radial arguments of a layer of helicity h. An
// embedding medium with Re k < 0 <= Im k (double-negative, or chiral with
// kappa > Re n) takes -sqrt(q) unless k_rho is imaginary: Im k_rho >= 0, so
// that its H(1) decays away from the cylinder where the principal root
// grows, and k_rho = k at kz = 0 as for a sphere; a real root takes Im +0,
// the limit from the absorbing side of H(1)'s cut. Every other medium keeps
// the principal root: the layers inside hold J and H(1) alike, and either
// root spans their fields.
[[gnu::always_inline]] inline Status arguments(Layer& l, int h, const Material& mat, Complex n, double radius, double k0,
                                              double kz, bool embedding) {
  const Complex k = (h == 0 ? n - mat.kappa : n + mat.kappa) * k0;
  l.k[h] = k;
  const double a = k.re * k.re - k.im * k.im - kz * kz, b = 2.0 * (k.re * k.im);
  l.krho[h] = radial_root(a, b);
  if (embedding && k.re < 0.0 && k.im >= 0.0 && l.krho[h].re > 0.0)
    l.krho[h] = {-l.krho[h].re, l.krho[h].im == 0.0 ? 0.0 : -l.krho[h].im};
  if (norm(k) == 0.0 || norm(l.krho[h]) == 0.0) return Error::invalid("cylindrical cutoff k_rho=0 is not supported");
  l.x[h] = l.krho[h] * radius;
  return ok_status();
}

bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

Result<Layer> layer(const Material& mat, double radius, bool innermost, double k0, std::int32_t m, double kz,
                    bool embedding) {
  Layer l{};
  const Complex n = material::index(mat);
  l.z = material::impedance(mat);
  for (int h = 0; h < 2; ++h) {
    NUVREL_TRY(arguments(l, h, mat, n, radius, k0, kz, embedding));
    // The helicities of an achiral layer share their argument, and so their jets.
    if (h == 1 && same_bits(l.x[1], l.x[0])) {
      l.jet[1] = l.jet[0];
      continue;
    }
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      NUVREL_ASSIGN(l.jet[h][kind], sf::cylindrical_radial(m, l.x[h], kind == 1));
    }
  }
  return l;
}

namespace {

// The binary exponents of a layer's jets, [helicity][kind].
using Exponents = std::array<std::array<std::int64_t, 2>, 2>;

// A layer with scaled jets (its jets are the mantissas); false where an
// argument or a jet cannot be formed.
bool scaled_layer(const Material& mat, double radius, bool innermost, double k0, std::int32_t m, double kz,
                  bool embedding, Layer& l, Exponents& e) {
  l = Layer{};
  e = {};
  const Complex n = material::index(mat);
  l.z = material::impedance(mat);
  for (int h = 0; h < 2; ++h) {
    if (!arguments(l, h, mat, n, radius, k0, kz, embedding).ok()) return false;
    if (h == 1 && same_bits(l.x[1], l.x[0])) {
      l.jet[1] = l.jet[0];
      e[1] = e[0];
      continue;
    }
    scaled::Jet jets[2];
    if (!scaled::cylindrical_jets(m, l.x[h], jets[0], jets[1])) return false;
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      l.jet[h][kind] = jets[kind].m;
      e[h][kind] = jets[kind].e;
    }
  }
  return true;
}

void shift(sf::Radial& j, std::int64_t e) {
  j = {scaled::shifted(j.f, e), scaled::shifted(j.df, e), scaled::shifted(j.d2f, e)};
}

// Whether an argument of a layer leaves the range of the plain sweep.
bool beyond(const Layer& l) {
  return std::fabs(l.x[0].im) > scaled::kImagLimit || std::fabs(l.x[1].im) > scaled::kImagLimit;
}

// The plain sweep, which gives way (exceeded set) where an argument leaves
// its range; the same to its end; the sweep in scaled bases.
enum class Sweep { plain_first, plain, scaled };

// A gap between the scales of the embedding medium's regular and outgoing
// columns beyond which T lies below the smallest double.
constexpr std::int64_t kUnderflowGap = -1200;

// The layers on both sides of boundary e in scaled bases; carried holds
// the exponents of the inner medium's columns from its inner boundary and
// takes those of the outer medium, gap that of the embedding medium's
// regular columns below its outgoing ones where T underflows. False where a
// layer cannot be formed, or its exponents (but the core's) are beyond the
// countable ones.
[[gnu::noinline]] bool scaled_pair(std::span<const Material> materials, std::size_t e, double r, double k0,
                                   std::int32_t m, double kz, bool last, Layer& inner, Layer& outer,
                                   Exponents& carried, std::int64_t& gap) {
  const bool core = e == 0;
  Exponents ei, eo;
  if (!scaled_layer(materials[e], r, core, k0, m, kz, false, inner, ei) ||
      !scaled_layer(materials[e + 1], r, false, k0, m, kz, last, outer, eo))
    return false;
  for (int h = 0; h < 2; ++h)
    for (int kind = 0; kind < 2; ++kind)
      if (!scaled::countable(eo[h][kind]) || (!core && !scaled::countable(ei[h][kind]))) return false;
  if (!core) {
    const std::int64_t g = std::max({ei[0][0] + carried[0][0], ei[0][1] + carried[0][1], ei[1][0] + carried[1][0],
                                     ei[1][1] + carried[1][1]});
    for (int h = 0; h < 2; ++h)
      for (int kind = 0; kind < 2; ++kind) shift(inner.jet[h][kind], ei[h][kind] + carried[h][kind] - g);
  }
  if (last) {
    // one factor for all columns, unless the regular ones lie so far below
    // the outgoing ones that T underflows: then one per kind, and T and A^-1
    // from the ratio of the two (both zero, as the sweep checks)
    const std::int64_t regular = std::max(eo[0][0], eo[1][0]), outgoing = std::max(eo[0][1], eo[1][1]);
    if (regular - outgoing < kUnderflowGap) gap = regular - outgoing;
    for (int h = 0; h < 2; ++h)
      for (int kind = 0; kind < 2; ++kind)
        shift(outer.jet[h][kind],
              eo[h][kind] - (gap != 0 ? (kind == 0 ? regular : outgoing) : std::max(regular, outgoing)));
  }
  for (int h = 0; h < 2; ++h)
    for (int kind = 0; kind < 2; ++kind) carried[h][kind] = -eo[h][kind];
  return true;
}

// The sweep from the core outwards into c. Scaled, every column of a
// layer's field matrix is taken in a basis of its own (W_out^-1 W_in then
// maps scaled amplitudes to scaled ones, and the derivatives, linear in the
// jets, follow): a shell's columns are of order one at its inner boundary
// and keep those scales to its outer one, where one factor for the boundary
// takes up the attenuation across the shell; the core's are free, and the
// embedding medium takes one factor for all its columns, so that T keeps
// its scale.
[[gnu::always_inline]] inline Status sweep(MieCylContext& c, double kz, std::int32_t m, double k0,
                                           std::span<const double> radii, std::span<const Material> materials, Sweep how,
                                           bool& exceeded) {
  c.radii.assign(radii.begin(), radii.end());
  c.materials.assign(materials.begin(), materials.end());
  c.order = static_cast<std::uint64_t>(m + 128);
  c.kz = kz;
  c.k0 = k0;
  c.boundaries.clear();
  c.shells.clear();
  c.boundaries.reserve(radii.size());
  c.shells.reserve(radii.size() - 1);
  Columns state{};
  state[0] = 1.0;
  state[5] = 1.0;
  Exponents carried{};   // of the inner medium's columns, from its inner boundary
  std::int64_t gap = 0;  // of the embedding medium's regular columns below its outgoing ones
  for (std::size_t e = 0; e < radii.size(); ++e) {
    const double r = radii[e];
    const bool core = e == 0, last = e + 1 == radii.size();
    Layer inner;
    Boundary b{};
    if (how != Sweep::scaled) {
      NUVREL_ASSIGN(inner, layer(materials[e], r, core, k0, m, kz, false));
      NUVREL_ASSIGN(b.outer, layer(materials[e + 1], r, false, k0, m, kz, last));
      if (how == Sweep::plain_first && (beyond(inner) || beyond(b.outer))) {
        exceeded = true;
        return Error::singular();
      }
    } else if (!scaled_pair(materials, e, r, k0, m, kz, last, inner, b.outer, carried, gap)) {
      return Error::singular();
    }
    NUVREL_ASSIGN(b.outer_inverse, inverse4(field_matrix(b.outer, m, kz, false)));
    b.transfer = small::times(b.outer_inverse, field_matrix(inner, m, kz, core));
    if (!core) small::rebase(state, b.transfer);
    b.before = state;
    state = small::times(b.transfer, state);
    if (core) {
      static_cast<Layer&>(c.core) = inner;
    } else {
      c.shells.push_back(inner);
    }
    c.boundaries.push_back(b);
  }
  NUVREL_ASSIGN(const small::Solved solved, small::solve_columns(state));
  c.ainv = solved.b;
  c.t = solved.t;
  if (gap != 0) {
    // amplitudes of the embedding medium in bases 2^gap apart: T = 2^gap B
    // A^-1 and its tangent (2^gap dB - T dA) A^-1 vanish alike, and the
    // recorded A^-1 2^gap makes the derivatives give that zero
    for (int k = 0; k < 4; ++k) {
      c.ainv[k] = scaled::shifted(c.ainv[k], gap);
      c.t[k] = scaled::shifted(c.t[k], gap);
      if (!(c.ainv[k] == Complex{}) || !(c.t[k] == Complex{})) return Error::singular();
    }
  }
  return ok_status();
}

// The sweep in scaled bases where the plain one failed with st (or gave
// way, exceeded), and then the plain one to its end; st where it failed.
[[gnu::cold, gnu::noinline]] Status rescue(MieCylContext& c, double kz, std::int32_t m, double k0,
                                           std::span<const double> radii, std::span<const Material> materials,
                                           bool exceeded, Status st) {
  for (const Sweep how : {Sweep::scaled, Sweep::plain}) {
    if (how == Sweep::plain && !exceeded) break;
    Status again = sweep(c, kz, m, k0, radii, materials, how, exceeded);
    if (again.ok() || how == Sweep::plain) return again;
  }
  return st;
}

}  // namespace

Matrix4 field_matrix(const Layer& l, std::int32_t m, double kz, bool innermost) {
  Matrix4 w{};
  for (int h = 0; h < 2; ++h)
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      const sf::Radial& j = l.jet[h][kind];
      const int c = h + 2 * kind;
      const double s = kSign[h];
      const Complex w0 = -quotient(l.krho[h] * j.f, l.k[h]);
      const Complex w1 = quotient((-kz * static_cast<double>(m)) * j.f, l.k[h] * l.x[h]) + s * j.df;
      w[0 + 4 * c] = w0;
      w[1 + 4 * c] = w1;
      w[2 + 4 * c] = quotient(-s * w0, l.z);
      w[3 + 4 * c] = quotient(-s * w1, l.z);
    }
  return w;
}

}  // namespace mie_cyl

Result<MieCylContext> mie_cyl_coefficients(double kz, std::int32_t m, double k0, std::span<const double> radii,
                                           std::span<const Material> materials) {
  NUVREL_TRY(material::validate_layers(radii, materials));
  if (!std::isfinite(kz) || !(std::isfinite(k0) && k0 > 0.0) || m < -128 || m > 128)
    return Error::invalid("require finite kz, positive k0 and |m| <= 128");
  // the radial functions as they are, unless an argument's values leave the
  // range or that sweep fails; then in scaled bases (the plain sweep's error
  // where both fail)
  MieCylContext c;
  bool exceeded = false;
  Status st = mie_cyl::sweep(c, kz, m, k0, radii, materials, mie_cyl::Sweep::plain_first, exceeded);
  if (!st.ok()) NUVREL_TRY(mie_cyl::rescue(c, kz, m, k0, radii, materials, exceeded, std::move(st)));
  return c;
}

namespace mie_cyl {

namespace {

// dk for a material tangent and a k0 tangent, for the two helicities of a layer.
std::array<Complex, 2> wavenumber_tangent(const Layer& l, const material::MaterialTangent& t, double k0, double dk0) {
  return {(t.dn - t.dkappa) * k0 + l.k[0] * (dk0 / k0), (t.dn + t.dkappa) * k0 + l.k[1] * (dk0 / k0)};
}

}  // namespace

Result<Block> pushforward(const MieCylContext& c, double dkz, double dk0, std::span<const double> dradii,
                          std::span<const Material> dmaterials) {
  const std::size_t n = c.radii.size();
  NUVREL_TRY(material::check_tangents(n, dradii, dmaterials));
  if (!std::isfinite(dkz) || !std::isfinite(dk0)) return Error::invalid("wavenumber tangents must be finite");
  std::vector<material::MaterialTangent> mt(n + 1);
  for (std::size_t k = 0; k <= n; ++k) mt[k] = material::tangent(c.materials[k], dmaterials[k]);
  const std::int32_t m = c.m();
  Columns dm{};
  for (std::size_t e = 0; e < n; ++e) {
    const Boundary& b = c.boundaries[e];
    if (e > 0) {
      const Boundary& q = c.boundaries[e - 1];
      small::carry_tangent(q.transfer, q.before, b.before, dm);
    }
    const Layer& in = c.inner(e);
    const Direction di{wavenumber_tangent(in, mt[e], c.k0, dk0), dkz, dradii[e], mt[e].dz};
    const Direction dout{wavenumber_tangent(b.outer, mt[e + 1], c.k0, dk0), dkz, dradii[e], mt[e + 1].dz};
    const Matrix4 dwin = field_tangent(in, m, c.kz, c.radii[e], e == 0, di);
    const Matrix4 dwout = field_tangent(b.outer, m, c.kz, c.radii[e], false, dout);
    const Matrix4 prod = times(dwout, b.transfer);
    Matrix4 diff;
    for (int k = 0; k < 16; ++k) diff[k] = dwin[k] - prod[k];
    const Matrix4 dte = times(b.outer_inverse, diff);
    const Columns p = times(dte, b.before), q = times(b.transfer, dm);
    for (int k = 0; k < 8; ++k) dm[k] = p[k] + q[k];
  }
  const Block ta = mul2(c.t, small::upper(dm));
  const Block db = small::lower(dm);
  const Block dt = mul2({db[0] - ta[0], db[1] - ta[1], db[2] - ta[2], db[3] - ta[3]}, c.ainv);
  for (Complex z : dt)
    if (!isfinite(z)) return non_finite_derivative();
  return dt;
}

Result<Cotangents> pullback(const MieCylContext& c, const Block& cotangent) {
  for (Complex z : cotangent)
    if (!isfinite(z)) return Error::invalid("cotangent must be finite");
  const std::size_t n = c.radii.size();
  Cotangents out{material::cotangents_new(n), 0.0, 0.0};
  const Block bbar = mul2(cotangent, adj2(c.ainv));
  const Block abar = mul2(adj2(c.t), bbar);
  Columns mbar{-abar[0], -abar[1], bbar[0], bbar[1], -abar[2], -abar[3], bbar[2], bbar[3]};
  const std::int32_t m = c.m();
  for (std::size_t e = n; e-- > 0;) {
    const Boundary& b = c.boundaries[e];
    if (e + 1 < n) small::carry_cotangent(b.transfer, b.before, c.boundaries[e + 1].before, mbar);
    const Matrix4 tbar = small::outer(mbar, b.before);
    const Matrix4 winbar = adjoint_times(b.outer_inverse, tbar);
    // W_out bar = -W_in bar T_e^H.
    Matrix4 woutbar{};
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 4; ++row) {
        Complex s{};
        for (int k = 0; k < 4; ++k) s += winbar[row + 4 * k] * conj(b.transfer[col + 4 * k]);
        woutbar[row + 4 * col] = -s;
      }
    for (int side = 0; side < 2; ++side) {
      const Layer& l = side == 0 ? c.inner(e) : b.outer;
      const bool innermost = side == 0 && e == 0;
      const Matrix4& g = side == 0 ? winbar : woutbar;
      const std::size_t k = e + static_cast<std::size_t>(side);
      const Material& mat = c.materials[k];
      auto contract = [&](const Direction& d) {
        const Matrix4 dw = field_tangent(l, m, c.kz, c.radii[e], innermost, d);
        Complex s{};
        for (int i = 0; i < 16; ++i) s += g[i] * conj(dw[i]);
        return s;
      };
      const Complex nn = material::index(mat), zz = l.z;
      Direction d{};
      d.dr = 1.0;
      out.layers.sizes[e] += contract(d).re;
      d = {};
      d.dkz = 1.0;
      out.kz += contract(d).re;
      d = {};
      d.dk = {nn - mat.kappa, nn + mat.kappa};
      out.k0 += contract(d).re;
      const Complex ae = quotient(mat.mu, 2.0 * nn) * c.k0, am = quotient(mat.epsilon, 2.0 * nn) * c.k0;
      out.layers.epsilon[k] += contract({{ae, ae}, 0.0, 0.0, -quotient(zz, 2.0 * mat.epsilon)});
      out.layers.mu[k] += contract({{am, am}, 0.0, 0.0, quotient(zz, 2.0 * mat.mu)});
      out.layers.kappa[k] += contract({{Complex{-c.k0, 0.0}, Complex{c.k0, 0.0}}, 0.0, 0.0, Complex{}});
    }
    mbar = adjoint_times(b.transfer, mbar);
  }
  bool finite = std::isfinite(out.kz) && std::isfinite(out.k0);
  for (double v : out.layers.sizes) finite = finite && std::isfinite(v);
  for (const auto* list : {&out.layers.epsilon, &out.layers.mu, &out.layers.kappa})
    for (Complex z : *list) finite = finite && isfinite(z);
  if (!finite) return non_finite_derivative();
  return out;
}

}  // namespace mie_cyl

}  // namespace nuvrel::coeffs
