// Derivatives of the planar-interface S-matrix from its recorded context:
// dS = A^-1 (dB - dA S), with the mode matrices differentiated in closed
// form; one table of partials serves both directions. Also its saved state.
#include <cmath>
#include <utility>

#include "nuvrel/pw/polarization.hpp"
#include "nuvrel/saved/codec.hpp"
#include "nuvrel/smatrix/planar.hpp"

namespace nuvrel::smatrix {

namespace {

constexpr const char* kThreshold = "interface derivative is undefined at an exact diffraction threshold";

Complex& at(Mat4& m, int r, int c) { return m[c * 4 + r]; }
Complex at(const Mat4& m, int r, int c) { return m[c * 4 + r]; }

}  // namespace

// At normal incidence along z the helicity vectors have no derivative by the
// direction.
bool interface_ops::q_fixed(const InterfaceCoefficientsContext& c) {
  return c.fixed_q || (c.axis == 2 && c.q[0] == 0.0 && c.q[1] == 0.0);
}

Result<std::array<Mat4, 5>> interface_ops::interface_partials(const std::array<Complex, 2>& k, Complex z,
                                                              const std::array<double, 2>& q, std::uint64_t axis,
                                                              bool fixed_q) {
  const std::uint64_t t1 = (axis + 1) % 3, t2 = (axis + 2) % 3;
  std::array<Mat4, 5> out{};
  const std::array<Complex, 2> f{interface_ops::scaled_div(Complex(0.0, 1.0), z), interface_ops::scaled_div(Complex(0.0, -1.0), z)};
  for (int p = 0; p < 2; ++p) {
    Complex kz = numerics::csqrt(k[p] * k[p] - Complex(q[0] * q[0]) - Complex(q[1] * q[1]));
    if (kz.re == 0.0 && kz.im == 0.0) return Error::invalid(kThreshold);
    // d kz = d(kz^2) / (2 kz), written with conj(kz) / |kz|^2.
    const Complex half = conj(kz) * (0.5 / (kz.re * kz.re + kz.im * kz.im));
    std::array<Complex, 3> dkz{2.0 * k[p] * half, -2.0 * q[0] * half, -2.0 * q[1] * half};  // by k_p, q0, q1
    if (numerics::negates_to_normal_root(kz, k[p])) {
      kz = -kz;
      for (Complex& x : dkz) x = -x;
    }
    const Complex df = -f[p] / z;
    for (int dir = 0; dir < 2; ++dir) {
      const double sgn = dir == 0 ? 1.0 : -1.0;
      pw::Vec3 v{};
      v[t1] = q[0];
      v[t2] = q[1];
      v[axis] = sgn * kz;
      // partials of v by (k_p, q0, q1)
      std::array<pw::Vec3, 3> dv{};
      dv[0][axis] = sgn * dkz[0];
      dv[1][axis] = sgn * dkz[1];
      dv[1][t1] = 1.0;
      dv[2][axis] = sgn * dkz[2];
      dv[2][t2] = 1.0;
      if (fixed_q) dv[1] = dv[2] = pw::Vec3{};
      pw::Vec3 e{};
      std::array<pw::Vec3, 3> de{};  // partials of e by (k_p, q0, q1)
      const bool on_z = axis == 2 && q[0] == 0.0 && q[1] == 0.0;
      NUVREL_ASSIGN(const pw::polarization::WaveDirection found, pw::polarization::wave_direction(v));
      const pw::polarization::WaveDirection d = pw::polarization::along_wavenumber(found, k[p]);
      if (on_z) {
        // Along z the helicity vectors depend on the direction only.
        NUVREL_ASSIGN(e, pw::polarization::vector_along(v, d, static_cast<std::uint8_t>(p), true));
      } else {
        NUVREL_ASSIGN(const auto jets, pw::polarization::vector_derivative(v, d, static_cast<std::uint8_t>(p), true));
        for (int i = 0; i < 3; ++i) {
          e[i] = jets[i].v;
          for (int s = 0; s < 3; ++s)
            for (int j = 0; j < 3; ++j) de[s][i] += jets[i].d[j] * dv[s][j];
        }
      }
      const int col = 2 * dir + p;
      const std::array<int, 3> slot{p, 3, 4};  // k_p, q0, q1
      for (int s = 0; s < 3; ++s) {
        Mat4& d = out[slot[s]];
        at(d, 0, col) = de[s][t1];
        at(d, 1, col) = de[s][t2];
        at(d, 2, col) = f[p] * de[s][t1];
        at(d, 3, col) = f[p] * de[s][t2];
      }
      at(out[2], 2, col) = df * e[t1];
      at(out[2], 3, col) = df * e[t2];
    }
  }
  return out;
}

void interface_ops::reverse_modes(Mat4& m, const std::array<bool, 2>& reversed) {
  for (int p = 0; p < 2; ++p)
    if (reversed[p])
      for (int r = 0; r < 4; ++r) std::swap(at(m, r, p), at(m, r, p + 2));
}

namespace {

// The partials of both media's mode matrices, in their recorded columns,
// into parts (written in place: they are 2.5 kB).
Status medium_partials(const InterfaceCoefficientsContext& c, bool fixed, const interface_ops::Reversed* reversed,
                       std::array<std::array<Mat4, 5>, 2>& parts) {
  for (int m = 0; m < 2; ++m) {
    NUVREL_ASSIGN(parts[m], interface_ops::interface_partials({c.ks[2 * m], c.ks[2 * m + 1]}, c.zs[m], c.q, c.axis,
                                                              fixed));
    if (reversed)
      for (Mat4& part : parts[m]) interface_ops::reverse_modes(part, (*reversed)[m]);
  }
  return ok_status();
}

// Medium 0's mode matrix in its recorded columns.
Result<Mat4> lower_modes(const InterfaceCoefficientsContext& c, const interface_ops::Reversed* reversed) {
  NUVREL_ASSIGN(Mat4 m0, interface_ops::interface_value_kernel({c.ks[0], c.ks[1]}, c.zs[0],
                                                               {Complex(c.q[0]), Complex(c.q[1])}, c.axis));
  if (reversed) interface_ops::reverse_modes(m0, (*reversed)[0]);
  return m0;
}

}  // namespace

Result<SMatrix> interface_ops::interface_pushforward(const InterfaceCoefficientsContext& c,
                                                     const std::array<Complex, 4>& dks,
                                                     const std::array<Complex, 2>& dzs,
                                                     const std::array<double, 2>& dq,
                                                     const TransferTangent* across, const Reversed* reversed) {
  bool ok = std::isfinite(dq[0]) && std::isfinite(dq[1]);
  for (Complex x : dks) ok = ok && isfinite(x);
  for (Complex x : dzs) ok = ok && isfinite(x);
  if (!ok) return Error::invalid("interface tangents must be finite");
  if (!c.has_inverse) return Error::invalid(kThreshold);
  const bool fixed = q_fixed(c);
  const std::array<double, 2> t{fixed ? 0.0 : dq[0], fixed ? 0.0 : dq[1]};
  std::array<Mat4, 2> dm{};
  std::array<std::array<Mat4, 5>, 2> parts;
  NUVREL_TRY(medium_partials(c, fixed, reversed, parts));
  for (int m = 0; m < 2; ++m) {
    const std::array<Complex, 5> w{dks[2 * m], dks[2 * m + 1], dzs[m], Complex(t[0]), Complex(t[1])};
    for (int s = 0; s < 5; ++s)
      for (int i = 0; i < 16; ++i) dm[m][i] += parts[m][s][i] * w[s];
  }
  if (across) {
    // m0 = F M0: dm0 = F dM0 + dF M0.
    NUVREL_ASSIGN(const Mat4 m0, lower_modes(c, reversed));
    const Mat4 a = mul4(across->value, dm[0]), b = mul4(across->tangent, m0);
    for (int i = 0; i < 16; ++i) dm[0][i] = a[i] + b[i];
  }
  Mat4 da{}, db{};
  system_pair(dm[0], dm[1], da, db);
  Mat4 rhs = db;
  for (int j = 0; j < 4; ++j)
    for (int kk = 0; kk < 4; ++kk)
      for (int i = 0; i < 4; ++i) at(rhs, i, j) -= at(da, i, kk) * at(c.scattering, kk, j);
  NUVREL_ASSIGN(SMatrix out, zero_smatrix(2));
  const Mat4& inv = c.system_inverse;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      Complex acc{};
      for (int kk = 0; kk < 4; ++kk) acc += at(inv, i, kk) * at(rhs, kk, j);
      out.s[i / 2][j / 2](i % 2, j % 2) = acc;
    }
  if (auto r = check_blocks(out); !r.ok()) return std::move(r).error();
  return out;
}

Result<interface_ops::InterfaceCotangent> interface_ops::interface_pullback(const InterfaceCoefficientsContext& c,
                                                                            const SMatrix& g, const Mat4* transfer,
                                                                            Mat4* transfer_bar,
                                                                            const Reversed* reversed) {
  NUVREL_ASSIGN(const std::uint64_t n, check_blocks(g));
  if (n != 2) return Error::invalid("interface cotangent blocks must be 2 by 2");
  if (!c.has_inverse) return Error::invalid(kThreshold);
  const Mat4& inv = c.system_inverse;
  Mat4 sbar{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) at(sbar, i, j) = g.s[i / 2][j / 2](i % 2, j % 2);
  // B-bar = A^-H S-bar, A-bar = -B-bar S^H (the negated factor gives the
  // bits of subtracting each term).
  const Mat4 bbar = mul4(inv, sbar, Conjugated::left);
  Mat4 negated;
  for (int i = 0; i < 16; ++i) negated[i] = -bbar[i];
  const Mat4 abar = mul4(negated, c.scattering, Conjugated::right);
  const bool fixed = q_fixed(c);
  std::array<std::array<Mat4, 5>, 2> parts;
  NUVREL_TRY(medium_partials(c, fixed, reversed, parts));
  if (transfer) {
    // m0 = F M0: medium 0's partials go through F, and F's cotangent is
    // that of m0 (B-bar on the up columns, -A-bar on the down ones) times M0^H.
    for (Mat4& part : parts[0]) part = mul4(*transfer, part);
    NUVREL_ASSIGN(const Mat4 m0, lower_modes(c, reversed));
    Mat4 m0bar{};
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col) at(m0bar, r, col) = col < 2 ? at(bbar, r, col) : -at(abar, r, col);
    *transfer_bar = mul4(m0bar, m0, Conjugated::right);
  }
  // Slot s of (ks00, ks01, ks10, ks11, z0, z1, q0, q1): its partial of A and B.
  auto pair_sum = [&](const Mat4& d0, const Mat4& d1) {
    Mat4 da{}, db{};
    system_pair(d0, d1, da, db);
    Complex t{};
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col) t += conj(at(db, r, col)) * at(bbar, r, col) + conj(at(da, r, col)) * at(abar, r, col);
    return t;
  };
  const Mat4 zero{};
  InterfaceCotangent out{};
  out.ks = {pair_sum(parts[0][0], zero), pair_sum(parts[0][1], zero), pair_sum(zero, parts[1][0]),
            pair_sum(zero, parts[1][1])};
  out.zs = {pair_sum(parts[0][2], zero), pair_sum(zero, parts[1][2])};
  out.q = {pair_sum(parts[0][3], parts[1][3]).re, pair_sum(parts[0][4], parts[1][4]).re};
  // A stored zero impedance or an overflow gives no cotangent.
  bool ok = std::isfinite(out.q[0]) && std::isfinite(out.q[1]);
  for (Complex x : out.ks) ok = ok && isfinite(x);
  for (Complex x : out.zs) ok = ok && isfinite(x);
  if (!ok) return Error::non_finite("non-finite interface cotangent");
  return out;
}

// ---- saved state ------------------------------------------------------------------

template <>
Status InterfaceState<saved::Data>::check(const InterfaceState& s) {
  bool ok = std::isfinite(s.q[0]) && std::isfinite(s.q[1]) && s.axis <= 2;
  for (Complex x : s.ks) ok = ok && isfinite(x);
  for (Complex x : s.zs) ok = ok && isfinite(x);
  for (Complex x : s.system_inverse) ok = ok && isfinite(x);
  for (Complex x : s.scattering) ok = ok && isfinite(x);
  if (!ok) return saved::invalid_state();
  return ok_status();
}

}  // namespace nuvrel::smatrix

namespace nuvrel::saved {

Result<std::uint64_t> Codec<smatrix::InterfaceCoefficientsContext>::size() {
  return state_size(smatrix::InterfaceState<Dims>{});
}

Result<smatrix::InterfaceCoefficientsContext> Codec<smatrix::InterfaceCoefficientsContext>::restore(
    std::span<const std::uint8_t> bytes) {
  NUVREL_ASSIGN(smatrix::InterfaceCoefficientsContext c, FieldCodec::restore(bytes));
  if (!c.has_inverse) c.system_inverse = {};
  return c;
}

}  // namespace nuvrel::saved
