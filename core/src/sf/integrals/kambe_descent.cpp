// Kambe integrals by quadrature along the path of steepest descent from eta.
//
// With t = e^tau the integral is int e^psi(tau) dtau, psi = -z^2 e^(2 tau)/2 +
// e^(-2 tau)/2 + (n + 1) tau. On the path psi(tau) = psi(tau0) - q^2 with q real
// the integrand keeps its phase, so nothing cancels where a small complex eta
// makes the series (terms of size e^|x|) and the recurrences lose every digit.
// The rest of the integral, from where that path ends to the valley at
// infinity, runs over saddles of psi; it is only dropped where every saddle
// lies far below the path's own value, and the path is refused otherwise.
#include <algorithm>
#include <array>
#include <cmath>

#include "nuvrel/sf/integrals/kambe.hpp"

namespace nuvrel::special::integrals::kambe {
namespace {

// Gauss-Kronrod 7-15 on [-1, 1]: Kronrod nodes (the odd ones are Gauss nodes).
constexpr std::array<double, 8> kNodes = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                                          0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                                          0.586087235467691130294144838258730, 0.405845151377397166906606412076961,
                                          0.207784955007898467600689403773245, 0.0};
constexpr std::array<double, 8> kKronrod = {0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                                            0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                                            0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                                            0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
constexpr std::array<double, 4> kGauss = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                          0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

// e^(-46) ~ 1e-20 of the value at the start of the path.
constexpr double kDepth = 46.0;
constexpr int kMaxPanels = 48;

struct Exponent {
  Complex z2;
  double m;  // n + 1
  struct Value {
    Complex psi, d1, d2;
  };
  Value at(Complex tau) const {
    const Complex e = numerics::cexp(2.0 * tau);
    const Complex ie = numerics::complex_div(Complex{1.0, 0.0}, e);
    return {-0.5 * (z2 * e) + 0.5 * ie + m * tau, m - z2 * e - ie, 2.0 * (ie - z2 * e)};
  }
};

// The point of the path at q from one at q0 (psi(tau) = psi0 - q^2): Euler
// predictor along dtau/dq = -2q / psi', Newton corrector, steps halved until
// the corrector stays close to the predictor.
bool advance(const Exponent& f, Complex psi0, double q0, Complex& tau, double q) {
  double at = q0;
  int guard = 0;
  while (at < q) {
    double h = q - at;
    for (;;) {
      if (++guard > 4000) return false;
      const double next = at + h;
      Exponent::Value v = f.at(tau);
      Complex t = tau - (next * next - at * at) / v.d1;
      const Complex target = psi0 - Complex{next * next, 0.0};
      const double step = abs(t - tau);
      bool ok = false;
      for (int it = 0; it < 8; ++it) {
        v = f.at(t);
        const Complex d = (v.psi - target) / v.d1;
        t -= d;
        if (!isfinite(t)) break;
        if (abs(d) <= 1e-15 * (1.0 + abs(t))) {
          ok = true;
          break;
        }
      }
      // A corrector far from the predictor may have jumped to another branch.
      if (ok && abs(t - tau) <= 2.0 * step + 1e-12 && step <= 0.25) {
        tau = t;
        at = next;
        break;
      }
      h *= 0.5;
      if (h < 1e-14 * (1.0 + q)) return false;
    }
  }
  return true;
}

struct Panel {
  double a, b;
  Complex tau_a;  // path point at q = a
  Complex sum;
  double magnitude = 0.0, error = 0.0;
  Complex tau_mid;  // path point at the midpoint, for bisection
};

// The Kronrod sum over one panel and its Gauss difference (QUADPACK's scaling).
bool integrate_panel(const Exponent& f, Complex psi0, Panel& p) {
  const double c = 0.5 * (p.a + p.b), h = 0.5 * (p.b - p.a);
  // Nodes in increasing q, so the path is followed in one direction.
  std::array<double, 15> q{};
  std::array<double, 15> wk{};
  std::array<double, 15> wg{};
  for (int i = 0; i < 7; ++i) {
    q[i] = c - h * kNodes[i];
    q[14 - i] = c + h * kNodes[i];
    wk[i] = wk[14 - i] = kKronrod[i];
    wg[i] = wg[14 - i] = (i & 1) ? kGauss[i / 2] : 0.0;
  }
  q[7] = c;
  wk[7] = kKronrod[7];
  wg[7] = kGauss[3];
  Complex tau = p.tau_a;
  double at = p.a;
  Complex k{}, g{};
  double mag = 0.0;
  for (int i = 0; i < 15; ++i) {
    if (!advance(f, psi0, at, tau, q[i])) return false;
    at = q[i];
    if (i == 7) p.tau_mid = tau;
    const Complex d1 = f.at(tau).d1;
    const Complex y = (-2.0 * q[i] * std::exp(-q[i] * q[i])) / d1;
    if (!isfinite(y)) return false;
    k += wk[i] * y;
    g += wg[i] * y;
    mag += wk[i] * abs(y);
  }
  p.sum = h * k;
  p.magnitude = h * mag;
  const double diff = h * abs(k - g);
  p.error = p.magnitude > 0.0 ? p.magnitude * std::fmin(1.0, std::pow(200.0 * diff / p.magnitude, 1.5)) : diff;
  return true;
}

// Re psi at a saddle plus the log of its Gaussian width: the log of the
// largest a path over that saddle can carry.
double saddle_log_size(const Exponent& f, Complex T) {
  const Complex tau = 0.5 * numerics::clog(T);
  const Exponent::Value v = f.at(tau);
  const double d2 = abs(v.d2);
  if (!(d2 > 0.0) || !isfinite(v.psi)) return INFINITY;
  return v.psi.re + 0.5 * std::log(2.0 * M_PI / d2);
}

}  // namespace

std::optional<numerics::ScaledComplex> descent_value(int n, Complex z, Complex eta) {
  if (z.re == 0.0 && z.im == 0.0) return std::nullopt;
  if (eta.re == 0.0 && eta.im == 0.0) return std::nullopt;
  const Exponent f{z * z, static_cast<double>(n) + 1.0};
  const Complex tau0 = numerics::clog(eta);
  const Exponent::Value v0 = f.at(tau0);
  if (!isfinite(v0.psi) || !isfinite(v0.d1)) return std::nullopt;
  const Complex psi0 = v0.psi;
  // The saddles against the path's leading term e^psi0 / |psi'(tau0)| first:
  // where one of them is not far below, the path is not traced at all.
  const double m = f.m;
  const Complex disc = numerics::csqrt(Complex{m * m, 0.0} - 4.0 * f.z2);
  auto saddles_below = [&](double value_log) {
    for (double s : {1.0, -1.0}) {
      const Complex T = (Complex{m, 0.0} + s * disc) / (2.0 * f.z2);
      if (!(saddle_log_size(f, T) + std::log(100.0) <= value_log - 37.0)) return false;
    }
    return true;
  };
  if (!saddles_below(psi0.re - std::log(abs(v0.d1)) + 5.0)) return std::nullopt;
  // Panels in q from 0 to sqrt(depth), bisected where the error is largest.
  const double top = std::sqrt(kDepth);
  std::array<Panel, kMaxPanels> panels{};
  int count = 0;
  Complex tau = tau0;
  for (int i = 0; i < 6; ++i) {
    Panel& p = panels[static_cast<std::size_t>(count++)];
    p.a = top * i / 6.0;
    p.b = top * (i + 1) / 6.0;
    p.tau_a = tau;
    if (!integrate_panel(f, psi0, p)) return std::nullopt;
    if (!advance(f, psi0, p.a, tau, p.b)) return std::nullopt;
  }
  for (;;) {
    Complex sum{};
    double mag = 0.0, err = 0.0;
    int worst = 0;
    for (int i = 0; i < count; ++i) {
      sum += panels[static_cast<std::size_t>(i)].sum;
      mag += panels[static_cast<std::size_t>(i)].magnitude;
      err += panels[static_cast<std::size_t>(i)].error;
      if (panels[static_cast<std::size_t>(i)].error > panels[static_cast<std::size_t>(worst)].error) worst = i;
    }
    const double size = abs(sum);
    if (err <= 2e-16 * mag) {
      // The phase is constant on the path: a magnitude far above the sum
      // means the path was not followed.
      if (!(size > 0.25 * mag)) return std::nullopt;
      // Every saddle far below the value: what lies beyond the path is
      // beneath the rounding of the result (e^-37 ~ 1e-16, with room for a
      // chain of several saddle paths).
      if (!saddles_below(psi0.re + std::log(size))) return std::nullopt;
      return numerics::scaled_exp(psi0) * numerics::scaled(sum);
    }
    if (count >= kMaxPanels) return std::nullopt;
    Panel& w = panels[static_cast<std::size_t>(worst)];
    Panel right = w;
    const double mid = 0.5 * (w.a + w.b);
    right.a = mid;
    right.tau_a = w.tau_mid;
    w.b = mid;
    if (!integrate_panel(f, psi0, w) || !integrate_panel(f, psi0, right)) return std::nullopt;
    panels[static_cast<std::size_t>(count++)] = right;
  }
}

}  // namespace nuvrel::special::integrals::kambe
