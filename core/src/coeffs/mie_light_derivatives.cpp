// The derivatives of a Mie record at its boundaries out of and into shells
// on their light line (mie_light.hpp): the same formulas as the values, in
// first-order jets along each tangent.
#include "mie_derivatives.hpp"
#include "mie_light.hpp"

namespace nuvrel::coeffs::mie::light {

namespace {

using Dual = numerics::Jet<1>;
using numerics::jet::dual;
using small::adj2;
using small::mul2;

// Shell i on its light line along t.
Shell<Dual> shell(const MieContext& c, std::size_t i, const Tangents& t) {
  const Material a = material::absorbing_side(c.materials[i]);
  const Material& d = t.materials[i];
  return {dual(a.epsilon, d.epsilon),
          dual(a.mu, d.mu),
          dual(a.kappa, d.kappa),
          dual(material::index(c.materials[i]), t.derived[i].dn),
          dual(material::impedance(c.materials[i - 1]), t.derived[i - 1].dz),
          dual(Complex(c.sizes[i - 1]), Complex(t.sizes[i - 1])),
          dual(Complex(c.sizes[i]), Complex(t.sizes[i]))};
}

// dM of boundary i out of a light shell of degree l along t.
Matrix4 out_of_tangent(const MieContext& c, std::size_t i, std::uint32_t l, const Tangents& t) {
  const BoundaryRecord& r = c.boundaries[i];
  Outside<Dual> o;
  const std::array<Complex, 4> dz = argument_tangents(c, i, t);
  for (int h = 0; h < 2; ++h) {
    const RadialSet& s = r.radial[2 + h];
    const Complex d = dz[2 + h];
    o.j[h] = dual(s.j, s.dj * d);
    o.jr[h] = dual(s.jr, s.djr * d);
    o.h[h] = dual(s.h, s.dh * d);
    o.hr[h] = dual(s.hr, s.dhr * d);
    o.z[h] = dual(r.z[2 + h], d);
  }
  o.impedance = dual(r.z_out, t.derived[i + 1].dz);
  const std::array<Dual, 16> m = boundary(l, shell(c, i, t), o);
  Matrix4 dm;
  for (int k = 0; k < 16; ++k) dm[k] = m[k].d[0];
  return dm;
}

// dM of boundary i into a light shell from an ordinary medium inside.
Matrix4 into_tangent(const BoundaryRecord& r, const std::array<Complex, 4>& dz) {
  RadialSet d[2];
  for (int h = 0; h < 2; ++h) {
    const RadialSet& s = r.radial[h];
    d[h].j = s.dj * dz[h];
    d[h].jr = s.djr * dz[h];
    d[h].h = s.dh * dz[h];
    d[h].hr = s.dhr * dz[h];
  }
  Matrix4 dm;
  into(d[0], d[1], dm);
  return dm;
}

// What the columns before boundary i out of a light shell take from those
// after boundary i - 1 (y): S = U^-1, R = L S and Lambda with its tangent;
// false where the record's columns do not allow it.
struct LightBasis {
  Block s, r, lambda, dlambda;
};
// Its S and R, whatever the tangent: false where the upper block of the
// columns has no inverse.
bool light_frame(const MieContext& c, std::size_t i, LightBasis& b) {
  const BoundaryRecord& q = c.boundaries[i - 1];
  return frame(small::times(q.m, q.before), b.s, b.r);
}
// Its Lambda and dLambda along t.
void light_scaling(const MieContext& c, std::size_t i, const Tangents& t, LightBasis& b) {
  const auto lam = scaling(shell(c, i, t));
  for (int k = 0; k < 4; ++k) {
    b.lambda[k] = lam[k].v;
    b.dlambda[k] = lam[k].d[0];
  }
}

Block sum2(const Block& a, const Block& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; }
Block minus2(const Block& a, const Block& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]}; }
Columns stacked(const Block& u, const Block& l) { return {u[0], u[1], l[0], l[1], u[2], u[3], l[2], l[3]}; }

// The tangent of [I; R Lambda] for a tangent da of the columns y:
// [0; (dL - R dU) S Lambda + R dLambda].
Columns light_carried(const LightBasis& b, const Columns& da) {
  const Block x = mul2(minus2(small::lower(da), mul2(b.r, small::upper(da))), b.s);
  return stacked(Block{}, sum2(mul2(x, b.lambda), mul2(b.r, b.dlambda)));
}

// Its adjoint (without the dLambda term): the cotangent of y from that of
// [I; R Lambda], Y_L = A_L (S Lambda)^H, Y_U = -R^H Y_L.
Columns light_uncarried(const LightBasis& b, const Columns& abar) {
  const Block yl = mul2(small::lower(abar), adj2(mul2(b.s, b.lambda)));
  const Block yu = mul2(adj2(b.r), yl);
  return stacked(Block{-yu[0], -yu[1], -yu[2], -yu[3]}, yl);
}

}  // namespace

bool uncarry(const MieContext& c, std::size_t i, Units& units, Columns& abar, LayerCotangents& out) {
  LightBasis b;
  if (!light_frame(c, i, b)) return false;
  const Complex zero{};
  units.each(i - 1, i - 1, [&](const Tangents& t, Unit u) {
    if (u.what == 0 || (u.index + 1 == i && u.what == 3)) return;
    light_scaling(c, i, t, b);
    const Columns q = stacked(Block{}, mul2(b.r, b.dlambda));
    Complex s{};
    for (int k = 0; k < 8; ++k)
      if (!(abar[k] == zero)) s += conj(abar[k]) * q[k];
    Units::add(out, u, s);
  });
  abar = light_uncarried(b, abar);
  return true;
}

bool carry(const MieContext& c, std::size_t i, const Tangents& t, Columns& da) {
  LightBasis b;
  light_scaling(c, i, t, b);
  if (!light_frame(c, i, b)) return false;
  da = light_carried(b, da);
  return true;
}

Matrix4 tangent(const MieContext& c, std::size_t i, const Tangents& t) {
  const BoundaryRecord& r = c.boundaries[i];
  if (i > 0 && r.out_of_light != 0) return out_of_tangent(c, i, r.out_of_light, t);
  return into_tangent(r, argument_tangents(c, i, t));
}

void cotangents(const MieContext& c, std::size_t i, Units& units, const Columns& abar, LayerCotangents& out) {
  const BoundaryRecord& r = c.boundaries[i];
  if (i > 0 && r.out_of_light != 0) {
    units.each(i - 1, i, [&](const Tangents& t, Unit u) {
      Units::add(out, u, contracted(abar, out_of_tangent(c, i, r.out_of_light, t), r.before));
    });
    return;
  }
  units.each(i, i, [&](const Tangents& t, Unit u) {
    if (u.what == 0 || u.index == i)
      Units::add(out, u, contracted(abar, into_tangent(r, argument_tangents(c, i, t)), r.before));
  });
}

}  // namespace nuvrel::coeffs::mie::light
