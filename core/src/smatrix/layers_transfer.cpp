// Layers near their light line: the transfer of the tangential fields across
// a layer, in functions even in its kz (cos(kz d), sin(kz d) / kz), which
// stay exact as kz -> 0, where the layer's up- and down-going modes merge
// and an S-matrix with amplitudes in the layer is singular.
//
// Each helicity p of the layer (curl eigenvalue s k_p, s = 2p - 1) has
// tangential electric field E^p with d/dz E^p = G_p E^p,
//   G_p = [[a b w, s k - a^2 w], [-s k + b^2 w, -a b w]],  w = 1 / (s k),
// (a, b) = q, G_p^2 = -kz_p^2, so across a thickness d it becomes X_p E^p,
// X_p = cos(kz_p d) + sin(kz_p d) / kz_p G_p. With H = f (E^0 - E^1),
// f = i / z, the fields (E, H) go across as
//   [[(X0 + X1) / 2, (X0 - X1) / (2 f)], [f (X0 - X1) / 2, (X0 + X1) / 2]].
#include <cmath>

#include "nuvrel/smatrix/layers.hpp"

namespace nuvrel::smatrix::layers {

namespace {

Complex& at(Mat4& m, int r, int c) { return m[c * 4 + r]; }

// cos(sqrt(x) d), sin(sqrt(x) d) / sqrt(x) and their derivatives by x.
struct EvenPhase {
  Complex c, s, dc, ds;
};

EvenPhase even_phase(Complex x, double d) {
  const Complex y = x * (d * d);
  EvenPhase e;
  if (abs(y) <= 1.0) {
    // The series in y = x d^2: 20 terms leave less than 1e-40 of them.
    Complex tc{1.0}, ts{1.0}, tv{1.0 / 6.0};
    Complex c{1.0}, s{1.0}, v{1.0 / 6.0};
    for (int n = 1; n < 20; ++n) {
      tc = tc * -y / double((2 * n - 1) * (2 * n));
      ts = ts * -y / double((2 * n) * (2 * n + 1));
      tv = tv * -y / double((2 * n + 2) * (2 * n + 3));
      c += tc;
      s += ts;
      v += tv * double(n + 1);
    }
    e.c = c;
    e.s = s * d;
    e.ds = v * (-d * d * d);
  } else {
    const Complex kz = numerics::csqrt(x);
    const Complex up = numerics::cexp(mul_i(kz * d)), down = numerics::cexp(-mul_i(kz * d));
    e.c = (up + down) * 0.5;
    e.s = -mul_i((up - down) * 0.5) / kz;
    e.ds = (e.c * d - e.s) / (x * 2.0);
  }
  e.dc = e.s * (-0.5 * d);
  return e;
}

using M2 = std::array<Complex, 4>;  // row-major 2 x 2

}  // namespace

LayerTransfer layer_transfer(const std::array<Complex, 2>& k, Complex z, const std::array<double, 2>& q, double d) {
  const double a = q[0], b = q[1];
  std::array<M2, 2> x;
  std::array<std::array<M2, 4>, 2> dx{};  // by k_p, a, b, d
  for (int p = 0; p < 2; ++p) {
    const double sg = p == 0 ? -1.0 : 1.0;
    const Complex kp = k[p], sk = kp * sg, w = 1.0 / sk;
    const Complex kz2 = kp * kp - Complex(a * a) - Complex(b * b);
    const EvenPhase e = even_phase(kz2, d);
    const M2 g{a * b * w, sk - a * a * w, -sk + b * b * w, -a * b * w};
    const M2 gk{-a * b * w / kp, sg + a * a * w / kp, -sg - b * b * w / kp, a * b * w / kp};
    const M2 ga{b * w, -2.0 * a * w, Complex{}, -b * w};
    const M2 gb{a * w, Complex{}, 2.0 * b * w, -a * w};
    const Complex dkz2[3] = {2.0 * kp, Complex(-2.0 * a), Complex(-2.0 * b)};
    const M2* dg[3] = {&gk, &ga, &gb};
    for (int i = 0; i < 4; ++i) {
      const Complex id = (i == 0 || i == 3) ? Complex{1.0} : Complex{};
      x[p][i] = e.c * id + e.s * g[i];
      for (int s = 0; s < 3; ++s) dx[p][s][i] = (e.dc * id + e.ds * g[i]) * dkz2[s] + e.s * (*dg[s])[i];
      dx[p][3][i] = -kz2 * e.s * id + e.c * g[i];
    }
  }
  const Complex f = interface_ops::scaled_div(Complex(0.0, 1.0), z), g = -mul_i(z);  // i / z and its inverse
  // The 4 x 4 from the two helicities' 2 x 2 parts, sum (x0 + x1) / 2 and difference (x0 - x1) / 2.
  auto assemble = [](const M2& sum, const M2& diff, Complex to_h, Complex to_e) {
    Mat4 m{};
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        at(m, r, c) = sum[2 * r + c];
        at(m, r + 2, c + 2) = sum[2 * r + c];
        at(m, r, c + 2) = diff[2 * r + c] * to_e;
        at(m, r + 2, c) = diff[2 * r + c] * to_h;
      }
    return m;
  };
  auto halves = [](const M2& u, const M2& v, double sv) {
    std::pair<M2, M2> h;
    for (int i = 0; i < 4; ++i) {
      h.first[i] = (u[i] + v[i] * sv) * 0.5;
      h.second[i] = (u[i] - v[i] * sv) * 0.5;
    }
    return h;
  };
  LayerTransfer out;
  const auto [sum, diff] = halves(x[0], x[1], 1.0);
  out.value = assemble(sum, diff, f, g);
  const M2 zero{};
  // By k_0, k_1: only that helicity's part moves.
  for (int p = 0; p < 2; ++p) {
    const auto [ps, pd] = p == 0 ? halves(dx[0][0], zero, 1.0) : halves(zero, dx[1][0], 1.0);
    out.partials[p] = assemble(ps, pd, f, g);
  }
  // By z: f moves as -f / z, 1 / f as -i.
  M2 none{};
  out.partials[2] = assemble(none, diff, -f / z, Complex(0.0, -1.0));
  for (int s = 1; s < 4; ++s) {
    const auto [ps, pd] = halves(dx[0][s], dx[1][s], 1.0);
    out.partials[2 + s] = assemble(ps, pd, f, g);
  }
  return out;
}

}  // namespace nuvrel::smatrix::layers
