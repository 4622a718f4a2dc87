#include "nuvrel/coeffs/mie.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

#include "nuvrel/sf/bessel.hpp"
#include "lanes.hpp"
#include "mie_light.hpp"
#include "radial_sets.hpp"
#include "scaled_radial.hpp"
#include "small_matrix.hpp"

namespace nuvrel::coeffs {

namespace mie {

namespace {

using material::quotient;

// The four entries of a boundary matrix in one (outer b, inner a) pair, and
// the sign p = +1 for equal helicities, -1 otherwise.
struct Pair {
  int a, b;
  double p;
};

template <class F>
void each_pair(F&& f) {
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) f(Pair{a, b, a == b ? 1.0 : -1.0});
}

constexpr Complex kI{0.0, 1.0};

// The factors i (rho + p) z_b^2 / 2 of the pairs (outer b, inner a) at 2 a +
// b, rho = z_out / z_in: what M takes from the layers alone.
using Factors = std::array<Complex, 4>;
Factors pair_factors(const std::array<Complex, 4>& z, Complex z_in, Complex z_out) {
  const Complex rho = quotient(z_out, z_in);
  Factors f;
  each_pair([&](Pair q) { f[2 * q.a + q.b] = mul_i((rho + q.p) * (z[2 + q.b] * z[2 + q.b]) * 0.5); });
  return f;
}

// The radial sets of a boundary's four arguments.
using Sets = std::array<const RadialSet*, 4>;

// The four entries of M in the pair (outer b, inner a).
template <int A, int B>
void matrix_pair(const Sets& s, const Factors& f, Matrix4& m) {
  constexpr double p = A == B ? 1.0 : -1.0;
  const RadialSet& in = *s[A];
  const RadialSet& out = *s[2 + B];
  const Complex pc = f[2 * A + B], mc = -pc;
  m[B + 4 * A] = mc * (in.j * out.hr - p * in.jr * out.h);
  m[2 + B + 4 * A] = pc * (in.j * out.jr - p * in.jr * out.j);
  m[B + 4 * (2 + A)] = mc * (in.h * out.hr - p * in.hr * out.h);
  m[2 + B + 4 * (2 + A)] = pc * (in.h * out.jr - p * in.hr * out.j);
}

// Both sides achiral: each helicity's arguments equal its partner's.
bool achiral(const std::array<Complex, 4>& z) { return z[1] == z[0] && z[3] == z[2]; }
bool achiral(const BoundaryRecord& r) { return achiral(r.z); }

// u v - p U w for p = +1 and p = -1 (first, second) from one set of
// products: (p U) w is p (U w) part by part, exactly.
inline std::array<Complex, 2> both_signs(Complex u, Complex v, Complex uu, Complex w) {
  const Complex a = u * v;
  const double rr = uu.re * w.re, ii = uu.im * w.im, ri = uu.re * w.im, ir = uu.im * w.re;
  return {a - Complex{rr - ii, ri + ir}, a - Complex{(-rr) - (-ii), (-ri) + (-ir)}};
}

void boundary_matrix(const Sets& s, bool achiral, const Factors& f, Matrix4& m) {
  if (!achiral) {
    matrix_pair<0, 0>(s, f, m);
    matrix_pair<0, 1>(s, f, m);
    matrix_pair<1, 0>(s, f, m);
    matrix_pair<1, 1>(s, f, m);
    return;
  }
  // Achiral on both sides: the helicities share their sets, so the pairs
  // (0, 0) and (0, 1) share their products, and (1, 1) and (1, 0) repeat
  // them bit for bit.
  const RadialSet& in = *s[0];
  const RadialSet& out = *s[2];
  const Complex pc0 = f[0], mc0 = -pc0, pc1 = f[1], mc1 = -pc1;
  const auto e0 = both_signs(in.j, out.hr, in.jr, out.h), e2 = both_signs(in.j, out.jr, in.jr, out.j);
  const auto e8 = both_signs(in.h, out.hr, in.hr, out.h), e10 = both_signs(in.h, out.jr, in.hr, out.j);
  // the products of both pairs side by side, each value stored twice from
  // registers (a copy of a value just stored in halves would wait for both)
  auto entries = [&](int k0, int k1, int k2, int k3, Complex f0, Complex f1, const std::array<Complex, 2>& e) {
    const Lanes v = lanes(f0, f1) * lanes(e[0], e[1]);
    const Complex v0 = lane(v, 0), v1 = lane(v, 1);
    m[k0] = v0;
    m[k1] = v0;
    m[k2] = v1;
    m[k3] = v1;
  };
  entries(0, 5, 1, 4, mc0, mc1, e0);
  entries(2, 7, 3, 6, pc0, pc1, e2);
  entries(8, 13, 9, 12, mc0, mc1, e8);
  entries(10, 15, 11, 14, pc0, pc1, e10);
}

void boundary_matrix(const BoundaryRecord& r, const Factors& f, Matrix4& m) {
  boundary_matrix({&r.radial[0], &r.radial[1], &r.radial[2], &r.radial[3]}, achiral(r), f, m);
}

// dM for argument tangents dz (inner 0, inner 1, outer 0, outer 1) and
// impedance tangents dzi, dzo.
Matrix4 boundary_tangent(const BoundaryRecord& r, const std::array<Complex, 4>& dz, Complex dzi, Complex dzo) {
  Matrix4 d{};
  const Complex rho = quotient(r.z_out, r.z_in);
  const Complex drho = quotient(dzo - rho * dzi, r.z_in);
  each_pair([&](Pair q) {
    const RadialSet& in = r.radial[q.a];
    const RadialSet& out = r.radial[2 + q.b];
    const Complex zb = r.z[2 + q.b], da = dz[q.a], db = dz[2 + q.b];
    const Complex c = (rho + q.p) * (zb * zb) * 0.5;
    const Complex dc = drho * (zb * zb) * 0.5 + (rho + q.p) * zb * db;
    // f = u_a v_b - p U_a w_b and its tangent.
    auto entry = [&](Complex u, Complex du, Complex uu, Complex duu, Complex v, Complex dv, Complex w, Complex dw) {
      const Complex f = u * v - q.p * uu * w;
      const Complex df = (du * da) * v + u * (dv * db) - q.p * ((duu * da) * w + uu * (dw * db));
      return dc * f + c * df;
    };
    d[q.b + 4 * q.a] = -(kI * entry(in.j, in.dj, in.jr, in.djr, out.hr, out.dhr, out.h, out.dh));
    d[2 + q.b + 4 * q.a] = kI * entry(in.j, in.dj, in.jr, in.djr, out.jr, out.djr, out.j, out.dj);
    d[q.b + 4 * (2 + q.a)] = -(kI * entry(in.h, in.dh, in.hr, in.dhr, out.hr, out.dhr, out.h, out.dh));
    d[2 + q.b + 4 * (2 + q.a)] = kI * entry(in.h, in.dh, in.hr, in.dhr, out.jr, out.djr, out.j, out.dj);
  });
  return d;
}

using small::adj2;
using small::mul2;
using small::times;
using small::adjoint_times;

Complex scaled(Complex z, double x) { return {z.re * x, z.im * x}; }

}  // namespace

const Error& non_finite_derivative() {
  static const Error e = Error::non_finite("non-finite Mie derivative");
  return e;
}

Result<RadialSet> radial_set(std::uint32_t l, Complex z) {
  NUVREL_ASSIGN(const sf::Radial j, sf::spherical_radial(l, z, false));
  NUVREL_ASSIGN(const sf::Radial h, sf::spherical_radial(l, z, true));
  return radial_set(j, h, z);
}

RadialSet radial_set(const sf::Radial& j, const sf::Radial& h, Complex z) {
  const Complex inv = conj(z) / norm(z);
  const Complex z2 = z * z;
  const Complex inv2 = conj(z2) / norm(z2);
  RadialSet s;
  s.j = j.f;
  s.jr = j.f * inv + j.df;
  s.h = h.f;
  s.hr = h.f * inv + h.df;
  s.dj = j.df;
  s.djr = j.d2f + j.df * inv - j.f * inv2;
  s.dh = h.df;
  s.dhr = h.d2f + h.df * inv - h.f * inv2;
  return s;
}

}  // namespace mie

namespace mie {
namespace {

// The four arguments of boundary i: inner 0, inner 1, outer 0, outer 1.
std::array<Complex, 4> arguments(double x, const Material& in, const Material& out) {
  const Complex n_in = material::index(in), n_out = material::index(out);
  return {scaled(n_in - in.kappa, x), scaled(n_in + in.kappa, x), scaled(n_out - out.kappa, x),
          scaled(n_out + out.kappa, x)};
}

// Bits of BoundaryInputs::light: the medium outside the boundary is a shell
// on its light line (the boundary is its inner one), the medium inside is.
constexpr std::uint8_t kIntoLight = 1, kOutOfLight = 2;

// Whether argument k of a boundary with these light bits belongs to a shell
// on its light line.
inline bool on_light(std::uint8_t light, std::size_t k) {
  return (k < 2 && (light & kOutOfLight) != 0) || (k >= 2 && (light & kIntoLight) != 0);
}

// Past the first boundary the plain radial functions at high degrees and
// small sizes make matrices whose regular-from-outgoing entries (h h z^2)
// overflow while the outgoing amplitudes they meet underflow: the product
// is lost as 0 in the value, but not in its derivatives. A matrix whose
// parts' magnitudes sum beyond 2^735 / f (or not finite, matrix_size) there
// is refused as singular, and the degree is made in scaled bases; f = 129 /
// min |z| (1 to 2^135 where the plain functions serve) bounds the
// derivatives' factors l / z, and the margin keeps them within the doubles.
// (Arguments of a shell on its light line are left out: the sweep takes no
// radial functions there.)
double sweep_bound(const std::array<Complex, 4>& z, std::uint8_t light) {
  double least = INFINITY;  // |z|^2: bits >= log2(129 / |z|), rounded up
  for (std::size_t k = 0; k < 4; ++k)
    if (!on_light(light, k)) least = std::fmin(least, norm(z[k]));
  int bits = 0;
  if (least < 129.0 * 129.0) bits = least > 0.0 ? std::min(135, (std::ilogb(129.0 * 129.0 / least) + 2) / 2) : 135;
  return std::ldexp(1.0, 735 - bits);
}

// What a boundary's record takes from its layers, whatever the degree.
struct BoundaryInputs {
  std::array<Complex, 4> z;  // as in BoundaryRecord
  Complex z_in, z_out;
  Factors factors;
  double bound;  // of its matrices' matrix_size in a sweep past the core (sweep_bound)
  std::uint8_t light = 0;
};

inline bool on_light(const BoundaryInputs& b, std::size_t k) { return on_light(b.light, k); }

std::vector<BoundaryInputs> boundaries(std::span<const double> sizes, std::span<const Material> materials) {
  std::vector<BoundaryInputs> out(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    BoundaryInputs& b = out[i];
    b.z = arguments(sizes[i], materials[i], materials[i + 1]);
    b.z_in = material::impedance(materials[i]);
    b.z_out = material::impedance(materials[i + 1]);
    b.factors = pair_factors(b.z, b.z_in, b.z_out);
  }
  for (std::size_t i = 1; i < sizes.size(); ++i)
    if (light::on_line(sizes, materials, i)) [[unlikely]] {
      out[i - 1].light |= kIntoLight;
      out[i].light |= kOutOfLight;
    }
  for (BoundaryInputs& b : out) b.bound = sweep_bound(b.z, b.light);
  return out;
}

// The inputs of shell i on its light line, as values.
light::Shell<Complex> light_shell(std::span<const double> sizes, std::span<const Material> materials,
                                  std::size_t i) {
  const Material a = material::absorbing_side(materials[i]);
  return {a.epsilon, a.mu, a.kappa, material::index(materials[i]), material::impedance(materials[i - 1]),
          Complex(sizes[i - 1]), Complex(sizes[i])};
}

// The matrix of boundary i out of a shell on its light line, from the outer
// medium's radial sets (s[2], s[3]).
[[gnu::cold, gnu::noinline]] void light_matrix(std::uint32_t l, std::span<const double> sizes,
                                               std::span<const Material> materials, const BoundaryInputs& g,
                                               std::size_t i, const RadialSet* out0, const RadialSet* out1,
                                               Matrix4& m) {
  light::Outside<Complex> o;
  const RadialSet* s[2] = {out0, out1};
  for (int h = 0; h < 2; ++h) {
    o.j[h] = s[h]->j;
    o.jr[h] = s[h]->jr;
    o.h[h] = s[h]->h;
    o.hr[h] = s[h]->hr;
    o.z[h] = g.z[2 + h];
  }
  o.impedance = g.z_out;
  m = light::boundary(l, light_shell(sizes, materials, i), o);
}

// Whether every layer is lossless (real epsilon, mu and kappa) in a host
// where the waves of both helicities propagate, and there the weights |k_h|
// (as |z_h| at the last boundary, arguments z): then the block per unit of
// flux, U = W T W^-1 with W = diag(1 / |k_h|), has I + 2 U unitary.
struct Flux {
  bool lossless = false;
  small::FluxBasis basis;
};

Flux flux(std::span<const Material> materials, const std::array<Complex, 4>& z) {
  Flux f;
  for (const Material& m : materials)
    if (m.epsilon.im != 0.0 || m.mu.im != 0.0 || m.kappa.im != 0.0) return f;
  for (int h = 0; h < 2; ++h) {
    if (z[2 + h].im != 0.0 || z[2 + h].re == 0.0) return f;
    f.basis.w[h] = std::fabs(z[2 + h].re);
  }
  f.lossless = true;
  return f;
}

// T of a lossless sphere (f) in the form that keeps its real parts; as it is
// otherwise.
void keep_flux(const Flux& f, Block& t) {
  if (f.lossless) t = small::lossless_block(t, f.basis);
}

// The coefficient of one parity of a lossless sphere, t = -i K / (1 + i K)
// with K real: lossless_block for one parity (the same form), where |t| <= 1/4.
// A division by 1 changes no bit: the small coefficients of the degrees
// beyond the size (|t| below about 1e-8) skip both.
inline Complex lossless_parity(Complex t) {
  if (!(small::larger(std::fabs(t.re), std::fabs(t.im)) <= 0.25)) return t;
  const double d = (1.0 + t.re) * (1.0 + t.re) + t.im * t.im;
  const double k = d == 1.0 ? -t.im : -t.im / d;
  const double kk = k * k, e = 1.0 + kk;
  if (e == 1.0) return {-kk, -k};
  const double r = 1.0 / e;
  return {-kk * r, -k * r};
}

// Transfer columns through achiral boundaries. There the helicity columns
// are [u0, u1, l0, l1] and [u1, u0, l1, l0], and the boundary matrices map
// the sums (e) and differences (o) of the helicity pairs apart: the two
// parities (TE and TM) of the achiral sphere, 2 x 2 each.
struct Parity {
  Complex eu{1.0}, el{}, ou{1.0}, ol{};
};

Columns helicity(const Parity& p) {
  const Complex u0 = (p.eu + p.ou) * 0.5, u1 = (p.eu - p.ou) * 0.5;
  const Complex l0 = (p.el + p.ol) * 0.5, l1 = (p.el - p.ol) * 0.5;
  return {u0, u1, l0, l1, u1, u0, l1, l0};
}

// x y + z w in both lanes, where a zero amplitude contributes nothing (as in
// small::times).
inline Lanes combine(const Lanes& x, Complex y, const Lanes& z, Complex w) {
  const Complex zero{};
  Lanes s{Double2{0.0, 0.0}, Double2{0.0, 0.0}};
  if (!(y == zero)) s = s + x * lanes(y, y);
  if (!(w == zero)) s = s + z * lanes(w, w);
  return s;
}

// The parity columns past an achiral boundary with matrix m, upper and
// lower rows side by side.
Parity through(const Matrix4& m, const Parity& p) {
  const Lanes a = lanes(m[0], m[2]), b = lanes(m[1], m[3]), c = lanes(m[8], m[10]), d = lanes(m[9], m[11]);
  const Lanes e = combine(a + b, p.eu, c + d, p.el), o = combine(a - b, p.ou, c - d, p.ol);
  return {lane(e, 0), lane(e, 1), lane(o, 0), lane(o, 1)};
}

// The larger magnitude of z's parts, as larger_lanes takes them (largest_part
// but for a NaN part, which columns and cotangents hold only where they end
// refused: singular or not finite).
inline double plain_part(Complex z) {
  const double a = std::fabs(z.re), b = std::fabs(z.im);
  return a > b ? a : b;
}

using Mask2 = long long __attribute__((vector_size(16)));

// |x| in each lane, and the larger of two lanes' values.
inline Double2 magnitudes(Double2 x) { return (Double2)((Mask2)x & (Mask2){0x7fffffffffffffffLL, 0x7fffffffffffffffLL}); }
inline Double2 larger_lanes(Double2 a, Double2 b) { return a > b ? a : b; }

// The sum of the magnitudes of a matrix's parts (of an achiral one's eight
// distinct entries, boundary_matrix: 0, 1, 2, 3, 8, 9, 10, 11), the real
// parts' and the imaginary parts' apart and then added; not finite where a
// part is not.
inline double matrix_size(const Matrix4& m, bool achiral) {
  Double2 sum{0.0, 0.0};
  for (int k : {0, 1, 2, 3, 8, 9, 10, 11}) sum += magnitudes(Double2{m[k].re, m[k].im});
  if (!achiral)
    for (int k : {4, 5, 6, 7, 12, 13, 14, 15}) sum += magnitudes(Double2{m[k].re, m[k].im});
  return sum[0] + sum[1];
}

// The columns of a sweep over many boundaries may drift out of the range of
// doubles as a whole: in scaled bases each boundary matrix carries a factor
// common to all its entries (of the size (2l + 1) |z| at high degrees) that
// leaves T alone, and a hundred boundaries multiply those. Where the largest
// part of the columns before a boundary lies beyond 2^(+-64), that
// boundary's matrix (and the inner radial sets it is made of, which its
// derivatives read) takes the power of two 2^s that brings them back to order
// one: T, which depends on the span of the columns alone, keeps its bits, and
// the final columns keep L = T U within the doubles wherever T is. The band
// is narrow for the cotangents' sake, which scale as the columns' inverse and
// span as many binades: a band to 2^300 would drop their smaller parts among
// the subnormals after many boundaries. Before the last boundary (one step
// of the cotangents) it reaches 2^600, so that a strongly absorbing shell,
// whose columns pass 2^500 past one boundary, needs no shift at all.
inline double shift_top(std::size_t i, std::size_t n) { return i + 1 == n ? 0x1p600 : 0x1p64; }
inline int column_shift(double largest, double top) {
  if (largest >= 0x1p-64 && largest <= top) return 0;
  if (!(largest > 0.0 && largest <= DBL_MAX)) return 0;
  return std::clamp(-std::ilogb(largest), -1022, 1022);
}
inline int column_shift(const Columns& a, double top) {
  double s = 0.0;
  for (Complex z : a) s = small::larger(s, plain_part(z));
  return column_shift(s, top);
}

// 2^s for |s| <= 1022, exactly.
inline double power_of_two(int s) { return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + s) << 52); }
// M 2^s, and the inner radial sets of its record likewise.
inline void shift_matrix(Matrix4& m, double f) {
  for (Complex& z : m) z = z * f;
}
inline void shift_set(RadialSet& r, double f) {
  r = {r.j * f, r.jr * f, r.h * f, r.hr * f, r.dj * f, r.djr * f, r.dh * f, r.dhr * f};
}
[[gnu::noinline]] void shift_record(BoundaryRecord& r, int s) {
  const double f = power_of_two(s);
  shift_matrix(r.m, f);
  shift_set(r.radial[0], f);
  shift_set(r.radial[1], f);
}
inline void shift_boundary(BoundaryRecord& r, int s) {
  if (s != 0) [[unlikely]]
    shift_record(r, s);
}

// 1 / a and 1 / b, each as conj(z / s) / |z / s|^2 / s with s the larger
// part of z; false for a zero or non-finite one. Side by side: each takes
// two divisions in a row, which alone would wait for each other.
inline bool reciprocals(Complex a, Complex b, Complex& ra, Complex& rb) {
  const double sa = small::larger(std::fabs(a.re), std::fabs(a.im));
  const double sb = small::larger(std::fabs(b.re), std::fabs(b.im));
  if (!(sa <= DBL_MAX) || sa == 0.0 || !(sb <= DBL_MAX) || sb == 0.0) return false;
  const Double2 rs = 1.0 / Double2{sa, sb};
  const Lanes zs{lanes(a, b).re * rs, lanes(a, b).im * rs};
  const Double2 k = (1.0 / (zs.re * zs.re + zs.im * zs.im)) * rs;
  const Lanes r{zs.re * k, (-zs.im) * k};
  ra = lane(r, 0);
  rb = lane(r, 1);
  return true;
}

// The parities of an achiral sweep part ways in size through many
// boundaries (TE and TM fall off at different rates through metal films):
// once their regular amplitudes lie more than 2^10 apart, the helicity
// columns that the record holds ((e + o) / 2, (e - o) / 2) would keep the
// smaller one only to the rounding of the larger one, and the derivatives,
// which read them, would lose its digits. There each parity is divided by
// its regular amplitude, the columns taking the form [I; R] that the
// derivatives carry their tangents across (small::carry_tangent); beyond
// 2^24 apart (past one boundary) they are left as they are, the new basis
// being then too close to singular for the derivatives to take it.
// (e and o: the largest parts of p.eu and p.ou; true where it divides)
inline bool balance(Parity& p, double e, double o) {
  if (!(e > 0x1p10 * o || o > 0x1p10 * e) || !(e <= 0x1p24 * o && o <= 0x1p24 * e)) [[likely]]
    return false;
  Complex re, ro;
  if (!reciprocals(p.eu, p.ou, re, ro)) return false;
  p = {Complex(1.0), p.el * re, Complex(1.0), p.ol * ro};
  return true;
}

// balanced_shift where p may need either (e, o: the largest parts of p.eu and
// p.ou; big: of all four).
[[gnu::noinline]] int balanced_shift_rarely(Parity& p, double e, double o, double big, double top) {
  if (balance(p, e, o)) {
    const double le = plain_part(p.el), lo = plain_part(p.ol), l = le > lo ? le : lo;
    return column_shift(l > 1.0 ? l : 1.0, top);
  }
  return column_shift(big, top);
}

// balance, then column_shift: the power of two for the next boundary.
inline int balanced_shift(Parity& p, double top) {
  const double e = plain_part(p.eu), o = plain_part(p.ou), le = plain_part(p.el), lo = plain_part(p.ol);
  const double a = e > o ? e : o, b = le > lo ? le : lo, big = a > b ? a : b;
  if (e <= 0x1p10 * o && o <= 0x1p10 * e && big >= 0x1p-64 && big <= top) [[likely]]
    return 0;
  return balanced_shift_rarely(p, e, o, big, top);
}

// B = U^-1 and T = L B from parity columns, in helicity form (written in
// place: a returned pair of blocks is copied through the stack in halves);
// false where U is singular. Inline with a plain flag: a loop over all
// degrees solves one each.
inline bool parity_solved(const Parity& p, bool lossless, Block& b, Block& t) {
  Complex be, bo;
  if (!reciprocals(p.eu, p.ou, be, bo)) return false;
  Complex te = p.el * be, to = p.ol * bo;
  if (small::beyond_range(te) || small::beyond_range(to)) return false;
  if (lossless) {
    te = lossless_parity(te);
    to = lossless_parity(to);
  }
  const Complex b0 = (be + bo) * 0.5, b1 = (be - bo) * 0.5, t0 = (te + to) * 0.5, t1 = (te - to) * 0.5;
  b = {b0, b1, b1, b0};
  t = {t0, t1, t1, t0};
  return true;
}

Status solve_parity(const Parity& p, bool lossless, Block& b, Block& t) {
  if (!parity_solved(p, lossless, b, t)) return Error::singular();
  return ok_status();
}

// The parity columns before the boundary out of a shell on its light line
// (achiral there): each parity divided by its regular amplitude, its
// outgoing one times Lambda's eigenvalue of that parity (te = z_in epsilon,
// to = mu): light::rebased in parity form. False where a regular amplitude
// is 0.
[[gnu::cold, gnu::noinline]] bool light_parity(Parity& p, const light::Shell<Complex>& s) {
  Complex re, ro;
  if (!reciprocals(p.eu, p.ou, re, ro)) return false;
  p = {Complex(1.0), (p.el * re) * (s.z_in * s.epsilon), Complex(1.0), (p.ol * ro) * s.mu};
  return isfinite(p.el) && isfinite(p.ol);
}

// The helicity columns likewise (light::rebased).
[[gnu::cold, gnu::noinline]] bool light_columns(Columns& a, const light::Shell<Complex>& s) {
  Columns b;
  const auto lam = light::scaling(s);
  if (!light::rebased(a, {lam[0], lam[1], lam[2], lam[3]}, b)) return false;
  a = b;
  return true;
}

// The record of degree l from validated layers, in c (whose storage is
// reused); radial(i, k, z, set) writes the radial set of argument k at
// boundary i (a helicity whose argument equals its partner's is not asked
// for: it shares the set; nor is a shell's on its light line, whose sets
// take light::marker).
template <class Radial>
Status assemble(MieContext& c, std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials,
                std::span<const BoundaryInputs> geometry, Radial&& radial) {
  const std::size_t n = sizes.size();
  c.sizes.assign(sizes.begin(), sizes.end());
  c.materials.assign(materials.begin(), materials.end());
  c.boundaries.resize(n);
  // everything of boundary i but the columns before it
  auto fill = [&](std::size_t i) -> Status {
    BoundaryRecord& r = c.boundaries[i];
    const BoundaryInputs& g = geometry[i];
    r.z_in = g.z_in;
    r.z_out = g.z_out;
    r.z = g.z;
    for (std::size_t k = 0; k < 4; ++k) {
      if (g.light != 0 && on_light(g, k)) [[unlikely]] {
        r.radial[k] = light::marker(l);
      } else if (k % 2 == 1 && r.z[k] == r.z[k - 1]) {
        r.radial[k] = r.radial[k - 1];
      } else {
        NUVREL_TRY(radial(i, k, r.z[k], r.radial[k]));
      }
    }
    if (g.light == 0) [[likely]] {
      boundary_matrix(r, g.factors, r.m);
    } else if ((g.light & kOutOfLight) != 0) {
      light_matrix(l, sizes, materials, g, i, &r.radial[2], &r.radial[3], r.m);
    } else {
      light::into(r.radial[0], r.radial[1], r.m);
    }
    return ok_status();
  };
  Parity p;  // while every boundary so far is achiral
  std::size_t i = 0;
  for (; i < n; ++i) {
    NUVREL_TRY(fill(i));
    BoundaryRecord& r = c.boundaries[i];
    if (i > 0) {
      if (!(matrix_size(r.m, achiral(r)) <= geometry[i].bound)) return Error::singular();
      if ((geometry[i].light & kOutOfLight) != 0) [[unlikely]] {
        if (!light_parity(p, light_shell(sizes, materials, i))) return Error::singular();
      } else {
        shift_boundary(r, balanced_shift(p, shift_top(i, n)));
      }
    }
    r.before = helicity(p);
    if (!achiral(r)) break;
    p = through(r.m, p);
  }
  const Flux f = flux(materials, geometry[n - 1].z);
  if (i == n) return solve_parity(p, f.lossless, c.b, c.t);
  // from the first chiral boundary on, the helicity columns
  Columns a = times(c.boundaries[i].m, c.boundaries[i].before);
  for (++i; i < n; ++i) {
    NUVREL_TRY(fill(i));
    BoundaryRecord& r = c.boundaries[i];
    if (!(matrix_size(r.m, achiral(r)) <= geometry[i].bound)) return Error::singular();
    if ((geometry[i].light & kOutOfLight) != 0) [[unlikely]] {
      if (!light_columns(a, light_shell(sizes, materials, i))) return Error::singular();
    } else {
      small::rebase(a, r.m);
      shift_boundary(r, column_shift(a, shift_top(i, n)));
    }
    r.before = a;
    a = times(r.m, a);
  }
  // T = L U^-1 with U scaled (large transfer columns from thick lossy shells).
  NUVREL_ASSIGN(const small::Solved solved, small::solve_columns(a));
  c.b = solved.b;
  c.t = solved.t;
  keep_flux(f, c.t);
  return ok_status();
}

// Whether an argument's radial functions leave the range of doubles: far
// off the real axis, or near zero.
bool exponential(std::span<const BoundaryInputs> geometry) {
  for (const BoundaryInputs& b : geometry)
    for (std::size_t k = 0; k < 4; ++k) {
      const Complex z = b.z[k];
      if ((std::fabs(z.im) > scaled::kImagLimit || abs(z) < scaled::kTinyLimit) && !on_light(b, k)) return true;
    }
  return false;
}

Result<MieContext> scaled_context(std::uint32_t l, std::uint32_t top, std::span<const double> sizes,
                                  std::span<const Material> materials, Error otherwise);

}  // namespace
}  // namespace mie

Result<MieContext> mie_coefficients(std::uint32_t l, std::span<const double> sizes,
                                    std::span<const Material> materials) {
  if (l - 1u >= 128u) return Error::invalid("require 1 <= l <= 128");
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::vector<mie::BoundaryInputs> geometry = mie::boundaries(sizes, materials);
  // the radial functions as they are, unless an argument's values leave the
  // range or that sweep fails; then in scaled bases (the first sweep's error
  // where both fail)
  const bool first = mie::exponential(geometry);
  if (first) {
    Result<MieContext> r = mie::scaled_context(l, l, sizes, materials, Error::singular());
    if (r.ok()) return r;
  }
  MieContext c;
  Status st = mie::assemble(c, l, sizes, materials, geometry,
                            [&](std::size_t, std::size_t, Complex z, mie::RadialSet& out) -> Status {
                              NUVREL_ASSIGN(out, mie::radial_set(l, z));
                              return ok_status();
                            });
  if (!st.ok()) return first ? Result<MieContext>(std::move(st).error()) : mie::scaled_context(l, l, sizes, materials, std::move(st).error());
  return c;
}

namespace mie {

namespace {

// The degree to which the sequences of layers with this outer size
// parameter are computed when top degrees are asked for.
std::uint32_t sequence_degrees(std::uint32_t top, double outer_size) {
  // the usual truncation x + 4 x^(1/3) + 2 of the outer size parameter
  const double need = std::floor(outer_size + 4.0 * std::cbrt(outer_size) + 2.0);
  const std::uint32_t natural = need >= kTop ? kTop : static_cast<std::uint32_t>(std::fmax(need, 1.0));
  return top <= natural ? natural : kTop;
}

// The radial sets of degrees 1 ... top at every argument of validated
// layers: what a sequence computes once for all degrees.
struct SequenceTable {
  struct Column {
    std::vector<RadialSet> sets;                // degree l at l - 1, where the recurrences apply
    std::vector<Result<sf::Radial>> j, h;  // else the special functions' sequences
    std::vector<ScaledSet> scaled;              // the scaled sets, once asked for; empty where they fail
  };
  std::uint32_t top = 0;
  std::vector<double> sizes;
  std::vector<Material> materials;
  std::vector<BoundaryInputs> geometry;
  std::vector<Column> columns;  // 4 per boundary in argument order; a shared argument's is empty
  // The sets are those of scaled bases (an argument's values leave the
  // range); the scaled columns are filled.
  bool exponential = false, scaled = false;
};

using Scratch = std::array<RadialSet, kTop>;

// The set from the special functions' values, or their error.
Status special_set(const Result<sf::Radial>& j, const Result<sf::Radial>& h, Complex z, RadialSet& out) {
  if (!j.ok()) return j.error();
  if (!h.ok()) return h.error();
  out = radial_set(j.value(), h.value(), z);
  return ok_status();
}

// The set of degree l of one argument, for sequences computed to degree top:
// from the recurrences, else from the special functions' own sequences.
Status column_set(std::uint32_t top, std::uint32_t l, Complex z, Scratch& scratch, RadialSet& out) {
  if (radial_sets(top, z, scratch.data())) {
    out = scratch[l - 1];
    return ok_status();
  }
  const auto j = sf::spherical_radial_sequence(top, z, false);
  const auto h = sf::spherical_radial_sequence(top, z, true);
  return special_set(j[l - 1], h[l - 1], z, out);
}

// The plain sets of a table's columns.
void tabulate_plain(SequenceTable& t) {
  const std::uint32_t top = t.top;
  const std::span<const double> sizes = t.sizes;
  // One column per distinct argument, all degrees at once, the recurrences
  // of several side by side.
  t.columns.resize(4 * sizes.size());
  Complex zs[kBatch];
  RadialSet* outs[kBatch];
  SequenceTable::Column* cols[kBatch];
  bool ok[kBatch];
  std::size_t m = 0;
  auto flush = [&] {
    radial_sets(top, {zs, m}, outs, ok);
    for (std::size_t c = 0; c < m; ++c) {
      if (ok[c]) continue;
      cols[c]->sets.clear();
      cols[c]->j = sf::spherical_radial_sequence(top, zs[c], false);
      cols[c]->h = sf::spherical_radial_sequence(top, zs[c], true);
    }
    m = 0;
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto& z = t.geometry[i].z;
    for (std::size_t k = 0; k < 4; ++k) {
      SequenceTable::Column& col = t.columns[4 * i + k];
      col.j.clear();
      col.h.clear();
      col.scaled.clear();
      if ((k % 2 == 1 && z[k] == z[k - 1]) || on_light(t.geometry[i], k)) {
        col.sets.clear();
        continue;
      }
      // the recurrences write every degree (or the column is cleared): a
      // table made again keeps its sets uncleared
      col.sets.resize(top);
      zs[m] = z[k];
      outs[m] = col.sets.data();
      cols[m++] = &col;
      if (m == kBatch) flush();
    }
  }
  if (m > 0) flush();
}

// The scaled sets of a table's columns; false where one cannot be formed.
[[gnu::cold]] bool tabulate_scaled(SequenceTable& t) {
  t.scaled = true;
  bool all = true;
  for (std::size_t i = 0; i < t.sizes.size(); ++i) {
    const auto& z = t.geometry[i].z;
    for (std::size_t k = 0; k < 4; ++k) {
      SequenceTable::Column& col = t.columns[4 * i + k];
      if ((k % 2 == 1 && z[k] == z[k - 1]) || on_light(t.geometry[i], k)) continue;
      col.scaled.resize(t.top);
      if (!scaled_radial_sets(t.top, z[k], col.scaled.data())) {
        col.scaled.clear();
        all = false;
      }
    }
  }
  return all;
}

// The sets of degree l in scaled bases into the columns of u (degree l at l
// - 1), from the scaled columns of t; false where one is missing or the
// bases cannot be formed.
[[gnu::cold]] bool scaled_degree(const SequenceTable& t, std::uint32_t l, SequenceTable& u) {
  const std::size_t n = t.sizes.size();
  thread_local std::vector<const ScaledSet*> in;
  thread_local std::vector<RadialSet> out;
  thread_local std::vector<double> outer;
  in.resize(4 * n);
  out.resize(4 * n);
  outer.resize(n);
  for (std::size_t i = 0; i < n; ++i) outer[i] = std::fmax(abs(t.geometry[i].z[2]), abs(t.geometry[i].z[3]));
  // (a shell on its light line takes no sets: a set of exponents 0 holds its place)
  static const ScaledSet none{};
  for (std::size_t q = 0; q < 4 * n; ++q) {
    const auto& z = t.geometry[q / 4].z;
    const std::size_t k = q % 4;
    if (on_light(t.geometry[q / 4], k)) {
      in[q] = &none;
      continue;
    }
    if (k % 2 == 1 && z[k] == z[k - 1]) {
      in[q] = in[q - 1];
      continue;
    }
    if (t.columns[q].scaled.empty()) return false;
    in[q] = &t.columns[q].scaled[l - 1];
  }
  if (!scaled_bases(n, in.data(), outer.data(), out.data())) return false;
  for (std::size_t q = 0; q < 4 * n; ++q) {
    const auto& z = t.geometry[q / 4].z;
    const std::size_t k = q % 4;
    SequenceTable::Column& col = u.columns[q];
    if ((k % 2 == 1 && z[k] == z[k - 1]) || on_light(t.geometry[q / 4], k)) continue;
    if (col.sets.size() < l) col.sets.resize(l);
    col.sets[l - 1] = out[q];
  }
  return true;
}

// The columns of a table whose arguments' values leave the range: the sets
// of scaled bases for every degree; false (and the columns to be filled)
// where a scaled set cannot be formed.
[[gnu::cold, gnu::noinline]] bool tabulate_exponential(SequenceTable& t) {
  t.columns.resize(4 * t.sizes.size());
  for (SequenceTable::Column& col : t.columns) {
    col.j.clear();
    col.h.clear();
    col.sets.clear();
    col.scaled.clear();
  }
  if (!tabulate_scaled(t)) return false;
  for (SequenceTable::Column& col : t.columns)
    if (!col.scaled.empty()) col.sets.resize(t.top);
  for (std::uint32_t l = 1; l <= t.top; ++l)
    if (!scaled_degree(t, l, t)) return false;
  t.exponential = true;
  return true;
}

// The table of validated layers to degree top, in t (whose storage is
// reused): plain sets, or where an argument's values leave the range, the
// sets of scaled bases for every degree (plain sets where those cannot be
// formed).
void tabulate(SequenceTable& t, std::uint32_t top, std::span<const double> sizes,
              std::span<const Material> materials) {
  t.top = top;
  t.sizes.assign(sizes.begin(), sizes.end());
  t.materials.assign(materials.begin(), materials.end());
  t.geometry = boundaries(sizes, materials);
  t.exponential = t.scaled = false;
  if (exponential(t.geometry) && tabulate_exponential(t)) return;
  tabulate_plain(t);
}

}  // namespace

// A table with the degrees made from it at once (mie_degree_shared), which
// make their contexts from it when asked: while any is held elsewhere the
// table is read only.
struct DegreeTable : SequenceTable {
  std::unique_ptr<std::optional<MieDegree>[]> degrees;  // degree l at l - 1; disengaged where it failed
  std::uint32_t slots = 0;
  bool made = false;  // the degrees are those of this tabulation
};

namespace {

// The last table of this thread, for the next degree of the same layers,
// with its degrees (few layers only), shared with whoever holds them: a
// degree never changes once made, nor does the table it is part of.
struct Memo {
  bool valid = false;
  std::shared_ptr<DegreeTable> table = std::make_shared<DegreeTable>();

  std::uint32_t natural = 0;  // the degrees the outer size needs (sequence_degrees of degree 1)

  bool same_layers(std::span<const double> sizes, std::span<const Material> materials) const {
    // exact bits: equal values of other bits (-0.0) may take other branches
    const SequenceTable& t = *table;
    return t.sizes.size() == sizes.size() && t.materials.size() == materials.size() &&
           same_words(t.sizes.data(), sizes.data(), sizes.size_bytes()) &&
           same_words(t.materials.data(), materials.data(), materials.size_bytes());
  }
  // memcmp's equality for a few 8-byte words, without the call (every
  // degree of a loop compares)
  static bool same_words(const void* a, const void* b, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < bytes; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, q + i, 8);
      diff |= x ^ y;
    }
    return diff == 0;
  }
  static_assert(sizeof(Material) % 8 == 0);
  bool holds(std::uint32_t top, std::span<const double> sizes, std::span<const Material> materials) const {
    return valid && table->top == top && same_layers(sizes, materials);
  }
};

// Layers up to this many boundaries are tabulated and kept (at most 4 MB a
// thread); larger ones compute each degree's sets afresh, with equal results.
constexpr std::size_t kMemoBoundaries = 64;

// This thread's last table.
Memo& thread_memo() {
  thread_local Memo memo;
  return memo;
}

// The table of validated layers to degree top, kept as this thread's last.
SequenceTable& thread_table(std::uint32_t top, std::span<const double> sizes,
                            std::span<const Material> materials) {
  Memo& memo = thread_memo();
  if (!memo.holds(top, sizes, materials)) {
    memo.valid = false;
    // degrees still out keep the old table; otherwise its storage is reused
    if (memo.table.use_count() != 1) memo.table = std::make_shared<DegreeTable>();
    std::atomic_thread_fence(std::memory_order_acquire);
    memo.table->made = false;
    tabulate(*memo.table, top, sizes, materials);
    memo.natural = sequence_degrees(1, sizes.back());
    memo.valid = true;
  }
  return *memo.table;
}

// Layers up to this many boundaries keep their degrees' contexts too (128
// contexts of 8 boundaries take about 1 MB).
constexpr std::size_t kKeptContextBoundaries = 8;

// The context of degree l (1 ... top) from the table, in c.
Status sequence_degree(const SequenceTable& t, std::uint32_t l, MieContext& c) {
  if (l - 1u >= t.top) return Error::invalid("require 1 <= l <= 128");
  return assemble(c, l, t.sizes, t.materials, t.geometry,
                  [&](std::size_t i, std::size_t k, Complex z, RadialSet& out) -> Status {
                    const SequenceTable::Column& col = t.columns[4 * i + k];
                    if (!col.sets.empty()) {
                      out = col.sets[l - 1];
                      return ok_status();
                    }
                    return special_set(col.j[l - 1], col.h[l - 1], z, out);
                  });
}

// What degree_coefficients writes as it goes, made once for all degrees
// (clearing it for each would cost as much as a boundary's arithmetic).
struct SweepScratch {
  RadialSet own[4];  // sets of a column without recurrences
  Matrix4 m;
  Block b;
};

// B and T of degree l (1 ... top) from the table, as the record of
// sequence_degree has them, and failing as it fails, but without the
// record: the sets are read in the table, the matrices kept one at a time.
Status degree_coefficients(const SequenceTable& t, std::uint32_t l, SweepScratch& w, Block& out) {
  if (l - 1u >= t.top) return Error::invalid("require 1 <= l <= 128");
  const std::size_t n = t.sizes.size();
  RadialSet* own = w.own;
  Matrix4& m = w.m;
  Block& b = w.b;
  Sets s;
  auto sets = [&](std::size_t i) -> Status {
    const auto& z = t.geometry[i].z;
    for (std::size_t k = 0; k < 4; ++k) {
      if (t.geometry[i].light != 0 && on_light(t.geometry[i], k)) [[unlikely]] {
        s[k] = nullptr;
        continue;
      }
      if (k % 2 == 1 && z[k] == z[k - 1]) {
        s[k] = s[k - 1];
        continue;
      }
      const SequenceTable::Column& col = t.columns[4 * i + k];
      if (!col.sets.empty()) {
        s[k] = &col.sets[l - 1];
      } else {
        NUVREL_TRY(special_set(col.j[l - 1], col.h[l - 1], z[k], own[k]));
        s[k] = &own[k];
      }
    }
    return ok_status();
  };
  // as shift_boundary does to the record's matrix
  auto shift = [&](int e) {
    if (e != 0) shift_matrix(m, power_of_two(e));
  };
  // as assemble's fill
  auto matrix = [&](std::size_t i, bool plain) {
    const BoundaryInputs& g = t.geometry[i];
    if (g.light == 0) [[likely]] {
      boundary_matrix(s, plain, g.factors, m);
    } else if ((g.light & kOutOfLight) != 0) {
      light_matrix(l, t.sizes, t.materials, g, i, s[2], s[3], m);
    } else {
      light::into(*s[0], *s[1], m);
    }
  };
  Parity p;  // while every boundary so far is achiral
  std::size_t i = 0;
  bool chiral = false;
  for (; i < n; ++i) {
    NUVREL_TRY(sets(i));
    const bool plain = achiral(t.geometry[i].z);
    matrix(i, plain);
    if (i > 0) {
      if (!(matrix_size(m, plain) <= t.geometry[i].bound)) return Error::singular();
      if ((t.geometry[i].light & kOutOfLight) != 0) [[unlikely]] {
        if (!light_parity(p, light_shell(t.sizes, t.materials, i))) return Error::singular();
      } else {
        shift(balanced_shift(p, shift_top(i, n)));
      }
    }
    if (!plain) {
      chiral = true;
      break;
    }
    p = through(m, p);
  }
  const Flux f = flux(t.materials, t.geometry[n - 1].z);
  if (!chiral) return solve_parity(p, f.lossless, b, out);
  Columns a = times(m, helicity(p));
  for (++i; i < n; ++i) {
    NUVREL_TRY(sets(i));
    matrix(i, achiral(t.geometry[i].z));
    if (!(matrix_size(m, achiral(t.geometry[i].z)) <= t.geometry[i].bound)) return Error::singular();
    if ((t.geometry[i].light & kOutOfLight) != 0) [[unlikely]] {
      if (!light_columns(a, light_shell(t.sizes, t.materials, i))) return Error::singular();
    } else {
      small::rebase(a, m);
      shift(column_shift(a, shift_top(i, n)));
    }
    a = times(m, a);
  }
  NUVREL_ASSIGN(const small::Solved solved, small::solve_columns(a));
  b = solved.b;
  out = solved.t;
  keep_flux(f, out);
  return ok_status();
}

// Whether every boundary of the table is achiral and each of its arguments
// has sets from the recurrences: then degree_pair serves its degrees.
bool pairs_apply(const SequenceTable& t) {
  for (std::size_t i = 0; i < t.sizes.size(); ++i) {
    if (!achiral(t.geometry[i].z) || t.geometry[i].light != 0) return false;
    if (t.columns[4 * i].sets.empty() || t.columns[4 * i + 2].sets.empty()) return false;
  }
  return true;
}


// x y + z w in each lane, where a zero amplitude contributes nothing: as
// combine, whose sum s starts at +0 and so is never -0 after a term (adding
// +0 for a term left out changes no bit).
inline Lanes combine_lanes(const Lanes& x, const Lanes& y, const Lanes& z, const Lanes& w) {
  const Mask2 ym = (y.re != 0.0) | (y.im != 0.0), wm = (w.re != 0.0) | (w.im != 0.0);
  const Lanes xy = x * y, zw = z * w;
  const Double2 zero{0.0, 0.0};
  Lanes s{zero + (Double2)((Mask2)xy.re & ym), zero + (Double2)((Mask2)xy.im & ym)};
  return {s.re + (Double2)((Mask2)zw.re & wm), s.im + (Double2)((Mask2)zw.im & wm)};
}

// The parity columns of degrees l (lane 0) and l + 1 (lane 1) past every
// boundary of a table where pairs_apply, each lane by the operations of
// boundary_matrix and through for its degree alone; ok[k] false where lane
// k's sweep refuses a matrix (in_sweep_range).
void degree_pair(const SequenceTable& t, std::uint32_t l, Parity& p0, Parity& p1, bool ok[2]) {
  const Lanes one{Double2{1.0, 1.0}, Double2{0.0, 0.0}}, none{Double2{0.0, 0.0}, Double2{0.0, 0.0}};
  Lanes eu = one, el = none, ou = one, ol = none;
  Mask2 in_range = (Mask2){-1, -1};
  for (std::size_t i = 0; i < t.sizes.size(); ++i) {
    const RadialSet* in = &t.columns[4 * i].sets[l - 1];
    const RadialSet* out = &t.columns[4 * i + 2].sets[l - 1];
    auto pair = [](const RadialSet* s, Complex RadialSet::*f) { return lanes(s[0].*f, s[1].*f); };
    const Lanes j = pair(in, &RadialSet::j), jr = pair(in, &RadialSet::jr), h = pair(in, &RadialSet::h),
                hr = pair(in, &RadialSet::hr);
    const Lanes oj = pair(out, &RadialSet::j), ojr = pair(out, &RadialSet::jr), oh = pair(out, &RadialSet::h),
                ohr = pair(out, &RadialSet::hr);
    // both_signs: u v - U w and u v + U w from one set of products
    auto signs = [](const Lanes& u, const Lanes& v, const Lanes& uu, const Lanes& w, Lanes& plus, Lanes& minus) {
      const Lanes a = u * v;
      const Double2 rr = uu.re * w.re, ii = uu.im * w.im, ri = uu.re * w.im, ir = uu.im * w.re;
      plus = a - Lanes{rr - ii, ri + ir};
      minus = a - Lanes{(-rr) - (-ii), (-ri) + (-ir)};
    };
    Lanes e0p, e0m, e2p, e2m, e8p, e8m, e10p, e10m;
    signs(j, ohr, jr, oh, e0p, e0m);
    signs(j, ojr, jr, oj, e2p, e2m);
    signs(h, ohr, hr, oh, e8p, e8m);
    signs(h, ojr, hr, oj, e10p, e10m);
    const Factors& f = t.geometry[i].factors;
    const Complex pc0 = f[0], mc0 = -pc0, pc1 = f[1], mc1 = -pc1;
    Lanes m0 = lanes(mc0, mc0) * e0p, m1 = lanes(mc1, mc1) * e0m, m2 = lanes(pc0, pc0) * e2p,
          m3 = lanes(pc1, pc1) * e2m, m8 = lanes(mc0, mc0) * e8p, m9 = lanes(mc1, mc1) * e8m,
          m10 = lanes(pc0, pc0) * e10p, m11 = lanes(pc1, pc1) * e10m;
    if (i > 0) {
      // each lane's matrix_size, and whether it is within the bound
      Double2 sre{0.0, 0.0}, sim{0.0, 0.0};
      for (const Lanes* e : {&m0, &m1, &m2, &m3, &m8, &m9, &m10, &m11}) {
        sre += magnitudes(e->re);
        sim += magnitudes(e->im);
      }
      in_range &= (sre + sim) <= Double2{t.geometry[i].bound, t.geometry[i].bound};
      // each lane's balance and column_shift, as its degree alone takes them
      auto largest = [](const Lanes& x) { return larger_lanes(magnitudes(x.re), magnitudes(x.im)); };
      const Double2 ae = largest(eu), ao = largest(ou);
      const Mask2 uneven = (ae > 0x1p10 * ao) | (ao > 0x1p10 * ae);
      if ((uneven[0] | uneven[1]) != 0) [[unlikely]] {
        // balance, lane by lane: its reciprocals' operations in each
        const Double2 top{DBL_MAX, DBL_MAX}, zero{0.0, 0.0};
        const Mask2 take = uneven & (ae <= 0x1p24 * ao) & (ao <= 0x1p24 * ae) & (ae <= top) & (ao <= top) &
                           (ae != zero) & (ao != zero);
        auto reciprocal = [&](const Lanes& z, Double2 s) {
          const Double2 rs = 1.0 / s;
          const Lanes zs{z.re * rs, z.im * rs};
          const Double2 k = (1.0 / (zs.re * zs.re + zs.im * zs.im)) * rs;
          return Lanes{zs.re * k, (-zs.im) * k};
        };
        const Lanes nel = el * reciprocal(eu, ae), nol = ol * reciprocal(ou, ao);
        auto pick = [&](const Lanes& a, const Lanes& b) {
          return Lanes{(Double2)(((Mask2)a.re & take) | ((Mask2)b.re & ~take)),
                       (Double2)(((Mask2)a.im & take) | ((Mask2)b.im & ~take))};
        };
        eu = pick(one, eu);
        el = pick(nel, el);
        ou = pick(one, ou);
        ol = pick(nol, ol);
      }
      const Double2 big = larger_lanes(larger_lanes(largest(eu), largest(ou)), larger_lanes(largest(el), largest(ol)));
      const double top = shift_top(i, t.sizes.size());
      const Mask2 drift = (big < 0x1p-64) | (big > top);
      if ((drift[0] | drift[1]) != 0) [[unlikely]] {
        const Double2 f{power_of_two(column_shift(big[0], top)), power_of_two(column_shift(big[1], top))};
        for (Lanes* e : {&m0, &m1, &m2, &m3, &m8, &m9, &m10, &m11}) *e = f * *e;
      }
    }
    const Lanes neu = combine_lanes(m0 + m1, eu, m8 + m9, el), nel = combine_lanes(m2 + m3, eu, m10 + m11, el);
    const Lanes nou = combine_lanes(m0 - m1, ou, m8 - m9, ol), nol = combine_lanes(m2 - m3, ou, m10 - m11, ol);
    eu = neu;
    el = nel;
    ou = nou;
    ol = nol;
  }
  p0 = {lane(eu, 0), lane(el, 0), lane(ou, 0), lane(ol, 0)};
  p1 = {lane(eu, 1), lane(el, 1), lane(ou, 1), lane(ol, 1)};
  ok[0] = in_range[0] != 0;
  ok[1] = in_range[1] != 0;
}

// The context of degree l from a table of a rescue (out of line, so that
// the common sweep keeps its two callers).
[[gnu::cold, gnu::noinline]] Status own_degree(const SequenceTable& u, std::uint32_t l, MieContext& c) {
  return sequence_degree(u, l, c);
}

// Degree l where its sweep failed with st: from a table of its own with the
// sets of scaled bases (or, where the table holds those, with the plain
// sets); st where that fails too.
[[gnu::cold, gnu::noinline]] Status rescue(SequenceTable& t, std::uint32_t l, MieContext& c, Status st) {
  SequenceTable u;
  u.top = t.top;
  u.sizes = t.sizes;
  u.materials = t.materials;
  u.geometry = t.geometry;
  u.columns.resize(t.columns.size());
  if (t.exponential) {
    tabulate_plain(u);
    return own_degree(u, l, c);
  }
  if (!t.scaled) tabulate_scaled(t);
  if (!scaled_degree(t, l, u)) return st;
  Status again = own_degree(u, l, c);
  if (again.ok()) st = std::move(again);
  return st;
}


// The context of degree l from the table, in c, rescued where it fails.
Status sequence_degree_or_rescue(SequenceTable& t, std::uint32_t l, MieContext& c) {
  Status st = sequence_degree(t, l, c);
  if (!st.ok()) [[unlikely]]
    st = rescue(t, l, c, std::move(st));
  return st;
}

// Degree l of validated layers in scaled bases, from sequences to degree
// top; otherwise where that fails.
[[gnu::cold, gnu::noinline]] Result<MieContext> scaled_context(std::uint32_t l, std::uint32_t top,
                                                               std::span<const double> sizes,
                                                               std::span<const Material> materials, Error otherwise) {
  SequenceTable u;
  u.top = top;
  u.sizes.assign(sizes.begin(), sizes.end());
  u.materials.assign(materials.begin(), materials.end());
  u.geometry = boundaries(sizes, materials);
  u.columns.resize(4 * sizes.size());
  MieContext c;
  if (!tabulate_scaled(u) || !scaled_degree(u, l, u) || !own_degree(u, l, c).ok()) return otherwise;
  return c;
}

}  // namespace
}  // namespace mie

namespace mie {
namespace {

// Degree l of layers beyond kMemoBoundaries, each degree's sets afresh (out
// of line: its scratch would weigh on the common path's frame).
[[gnu::noinline]] Result<MieContext> fresh_degree(std::uint32_t l, std::uint32_t top, std::span<const double> sizes,
                                                  std::span<const Material> materials) {
  const std::vector<BoundaryInputs> geometry = boundaries(sizes, materials);
  const bool first = exponential(geometry);
  if (first) {
    Result<MieContext> r = scaled_context(l, top, sizes, materials, Error::singular());
    if (r.ok()) return r;
  }
  Scratch scratch;
  MieContext c;
  Status st = assemble(c, l, sizes, materials, geometry, [&](std::size_t, std::size_t, Complex z, RadialSet& out) -> Status {
    return column_set(top, l, z, scratch, out);
  });
  if (!st.ok())
    return first ? Result<MieContext>(std::move(st).error())
                 : scaled_context(l, top, sizes, materials, std::move(st).error());
  return c;
}

}  // namespace
}  // namespace mie

Result<MieContext> mie_degree(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials) {
  if (l - 1u >= mie::kTop) return Error::invalid("require 1 <= l <= 128");
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::uint32_t top = mie::sequence_degrees(l, sizes.back());
  if (sizes.size() > mie::kMemoBoundaries) return mie::fresh_degree(l, top, sizes, materials);
  MieContext c;
  mie::SequenceTable& t = mie::thread_table(top, sizes, materials);
  Status st = mie::sequence_degree(t, l, c);
  if (!st.ok()) NUVREL_TRY(mie::rescue(t, l, c, std::move(st)));
  return c;
}

MieDegree::MieDegree(MieContext made) : t_(made.t), made_(new MieContext(std::move(made))) {}

MieDegree::MieDegree(const mie::DegreeTable* table, std::uint32_t l, const mie::Block& t) noexcept
    : table_(table), l_(l), t_(t) {}

MieDegree::~MieDegree() { delete made_.load(std::memory_order_relaxed); }

Result<const MieContext*> MieDegree::context() const {
  if (const MieContext* c = made_.load(std::memory_order_acquire)) return c;
  // the sweep that gave t, now with its record kept (it cannot fail where
  // that one did not: the same table and the same steps)
  auto c = std::make_unique<MieContext>();
  NUVREL_TRY(mie::sequence_degree(*table_, l_, *c));
  const MieContext* expected = nullptr;
  if (made_.compare_exchange_strong(expected, c.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return c.release();
  return expected;  // another thread made it first
}

Result<std::shared_ptr<const MieDegree>> mie_degree_shared(std::uint32_t l, std::span<const double> sizes,
                                                           std::span<const Material> materials) {
  if (sizes.size() > mie::kKeptContextBoundaries || l - 1u >= mie::kTop) {
    NUVREL_ASSIGN(MieContext c, mie_degree(l, sizes, materials));
    return std::make_shared<const MieDegree>(std::move(c));
  }
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::uint32_t top = mie::sequence_degrees(l, sizes.back());
  mie::SequenceTable& t = mie::thread_table(top, sizes, materials);
  // A new table makes all its degrees at once (a degree that fails is left
  // for its own call to report): a loop over the degrees then finds each
  // one made. A degree keeps only its coefficients and makes its context
  // from the table when asked; one that needed a rescue keeps its context.
  const std::shared_ptr<mie::DegreeTable>& table = mie::thread_memo().table;
  mie::DegreeTable& dt = *table;
  if (!dt.made) {
    if (dt.slots < top) {
      dt.degrees.reset(new std::optional<MieDegree>[top]);  // each disengaged, not cleared
      dt.slots = top;
    }
    mie::SweepScratch scratch;
    mie::Block coefficients;
    const bool pairs = mie::pairs_apply(t);
    mie::Parity p[2];
    const bool lossless = mie::flux(t.materials, t.geometry.back().z).lossless;
    for (std::uint32_t k = 1; k <= top;) {
      const std::uint32_t count = pairs && k < top ? 2 : 1;
      bool paired[2] = {false, false};
      if (count == 2) mie::degree_pair(t, k, p[0], p[1], paired);
      for (std::uint32_t q = 0; q < count; ++q, ++k) {
        std::optional<MieDegree>& d = dt.degrees[k - 1];
        const bool solved = count == 2 ? paired[q] && mie::parity_solved(p[q], lossless, scratch.b, coefficients)
                                       : mie::degree_coefficients(t, k, scratch, coefficients).ok();
        if (solved) {
          d.emplace(&dt, k, coefficients);
          continue;
        }
        d.reset();
        MieContext c;
        if (mie::rescue(t, k, c, Error::singular()).ok()) d.emplace(std::move(c));
      }
    }
    dt.made = true;
  }
  if (const std::optional<MieDegree>& d = dt.degrees[l - 1]) return std::shared_ptr<const MieDegree>(table, &*d);
  MieContext c;
  NUVREL_TRY(mie::sequence_degree_or_rescue(t, l, c));
  return std::make_shared<const MieDegree>(std::move(c));
}

std::shared_ptr<const MieDegree> mie_degree_kept(std::uint32_t l, std::span<const double> sizes,
                                                 std::span<const Material> materials) {
  const mie::Memo& memo = mie::thread_memo();
  // these very bits were validated when the table was made; its top follows
  // from l as sequence_degrees gives it (natural, or 128 above it)
  const mie::DegreeTable& t = *memo.table;
  if (!memo.valid || !t.made || l - 1u >= t.top || !memo.same_layers(sizes, materials)) return nullptr;
  if ((l <= memo.natural ? memo.natural : mie::kTop) != t.top) return nullptr;
  const std::optional<MieDegree>& d = t.degrees[l - 1];
  if (!d) return nullptr;
  return std::shared_ptr<const MieDegree>(memo.table, &*d);
}

bool mie_degree_is_quick(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials) {
  // a held table was made from validated inputs, these very bits
  return l - 1u < mie::kTop && !sizes.empty() && sizes.size() <= mie::kMemoBoundaries &&
         mie::thread_memo().holds(mie::sequence_degrees(l, sizes.back()), sizes, materials);
}

Result<MieSequence> mie_sequence(std::uint32_t lmax, std::span<const double> sizes,
                                 std::span<const Material> materials) {
  if (lmax - 1u >= mie::kTop) return Error::invalid("require 1 <= l <= 128");
  NUVREL_TRY(material::validate_layers(sizes, materials));
  const std::uint32_t top = mie::sequence_degrees(lmax, sizes.back());
  mie::SequenceTable own;
  if (sizes.size() > mie::kMemoBoundaries) mie::tabulate(own, top, sizes, materials);
  mie::SequenceTable& t = sizes.size() > mie::kMemoBoundaries ? own : mie::thread_table(top, sizes, materials);
  // The lists of every record, exactly, in one block (records past a block
  // of Arena::kSpareBytes take theirs from the heap: no large request ahead
  // of the work).
  const std::size_t n = sizes.size();
  const std::size_t record = n * sizeof(double) + (n + 1) * sizeof(Material) + n * sizeof(mie::BoundaryRecord);
  const std::size_t fit = std::max<std::size_t>(1, numerics::Arena::kSpareBytes / record);
  MieSequence out;
  out.arena_ = std::make_unique<numerics::Arena>(std::min<std::size_t>(lmax, fit) * record);
  out.records_.reserve(lmax);
  const numerics::ArenaAllocator<char> arena(out.arena_.get());
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    MieContext& c = out.records_.emplace_back(decltype(MieContext::sizes)(arena), decltype(MieContext::materials)(arena),
                                              decltype(MieContext::boundaries)(arena));
    NUVREL_TRY(mie::sequence_degree_or_rescue(t, l, c));
  }
  return out;
}

void MieSequence::push_back(MieContext&& c) {
  const bool own = c.sizes.get_allocator().arena() == nullptr && c.materials.get_allocator().arena() == nullptr &&
                   c.boundaries.get_allocator().arena() == nullptr;
  if (own) {
    records_.push_back(std::move(c));
  } else {
    records_.push_back(c);
  }
}

namespace mie {

namespace {

// Shells on their light line in a record: boundary i's inner medium is one
// (its inner sets are light::marker), its outer medium is (its outer sets).
std::uint32_t out_of_light(const BoundaryRecord& r) { return light::marker_degree(r.radial[0]); }
std::uint32_t into_light(const BoundaryRecord& r) { return light::marker_degree(r.radial[2]); }

using Dual = numerics::Jet<1>;
using numerics::jet::dual;

// The tangents of a record's inputs: sizes, materials and their n, Z, kappa.
struct Tangents {
  std::span<const double> sizes;
  std::span<const Material> materials;
  std::span<const material::MaterialTangent> derived;
};

// Shell i on its light line along t.
light::Shell<Dual> light_shell(const MieContext& c, std::size_t i, const Tangents& t) {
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

// The tangents of boundary i's four arguments along t.
std::array<Complex, 4> argument_tangents(const MieContext& c, std::size_t i, const Tangents& t) {
  const BoundaryRecord& r = c.boundaries[i];
  const double x = c.sizes[i], rx = t.sizes[i] / x;
  const auto& ti = t.derived[i];
  const auto& to = t.derived[i + 1];
  return {scaled(ti.dn - ti.dkappa, x) + r.z[0] * rx, scaled(ti.dn + ti.dkappa, x) + r.z[1] * rx,
          scaled(to.dn - to.dkappa, x) + r.z[2] * rx, scaled(to.dn + to.dkappa, x) + r.z[3] * rx};
}

// dM of boundary i out of a light shell of degree l along t.
[[gnu::cold, gnu::noinline]] Matrix4 light_tangent(const MieContext& c, std::size_t i, std::uint32_t l,
                                                   const Tangents& t) {
  const BoundaryRecord& r = c.boundaries[i];
  light::Outside<Dual> o;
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
  const std::array<Dual, 16> m = light::boundary(l, light_shell(c, i, t), o);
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
  light::into(d[0], d[1], dm);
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
  const Columns y = times(q.m, q.before);
  const Result<Block> inv = small::scaled_inverse(small::upper(y));
  if (!inv.ok()) return false;
  b.s = inv.value();
  b.r = mul2(small::lower(y), b.s);
  return true;
}
// Its Lambda and dLambda along t.
void light_scaling(const MieContext& c, std::size_t i, const Tangents& t, LightBasis& b) {
  const auto lam = light::scaling(light_shell(c, i, t));
  for (int k = 0; k < 4; ++k) {
    b.lambda[k] = lam[k].v;
    b.dlambda[k] = lam[k].d[0];
  }
}
bool light_basis(const MieContext& c, std::size_t i, const Tangents& t, LightBasis& b) {
  light_scaling(c, i, t, b);
  return light_frame(c, i, b);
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

// Unit tangents of a record's inputs, one at a time, for the cotangents of
// the boundaries around shells on their light line: the size, or the
// epsilon, mu or kappa (a real unit: the sweep is holomorphic in each) of
// input index.
struct Unit {
  int what;  // 0 size, 1 epsilon, 2 mu, 3 kappa
  std::size_t index;
};
class Units {
 public:
  explicit Units(const MieContext& c) : c_(c) {}

  // f(tangents, unit) for the sizes first ... last and the materials first ... last + 1.
  template <class F>
  void each(std::size_t first, std::size_t last, F&& f) {
    ready();
    for (std::size_t i = first; i <= last && i < sizes_.size(); ++i) {
      sizes_[i] = 1.0;
      f(Tangents{sizes_, materials_, derived_}, Unit{0, i});
      sizes_[i] = 0.0;
    }
    for (std::size_t k = first; k <= last + 1 && k < materials_.size(); ++k)
      for (int w = 1; w <= 3; ++w) {
        Material& d = materials_[k];
        (w == 1 ? d.epsilon : w == 2 ? d.mu : d.kappa) = Complex(1.0);
        derived_[k] = material::tangent(c_.materials[k], d);
        f(Tangents{sizes_, materials_, derived_}, Unit{w, k});
        d = Material{};
        derived_[k] = material::MaterialTangent{};
      }
  }
  // The cotangent of the unit u from sum conj(abar) (dM before) along it.
  static void add(LayerCotangents& out, Unit u, Complex s) {
    if (u.what == 0) {
      out.sizes[u.index] += s.re;
      return;
    }
    auto& list = u.what == 1 ? out.epsilon : u.what == 2 ? out.mu : out.kappa;
    list[u.index] += conj(s);
  }

 private:
  void ready() {
    if (!sizes_.empty()) return;
    sizes_.assign(c_.sizes.size(), 0.0);
    materials_.assign(c_.materials.size(), Material{});
    derived_.assign(c_.materials.size(), material::MaterialTangent{});
  }
  const MieContext& c_;
  std::vector<double> sizes_;
  std::vector<Material> materials_;
  std::vector<material::MaterialTangent> derived_;
};

// abar, the cotangent of the columns before boundary i out of a light shell,
// back to those after boundary i - 1, with the cotangents of Lambda's
// inputs (the shell's material and the impedance inside it) into out;
// false where the record's columns do not allow it.
bool light_uncarry(const MieContext& c, std::size_t i, Units& units, Columns& abar, LayerCotangents& out) {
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

Result<Block> sweep_pushforward(const MieContext& c, std::span<const double> dsizes,
                                std::span<const Material> dmaterials) {
  const std::size_t n = c.sizes.size();
  NUVREL_TRY(material::check_tangents(n, dsizes, dmaterials));
  std::vector<material::MaterialTangent> mt(n + 1);
  for (std::size_t k = 0; k <= n; ++k) mt[k] = material::tangent(c.materials[k], dmaterials[k]);
  const Tangents along{dsizes, dmaterials, mt};
  Columns da{};
  for (std::size_t i = 0; i < n; ++i) {
    const BoundaryRecord& r = c.boundaries[i];
    const std::uint32_t line = i > 0 ? out_of_light(r) : 0;
    if (line != 0) [[unlikely]] {
      LightBasis b;
      if (!light_basis(c, i, along, b)) return non_finite_derivative();
      da = light_carried(b, da);
    } else if (i > 0) {
      const BoundaryRecord& q = c.boundaries[i - 1];
      small::carry_tangent(q.m, q.before, r.before, da);
    }
    Matrix4 dm;
    if (line != 0) [[unlikely]] {
      dm = light_tangent(c, i, line, along);
    } else if (into_light(r) != 0) [[unlikely]] {
      dm = into_tangent(r, argument_tangents(c, i, along));
    } else {
      dm = boundary_tangent(r, argument_tangents(c, i, along), mt[i].dz, mt[i + 1].dz);
    }
    const Columns p = times(r.m, da), q = times(dm, r.before);
    for (int k = 0; k < 8; ++k) da[k] = p[k] + q[k];
  }
  const Block du = small::upper(da), dl = small::lower(da);
  const Block tdu = mul2(c.t, du);
  const Block diff{dl[0] - tdu[0], dl[1] - tdu[1], dl[2] - tdu[2], dl[3] - tdu[3]};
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
    if (st > 0.0 && sl > 0.0 && st <= DBL_MAX && sl <= DBL_MAX && std::ilogb(st) + std::ilogb(sl) < -900) {
      k = std::min(-600 - std::ilogb(st) - std::ilogb(sl), 64 - std::ilogb(sl));
      k = std::clamp(k, 0, 1022);
      for (Complex& z : low) z = z * power_of_two(k);
    }
  }
  const Block up = mul2(adj2(c.t), low);
  Columns abar{-up[0], -up[1], low[0], low[1], -up[2], -up[3], low[2], low[3]};
  Units units(c);  // (for shells on their light line)
  for (std::size_t ii = n; ii-- > 0;) {
    const BoundaryRecord& r = c.boundaries[ii];
    if (ii + 1 < n && out_of_light(c.boundaries[ii + 1]) != 0) [[unlikely]] {
      if (!light_uncarry(c, ii + 1, units, abar, out)) return non_finite_derivative();
    } else if (ii + 1 < n) {
      small::carry_cotangent(r.m, r.before, c.boundaries[ii + 1].before, abar);
    }
    const double x = c.sizes[ii];
    const Complex zero{};
    // sum over the entries of conj(abar) (dM before).
    auto contract = [&](const Matrix4& dm) {
      const Columns q = times(dm, r.before);
      Complex s{};
      for (int k = 0; k < 8; ++k)
        if (!(abar[k] == zero)) s += conj(abar[k]) * q[k];
      return s;
    };
    if (const std::uint32_t line = ii > 0 ? out_of_light(r) : 0; line != 0) [[unlikely]] {
      units.each(ii - 1, ii, [&](const Tangents& t, Unit u) { Units::add(out, u, contract(light_tangent(c, ii, line, t))); });
      abar = adjoint_times(r.m, abar);
      continue;
    }
    if (into_light(r) != 0) [[unlikely]] {
      units.each(ii, ii, [&](const Tangents& t, Unit u) {
        if (u.what == 0 || u.index == ii) Units::add(out, u, contract(into_tangent(r, argument_tangents(c, ii, t))));
      });
      abar = adjoint_times(r.m, abar);
      continue;
    }
    out.sizes[ii] = contract(boundary_tangent(r, {r.z[0] / x, r.z[1] / x, r.z[2] / x, r.z[3] / x}, zero, zero)).re;
    for (int side = 0; side < 2; ++side) {
      const std::size_t k = ii + static_cast<std::size_t>(side);
      const Material& m = c.materials[k];
      const Complex nn = material::index(m), zz = material::impedance(m);
      auto direction = [&](Complex arg0, Complex arg1, Complex dz) {
        std::array<Complex, 4> d{};
        d[2 * side] = arg0;
        d[2 * side + 1] = arg1;
        return conj(contract(side == 0 ? boundary_tangent(r, d, dz, zero) : boundary_tangent(r, d, zero, dz)));
      };
      const Complex ae = scaled(material::quotient(m.mu, 2.0 * nn), x);
      const Complex am = scaled(material::quotient(m.epsilon, 2.0 * nn), x);
      out.epsilon[k] += direction(ae, ae, -material::quotient(zz, 2.0 * m.epsilon));
      out.mu[k] += direction(am, am, material::quotient(zz, 2.0 * m.mu));
      out.kappa[k] += direction(Complex{-x, 0.0}, Complex{x, 0.0}, zero);
    }
    abar = adjoint_times(r.m, abar);
  }
  if (k != 0) {
    const double f = power_of_two(-k);
    for (double& v : out.sizes) v *= f;
    for (auto* list : {&out.epsilon, &out.mu, &out.kappa})
      for (Complex& z : *list) z = z * f;
  }
  if (!all_finite_in(out.sizes, out.epsilon, out.mu, out.kappa)) return non_finite_derivative();
  return out;
}

}  // namespace

// A block in lossless form takes the derivatives of that form (small_matrix).
Result<Block> pushforward(const MieContext& c, std::span<const double> dsizes, std::span<const Material> dmaterials) {
  const Flux f = flux(c.materials, c.boundaries.back().z);
  if (!f.lossless || !small::lossless_form(c.t, f.basis)) return sweep_pushforward(c, dsizes, dmaterials);
  const std::vector<double> none(dsizes.size(), 0.0);
  return small::lossless_pushforward(c.t, f.basis, c.materials.back(), dmaterials, non_finite_derivative(),
                                     [&](std::span<const Material> dm, bool reals) {
                                       return sweep_pushforward(c, reals ? dsizes : std::span<const double>(none), dm);
                                     });
}

Result<LayerCotangents> pullback(const MieContext& c, const Block& cotangent) {
  const Flux f = flux(c.materials, c.boundaries.back().z);
  if (!f.lossless || !small::lossless_form(c.t, f.basis)) return sweep_pullback(c, cotangent);
  // the cotangents of that form are of the size of |T| times the given one:
  // the sweep takes them near one (times 2^-e, lest its products leave the
  // doubles), its results take 2^e again
  auto pull = [&](const Block& bar) -> Result<LayerCotangents> {
    double big = 0.0;
    for (Complex z : bar) big = small::larger(big, plain_part(z));
    const int e = big > 0.0 && big <= DBL_MAX ? std::ilogb(big) : 0;
    Block near;
    for (int k = 0; k < 4; ++k) near[k] = scaled::shifted(bar[k], -e);
    NUVREL_ASSIGN(LayerCotangents g, sweep_pullback(c, near));
    for (double& v : g.sizes) v = std::ldexp(v, e);
    for (auto* list : {&g.epsilon, &g.mu, &g.kappa})
      for (Complex& z : *list) z = scaled::shifted(z, e);
    if (!all_finite_in(g.sizes, g.epsilon, g.mu, g.kappa)) return non_finite_derivative();
    return g;
  };
  return small::lossless_pullback(c.t, f.basis, c.materials.back(), cotangent, non_finite_derivative(), pull,
                                  [](LayerCotangents& g) -> LayerCotangents& { return g; });
}

}  // namespace mie

}  // namespace nuvrel::coeffs
