#include "mie_light.hpp"

#include <cmath>

#include "nuvrel/numerics/light_line.hpp"

namespace nuvrel::coeffs::mie::light {

namespace {

using Dual = numerics::Jet<1>;
using numerics::jet::dual;

// The operations the shell's formulas take, for values and for tangents.
inline Complex lift(Complex z, const Complex*) { return z; }
inline Dual lift(Complex z, const Dual*) { return Dual::constant(z); }
template <class T>
T constant(Complex z) {
  return lift(z, static_cast<const T*>(nullptr));
}
template <class T>
T constant(double x) {
  return constant<T>(Complex{x, 0.0});
}

inline Complex power(Complex z, std::int32_t k) { return numerics::cpowi(z, k); }
inline Dual power(const Dual& z, std::int32_t k) { return numerics::jet::powi(z, k); }
inline Complex times(Complex z, double a) { return z * a; }
inline Dual times(const Dual& z, double a) { return a * z; }
using numerics::jet::settled;
inline Complex value_of(Complex z) { return z; }
inline Complex value_of(const Dual& z) { return z.v; }

// A function of q at q0 and q1 and its divided difference (f(q0) - f(q1)) /
// (q0 - q1) (f'(q0) where they are equal).
template <class T>
struct Pair {
  T at0, at1, dd;
};

// f(b) g(a) as a pair: (f g)[q0, q1] = f[q0, q1] g(q0) + f(q1) g[q0, q1].
template <class T>
Pair<T> product(const Pair<T>& f, const Pair<T>& g) {
  return {f.at0 * g.at0, f.at1 * g.at1, f.dd * g.at0 + f.at1 * g.dd};
}
template <class T>
Pair<T> difference(const Pair<T>& a, const Pair<T>& b) {
  return {a.at0 - b.at0, a.at1 - b.at1, a.dd - b.dd};
}
template <class T>
Pair<T> scaled_pair(const Pair<T>& a, const T& f) {
  return {a.at0 * f, a.at1 * f, a.dd * f};
}

// j, (z j)' / z, h, (z h)' / z at z (with their tangents for a jet); NaN
// where they cannot be formed.
template <class T>
struct Sets {
  T j, jr, h, hr;
};
inline Sets<Complex> sets_of(std::uint32_t l, Complex z) {
  const Result<RadialSet> r = radial_set(l, z);
  if (!r.ok()) {
    const Complex nan{NAN, NAN};
    return {nan, nan, nan, nan};
  }
  const RadialSet& s = r.value();
  return {s.j, s.jr, s.h, s.hr};
}
inline Sets<Dual> sets_of(std::uint32_t l, const Dual& z) {
  const Result<RadialSet> r = radial_set(l, z.v);
  const Complex nan{NAN, NAN};
  if (!r.ok()) return {dual(nan, nan), dual(nan, nan), dual(nan, nan), dual(nan, nan)};
  const RadialSet& s = r.value();
  const Complex d = z.d[0];
  return {dual(s.j, s.dj * d), dual(s.jr, s.djr * d), dual(s.h, s.dh * d), dual(s.hr, s.dhr * d)};
}

// The solutions at size x of both helicities' radial equation (x f)'' + (q
// - l (l + 1) / x^2) x f = 0, q = index^2, without their powers of x:
//   u1 = x^l F1(y),  F1 = (2l + 1)!! j_l(k x) / (k x)^l = sum_k (-y/2)^k / (k! (2l + 3) ... (2l + 2k + 1)),
//   u2 = x^-(l+1) F2(y),  F2 = -(k x)^(l+1) y_l(k x) / (2l - 1)!! = sum_k (-y/2)^k / (k! (1 - 2l) ... (2k - 1 - 2l)),
// y = q x^2 (DLMF 10.53.1, 10.53.2), and v = (x u)' / x of each: x^(l-1)
// G1 with G1 = sum (l + 1 + 2k) c_k y^k, x^-(l+2) G2 with G2 = sum (2k - l)
// d_k y^k. Each at q0 and q1 with its divided difference; {F1, G1, F2, G2}.
template <class T>
std::array<Pair<T>, 4> solutions(std::uint32_t l, const T& q0, const T& q1, const T& x) {
  const double ld = static_cast<double>(l);
  const T x2 = x * x, y0 = q0 * x2, y1 = q1 * x2;
  const T one = constant<T>(1.0);
  T p0 = one, p1 = one, h = constant<T>(0.0);  // y0^k, y1^k, (y0^k - y1^k) / (q0 - q1)
  Pair<T> f1{one, one, constant<T>(0.0)}, f2 = f1;
  Pair<T> g1{constant<T>(ld + 1.0), constant<T>(ld + 1.0), constant<T>(0.0)};
  Pair<T> g2{constant<T>(-ld), constant<T>(-ld), constant<T>(0.0)};
  double c = 1.0, d = 1.0;
  for (std::uint32_t k = 1; k < 400; ++k) {
    const double kd = static_cast<double>(k);
    h = y0 * h + x2 * p1;
    p0 = p0 * y0;
    p1 = p1 * y1;
    c *= -0.5 / (kd * (2.0 * ld + 2.0 * kd + 1.0));
    d *= -0.5 / (kd * (2.0 * kd - 1.0 - 2.0 * ld));
    const double cg = c * (ld + 1.0 + 2.0 * kd), dg = d * (2.0 * kd - ld);
    const T t[4][3] = {{times(p0, c), times(p1, c), times(h, c)},
                       {times(p0, cg), times(p1, cg), times(h, cg)},
                       {times(p0, d), times(p1, d), times(h, d)},
                       {times(p0, dg), times(p1, dg), times(h, dg)}};
    Pair<T>* sums[4] = {&f1, &g1, &f2, &g2};
    bool done = true;
    for (int s = 0; s < 4; ++s) {
      Pair<T>& p = *sums[s];
      p.at0 = p.at0 + t[s][0];
      p.at1 = p.at1 + t[s][1];
      p.dd = p.dd + t[s][2];
      done = done && settled(t[s][0], p.at0) && settled(t[s][1], p.at1) && settled(t[s][2], p.dd);
    }
    if (done) break;
  }
  return {f1, g1, f2, g2};
}

// Psi, the transfer of (f, (x f)' / x) from the inner size a to the outer
// size b, of each helicity: its average over both helicities and its
// divided difference over their q = (n -+ kappa)^2, entries 11, 12, 21, 22;
// all times one power of two 2^-s that keeps them within the doubles (the
// regular solutions grow as R^l across the shell, R = b / a: a thick shell
// at a high degree passes the largest double). Psi = Phi(b) adj Phi(a) /
// det Phi(a) with Phi = [[u1, u2], [v1, v2]] and F1 G2 - F2 G1 = -(2l + 1):
//   Psi11 = c (R^l F1(b) G2(a) - R^-(l+1) F2(b) G1(a)),
//   Psi12 = c a (R^-(l+1) F2(b) F1(a) - R^l F1(b) F2(a)),
//   Psi21 = c / b (R^l G1(b) G2(a) - R^-(l+1) G2(b) G1(a)),
//   Psi22 = c a / b (R^-(l+1) G2(b) F1(a) - R^l G1(b) F2(a)),  c = -1 / (2l + 1).
template <class T>
struct Transfer {
  std::array<T, 4> mean, dd;
};

// R^l 2^-s and R^-(l+1) 2^-s with 2^s the power of two of R to the l: the
// larger of order one, the smaller as far below as it is (0 once it leaves
// the doubles, where it is beyond the larger's rounding).
template <class T>
std::array<T, 2> growth(std::uint32_t l, const T& r) {
  const int e = std::ilogb(abs(value_of(r)));
  const T m = times(r, std::ldexp(1.0, -e));  // exactly
  const T up = power(m, static_cast<std::int32_t>(l));
  const T down = times(power(m, -static_cast<std::int32_t>(l) - 1), std::ldexp(1.0, -e));
  return {up, times(down, std::ldexp(1.0, -e * static_cast<int>(2 * l)))};
}

// The four entries of each helicity's Psi from the solutions at both sizes,
// as pairs over the helicities.
template <class T>
std::array<Pair<T>, 4> psi_pairs(std::uint32_t l, const T& q0, const T& q1, const T& a, const T& b) {
  const auto sa = solutions(l, q0, q1, a), sb = solutions(l, q0, q1, b);
  const auto g = growth(l, b / a);
  const Pair<T>&f1a = sa[0], &g1a = sa[1], &f2a = sa[2], &g2a = sa[3];
  const Pair<T>&f1b = sb[0], &g1b = sb[1], &f2b = sb[2], &g2b = sb[3];
  auto grown = [&](const Pair<T>& up, const Pair<T>& down, const T& f) {
    const Pair<T> p = difference(scaled_pair(up, g[0]), scaled_pair(down, g[1]));
    return scaled_pair(p, f);
  };
  const T c = constant<T>(-1.0 / (2.0 * static_cast<double>(l) + 1.0));
  const T ca = -(c * a);
  return {grown(product(f1b, g2a), product(f2b, g1a), c), grown(product(f1b, f2a), product(f2b, f1a), ca),
          grown(product(g1b, g2a), product(g2b, g1a), c / b), grown(product(g1b, f2a), product(g2b, f1a), ca / b)};
}

// One helicity's Psi (index k, not near its light line) from its radial
// functions at k a and k b, times the same 2^-s as the other's: with Phi =
// [[j, h], [k jr, k hr]] and det Phi(a) = i / (k a^2),
//   Psi11 = -i (k a)^2 (j_b hr_a - h_b jr_a),  Psi12 = -i k a^2 (h_b j_a - j_b h_a),
//   Psi21 = -i k^3 a^2 (jr_b hr_a - hr_b jr_a),  Psi22 = -i (k a)^2 (hr_b j_a - jr_b h_a).
// Not finite where a radial function is not.
template <class T>
std::array<T, 4> radial_psi(std::uint32_t l, const T& k, const T& a, const T& b) {
  const Sets<T> sa = sets_of(l, k * a), sb = sets_of(l, k * b);
  const double f = std::ldexp(1.0, -std::ilogb(abs(value_of(b / a))) * static_cast<int>(l));
  const T w = constant<T>(Complex{0.0, -f}) * (k * a * a);
  const T w2 = w * k;
  return {w2 * (sb.j * sa.hr - sb.h * sa.jr), w * (sb.h * sa.j - sb.j * sa.h), w2 * k * (sb.jr * sa.hr - sb.hr * sa.jr),
          w2 * (sb.hr * sa.j - sb.jr * sa.h)};
}

// Whether helicity index k (the other's k_other) of a shell of outer size x
// takes its radial functions: past 4 / x the series of both lose digits as
// e^|k x|, and those of an index twice the other's are apart from them.
bool radial_route(Complex k, Complex k_other, double x) { return abs(k) * x > 4.0 && abs(k) >= 2.0 * abs(k_other); }

template <class T>
Transfer<T> transfer(std::uint32_t l, const T& n0, const T& n1, const T& a, const T& b) {
  const T q0 = n0 * n0, q1 = n1 * n1;
  const double x = abs(value_of(b));
  const bool radial[2] = {radial_route(value_of(n0), value_of(n1), x), radial_route(value_of(n1), value_of(n0), x)};
  Transfer<T> out;
  if (!radial[0] && !radial[1]) [[likely]] {
    const auto psi = psi_pairs(l, q0, q1, a, b);
    for (int k = 0; k < 4; ++k) {
      out.mean[k] = times(psi[k].at0 + psi[k].at1, 0.5);
      out.dd[k] = psi[k].dd;
    }
    return out;
  }
  // one helicity far from the other: each Psi on its own, their divided
  // difference as it stands
  std::array<T, 4> p[2];
  for (int h = 0; h < 2; ++h) {
    const T& nh = h == 0 ? n0 : n1;
    if (radial[h]) {
      p[h] = radial_psi(l, nh, a, b);
    } else {
      const T q = nh * nh;
      const auto psi = psi_pairs(l, q, q, a, b);
      for (int k = 0; k < 4; ++k) p[h][k] = psi[k].at0;
    }
  }
  const T dq = q0 - q1;
  for (int k = 0; k < 4; ++k) {
    out.mean[k] = times(p[0][k] + p[1][k], 0.5);
    out.dd[k] = (p[0][k] - p[1][k]) / dq;
  }
  return out;
}

constexpr double kSigma[2] = {1.0, -1.0};

// The bits by which the two helicities' transfers across a shell from a to
// b part in size, at the worst degree, where one helicity (index k) takes
// its radial functions: the other, near its light line, grows as R^l (R = b
// / a); the one of index k alike beyond l ~ |k| b, about as (e / 2)^|k b|
// less at l ~ |k| b, by O(1) below |k| a, and as e^(Im k (b - a)) in a lossy
// shell. The shell's coordinates hold both helicities in each column (its
// fields at a), so the smaller one's part keeps the digits it is apart.
double parted_growth(Complex k, double a, double b) {
  const double r = std::log2(b / a), m = abs(k);
  const double grown = std::fmax((m * a + 1.0) * r, m * b * std::log2(0.5 * M_E));
  return std::fmax(grown, std::fabs(k.im) * (b - a) * M_LOG2E);
}

// Whether shell i's own material and sizes put it near its line (never the core).
bool near_line(std::span<const double> sizes, std::span<const Material> materials, std::size_t i) {
  if (i == 0) return false;
  const Material& m = materials[i];
  const Complex n = material::index(m), k = material::absorbing_side(m).kappa;
  const Complex nh[2] = {n - k, n + k};
  const double a0 = abs(nh[0]), a1 = abs(nh[1]), x = sizes[i];
  if (!(numerics::near_light_line(nh[0], 1.0) || numerics::near_light_line(nh[1], 1.0))) return false;
  // each helicity's series within 4 / x (1 / x for a shell past 64 times its
  // inner size, where the ordinary bases keep more digits beyond), or its
  // radial functions where the two helicities' growths across the shell stay
  // within parted_growth's bound
  const double reach = x <= 64.0 * sizes[i - 1] ? 4.0 : 1.0;
  for (int h = 0; h < 2; ++h) {
    const double ah = h == 0 ? a0 : a1;
    if (ah * x <= reach) continue;
    if (!radial_route(nh[h], nh[1 - h], x) || !(parted_growth(nh[h], sizes[i - 1], x) <= 6.0)) return false;
  }
  return true;
}

}  // namespace

bool on_line(std::span<const double> sizes, std::span<const Material> materials, std::size_t i) {
  if (i == 0 || i >= sizes.size() || !near_line(sizes, materials, i)) return false;
  return !near_line(sizes, materials, i - 1) && !(i + 1 < sizes.size() && near_line(sizes, materials, i + 1));
}

bool unresolved(const MieContext& c) {
  for (std::size_t i = 1; i + 1 < c.materials.size() && i < c.boundaries.size(); ++i) {
    const BoundaryRecord& r = c.boundaries[i];
    if (r.out_of_light != 0) continue;
    const double least = 0x1p-46 * c.sizes[i] * c.sizes[i];  // (2^-23 x)^2 of its arguments (n -+ kappa) x
    if (!(norm(r.z[0]) < least || norm(r.z[1]) < least)) [[likely]]
      continue;
    // (two such shells side by side lose their digits otherwise: limits.md)
    const std::span<const double> sizes = c.sizes;
    const std::span<const Material> materials = c.materials;
    if (!near_line(sizes, materials, i - 1) && !(i + 1 < sizes.size() && near_line(sizes, materials, i + 1)))
      return true;
  }
  return false;
}

const Error& unresolved_derivative() {
  static const Error e = Error::non_finite(
      "Mie derivative not resolved: a shell within 2^-23 of its light line keeps the ordinary bases (a chiral "
      "shell thicker than its light-line path takes)");
  return e;
}

template <class T>
std::array<T, 4> scaling(const Shell<T>& s) {
  // V^-1 [[z eps, -z kappa], [-kappa, mu]] V, V = [[1, 1], [1, -1]] (the
  // parity coordinates e = c0 + c1, o = c0 - c1 of the helicities' regular rows)
  const T a = s.z_in * (s.epsilon - s.kappa), b = s.mu - s.kappa;
  const T c = s.z_in * (s.epsilon + s.kappa), d = s.kappa + s.mu;
  return {times(a + b, 0.5), times(a - b, 0.5), times(c - d, 0.5), times(c + d, 0.5)};
}

template <class T>
std::array<T, 16> boundary(std::uint32_t l, const Shell<T>& s, const Outside<T>& o) {
  const T n0 = s.n - s.kappa, n1 = s.n + s.kappa;
  const Transfer<T> p = transfer(l, n0, n1, s.inner, s.outer);
  const T& a11 = p.mean[0];
  const T& a12 = p.mean[1];
  const T& a21 = p.mean[2];
  const T& a22 = p.mean[3];
  const T& e11 = p.dd[0];
  const T& e12 = p.dd[1];
  const T& e21 = p.dd[2];
  const T& e22 = p.dd[3];
  const T& eps = s.epsilon;
  const T& mu = s.mu;
  const T& ka = s.kappa;
  const T em = eps * mu, k2 = ka * ka;
  // With Psi_h = A +- (q0 - q1) E / 2 and q0 - q1 = -4 n kappa, the
  // products the fields take (n_h Psi_h, Z n_h Psi_h, Z (Psi_0 - Psi_1),
  // (Psi_0 - Psi_1) / Z) are written in epsilon = n / Z and mu = Z n: no
  // factor Z or 1 / n is left to cancel.
  const T cross11 = times(em * ka * e11, -2.0) - ka * a11;  // n Delta11 - kappa A11
  const T cross12 = times(em * ka * e12, -2.0) - ka * a12;
  // regular rows, parity coordinates e and o after Lambda: fields r0 ... r3
  const T xe[4] = {cross11, a21, eps * a11 + times(eps * k2 * e11, 2.0), times(eps * ka * e21, -2.0)};
  const T xo[4] = {mu * a11 + times(mu * k2 * e11, 2.0), times(mu * ka * e21, -2.0), cross11, a21};
  const T mw12 = mu * a12 + times(mu * k2 * e12, 2.0), ew12 = eps * a12 + times(eps * k2 * e12, 2.0);
  const T mk22 = times(mu * ka * e22, 2.0), ek22 = times(eps * ka * e22, 2.0);
  std::array<std::array<T, 4>, 4> x;
  for (int h = 0; h < 2; ++h) {
    const double sg = kSigma[h];
    for (int r = 0; r < 4; ++r) x[h][r] = xe[r] + times(xo[r], sg);
    x[2 + h] = {times(mw12 / s.z_in, sg) + cross12, a22 - times(mk22 / s.z_in, sg),
                ew12 + times(cross12 / s.z_in, sg), times(a22 / s.z_in, sg) - ek22};
  }
  // the outer medium's amplitudes of each column: with P = (s r0 + Z r2) / 2
  // and Q = (r1 + s Z r3) / 2 of helicity h (s = +-1), [[j, h], [jr, hr]]
  // (regular, outgoing) = (P, Q), whose determinant is i / z^2
  std::array<T, 16> m;
  const T half = constant<T>(0.5);
  for (int c = 0; c < 4; ++c) {
    const std::array<T, 4>& f = x[c];
    for (int h = 0; h < 2; ++h) {
      const double sg = kSigma[h];
      const T pp = (times(f[0], sg) + o.impedance * f[2]) * half;
      const T qq = (f[1] + times(o.impedance * f[3], sg)) * half;
      const T w = constant<T>(Complex{0.0, -1.0}) * (o.z[h] * o.z[h]);
      m[h + 4 * c] = w * (o.hr[h] * pp - o.h[h] * qq);
      m[2 + h + 4 * c] = w * (o.j[h] * qq - o.jr[h] * pp);
    }
  }
  return m;
}

template std::array<Complex, 16> boundary(std::uint32_t, const Shell<Complex>&, const Outside<Complex>&);
template std::array<Dual, 16> boundary(std::uint32_t, const Shell<Dual>&, const Outside<Dual>&);
template std::array<Complex, 4> scaling(const Shell<Complex>&);
template std::array<Dual, 4> scaling(const Shell<Dual>&);

void into(const RadialSet& s0, const RadialSet& s1, Matrix4& m) {
  m = {};
  const RadialSet* s[2] = {&s0, &s1};
  for (int h = 0; h < 2; ++h) {
    m[h + 4 * h] = s[h]->j;
    m[2 + h + 4 * h] = s[h]->jr;
    m[h + 4 * (2 + h)] = s[h]->h;
    m[2 + h + 4 * (2 + h)] = s[h]->hr;
  }
}

Shell<Complex> shell(std::span<const double> sizes, std::span<const Material> materials, std::size_t i) {
  const Material a = material::absorbing_side(materials[i]);
  return {a.epsilon, a.mu, a.kappa, material::index(materials[i]), material::impedance(materials[i - 1]),
          Complex(sizes[i - 1]), Complex(sizes[i])};
}

void out_of(std::uint32_t l, const Shell<Complex>& s, const std::array<const RadialSet*, 2>& outer,
            const std::array<Complex, 2>& z, Complex impedance, Matrix4& m) {
  Outside<Complex> o;
  for (int h = 0; h < 2; ++h) {
    o.j[h] = outer[h]->j;
    o.jr[h] = outer[h]->jr;
    o.h[h] = outer[h]->h;
    o.hr[h] = outer[h]->hr;
    o.z[h] = z[h];
  }
  o.impedance = impedance;
  m = boundary(l, s, o);
}

bool frame(const Columns& y, Block& s, Block& r) {
  const Result<Block> inv = small::scaled_inverse(small::upper(y));
  if (!inv.ok()) return false;
  s = inv.value();
  r = small::mul2(small::lower(y), s);
  return true;
}

bool cross(Columns& a, const Shell<Complex>& s) {
  Block inv, r;
  if (!frame(a, inv, r)) return false;
  const auto lambda = scaling(s);
  const Block rl = small::mul2(r, {lambda[0], lambda[1], lambda[2], lambda[3]});
  for (Complex z : rl)
    if (!isfinite(z)) return false;
  a = {Complex(1.0), Complex{}, rl[0], rl[1], Complex{}, Complex(1.0), rl[2], rl[3]};
  return true;
}

bool cross(Parity& p, const Shell<Complex>& s) {
  Complex re, ro;
  if (!reciprocals(p.eu, p.ou, re, ro)) return false;
  p = {Complex(1.0), (p.el * re) * (s.z_in * s.epsilon), Complex(1.0), (p.ol * ro) * s.mu};
  return isfinite(p.el) && isfinite(p.ol);
}

}  // namespace nuvrel::coeffs::mie::light
