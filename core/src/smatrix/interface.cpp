// Planar interfaces between two homogeneous, possibly chiral media, and free
// propagation over a displacement.
#include <cmath>
#include <cstring>

#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

namespace {

using K2 = std::array<Complex, 2>;

}  // namespace

// Computes num / z with both scaled by the larger component of z, so for finite nonzero z d lies
// between 1 and 2 and |z|^2 is not formed at full scale. For i / (3 + 4i): s = 4, x = 0.75, y = 1,
// d = 1.5625, p = 0, r = 0.25, giving 0.16 + 0.12i. A zero z makes s zero and the result NaN;
// interface_inputs_ok refuses it.
Complex interface_ops::scaled_div(Complex num, Complex z) {
  const double ar = std::fabs(z.re), ai = std::fabs(z.im);
  const double s = std::isnan(ar) ? ai : std::isnan(ai) ? ar : std::fmax(ar, ai);
  const double x = z.re / s, y = z.im / s, d = x * x + y * y;
  const double p = num.re / s, r = num.im / s;
  return {(p * x + r * y) / d, (r * x - p * y) / d};
}

namespace {

// Column-major storage: row 2, column 1 is element 6.
Complex& at(Mat4& m, int r, int c) { return m[c * 4 + r]; }
Complex at(const Mat4& m, int r, int c) { return m[c * 4 + r]; }

double weight(Complex z) { return std::fabs(z.re) + std::fabs(z.im); }

// The inverse by partial pivoting on |Re| + |Im| into inv; an exactly zero
// diagonal of U is singular (inv is then left as it was).
Status invert4(Mat4 a, Mat4& inv) {
  // perm[i] is the original row now standing at position i.
  std::array<int, 4> perm{0, 1, 2, 3};
  for (int k = 0; k < 4; ++k) {
    int p = k;
    for (int i = k + 1; i < 4; ++i)
      if (weight(at(a, i, k)) > weight(at(a, p, k))) p = i;
    if (p != k) {
      // Whole rows are swapped, including the multipliers already stored left of column k, so L
      // stays in step with perm.
      for (int j = 0; j < 4; ++j) std::swap(at(a, k, j), at(a, p, j));
      std::swap(perm[k], perm[p]);
    }
    const Complex piv = at(a, k, k);
    if (is_zero(piv)) continue;  // column left unreduced
    const numerics::Divisor<double> by_piv = numerics::divisor(piv);
    for (int i = k + 1; i < 4; ++i) {
      const Complex l = numerics::divide(at(a, i, k), by_piv);
      at(a, i, k) = l;
      for (int j = k + 1; j < 4; ++j) at(a, i, j) -= l * at(a, k, j);
    }
  }
  for (int k = 0; k < 4; ++k)
    if (is_zero(at(a, k, k))) return Error::singular();
  std::array<numerics::Divisor<double>, 4> by_diagonal;
  for (int k = 0; k < 4; ++k) by_diagonal[k] = numerics::divisor(at(a, k, k));
  for (int col = 0; col < 4; ++col) {
    std::array<Complex, 4> y{};
    // This is column col of the permutation matrix. After a swap of rows 0 and 2, perm is {2, 1,
    // 0, 3}, and col = 0 puts the 1 in y[2].
    for (int i = 0; i < 4; ++i) y[i] = perm[i] == col ? Complex(1.0) : Complex(0.0);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < i; ++j) y[i] -= at(a, i, j) * y[j];
    for (int i = 3; i >= 0; --i) {
      for (int j = i + 1; j < 4; ++j) y[i] -= at(a, i, j) * y[j];
      y[i] = numerics::divide(y[i], by_diagonal[i]);
    }
    for (int i = 0; i < 4; ++i) at(inv, i, col) = y[i];
  }
  return ok_status();
}

Mat4 identity4() {
  Mat4 m{};
  for (int i = 0; i < 4; ++i) at(m, i, i) = 1.0;
  return m;
}

}  // namespace

namespace {

// Inlined into the interface's own solve, as its hot path wants.
[[gnu::always_inline]] inline Mat4 product4(const Mat4& a, const Mat4& b) {
  Mat4 c{};
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 4; ++i) at(c, i, j) += at(a, i, k) * at(b, k, j);
  return c;
}

}  // namespace

Mat4 interface_ops::mul4(const Mat4& a, const Mat4& b) { return product4(a, b); }

Mat4 interface_ops::mul4(const Mat4& a, const Mat4& b, Conjugated which) {
  Mat4 c{};
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 4; ++i)
        at(c, i, j) += which == Conjugated::left ? conj(at(a, k, i)) * at(b, k, j) : at(a, i, k) * conj(at(b, j, k));
  return c;
}

// kz is a square root of k^2 - q0^2 - q1^2, with its sign settled against k by
// negates_to_normal_root. For k = 5 and q = (3, 0) the root is 4 before that choice.
Complex interface_ops::axial_wavenumber(Complex k, double q0, double q1) {
  Complex kz = numerics::csqrt(k * k - Complex(q0 * q0) - Complex(q1 * q1));
  if (numerics::negates_to_normal_root(kz, k)) kz = -kz;
  return kz;
}

// This is exp(i kz d) with the product by i written out: kz = 2 + 3i and d = 1 give the exponent
// -3 + 2i, so a positive imaginary part decays along positive d.
Complex interface_ops::layer_phase(Complex kz, double d) {
  return numerics::cexp(Complex(-d * kz.im, d * kz.re));
}

Result<Mat4> interface_ops::interface_value_kernel(const K2& k, Complex z, const K2& q, std::uint64_t axis) {
  return interface_value_kernel(k, z, q, axis, nullptr);
}

// Builds one medium's mode matrix. Columns 0 and 1 hold polarizations 0 and 1 with +kz, columns 2
// and 3 the same with -kz. Rows 0 and 1 are the components of e along t1 and t2, rows 2 and 3
// those components times f[p].
Result<Mat4> interface_ops::interface_value_kernel(const K2& k, Complex z, const K2& q, std::uint64_t axis,
                                                   const pw::polarization::Transverse* transverse) {
  // The tangential axes follow axis cyclically: axis 2 gives (0, 1), axis 0 gives (1, 2) and axis
  // 1 gives (2, 0).
  const std::uint64_t t1 = (axis + 1) % 3, t2 = (axis + 2) % 3;
  Mat4 m{};
  const std::array<Complex, 2> f{scaled_div(Complex(0.0, 1.0), z), scaled_div(Complex(0.0, -1.0), z)};
  // The two polarizations of an achiral medium share their wave vectors:
  // each distinct one's direction is found once.
  std::array<pw::Vec3, 4> seen;
  std::array<pw::polarization::WaveDirection, 4> found;
  int known = 0;
  for (int p = 0; p < 2; ++p) {
    Complex kz = numerics::csqrt(k[p] * k[p] - q[0] * q[0] - q[1] * q[1]);
    if (numerics::negates_to_normal_root(kz, k[p])) kz = -kz;
    for (int dir = 0; dir < 2; ++dir) {
      pw::Vec3 v{};
      v[t1] = q[0];
      v[t2] = q[1];
      v[axis] = dir == 0 ? kz : -kz;
      // Vectors are compared bit by bit, so 0.0 and -0.0 count as different, which costs at most
      // another wave_direction call.
      int at_known = 0;
      while (at_known < known && std::memcmp(&seen[at_known], &v, sizeof v) != 0) ++at_known;
      if (at_known == known) {
        NUVREL_ASSIGN(found[known], pw::polarization::wave_direction(v, axis == 2 ? transverse : nullptr));
        seen[known++] = v;
      }
      // The curl eigenvector of the medium's signed k_p, not of the
      // principal root of v.v = k_p^2.
      const pw::polarization::WaveDirection d = pw::polarization::along_wavenumber(found[at_known], k[p]);
      NUVREL_ASSIGN(const pw::Vec3 e, pw::polarization::vector_along(v, d, static_cast<std::uint8_t>(p), true));
      const int col = 2 * dir + p;
      at(m, 0, col) = e[t1];
      at(m, 1, col) = e[t2];
      at(m, 2, col) = f[p] * e[t1];
      at(m, 3, col) = f[p] * e[t2];
    }
  }
  return m;
}

// Zero k or z is refused along with non-finite input, as z is a divisor in the mode matrices. axis
// must be at most 2 because it indexes three-component vectors.
bool interface_ops::interface_inputs_ok(const std::array<K2, 2>& ks, const K2& zs, const std::array<double, 2>& q,
                                        std::uint64_t axis) {
  bool ok = axis <= 2 && std::isfinite(q[0]) && std::isfinite(q[1]);
  for (const K2& km : ks)
    for (Complex k : km) ok = ok && isfinite(k) && !is_zero(k);
  for (Complex z : zs) ok = ok && isfinite(z) && !is_zero(z);
  return ok;
}

namespace {

// Clears has_inverse and the inverse, so a reused ctx cannot show an earlier solve's inverse if
// this one fails or stops at a threshold; the derivatives refuse a context without one.
void record_inputs(const std::array<K2, 2>& ks, const K2& zs, const std::array<double, 2>& q, std::uint64_t axis,
                   bool fixed_q, InterfaceCoefficientsContext& ctx) {
  ctx.ks = {ks[0][0], ks[0][1], ks[1][0], ks[1][1]};
  ctx.zs = zs;
  ctx.q = q;
  ctx.axis = axis;
  ctx.fixed_q = fixed_q;
  ctx.has_inverse = false;
  ctx.system_inverse = {};
}

// The inverse of A into ctx, and the scattering matrix A^-1 B (or the
// identity, which identical media have).
[[gnu::always_inline]] inline Status solve_system(const Mat4& m0, const Mat4& m1, bool identity,
                                                  InterfaceCoefficientsContext& ctx) {
  Mat4 a, b;
  interface_ops::system_pair(m0, m1, a, b);
  // The inverse is found and stored even when the scattering is the identity, because the
  // derivatives apply it. Setting the identity directly avoids the rounding of A^-1 B.
  NUVREL_TRY(invert4(a, ctx.system_inverse));
  ctx.has_inverse = true;
  ctx.scattering = identity ? identity4() : product4(ctx.system_inverse, b);
  return ok_status();
}

}  // namespace

// Unlike interface_from_modes, this does not turn equal ks and zs into the identity: m0 may have
// been carried through a transfer, the F M0 of the derivatives, and then equal media need not
// scatter as the identity.
Status interface_ops::interface_across(const std::array<K2, 2>& ks, const K2& zs, const std::array<double, 2>& q,
                                       std::uint64_t axis, bool fixed_q, const Mat4& m0, const Mat4& m1,
                                       InterfaceCoefficientsContext& ctx) {
  record_inputs(ks, zs, q, axis, fixed_q, ctx);
  return solve_system(m0, m1, false, ctx);
}

Status interface_ops::interface_from_modes(const std::array<K2, 2>& ks, const K2& zs, const std::array<double, 2>& q,
                                           std::uint64_t axis, bool fixed_q, const Mat4& m0, const Mat4& m1,
                                           InterfaceCoefficientsContext& ctx) {
  const bool identical = ks[0][0] == ks[1][0] && ks[0][1] == ks[1][1] && zs[0] == zs[1];
  bool threshold = false;
  if (identical) {
    for (int p = 0; p < 2 && !threshold; ++p) {
      // The real and imaginary parts of k^2 - q0^2 - q1^2 are tested for exact zero: k = 5, q =
      // (3, 4) gives 25 - 9 - 16 = 0. Then kz is zero, and the +kz and -kz modes coincide.
      const Complex k = ks[0][p];
      threshold = 2.0 * k.re * k.im == 0.0 && k.re * k.re - k.im * k.im - q[0] * q[0] - q[1] * q[1] == 0.0;
    }
  }
  record_inputs(ks, zs, q, axis, fixed_q, ctx);
  // Coinciding modes leave A without an inverse, yet identical media still have the identity as
  // scattering. has_inverse stays false, so both derivatives return the threshold error.
  if (threshold) {
    ctx.scattering = identity4();
    return ok_status();
  }
  return solve_system(m0, m1, identical, ctx);
}

Result<std::pair<SMatrix, InterfaceCoefficientsContext>> interface(const std::array<K2, 2>& ks, const K2& zs,
                                                                   const std::array<double, 2>& q, std::uint64_t axis,
                                                                   bool fixed_q) {
  if (!interface_ops::interface_inputs_ok(ks, zs, q, axis)) return Error::invalid(kInterfaceMessage);
  const K2 qc{Complex(q[0]), Complex(q[1])};
  NUVREL_ASSIGN(const Mat4 m0, interface_ops::interface_value_kernel(ks[0], zs[0], qc, axis));
  NUVREL_ASSIGN(const Mat4 m1, interface_ops::interface_value_kernel(ks[1], zs[1], qc, axis));
  InterfaceCoefficientsContext ctx;
  NUVREL_TRY(interface_ops::interface_from_modes(ks, zs, q, axis, fixed_q, m0, m1, ctx));
  const Mat4& s = ctx.scattering;
  NUVREL_ASSIGN(SMatrix out, zero_smatrix(2));
  // bi and bj select the block, r and c the entry: bi = 1, bj = 0, r = 0, c = 1 reads row 2,
  // column 1 of the scattering matrix.
  for (int bi = 0; bi < 2; ++bi)
    for (int bj = 0; bj < 2; ++bj)
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) out.s[bi][bj](r, c) = at(s, 2 * bi + r, 2 * bj + c);
  if (!check_blocks(out).ok()) return Error::singular();
  return std::pair<SMatrix, InterfaceCoefficientsContext>(std::move(out), ctx);
}

// ---- propagation ----------------------------------------------------------------

namespace {
constexpr const char* kPropagationMessage = "propagation requires finite nonempty wavevectors and displacement";
}

Result<PropagationContext> propagation_context(std::vector<std::array<Complex, 3>> vectors,
                                               const std::array<double, 3>& d) {
  const std::uint64_t n = vectors.size();
  if (n == 0) return Error::invalid(kPropagationMessage);
  for (const auto& v : vectors)
    for (Complex z : v)
      if (!isfinite(z)) return Error::invalid(kPropagationMessage);
  for (double x : d)
    if (!std::isfinite(x)) return Error::invalid(kPropagationMessage);
  std::vector<std::array<Complex, 2>> phases(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const auto& k = vectors[j];
    // a and b are the transverse and z parts of k . d. The first phase is exp(i(a + b)); the
    // second, exp(i(b - a)), belongs to the wave with its z component reversed crossing -d. k =
    // (1, 0, 2) and d = (3, 0, 1) give a = 3, b = 2 and exponents 5i and -i.
    const Complex a = k[0] * d[0] + k[1] * d[1], b = k[2] * d[2];
    phases[j] = {numerics::cexp(mul_i(a + b)), numerics::cexp(mul_i(b - a))};
  }
  // Finite input can still overflow: a z component of -1000i over d[2] = 1 gives exp(1000).
  for (const auto& p : phases)
    if (!isfinite(p[0]) || !isfinite(p[1])) return Error::non_finite("non-finite propagation phase");
  return PropagationContext{std::move(vectors), std::move(phases), d};
}

// Writes the diagonals of blocks 00 and 11 and nothing else, so the caller must supply a target
// already zero elsewhere.
void place_transmission(std::span<const std::array<Complex, 2>> diagonal, const SMatrixTarget& t) {
  for (std::uint64_t j = 0; j < diagonal.size(); ++j) {
    t.s[0](j, j) = diagonal[j][0];
    t.s[3](j, j) = diagonal[j][1];
  }
}

namespace {
// A zero S-matrix with the transmission diagonals placed.
Result<SMatrix> transmission_smatrix(std::span<const std::array<Complex, 2>> diagonal) {
  NUVREL_ASSIGN(SMatrix out, zero_smatrix(diagonal.size()));
  const SMatrixTarget t{{linalg::view_mut(out.s[0][0]), linalg::view_mut(out.s[0][1]),
                         linalg::view_mut(out.s[1][0]), linalg::view_mut(out.s[1][1])}};
  place_transmission(diagonal, t);
  return out;
}
}  // namespace

Result<std::pair<SMatrix, PropagationContext>> propagation(std::vector<std::array<Complex, 3>> vectors,
                                                           const std::array<double, 3>& d) {
  NUVREL_ASSIGN(PropagationContext ctx, propagation_context(std::move(vectors), d));
  NUVREL_ASSIGN(SMatrix out, transmission_smatrix(ctx.phases));
  return std::pair<SMatrix, PropagationContext>(std::move(out), std::move(ctx));
}

Result<std::vector<std::array<Complex, 2>>> interface_ops::propagation_tangent(
    const PropagationContext& c, std::span<const std::array<Complex, 3>> dk, const std::array<double, 3>& dd) {
  const std::uint64_t n = c.vectors.size();
  bool ok = dk.size() == n;
  for (std::size_t j = 0; ok && j < dk.size(); ++j)
    for (Complex z : dk[j]) ok = ok && isfinite(z);
  for (double x : dd) ok = ok && std::isfinite(x);
  if (!ok) return Error::invalid("propagation tangents must be finite and match inputs");
  const auto& d = c.distance;
  std::vector<std::array<Complex, 2>> out(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const auto& k = c.vectors[j];
    const Complex da = dk[j][0] * d[0] + k[0] * dd[0] + dk[j][1] * d[1] + k[1] * dd[1];
    const Complex db = dk[j][2] * d[2] + k[2] * dd[2];
    // The derivative of exp(i u) is i exp(i u) du, so the recorded phases are reused; u is a + b
    // for the first and b - a for the second.
    out[j] = {mul_i(c.phases[j][0] * (da + db)), mul_i(c.phases[j][1] * (db - da))};
    // An overflowed tangent fails as a non-finite S-matrix does.
    if (!isfinite(out[j][0]) || !isfinite(out[j][1])) return Error::invalid(kBlocksMessage);
  }
  return out;
}

Result<SMatrix> interface_ops::propagation_pushforward(const PropagationContext& c,
                                                       std::span<const std::array<Complex, 3>> dk,
                                                       const std::array<double, 3>& dd) {
  using Diagonal = std::vector<std::array<Complex, 2>>;
  NUVREL_ASSIGN(const Diagonal diagonal, propagation_tangent(c, dk, dd));
  return transmission_smatrix(diagonal);
}

Result<std::pair<std::vector<std::array<Complex, 3>>, std::array<double, 3>>> interface_ops::propagation_pullback(
    const PropagationContext& c, const SMatrix& g) {
  NUVREL_ASSIGN(const std::uint64_t ng, check_blocks(g));
  const std::uint64_t n = c.vectors.size();
  if (ng != n) return Error::invalid("propagation cotangent shape mismatch");
  const auto& d = c.distance;
  std::vector<std::array<Complex, 3>> kbar(n);
  std::array<double, 3> dbar{0.0, 0.0, 0.0};
  for (std::uint64_t j = 0; j < n; ++j) {
    // Re(p (da + db)) and Re(q (db - da)) are the contributions of the two phases to the pairing
    // with g. Only the diagonals of blocks 00 and 11 are read, as the other entries do not depend
    // on the inputs.
    const Complex p = mul_i(conj(g.s[0][0](j, j)) * c.phases[j][0]);
    const Complex q = mul_i(conj(g.s[1][1](j, j)) * c.phases[j][1]);
    const Complex cp = conj(p), cq = conj(q);
    const auto& k = c.vectors[j];
    // Each entry is the conjugated coefficient of one dk component; the second phase enters with a
    // minus sign in x and y and a plus in z, as in b - a.
    kbar[j] = {cp * d[0] - cq * d[0], cp * d[1] - cq * d[1], cp * d[2] + cq * d[2]};
    dbar[0] += (p * k[0]).re - (q * k[0]).re;
    dbar[1] += (p * k[1]).re - (q * k[1]).re;
    dbar[2] += (p * k[2]).re + (q * k[2]).re;
  }
  // No overflowed cotangent is returned as a result.
  bool ok = true;
  for (const auto& v : kbar)
    for (Complex z : v) ok = ok && isfinite(z);
  for (double x : dbar) ok = ok && std::isfinite(x);
  if (!ok) return Error::non_finite("non-finite propagation cotangent");
  return std::pair<std::vector<std::array<Complex, 3>>, std::array<double, 3>>(std::move(kbar), dbar);
}

}  // namespace nuvrel::smatrix
