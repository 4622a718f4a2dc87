#include "nuvrel/coeffs/mie_cyl.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "nuvrel/numerics/double_double.hpp"
#include "nuvrel/numerics/jet.hpp"
#include "nuvrel/numerics/light_line.hpp"
#include "nuvrel/numerics/scaled.hpp"
#include "nuvrel/sf/factorial.hpp"
#include "radial_sets.hpp"
#include "reactance.hpp"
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

std::uint32_t magnitude(std::int32_t m) {
  return m < 0 ? 0u - static_cast<std::uint32_t>(m) : static_cast<std::uint32_t>(m);
}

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

// Rows 0 and 1 of a field matrix: (w0, w1) of column c at 2 c, 2 c + 1.
using Rows = std::array<Complex, 8>;

// The roundings of a layer's k, k_rho and x (their values from the exact
// index to first order: k + dk and so on), or zeros.
struct Rounding {
  Complex dk, dkrho, dx;
};

// The row factors of a layer from the values its roundings correct: near
// grazing incidence k_rho and x carry k's rounding k^2 / k_rho^2 times over,
// and (k -+ kz) / k over k - kz.
RowFactors row_factors(const Layer& l, double kz, const std::array<Rounding, 2>& r = {}) {
  RowFactors f;
  for (int h = 0; h < 2; ++h) {
    const Complex k = l.k[h], dk = r[h].dk;
    f.a[h] = -quotient(l.krho[h] + r[h].dkrho, k);
    f.inv[h] = numerics::complex_div(Complex(1.0), l.x[h] + r[h].dx);
    f.minus[h] = numerics::complex_div(Complex{(k.re - kz) + dk.re, k.im + dk.im}, k);
    f.plus[h] = numerics::complex_div(Complex{(k.re + kz) + dk.re, k.im + dk.im}, k);
  }
  return f;
}

// g of a layer's jets as the jets give it: |m| f / x - f' (regular), f' +
// |m| f / x (outgoing).
Next next_of(const Layer& l, const RowFactors& f, std::int32_t m) {
  const double am = std::fabs(static_cast<double>(m));
  Next g;
  for (int h = 0; h < 2; ++h) {
    const sf::Radial& j = l.jet[h][0];
    const sf::Radial& o = l.jet[h][1];
    g[h][0] = am * (j.f * f.inv[h]) - j.df;
    g[h][1] = o.df + am * (o.f * f.inv[h]);
  }
  return g;
}

Rows rows(const Layer& l, const RowFactors& f, const Next& g, std::int32_t m, bool innermost) {
  Rows w{};
  const double am = std::fabs(static_cast<double>(m));
  for (int h = 0; h < 2; ++h) {
    const double s = kSign[h];
    // (|m| / x) (1 -+ s sgn(m) kz / k)
    const bool same = (m > 0) == (s > 0.0);
    const Complex ma = am * f.inv[h];
    const Complex mu[2] = {ma * (same ? f.minus[h] : f.plus[h]), ma * (same ? f.plus[h] : f.minus[h])};
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      const Complex fv = l.jet[h][kind].f;
      const int c = h + 2 * kind;
      w[2 * c] = f.a[h] * fv;
      w[2 * c + 1] = kind == 0 ? s * (mu[0] * fv - g[h][0]) : s * (g[h][1] - mu[1] * fv);
    }
  }
  return w;
}

inline double size(Complex z) { return small::larger(std::fabs(z.re), std::fabs(z.im)); }

// W_out^-1 and T_e = W_out^-1 W_in of a boundary from the rows 0 and 1 of
// both sides. The rows 2 and 3 of a field matrix are its rows 0 and 1 times
// -s_h / Z in the columns of helicity h, so each helicity's regular and
// outgoing columns meet a 2 x 2 block P_h of rows 0 and 1 alone: W^-1 has
// the rows (Q_h / 2, -s_h Z Q_h / 2), Q_h = P_h^-1 (its columns scaled to a
// largest part of 1 first: at high orders and small radii a regular column
// may be 1e-300 of its outgoing neighbour), and T_e takes helicity h' to h
// through Q_h P'_h' (1 + s_h s_h' Z_out / Z_in) / 2.
Status boundary(const Rows& in, const Rows& out, Complex z_in, Complex z_out, bool core, Boundary& b) {
  const Complex rho = quotient(z_out, z_in);
  const Complex pass[2] = {0.5 * (1.0 + rho), 0.5 * (1.0 - rho)};  // same helicity, the other
  for (int h = 0; h < 2; ++h) {
    const double sr = small::larger(size(out[2 * h]), size(out[2 * h + 1]));
    const double so = small::larger(size(out[2 * h + 4]), size(out[2 * h + 5]));
    if (!(sr > 0.0 && so > 0.0) || std::isinf(sr) || std::isinf(so)) return Error::singular();
    const double ir = 1.0 / sr, io = 1.0 / so;
    const Complex a = out[2 * h] * ir, c = out[2 * h + 1] * ir, bb = out[2 * h + 4] * io, d = out[2 * h + 5] * io;
    const Complex det = a * d - bb * c;
    if (det.re == 0.0 && det.im == 0.0) return Error::singular();
    const Complex r = numerics::complex_div(Complex(1.0), det);
    const Complex q[2][2] = {{(d * r) * ir, -(bb * r) * ir}, {-(c * r) * io, (a * r) * io}};
    const Complex zh = (-0.5 * kSign[h]) * z_out;  // of rows 2 and 3
    for (int i = 0; i < 2; ++i) {
      const int row = h + 2 * i;
      b.outer_inverse[row] = 0.5 * q[i][0];
      b.outer_inverse[row + 4] = 0.5 * q[i][1];
      b.outer_inverse[row + 8] = zh * q[i][0];
      b.outer_inverse[row + 12] = zh * q[i][1];
      for (int col = 0; col < 4; ++col)
        b.transfer[row + 4 * col] = col >= 2 && core ? Complex{}
                                    : (q[i][0] * in[2 * col] + q[i][1] * in[2 * col + 1]) * pass[(col & 1) == h ? 0 : 1];
    }
  }
  return ok_status();
}

// dW for the direction (dk_0, dk_1, dkz, dR, dZ).
struct Direction {
  std::array<Complex, 2> dk{};
  double dkz = 0.0, dr = 0.0;
  Complex dz{};
};

// A core near its cutoff (k_rho -> 0, x -> 0) holds J_m alone, whose field
// matrix column is x^(|m|-1) times one analytic in k_rho^2; only its span
// enters T, so the core takes there the regular column of line_columns.
bool at_threshold(const Layer& l, int h) { return norm(l.x[h]) <= 0.25 && numerics::near_light_line(l.krho[h], l.k[h]); }

// k dk - kz dkz, half the tangent of k_rho^2, as (k -+ kz) dk +- kz (dk -+
// dkz) with the smaller of k -+ kz: near grazing incidence the products
// cancel to k_rho^2 / k^2 of themselves, and a tangent along k0 and kz
// alike (dk = dkz) to zero.
Complex half_krho2_tangent(Complex k, Complex dk, double kz, double dkz) {
  const Complex minus{k.re - kz, k.im}, plus{k.re + kz, k.im};
  if (norm(minus) <= norm(plus)) return minus * dk + kz * Complex{dk.re - dkz, dk.im};
  return plus * dk - kz * Complex{dk.re + dkz, dk.im};
}

// k dkz - kz dk, k^2 times the tangent of kz / k, in the same forms.
Complex ratio_tangent(Complex k, Complex dk, double kz, double dkz) {
  const Complex minus{k.re - kz, k.im}, plus{k.re + kz, k.im};
  if (norm(minus) <= norm(plus)) return minus * dkz - kz * Complex{dk.re - dkz, dk.im};
  return plus * dkz - kz * Complex{dk.re + dkz, dk.im};
}

// A shell's columns of helicity h near its light line (k_rho -> 0 with the
// shell's x small: 256 |k_rho|^2 <= |k|^2, |k_rho| r <= 2 at its outer radius
// r). J_m and H(1)_m span its fields but are x^|m| and x^-|m| there (and H(1)
// carries log x), so that T, analytic in k_rho^2 = q, comes from columns
// whose tangents cancel as 1 / q: the shell takes instead, at both its
// radii, the solutions (n = |m|, rho = r / R_g, R_g the geometric mean of its
// radii, y = q r^2 / 4, DLMF 10.2.2 and 10.8.1)
//   u_1 = rho^n F(y),  F = n! (2 / x)^n J_n(x) = sum_j (-y)^j n! / (j! (n + j)!),
//   u_2 = rho^-n (-P(y) + y L (2 ln(rho) F - S(y))),
// u_2 = pi (R_g / 2)^n / (n - 1)! k_rho^n (Y_n - (2 / pi) ln(k_rho R_g / 2) J_n)
// (up to a multiple of u_1), with P = sum_(j<n) (n - j - 1)! / ((n - 1)! j!)
// y^j, L = y^(n-1) / ((n - 1)! n!), S = sum_j (H_j + H_(n+j)) (-y)^j n! / (j!
// (n + j)!); at n = 0, u_2 = ln(rho) F - sum_j H_j (-y)^j / (j!)^2. Both are
// entire in q, and so are the columns formed from them: u' = +-n u / r + q v
// (v = rho^n (r / 2) F' and v = rho^-n (r / 2) (Gamma' + L F) for Gamma =
// rho^n u_2), so that row 1, -kz m u / (k r) + s u', is s ((k -+ s sgn(m)
// kz) n u / (k r) +- q v); the column whose factor k -+ s sgn(m) kz vanishes
// with q takes it out (q = (k - s sgn(m) kz) (k + s sgn(m) kz)), and at n =
// 0 the regular one takes out q itself. A shell on its light line is so
// recorded with zero jets in that helicity; the derivatives take the same
// columns, in first-order jets along their direction.
using Dual = numerics::Jet<1>;
using numerics::jet::dual;
using numerics::jet::settled;

bool on_line(const Layer& l, int h, std::uint32_t n, double r_in, double r_out) {
  const double q = norm(l.krho[h]);
  if (!(numerics::near_light_line(l.krho[h], l.k[h]) && q * r_out * r_out <= 4.0)) return false;
  // the powers rho^(+-n) within (r_out / r_in)^(n / 2) <= 2^400
  return static_cast<double>(n) * std::log2(r_out / r_in) <= 800.0;
}

// A shell recorded on its light line in helicity h (the sweep leaves its jets zero).
bool line_recorded(const Layer& l, int h) {
  const sf::Radial& o = l.jet[h][1];
  return o.f == Complex{} && o.df == Complex{} && o.d2f == Complex{};
}

// q = k^2 - kz^2 as arguments forms it.
Complex radial_square(Complex k, double kz) {
  return {(numerics::two_prod(k.re, k.re) - numerics::two_prod(k.im, k.im) - numerics::two_prod(kz, kz)).value(),
          2.0 * (k.re * k.im)};
}

// Rows 0 and 1 of the columns c = h (regular) and h + 2 (outgoing, unless
// regular_only) at radius r of a shell of geometric radius rg on its light
// line into w[kind], and their tangents along d (where given) into dw[kind];
// a core takes rg = r and its regular column alone.
[[gnu::cold, gnu::noinline]] void line_columns(Complex k, double kz, double r, double rg, std::int32_t m, int h,
                                               const Direction* d, Complex (&w)[2][2], Complex (&dw)[2][2],
                                               bool regular_only = false) {
  const std::uint32_t n = magnitude(m);
  const double nd = n, s = kSign[h], ss = m < 0 ? -s : s;
  const Complex dk = d == nullptr ? Complex{} : d->dk[h];
  const double dkz = d == nullptr ? 0.0 : d->dkz, dr = d == nullptr ? 0.0 : d->dr;
  const Dual K = dual(k, dk), KZ = dual(Complex{kz, 0.0}, Complex{dkz, 0.0}), R = dual(Complex{r, 0.0}, Complex{dr, 0.0});
  const Dual Q = dual(radial_square(k, kz), 2.0 * half_krho2_tangent(k, dk, kz, dkz));
  const Dual y = 0.25 * (Q * R * R), my = -y;
  const double rho = r / rg;
  const Dual ln_rho = dual(Complex{std::log(rho), 0.0}, Complex{dr / r, 0.0});
  const Dual up = numerics::jet::powi(dual(Complex{rho, 0.0}, Complex{dr / rg, 0.0}), static_cast<std::int32_t>(n));
  const Dual down = dual(Complex(1.0)) / up;
  // F, F', S, S' (F' = sum_(j>=1) -t_(j-1) / (n + j), t_j the terms of F)
  Dual t = dual(Complex(1.0)), f = t, fd = dual(Complex{}), sum = dual(Complex{}), sumd = dual(Complex{});
  double hj = 0.0, hn = 0.0;
  for (std::uint32_t j = 1; j <= n; ++j) hn += 1.0 / j;
  if (n > 0) sum = hn * t;
  for (std::uint32_t j = 1; j < 200; ++j) {
    hj += 1.0 / j;
    hn += 1.0 / (nd + j);
    const double harmonic = n == 0 ? hj : hj + hn;
    const Dual tp = (-1.0 / (nd + j)) * t;
    t = (1.0 / (j * (nd + j))) * (t * my);
    f = f + t;
    fd = fd + tp;
    sum = sum + harmonic * t;
    sumd = sumd + harmonic * tp;
    if (settled(t, f) && settled(tp.v, fd.v)) break;
  }
  Dual u[2] = {dual({}), dual({})}, v[2] = {dual({}), dual({})};
  u[0] = up * f;
  v[0] = (0.5 * up) * (R * fd);
  if (n == 0) {
    u[1] = ln_rho * f - sum;
    // u' = F / r + q (r / 2) (ln(rho) F' - S')
    v[1] = 0.5 * (R * (ln_rho * fd - sumd));
  } else if (!regular_only) {
    // P, P', L = y^(n-1) / ((n - 1)! n!)
    Dual c = dual(Complex(1.0)), p = c, pd = dual(Complex{}), l = dual(Complex(1.0));
    for (std::uint32_t j = 1; j < n; ++j) {
      pd = pd + (1.0 / (nd - j)) * c;
      c = (1.0 / (j * (nd - j))) * (c * y);
      p = p + c;
      l = (1.0 / (j * (j + 1.0))) * (l * y);
    }
    const Dual bracket = 2.0 * (ln_rho * f) - sum;
    const Dual gamma = y * (l * bracket) - p;
    const Dual gammad = nd * (l * bracket) + y * (l * (2.0 * (ln_rho * fd) - sumd)) - pd;
    u[1] = down * gamma;
    v[1] = (0.5 * down) * (R * (gammad + l * f));
  }
  const Dual minus = K - ss * KZ, plus = K + ss * KZ;
  const bool small_minus = norm(minus.v) <= norm(plus.v);
  const Dual kr = K * R;
  Dual row[2][2];
  if (n == 0) {
    row[0][0] = -(u[0] / K);
    row[0][1] = s * v[0];
    row[1][0] = -((Q * u[1]) / K);
    row[1][1] = s * (f / R + Q * v[1]);
  } else {
    const Dual nu0 = (nd * u[0]) / kr, nu1 = (nd * u[1]) / kr;
    if (small_minus) {
      row[0][0] = -((plus * u[0]) / K);
      row[0][1] = s * (nu0 + plus * v[0]);
      row[1][0] = -((Q * u[1]) / K);
      row[1][1] = s * (Q * v[1] - plus * nu1);
    } else {
      row[0][0] = -((Q * u[0]) / K);
      row[0][1] = s * (minus * nu0 + Q * v[0]);
      row[1][0] = -((minus * u[1]) / K);
      row[1][1] = s * (minus * v[1] - nu1);
    }
  }
  for (int kind = 0; kind < (regular_only ? 1 : 2); ++kind)
    for (int i = 0; i < 2; ++i) {
      w[kind][i] = row[kind][i].v;
      dw[kind][i] = row[kind][i].d[0];
    }
}

// Whether a layer takes line_columns' columns in helicity h: the core at its
// threshold, a shell (of geometric radius rg > 0) recorded on its light line.
bool line_taken(const Layer& l, int h, bool innermost, double rg) {
  return innermost ? at_threshold(l, h) : rg > 0.0 && line_recorded(l, h);
}

// line_columns of a layer at radius r in helicity h where it takes them
// (line_taken): the number of kinds it wrote (the core's regular one alone),
// else 0.
inline int taken_columns(const Layer& l, double kz, double r, double rg, std::int32_t m, int h, bool innermost,
                         const Direction* d, Complex (&w)[2][2], Complex (&dw)[2][2]) {
  if (!line_taken(l, h, innermost, rg)) return 0;
  line_columns(l.k[h], kz, r, innermost ? r : rg, m, h, d, w, dw, innermost);
  return innermost ? 1 : 2;
}

// Where a layer's column tangents take g from the neighbouring orders
// (derivative_next): towards grazing incidence at |x| < max(|m|, 1), where the
// jets' forms cancel to k_rho^2 / k^2 of their terms, below k_rho = k / 4:
// the block's tangents lose some 50 (k / k_rho)^4 ulps of those roundings
// (order 1 in a glass host: 3e-12 at k / 4, 3e-5 at k / 70), and the
// neighbouring orders cost a set of jets.
bool grazing(const Layer& l, int h, double n) {
  return norm(l.x[h]) < std::fmax(n * n, 1.0) && 16.0 * norm(l.krho[h]) < norm(l.k[h]);
}

// dW along d; rg, a shell's geometric radius (0 for the core and the host),
// for its columns on its light line; next, derivative_next's.
Matrix4 field_tangent(const Layer& l, std::int32_t m, double kz, double radius, bool innermost, const Direction& d,
                      double rg, const Next* next) {
  Matrix4 dw{};
  const double md = static_cast<double>(m), n = std::fabs(md);
  for (int h = 0; h < 2; ++h) {
    Complex lw[2][2], lt[2][2];
    if (const int kinds = taken_columns(l, kz, radius, rg, m, h, innermost, &d, lw, lt); kinds != 0) [[unlikely]] {
      const double s = kSign[h];
      for (int kind = 0; kind < kinds; ++kind) {
        const int c = h + 2 * kind;
        dw[0 + 4 * c] = lt[kind][0];
        dw[1 + 4 * c] = lt[kind][1];
        dw[2 + 4 * c] = -s * quotient(lt[kind][0] - lw[kind][0] * quotient(d.dz, l.z), l.z);
        dw[3 + 4 * c] = -s * quotient(lt[kind][1] - lw[kind][1] * quotient(d.dz, l.z), l.z);
      }
      continue;
    }
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      const sf::Radial& j = l.jet[h][kind];
      const int c = h + 2 * kind;
      const Complex k = l.k[h], kr = l.krho[h], x = l.x[h], dk = d.dk[h];
      const double s = kSign[h];
      const Complex w0 = -quotient(kr * j.f, k);
      Complex w1 = quotient((-kz * md) * j.f, k * x) + s * j.df;
      const Complex dkr = quotient(half_krho2_tangent(k, dk, kz, d.dkz), kr);
      const Complex dx = radius * dkr + d.dr * kr;
      // dx's factor alone first, one for every direction: near grazing
      // incidence its terms cancel, and the same rounding then serves
      // every tangent (a pushforward and the pullback's unit directions
      // stay adjoint); kz's own term as (k dkz - kz dk) / k
      const Complex mkx = quotient(Complex{-md, 0.0}, k * x);
      Complex d0, along;
      if (next != nullptr && grazing(l, h, n)) {
        // at small x in the forms of g (next_of), f' = +-(n f / x - g), f''
        // = n (n -+ 1) f / x^2 +- g / x - f (DLMF 10.6.2, 10.2.1): f + x f'
        // and row 1's x-derivative s f'' - (m kz / (k x)) (f' - f / x)
        // cancel to (k -+ s sgn(m) kz) / k and x^2 / n^2 of their terms
        const Complex g = (*next)[h][kind], gx = quotient(g, x), fx2 = quotient(quotient(j.f, x), x);
        const double sign = kind == 0 ? 1.0 : -1.0, ss = m < 0 ? -s : s;
        const Complex factor = quotient(Complex{k.re - sign * ss * kz, k.im}, k);
        const Complex order = quotient(Complex{k.re + ss * n * kz, k.im}, k);
        const Complex fxf = (1.0 + sign * n) * j.f - sign * (x * g);
        d0 = -quotient(dkr * fxf + (kr * kr) * (j.df * d.dr), k) - w0 * quotient(dk, k);
        along = s * ((n * (n - sign)) * (fx2 * factor) + sign * (gx * order) - j.f);
        // row 1 itself in the same forms, for the impedance's term: its two
        // terms above cancel to (k -+ s sgn(m) kz) / k of themselves
        w1 = (sign * s) * ((n * quotient(j.f, x)) * factor - g);
      } else {
        d0 = -quotient(dkr * j.f + kr * j.df * dx, k) - w0 * quotient(dk, k);
        along = s * j.d2f + mkx * (kz * (j.df - quotient(j.f, x)));
      }
      const Complex d1 = along * dx + mkx * (j.f * quotient(ratio_tangent(k, dk, kz, d.dkz), k));
      dw[0 + 4 * c] = d0;
      dw[1 + 4 * c] = d1;
      dw[2 + 4 * c] = -s * quotient(d0 - w0 * quotient(d.dz, l.z), l.z);
      dw[3 + 4 * c] = -s * quotient(d1 - w1 * quotient(d.dz, l.z), l.z);
    }
  }
  return dw;
}

// g of a layer's jets for field_tangent where it takes them (grazing): from
// the neighbouring orders themselves, as the ratio g / f at x times the
// recorded f (the jets' |m| f / x - f' and f' + |m| f / x cancel there to
// x^2 / m^2 of their terms); else from the jets.
[[gnu::cold, gnu::noinline]] void grazing_next(const Layer& l, std::int32_t m, bool innermost, int h, Next& g);

bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// (g for field_tangent where some helicity takes it, else null; rg as there)
const Next* derivative_next(const Layer& l, std::int32_t m, bool innermost, double rg, Next& g) {
  const double n = std::fabs(static_cast<double>(m));
  bool took[2] = {false, false};
  for (int h = 0; h < 2; ++h)
    if (grazing(l, h, n) && !line_taken(l, h, innermost, rg)) {
      // an achiral layer's helicities share their jets, and so g
      if (h == 1 && took[0] && same_bits(l.x[1], l.x[0]))
        g[1] = g[0];
      else
        grazing_next(l, m, innermost, h, g);
      took[h] = true;
    }
  return took[0] || took[1] ? &g : nullptr;
}

void grazing_next(const Layer& l, std::int32_t m, bool innermost, int h, Next& g) {
  const double n = std::fabs(static_cast<double>(m));
  const Complex inv = numerics::complex_div(Complex(1.0), l.x[h]);
  for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
    const sf::Radial& j = l.jet[h][kind];
    g[h][kind] = kind == 0 ? n * (j.f * inv) - j.df : j.df + n * (j.f * inv);
  }
  scaled::Jet jets[2];
  Complex next[2];
  if (!scaled::cylindrical_jets(m, l.x[h], jets[0], jets[1], next)) return;
  for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
    const Complex ratio = numerics::complex_div(next[kind], jets[kind].m.f);
    if (isfinite(ratio)) g[h][kind] = l.jet[h][kind].f * ratio;
  }
}

const Error& non_finite_derivative() {
  static const Error e = Error::non_finite("non-finite cylindrical Mie derivative");
  return e;
}


}  // namespace

namespace {

const Error& cutoff_error() {
  static const Error e = Error::invalid("cylindrical cutoff k_rho=0 is not supported");
  return e;
}

// Wavenumbers, impedance and radial arguments of a layer of helicity h. The
// embedding medium takes numerics::embedding_root; a passive one the normal root:
// where Re k < 0 <= Im k (double-negative, or chiral with kappa > Re n),
// -sqrt(q) unless k_rho is imaginary: Im k_rho >= 0, so
// that its H(1) decays away from the cylinder where the principal root
// grows, and k_rho = k at kz = 0 as for a sphere; a real root takes Im +0,
// the limit from the absorbing side of H(1)'s cut. Every other medium keeps
// the principal root: the layers inside hold J and H(1) alike, and either
// root spans their fields.
[[gnu::always_inline]] inline Status arguments(Layer& l, int h, const Material& mat, Complex n, double radius, double k0,
                                              double kz, bool embedding, bool zero_ok) {
  const Complex k = (h == 0 ? n - mat.kappa : n + mat.kappa) * k0;
  l.k[h] = k;
  // k^2 - kz^2 from exact products: near grazing incidence (kz -> k) and
  // for k near the diagonal the difference keeps its digits
  const Complex q = radial_square(k, kz);
  l.krho[h] = radial_root(q.re, q.im);
  if (embedding) l.krho[h] = numerics::embedding_root(l.krho[h], k);
  // (a core holds J_m alone, whose columns are analytic in k_rho^2 there, and
  // a shell solutions that are: see line_columns)
  if (norm(k) == 0.0 || (norm(l.krho[h]) == 0.0 && !zero_ok)) return cutoff_error();
  l.x[h] = l.krho[h] * radius;
  return ok_status();
}

// The roundings of helicity h's k, k_rho and x after arguments, from the
// exact n = sqrt(epsilon mu): at large x the functions' phases carry x's
// rounding x times over, and near grazing incidence k_rho and x carry k's.
// Zeros where a correction would not be small against its value.
NUVREL_FMA_CLONES Rounding rounding(const Layer& l, int h, const Material& mat, Complex n, double radius, double k0,
                                    double kz) {
  using numerics::two_prod;
  using numerics::two_sum;
  const Complex e = mat.epsilon, u = mat.mu, k = l.k[h], kr = l.krho[h];
  // epsilon mu - n^2, 2 n dn
  const Complex p{(two_prod(e.re, u.re) - two_prod(e.im, u.im) - two_prod(n.re, n.re) + two_prod(n.im, n.im)).value(),
                  (two_prod(e.re, u.im) + two_prod(e.im, u.re) - 2.0 * two_prod(n.re, n.im)).value()};
  const Complex dn = numerics::complex_div(p, 2.0 * n);
  // k = (n -+ kappa) k0 as arguments rounds it
  const double sign = h == 0 ? -1.0 : 1.0;
  const numerics::DD sre = two_sum(n.re, sign * mat.kappa.re), sim = two_sum(n.im, sign * mat.kappa.im);
  const Complex dk{two_prod(sre.hi, k0).lo + (sre.lo + dn.re) * k0, two_prod(sim.hi, k0).lo + (sim.lo + dn.im) * k0};
  // k^2 + 2 k dk - kz^2 - k_rho^2 = 2 k_rho dk_rho
  const Complex q{(two_prod(k.re, k.re) - two_prod(k.im, k.im) - two_prod(kz, kz) - two_prod(kr.re, kr.re) +
                   two_prod(kr.im, kr.im)).value() + 2.0 * (k.re * dk.re - k.im * dk.im),
                  (2.0 * two_prod(k.re, k.im) - 2.0 * two_prod(kr.re, kr.im)).value() +
                      2.0 * (k.re * dk.im + k.im * dk.re)};
  const Complex dkr = numerics::complex_div(q, 2.0 * kr);
  const Complex dx{two_prod(kr.re, radius).lo + dkr.re * radius, two_prod(kr.im, radius).lo + dkr.im * radius};
  auto small = [](Complex d, Complex v) { return isfinite(d) && norm1(d) <= 0x1p-30 * norm1(v); };
  if (!small(dk, k) || !small(dkr, kr) || !small(dx, l.x[h])) return {};
  return {dk, dkr, dx};
}

// C_n(x + dx) = C_n(x) + dx C_n'(x) over count values of the orders first,
// first + 1, ... at x (1/x = inv): C_n' = n C_n / x - C_(n+1), at the top
// C_(n-1) - n C_n / x (DLMF 10.6.2).
void moved(Complex* v, std::uint32_t count, double first, Complex inv, Complex dx) {
  if (dx.re == 0.0 && dx.im == 0.0) return;
  Complex below = v[0];
  for (std::uint32_t i = 0; i < count; ++i) {
    const double order = first + i;
    const Complex c = v[i];
    const Complex slope = i + 1 < count ? order * (c * inv) - v[i + 1] : below - order * (c * inv);
    below = c;
    v[i] = c + dx * slope;
  }
}

// The jets of helicity h once its argument is formed.
Status radial_jets(Layer& l, int h, std::int32_t m, bool innermost) {
  // The helicities of an achiral layer share their argument, and so their jets.
  if (h == 1 && same_bits(l.x[1], l.x[0])) {
    l.jet[1] = l.jet[0];
    return ok_status();
  }
  for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
    NUVREL_ASSIGN(l.jet[h][kind], sf::cylindrical_radial(m, l.x[h], kind == 1));
  }
  return ok_status();
}

}  // namespace

namespace {

// A layer as layer() makes it; given span, the radii of a shell, with zero
// jets in a helicity on its light line (line_columns).
Result<Layer> make_layer(const Material& mat, double radius, bool innermost, double k0, std::int32_t m, double kz,
                         bool embedding, const double* span = nullptr) {
  Layer l{};
  const Complex n = material::index(mat);
  l.z = material::impedance(mat);
  for (int h = 0; h < 2; ++h) {
    NUVREL_TRY(arguments(l, h, mat, n, radius, k0, kz, embedding, innermost || span != nullptr));
    if (span != nullptr) {
      if (on_line(l, h, magnitude(m), span[0], span[1])) continue;
      if (norm(l.krho[h]) == 0.0) return cutoff_error();
    }
    NUVREL_TRY(radial_jets(l, h, m, innermost));
  }
  return l;
}

}  // namespace

Result<Layer> layer(const Material& mat, double radius, bool innermost, double k0, std::int32_t m, double kz,
                    bool embedding) {
  return make_layer(mat, radius, innermost, k0, m, kz, embedding);
}

namespace {

// The geometric radius of the shell of material i (0 < i < N), else 0.
double shell_radius(std::span<const double> radii, std::size_t i) {
  return i > 0 && i < radii.size() ? std::sqrt(radii[i - 1] * radii[i]) : 0.0;
}

// The binary exponents of a layer's jets, [helicity][kind].
using Exponents = std::array<std::array<std::int64_t, 2>, 2>;

// The scaled jets of a layer whose arguments are formed (its jets are the
// mantissas, e their exponents) and g of each from the neighbouring orders
// (at its jet's scale), but those of the helicities on its light line
// (line: zero jets, exponents 0); false where a jet cannot be formed.
bool scaled_jets(Layer& l, std::int32_t m, bool innermost, Exponents& e, Next& g, std::array<bool, 2> line = {}) {
  e = {};
  for (int h = 0; h < 2; ++h) {
    if (line[h]) {
      l.jet[h] = {};
      g[h] = {};
      continue;
    }
    if (h == 1 && same_bits(l.x[1], l.x[0])) {
      l.jet[1] = l.jet[0];
      e[1] = e[0];
      g[1] = g[0];
      continue;
    }
    scaled::Jet jets[2];
    Complex next[2];
    if (!scaled::cylindrical_jets(m, l.x[h], jets[0], jets[1], next)) return false;
    for (int kind = 0; kind < (innermost ? 1 : 2); ++kind) {
      l.jet[h][kind] = jets[kind].m;
      e[h][kind] = jets[kind].e;
      g[h][kind] = next[kind];
    }
  }
  return true;
}

// A shell's columns change their scale across it by at most 2^kLineDrift
// in a helicity off its light line where the other takes line_columns'
// (below).
constexpr std::int64_t kLineDrift = 480;

// The helicities in which a shell (span, its radii; l its layer at either,
// arguments formed) takes the columns of line_columns in the sweep in
// scaled bases, as the plain sweep does: those on its light line, whose
// columns keep their scales from one radius to the other (zero jets,
// exponents 0). Their boundary then takes no common factor, so that a
// chiral shell whose other helicity is off its line takes them where that
// helicity's columns keep their scales within 2^kLineDrift across it, and
// the scaled Bessel columns (whose tangents cancel as 1 / k_rho^2) else.
std::array<bool, 2> line_helicities(const Layer& l, std::int32_t m, const double* span) {
  const std::uint32_t am = magnitude(m);
  std::array<bool, 2> line{};
  for (int h = 0; h < 2; ++h) line[h] = on_line(l, h, am, span[0], span[1]);
  if (line[0] == line[1]) return line;
  const int off = line[0] ? 1 : 0;
  scaled::Jet a[2], b[2];
  if (!scaled::cylindrical_jets(m, l.krho[off] * span[0], a[0], a[1]) ||
      !scaled::cylindrical_jets(m, l.krho[off] * span[1], b[0], b[1]))
    return {};
  for (int kind = 0; kind < 2; ++kind)
    if (!(std::abs(b[kind].e - a[kind].e) <= kLineDrift)) return {};
  return line;
}

// A layer with scaled jets; false where an argument or a jet cannot be
// formed. A shell (span, its radii) takes line_columns' columns in the
// helicities line_helicities gives.
bool scaled_layer(const Material& mat, double radius, bool innermost, double k0, std::int32_t m, double kz,
                  bool embedding, Layer& l, Exponents& e, Next& g, const double* span = nullptr) {
  l = Layer{};
  const Complex n = material::index(mat);
  l.z = material::impedance(mat);
  for (int h = 0; h < 2; ++h)
    if (!arguments(l, h, mat, n, radius, k0, kz, embedding, innermost || span != nullptr).ok()) return false;
  if (span == nullptr) return scaled_jets(l, m, innermost, e, g);
  const std::array<bool, 2> line = line_helicities(l, m, span);
  for (int h = 0; h < 2; ++h)
    if (!line[h] && norm(l.krho[h]) == 0.0) return false;
  return scaled_jets(l, m, innermost, e, g, line);
}

void shift(sf::Radial& j, std::int64_t e) {
  j = {scaled::shifted(j.f, e), scaled::shifted(j.df, e), scaled::shifted(j.d2f, e)};
}

// Whether an argument of a layer leaves the range of the plain sweep.
bool beyond(Complex x) { return std::fabs(x.im) > scaled::kImagLimit; }
bool beyond(const Layer& l) { return beyond(l.x[0]) || beyond(l.x[1]); }

// The embedding medium's scales. Near grazing incidence (k_rho -> 0), or at
// high orders and small radii, |H(1)_m(x)| grows as (|m| - 1)! (2 / |x|)^|m| /
// pi and J_m falls as its reciprocal; in a chiral host one helicity may do
// so while the other carries the block. Past 2^256 each helicity h takes
// its regular columns times 2^P_h and its outgoing ones times 2^-P_h, P_h
// that estimate's exponent (a function of |m| and |x| alone, so that the
// derivatives find it again in the record): T[i][j] is then 2^-(P_i + P_j)
// times the block the sweep solves, which rounds to zero where T lies below
// the doubles. P_h = 0 below it, where the sweep is as it was. (Beyond it,
// unscaled, the regular amplitudes past the boundary lie 2^512 above the
// outgoing ones and A bar of the pullback 2^512 below B bar: their products
// in the pullback reach the subnormals, and the blocks of 1e-220 to 1e-270
// near grazing incidence lost half their cotangents.) A shell takes the
// same estimate at its inner radius past 2^450 (thin).
using HostScales = std::array<std::int64_t, 2>;
constexpr double kHostBits = 256.0, kShellBits = 450.0;
constexpr double kLog2Pi = 1.6514961294723187;

double log2_factorial(std::uint32_t n) { return sf::ln_factorial(static_cast<std::int32_t>(n)) * std::numbers::log2e; }

// Per |m|, a bound on |x|^2 above which the estimate lies more than |m| / 2
// bits below 2^bits (a factor 2 in |x|^2): the common orders settle P_h = 0
// on it alone.
struct Reach {
  double bits;  // the estimate's threshold
  std::array<double, 129> r{};
  explicit Reach(double b) : bits(b) {
    for (std::uint32_t am = 1; am < r.size(); ++am)
      r[am] = 8.0 * std::exp2(-2.0 * (bits + kLog2Pi - log2_factorial(am - 1)) / am);
  }
};

// P_h of a host, or (shell) of a shell at its inner radius.
HostScales host_scales(const Layer& l, std::int32_t m, bool shell = false) {
  static const Reach host_reach(kHostBits), shell_reach(kShellBits);
  const Reach& reach = shell ? shell_reach : host_reach;
  HostScales p{0, 0};
  const std::uint32_t am = magnitude(m);
  if (am == 0 || am > 128) return p;
  for (int h = 0; h < 2; ++h) {
    if (!(norm(l.x[h]) <= reach.r[am])) continue;
    const double bits = log2_factorial(am - 1) + am * std::log2(2.0 / std::hypot(l.x[h].re, l.x[h].im)) - kLog2Pi;
    if (bits >= reach.bits && bits <= 0x1p40) p[h] = static_cast<std::int64_t>(bits);
  }
  return p;
}
bool scaled_host(const HostScales& p) { return p[0] != 0 || p[1] != 0; }

// Whether a shell at its inner radius (near its cutoff, or at high orders
// and small radii) holds H(1)_m past 2^450 and J_m below 2^-450: its
// outgoing amplitudes would then lie beyond the doubles below its regular
// ones in the plain sweep (where they meet the outer boundary's H(1) and
// matter), and the sweep in scaled bases takes it.
bool thin(const Layer& shell, std::int32_t m) {
  const HostScales p = host_scales(shell, m, true);
  // (a helicity on its light line takes the columns of line_columns, within the doubles)
  return (p[0] != 0 && !line_recorded(shell, 0)) || (p[1] != 0 && !line_recorded(shell, 1));
}

// T[i][j] 2^-(P_i + P_j) (in the storage order of T).
Block host_block(const Block& t, const HostScales& p) {
  Block out;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) out[i + 2 * j] = scaled::shifted(t[i + 2 * j], -(p[i] + p[j]));
  return out;
}

// The exponent of the largest of the host's jets m 2^e once scaled.
std::int64_t host_top(const Exponents& e, const HostScales& p) {
  std::int64_t top = std::numeric_limits<std::int64_t>::min();
  for (int h = 0; h < 2; ++h) top = std::max({top, e[h][0] + p[h], e[h][1] - p[h]});
  return top;
}

// Regular jets (and g, where given) times 2^(e + P_h - top), outgoing ones
// times 2^(e - P_h - top), from jets m 2^e.
void scale_host(Layer& l, Next* g, const Exponents& e, const HostScales& p, std::int64_t top) {
  for (int h = 0; h < 2; ++h)
    for (int kind = 0; kind < 2; ++kind) {
      const std::int64_t k = e[h][kind] + (kind == 0 ? p[h] : -p[h]) - top;
      shift(l.jet[h][kind], k);
      if (g != nullptr) (*g)[h][kind] = scaled::shifted((*g)[h][kind], k);
    }
}

// The embedding medium for the plain sweep: as layer() makes it, but its
// jets scaled where host_scales asks for it (p).
Result<Layer> host_layer(const Material& mat, double radius, double k0, std::int32_t m, double kz, Next& g,
                         bool& direct, HostScales& p) {
  direct = false;
  Layer l{};
  const Complex n = material::index(mat);
  l.z = material::impedance(mat);
  for (int h = 0; h < 2; ++h) NUVREL_TRY(arguments(l, h, mat, n, radius, k0, kz, true, false));
  p = host_scales(l, m);
  if (!scaled_host(p)) {
    for (int h = 0; h < 2; ++h) NUVREL_TRY(radial_jets(l, h, m, false));
    return l;
  }
  // g from the neighbouring orders themselves: |m| f / x - f' cancels to
  // x^2 / m^2 of its terms at small x
  Exponents e{};
  if (!scaled_jets(l, m, false, e, g)) return Error::singular();
  scale_host(l, &g, e, p, host_top(e, p));
  direct = true;
  return l;
}

// Whether every layer is lossless (real epsilon, mu and kappa) in a host
// where the waves of both helicities propagate: then the block's S-matrix
// per unit of flux, I + 2 U with U = W D T W^-1 (D = diag(sign k_h), W =
// diag(|k_h|^-1/2)), is unitary, and Re tr U = -sum |U|^2.
bool lossless(std::span<const Material> materials, const Layer& host) {
  for (const Material& mat : materials)
    if (mat.epsilon.im != 0.0 || mat.mu.im != 0.0 || mat.kappa.im != 0.0) return false;
  for (int h = 0; h < 2; ++h)
    if (host.k[h].im != 0.0 || host.k[h].re == 0.0 || host.krho[h].im != 0.0 || host.krho[h].re == 0.0) return false;
  return true;
}

// U[i][j] = D_i T[i][j] (|k_j| / |k_i|)^1/2 in such a host.
small::FluxBasis flux_basis(const Layer& host) {
  small::FluxBasis f;
  f.power = 0.5;
  for (int h = 0; h < 2; ++h) {
    f.w[h] = std::sqrt(std::fabs(host.k[h].re));
    f.s[h] = host.k[h].re < 0.0 ? -1.0 : 1.0;
  }
  return f;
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
// regular columns below its outgoing ones where T underflows, p its scales
// (host_scales) at the last boundary. False where a
// layer cannot be formed, or its exponents (but the core's) are beyond the
// countable ones.
[[gnu::noinline]] bool scaled_pair(std::span<const Material> materials, std::span<const double> radii,
                                   std::size_t e, double k0, std::int32_t m, double kz, bool last, Layer& inner,
                                   Layer& outer, Exponents& carried, std::int64_t& gap, HostScales& p, Next& gi,
                                   Next& go) {
  const bool core = e == 0;
  const double r = radii[e];
  Exponents ei, eo;
  if (!scaled_layer(materials[e], r, core, k0, m, kz, false, inner, ei, gi, core ? nullptr : &radii[e - 1]) ||
      !scaled_layer(materials[e + 1], r, false, k0, m, kz, last, outer, eo, go, last ? nullptr : &radii[e]))
    return false;
  auto shift_column = [](Layer& l, Next& g, int h, int kind, std::int64_t k) {
    shift(l.jet[h][kind], k);
    g[h][kind] = scaled::shifted(g[h][kind], k);
  };
  for (int h = 0; h < 2; ++h)
    for (int kind = 0; kind < 2; ++kind)
      if (!scaled::countable(eo[h][kind]) || (!core && !scaled::countable(ei[h][kind]))) return false;
  if (!core) {
    // (no common factor where line_columns' columns, which keep theirs, take part)
    const std::int64_t g =
        line_recorded(inner, 0) || line_recorded(inner, 1)
            ? 0
            : std::max({ei[0][0] + carried[0][0], ei[0][1] + carried[0][1], ei[1][0] + carried[1][0],
                        ei[1][1] + carried[1][1]});
    for (int h = 0; h < 2; ++h)
      for (int kind = 0; kind < 2; ++kind) shift_column(inner, gi, h, kind, ei[h][kind] + carried[h][kind] - g);
  }
  if (last) p = host_scales(outer, m);
  if (last && scaled_host(p)) {
    scale_host(outer, &go, eo, p, host_top(eo, p));
  } else if (last) {
    // one factor for all columns, unless the regular ones lie so far below
    // the outgoing ones that T underflows: then one per kind, and T and A^-1
    // from the ratio of the two (both zero, as the sweep checks)
    const std::int64_t regular = std::max(eo[0][0], eo[1][0]), outgoing = std::max(eo[0][1], eo[1][1]);
    if (regular - outgoing < kUnderflowGap) gap = regular - outgoing;
    for (int h = 0; h < 2; ++h)
      for (int kind = 0; kind < 2; ++kind)
        shift_column(outer, go, h, kind,
                     eo[h][kind] - (gap != 0 ? (kind == 0 ? regular : outgoing) : std::max(regular, outgoing)));
  }
  for (int h = 0; h < 2; ++h)
    for (int kind = 0; kind < 2; ++kind) carried[h][kind] = -eo[h][kind];
  return true;
}

// The sweep from the core outwards into c, with the layers on both sides of
// boundary e, their row factors and g from pair(e, inner, outer, fi, fo,
// gi, go). In
// scaled bases (scaled_pair), every column of a layer's field matrix is
// taken in a basis of its own (W_out^-1 W_in then maps scaled amplitudes to
// scaled ones, and the derivatives, linear in the jets, follow): a shell's
// columns are of order one at its inner boundary and keep those scales to
// its outer one, where one factor for the boundary takes up the attenuation
// across the shell; the core's are free, and the embedding medium takes one
// factor for all its columns, so that T keeps its scale; gap, that of its
// regular columns below its outgoing ones where T underflows, or 0; p, its
// scales, which pair sets at the last boundary.
template <class Pair>
[[gnu::always_inline]] inline Status sweep_with(MieCylContext& c, double kz, std::int32_t m, double k0,
                                                std::span<const double> radii, std::span<const Material> materials,
                                                const std::int64_t& gap, const HostScales& p, Pair&& pair) {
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
  for (std::size_t e = 0; e < radii.size(); ++e) {
    const bool core = e == 0;
    Layer& inner = core ? static_cast<Layer&>(c.core) : c.shells.emplace_back();
    Boundary& b = c.boundaries.emplace_back();
    RowFactors fi, fo;
    Next gi, go;
    NUVREL_TRY(pair(e, inner, b.outer, fi, fo, gi, go));
    Rows win = rows(inner, fi, gi, m, core);
    Rows wout = rows(b.outer, fo, go, m, false);
    // the core at its threshold and shells on their light line take the
    // columns of line_columns
    auto line = [&](const Layer& l, std::size_t i, bool innermost, Rows& w) {
      const double rg = shell_radius(radii, i);
      for (int h = 0; h < 2; ++h) {
        Complex v[2][2], unused[2][2];
        const int kinds = taken_columns(l, kz, radii[e], rg, m, h, innermost, nullptr, v, unused);
        for (int kind = 0; kind < kinds; ++kind) {
          w[2 * (h + 2 * kind)] = v[kind][0];
          w[2 * (h + 2 * kind) + 1] = v[kind][1];
        }
      }
    };
    line(inner, e, core, win);
    line(b.outer, e + 1, false, wout);
    NUVREL_TRY(boundary(win, wout, inner.z, b.outer.z, core, b));
    if (!core) small::rebase(state, b.transfer);
    b.before = state;
    state = small::times(b.transfer, state);
  }
  NUVREL_ASSIGN(const small::Solved solved, small::solve_columns(state));
  c.ainv = solved.b;
  c.t = solved.t;
  if (gap != 0) {
    // amplitudes of the embedding medium in bases 2^gap apart: T = 2^gap B
    // A^-1 and its tangent (2^gap dB - T dA) A^-1 vanish alike
    for (int k = 0; k < 4; ++k) {
      c.t[k] = scaled::shifted(c.t[k], gap);
      if (!(c.t[k] == Complex{})) return Error::singular();
    }
  }
  if (scaled_host(p)) c.t = host_block(c.t, p);  // (A^-1 stays that of the solve)
  if (const Layer& host = c.boundaries.back().outer; lossless(materials, host))
    c.t = small::lossless_block(c.t, flux_basis(host));
  // A block below the doubles is zero, and so are its derivatives: the
  // recorded A^-1 = 0 (never an inverse) says so.
  double largest = 0.0;
  for (Complex z : c.t) largest = small::larger(largest, size(z));
  if (largest < DBL_MIN) c.t = c.ainv = Block{};
  return ok_status();
}

// The sweep of one order with its layers made for it.
Status sweep(MieCylContext& c, double kz, std::int32_t m, double k0, std::span<const double> radii,
             std::span<const Material> materials, Sweep how, bool& exceeded) {
  Exponents carried{};   // of the inner medium's columns, from its inner boundary
  std::int64_t gap = 0;
  bool direct = false;  // the host's g from its neighbouring orders
  HostScales p{0, 0};
  Next ni{}, no{};  // g of the scaled sweep's layers from their neighbouring orders
  return sweep_with(c, kz, m, k0, radii, materials, gap, p,
                    [&](std::size_t e, Layer& inner, Layer& outer, RowFactors& fi, RowFactors& fo, Next& gi,
                        Next& go) -> Status {
                      const double r = radii[e];
                      const bool core = e == 0, last = e + 1 == radii.size();
                      if (how != Sweep::scaled) {
                        NUVREL_ASSIGN(inner,
                                      make_layer(materials[e], r, core, k0, m, kz, false, core ? nullptr : &radii[e - 1]));
                        if (last) {
                          NUVREL_ASSIGN(outer, host_layer(materials[e + 1], r, k0, m, kz, go, direct, p));
                        } else {
                          NUVREL_ASSIGN(outer, make_layer(materials[e + 1], r, false, k0, m, kz, false, &radii[e]));
                        }
                        if (how == Sweep::plain_first && (beyond(inner) || beyond(outer) || (!last && thin(outer, m)))) {
                          exceeded = true;
                          return Error::singular();
                        }
                      } else if (!scaled_pair(materials, radii, e, k0, m, kz, last, inner, outer, carried, gap, p,
                                              ni, no)) {
                        return Error::singular();
                      }
                      fi = row_factors(inner, kz);
                      fo = row_factors(outer, kz);
                      gi = next_of(inner, fi, m);
                      if (!(last && direct && how != Sweep::scaled)) go = next_of(outer, fo, m);
                      if (how == Sweep::scaled) {
                        // the neighbouring orders where the jets' g cancels (|x| < |m|)
                        const double m2 = static_cast<double>(m) * m;
                        for (int h = 0; h < 2; ++h) {
                          if (norm(inner.x[h]) < m2) gi[h] = ni[h];
                          if (norm(outer.x[h]) < m2) go[h] = no[h];
                        }
                      }
                      return ok_status();
                    });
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

// One order with its own radial functions: as they are, unless an argument's
// values leave the range or that sweep fails; then in scaled bases (the
// plain sweep's error where both fail).
[[gnu::noinline]] Result<MieCylContext> per_order(double kz, std::int32_t m, double k0, std::span<const double> radii,
                                                  std::span<const Material> materials) {
  MieCylContext c;
  bool exceeded = false;
  Status st = sweep(c, kz, m, k0, radii, materials, Sweep::plain_first, exceeded);
  if (!st.ok()) NUVREL_TRY(rescue(c, kz, m, k0, radii, materials, exceeded, std::move(st)));
  return c;
}

const Error& scalars_error() {
  static const Error e = Error::invalid("require finite kz, positive k0 and |m| <= 128");
  return e;
}

// Whether a tabulated value lies well inside the range of doubles (not
// subnormal, nor so large that the sweep's products overflow).
bool in_range(Complex z) {
  const double a = size(z);
  return a >= 0x1p-960 && a <= 0x1p960;
}

// The jets of order m of side s from the table and their g: C_(-m) =
// (-1)^m C_m (DLMF 10.4.1, 10.4.2), f' = |m| f / x - C_(|m|+1) for J and
// C_(|m|-1) - |m| f / x for H(1) (DLMF 10.6.2; each the form without
// cancellation at small x, where J grows with the order as H(1) falls),
// f'' = (m^2 / x^2 - 1) f - f' / x (DLMF 10.2.1), J's jets at small x from
// its power series as cylindrical_radial takes them; values out of range,
// or a jet not finite, fail.
Status table_layer(const OrderTable& t, std::size_t s, std::int32_t m, Layer& l, Next& g) {
  const Side& d = t.sides[s];
  l.k = d.layer.k;
  l.krho = d.layer.krho;
  l.x = d.layer.x;
  l.z = d.layer.z;
  if (d.core) l.jet[0][1] = l.jet[1][1] = sf::Radial{};
  const std::uint32_t am = magnitude(m), i = am - t.low + 1;
  const double sign = (m < 0 && (am & 1u)) ? -1.0 : 1.0, mf = am;
  const std::size_t material = s / 2 + (s & 1u);
  const double rg = shell_radius(t.radii, material);
  for (int h = 0; h < (d.shared ? 1 : 2); ++h) {
    if (rg > 0.0 && on_line(l, h, am, t.radii[material - 1], t.radii[material])) {
      l.jet[h] = {};
      g[h] = {};
      continue;
    }
    if (!d.core && norm(l.krho[h]) == 0.0) return Error::singular();  // (as the per-order sweep refuses it)
    for (int kind = 0; kind < (d.core ? 1 : 2); ++kind) {
      sf::Radial& j = l.jet[h][kind];
      const Complex* v = t.values.data() + ((s * 2 + h) * 2 + kind) * t.count + i;
      const Complex other = kind == 0 ? v[1] : v[-1];
      if (!in_range(v[0]) || !in_range(other)) return Error::singular();
      g[h][kind] = sign * other;
      if (kind == 0 && d.series[h]) {
        NUVREL_ASSIGN(j, sf::cylindrical_radial(m, l.x[h], false));
        // moved to x + dx as the table
        j.f += d.dx[h] * j.df;
        j.df += d.dx[h] * j.d2f;
        continue;
      }
      const Complex inv = d.rows.inv[h];
      j.f = sign * v[0];
      j.df = kind == 0 ? mf * (j.f * inv) - g[h][0] : g[h][1] - mf * (j.f * inv);
      j.d2f = ((mf * mf) * inv * inv - 1.0) * j.f - j.df * inv;
      if (!isfinite(j.f) || !isfinite(j.df) || !isfinite(j.d2f)) return Error::singular();
    }
  }
  if (d.shared) {
    l.jet[1] = l.jet[0];
    g[1] = g[0];
  }
  return ok_status();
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

Result<OrderTable> order_table(double kz, std::uint32_t low, std::uint32_t high, double k0,
                               std::span<const double> radii, std::span<const Material> materials) {
  NUVREL_TRY(material::validate_layers(radii, materials));
  if (!std::isfinite(kz) || !(std::isfinite(k0) && k0 > 0.0) || high > 128 || low > high) return scalars_error();
  OrderTable t;
  t.kz = kz;
  t.k0 = k0;
  t.radii = radii;
  t.materials = materials;
  t.low = low;
  t.count = high - low + 3;
  const std::size_t n = radii.size();
  t.sides = numerics::sized_vector<Side>(2 * n);
  t.values = numerics::sized_vector<Complex>(2 * n * 4 * std::uint64_t{t.count});
  // From order 0, one recurrence per argument for all orders (queued, then
  // side by side); else (one order, as mie_cyl_coefficients asks) the
  // evaluator's values of the orders asked for.
  // Each run is then moved from x to x + dx.
  std::vector<Complex> queued, shifts;
  std::vector<Complex*> js, hs;
  // (runs of n values of J from order jfirst at j, of H(1) from hfirst at h)
  auto move = [&](Complex* j, double jfirst, Complex* h, double hfirst, std::uint32_t n, Complex x, Complex dx) {
    const Complex inv = numerics::complex_div(Complex(1.0), x);
    moved(j, n, jfirst, inv, dx);
    moved(h, n, hfirst, inv, dx);
  };
  auto recur = [&] {
    std::unique_ptr<bool[]> ok(new bool[queued.size()]);
    mie::cylindrical_sequences(high, queued, js.data(), hs.data(), ok.get());
    for (std::size_t c = 0; c < queued.size(); ++c) {
      // order -1: C_(-1) = -C_1
      js[c][-1] = -js[c][1];
      hs[c][-1] = -hs[c][1];
      move(js[c] - 1, -1.0, hs[c] - 1, -1.0, t.count, queued[c], shifts[c]);
    }
    return std::all_of(ok.get(), ok.get() + queued.size(), [](bool b) { return b; });
  };
  // Sides in the order of the per-order sweep, each helicity's arguments
  // before its functions, so that a failing argument fails as it would
  // there (unless a side before it cannot be tabulated); false where the
  // table cannot be formed.
  auto side = [&](std::size_t s) -> Result<bool> {
    const std::size_t e = s / 2;
    const bool outer = (s & 1u) != 0;
    Side& d = t.sides[s];
    d.core = s == 0;
    Layer& l = d.layer;
    const Material& mat = materials[e + (outer ? 1 : 0)];
    const Complex index = material::index(mat);
    l.z = material::impedance(mat);
    std::array<Rounding, 2> r{};
    for (int h = 0; h < 2; ++h) {
      const bool host = outer && e + 1 == n;
      const Status st = arguments(l, h, mat, index, radii[e], k0, kz, host, !host);
      if (!st.ok()) {
        if (!queued.empty() && !recur()) return false;
        return st.error();
      }
      if (beyond(l.x[h])) return false;
      // (a shell on its light line takes no functions: table_layer)
      if (!d.core && norm(l.krho[h]) == 0.0) continue;
      // (only where they matter: x beyond a few, or k_rho well below k)
      if (abs(l.x[h]) > 8.0 || norm(l.krho[h]) < 0.25 * norm(l.k[h]))
        r[h] = rounding(l, h, mat, index, radii[e], k0, kz);
      d.series[h] = abs(l.x[h]) < 0.5;
      if (h == 1 && same_bits(l.x[1], l.x[0])) {
        d.shared = true;
        continue;
      }
      Complex* v = t.values.data() + (s * 2 + h) * 2 * t.count;
      if (low == 0 && high > 0) {
        queued.push_back(l.x[h]);
        shifts.push_back(r[h].dx);
        js.push_back(v + 1);
        hs.push_back(v + t.count + 1);
      } else {
        // J of orders low ... high + 1, H(1) of low - 1 ... high (from 0
        // for low 0, with C_(-1) = -C_1)
        const std::uint32_t count = high - low + 2;
        Complex* hv = v + t.count + (low == 0 ? 1 : 0);
        if (!sf::bessel::routine(sf::bessel::kJ, low, l.x[h], count, v + 1).ok ||
            (!d.core && !sf::bessel::routine(sf::bessel::kH1, low == 0 ? 0 : low - 1, l.x[h], count, hv).ok))
          return false;
        if (low == 0) v[t.count] = -v[t.count + 2];
        move(v + 1, low, v + t.count, low - 1.0, count, l.x[h], r[h].dx);
      }
    }
    if (d.shared) r[1] = r[0];
    d.rows = row_factors(l, kz, r);
    d.dx = {r[0].dx, r[1].dx};
    return true;
  };
  for (std::size_t s = 0; s < 2 * n; ++s) {
    NUVREL_ASSIGN(const bool formed, side(s));
    if (!formed) {
      t.per_order = true;
      return t;
    }
  }
  t.per_order = !queued.empty() && !recur();
  return t;
}

Status from_table(const OrderTable& t, std::int32_t m, MieCylContext& c) {
  const std::uint32_t am = magnitude(m);
  if (am > 128) return scalars_error();
  if (!t.per_order && am >= t.low && am + 3 <= t.low + t.count) {
    const std::int64_t gap = 0;
    HostScales p{0, 0};
    const Status st = sweep_with(c, t.kz, m, t.k0, t.radii, t.materials, gap, p,
                                 [&](std::size_t e, Layer& inner, Layer& outer, RowFactors& fi, RowFactors& fo,
                                     Next& gi, Next& go) -> Status {
                                   NUVREL_TRY(table_layer(t, 2 * e, m, inner, gi));
                                   NUVREL_TRY(table_layer(t, 2 * e + 1, m, outer, go));
                                   if (e + 1 < t.radii.size() && thin(outer, m)) return Error::singular();
                                   if (e + 1 == t.radii.size()) {
                                     p = host_scales(outer, m);
                                     if (scaled_host(p)) scale_host(outer, &go, Exponents{}, p, 0);
                                   }
                                   fi = t.sides[2 * e].rows;
                                   fo = t.sides[2 * e + 1].rows;
                                   return ok_status();
                                 });
    if (st.ok()) return ok_status();
  }
  NUVREL_ASSIGN(c, per_order(t.kz, m, t.k0, t.radii, t.materials));
  return ok_status();
}

}  // namespace mie_cyl

Result<MieCylContext> mie_cyl_coefficients(double kz, std::int32_t m, double k0, std::span<const double> radii,
                                           std::span<const Material> materials) {
  if (m < -128 || m > 128) {
    NUVREL_TRY(material::validate_layers(radii, materials));  // (whose errors come first)
    return mie_cyl::scalars_error();
  }
  const std::uint32_t am = mie_cyl::magnitude(m);
  NUVREL_ASSIGN(const mie_cyl::OrderTable t, mie_cyl::order_table(kz, am, am, k0, radii, materials));
  MieCylContext c;
  NUVREL_TRY(mie_cyl::from_table(t, m, c));
  return c;
}

namespace mie_cyl {

namespace {

// A block recorded as below the doubles (A^-1 = 0).
bool underflowed(const MieCylContext& c) {
  return std::all_of(c.ainv.begin(), c.ainv.end(), [](Complex z) { return z == Complex{}; });
}

// The block the sweep solved, B A^-1: T itself unless the host was scaled
// (then B from the last boundary's transfer, as the sweep formed it).
Block solved_block(const MieCylContext& c, const HostScales& p) {
  if (!scaled_host(p)) return c.t;
  const Boundary& b = c.boundaries.back();
  return mul2(small::lower(times(b.transfer, b.before)), c.ainv);
}

// dk for a material tangent and a k0 tangent, for the two helicities of a layer.
std::array<Complex, 2> wavenumber_tangent(const Layer& l, const material::MaterialTangent& t, double k0, double dk0) {
  return {(t.dn - t.dkappa) * k0 + l.k[0] * (dk0 / k0), (t.dn + t.dkappa) * k0 + l.k[1] * (dk0 / k0)};
}

Result<Block> sweep_pushforward(const MieCylContext& c, double dkz, double dk0, std::span<const double> dradii,
                                std::span<const Material> dmaterials) {
  const std::size_t n = c.radii.size();
  NUVREL_TRY(material::check_tangents(n, dradii, dmaterials));
  if (!std::isfinite(dkz) || !std::isfinite(dk0)) return Error::invalid("wavenumber tangents must be finite");
  std::vector<material::MaterialTangent> mt(n + 1);
  for (std::size_t k = 0; k <= n; ++k) mt[k] = material::tangent(c.materials[k], dmaterials[k]);
  if (underflowed(c)) return Block{};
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
    Next gin, gout;
    const double rin = shell_radius(c.radii, e), rout = shell_radius(c.radii, e + 1);
    const Matrix4 dwin = field_tangent(in, m, c.kz, c.radii[e], e == 0, di, rin, derivative_next(in, m, e == 0, rin, gin));
    const Matrix4 dwout =
        field_tangent(b.outer, m, c.kz, c.radii[e], false, dout, rout, derivative_next(b.outer, m, false, rout, gout));
    const Matrix4 prod = times(dwout, b.transfer);
    Matrix4 diff;
    for (int k = 0; k < 16; ++k) diff[k] = dwin[k] - prod[k];
    const Matrix4 dte = times(b.outer_inverse, diff);
    const Columns p = times(dte, b.before), q = times(b.transfer, dm);
    for (int k = 0; k < 8; ++k) dm[k] = p[k] + q[k];
  }
  const HostScales p = host_scales(c.boundaries.back().outer, m);
  const Block ta = mul2(solved_block(c, p), small::upper(dm));
  const Block db = small::lower(dm);
  Block dt = mul2({db[0] - ta[0], db[1] - ta[1], db[2] - ta[2], db[3] - ta[3]}, c.ainv);
  if (scaled_host(p)) dt = host_block(dt, p);
  for (Complex z : dt)
    if (!isfinite(z)) return non_finite_derivative();
  return dt;
}

Result<Cotangents> sweep_pullback(const MieCylContext& c, const Block& cotangent) {
  for (Complex z : cotangent)
    if (!isfinite(z)) return Error::invalid("cotangent must be finite");
  const std::size_t n = c.radii.size();
  Cotangents out{material::cotangents_new(n), 0.0, 0.0};
  if (underflowed(c)) return out;
  const HostScales p = host_scales(c.boundaries.back().outer, c.m());
  // The cotangents run through the sweep times 2^-back, so that those of the
  // final columns are of order one (a block far below 1, or a scaled host's
  // factors); the results take 2^back again. Each factor of B bar = T bar
  // A^-H and of A bar = -T_s^H B bar is brought near one (by a power of two,
  // exactly) before it is multiplied (the cotangent with the host's scales
  // 2^-(P_i + P_j) in one shift, A^-1, B bar), and so is M bar: where A^-1
  // and T lie far below 1, B bar alone would be representable and A bar
  // not, or A bar would lie so near the subnormals that its products with
  // the transfers lose their digits (blocks of 1e-220 to 1e-262 near grazing
  // incidence, whose pullback lost half its terms).
  std::int64_t back = 0;
  auto near_one = [&back](auto& values) {
    double big = 0.0;
    for (Complex z : values) big = small::larger(big, size(z));
    if (!(big > 0.0 && std::isfinite(big) && (big < 0x1p-32 || big > 0x1p32))) return;
    const int k = std::ilogb(big);
    for (Complex& z : values) z = scaled::shifted(z, -k);
    back += k;
  };
  Block cot = cotangent;
  if (scaled_host(p)) {
    back = -std::min({p[0] + p[0], p[0] + p[1], p[1] + p[1]});
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) cot[i + 2 * j] = scaled::shifted(cot[i + 2 * j], -(p[i] + p[j]) - back);
  }
  near_one(cot);
  Block ainv = c.ainv;
  near_one(ainv);
  Block bbar = mul2(cot, adj2(ainv));
  near_one(bbar);
  const Block abar = mul2(adj2(solved_block(c, p)), bbar);
  Columns mbar{-abar[0], -abar[1], bbar[0], bbar[1], -abar[2], -abar[3], bbar[2], bbar[3]};
  near_one(mbar);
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
      const double rg = shell_radius(c.radii, k);
      Next gs;
      const Next* next = derivative_next(l, m, innermost, rg, gs);
      auto contract = [&](const Direction& d) {
        const Matrix4 dw = field_tangent(l, m, c.kz, c.radii[e], innermost, d, rg, next);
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
  if (back != 0) {
    const int k = static_cast<int>(std::clamp<std::int64_t>(back, -4096, 4096));
    out.kz = std::ldexp(out.kz, k);
    out.k0 = std::ldexp(out.k0, k);
    for (double& v : out.layers.sizes) v = std::ldexp(v, k);
    for (auto* list : {&out.layers.epsilon, &out.layers.mu, &out.layers.kappa})
      for (Complex& z : *list) z = scaled::shifted(z, k);
  }
  bool finite = std::isfinite(out.kz) && std::isfinite(out.k0);
  for (double v : out.layers.sizes) finite = finite && std::isfinite(v);
  for (const auto* list : {&out.layers.epsilon, &out.layers.mu, &out.layers.kappa})
    for (Complex z : *list) finite = finite && isfinite(z);
  if (!finite) return non_finite_derivative();
  return out;
}

}  // namespace

// A block in lossless form takes the derivatives of that form (small_matrix).
Result<Block> pushforward(const MieCylContext& c, double dkz, double dk0, std::span<const double> dradii,
                          std::span<const Material> dmaterials) {
  const Layer& host = c.boundaries.back().outer;
  if (!lossless(c.materials, host) || !small::lossless_form(c.t, flux_basis(host)))
    return sweep_pushforward(c, dkz, dk0, dradii, dmaterials);
  const std::vector<double> none(dradii.size(), 0.0);
  return small::lossless_pushforward(c.t, flux_basis(host), c.materials.back(), dmaterials, non_finite_derivative(),
                                     [&](std::span<const Material> dm, bool reals) {
                                       return reals ? sweep_pushforward(c, dkz, dk0, dradii, dm)
                                                    : sweep_pushforward(c, 0.0, 0.0, none, dm);
                                     });
}

Result<Cotangents> pullback(const MieCylContext& c, const Block& cotangent) {
  const Layer& host = c.boundaries.back().outer;
  if (!lossless(c.materials, host) || !small::lossless_form(c.t, flux_basis(host))) return sweep_pullback(c, cotangent);
  return small::lossless_pullback(
      c.t, flux_basis(host), c.materials.back(), cotangent, non_finite_derivative(),
      [&](const Block& bar) { return sweep_pullback(c, bar); },
      [](Cotangents& g) -> LayerCotangents& { return g.layers; });
}

}  // namespace mie_cyl

}  // namespace nuvrel::coeffs
