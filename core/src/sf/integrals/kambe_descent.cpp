// Kambe integrals by quadrature along the path of steepest descent from eta.
//
// With t = e^tau the integral is int e^psi(tau) dtau, psi = -z^2 e^(2 tau)/2 +
// e^(-2 tau)/2 + (n + 1) tau. On the path psi(tau) = psi(tau0) - q^2 with q real
// the integrand keeps its phase, so nothing cancels where a small complex eta
// makes the series (terms of size e^|x|) and the recurrences lose every digit.
// The rest of the integral, from where that path ends to the valley at
// infinity, runs over saddles of psi (a pair that merges or nearly does is
// crossed as one, out of the point between them); it is only dropped where
// every saddle lies far below the path's own value, and the path is refused
// otherwise.
#include <algorithm>
#include <array>
#include <cmath>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"

namespace nuvrel::sf::integrals::kambe {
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

// e^(-40) ~ 4e-18 of the value at the start of the path.
constexpr double kDepth = 40.0;
constexpr int kMaxPanels = 48;
// The first panels in q, sized so that Kronrod's error estimate already
// passes for the Gaussian e^(-q^2) itself (narrow where it carries its
// weight, wide in the tail).
constexpr int kStartPanels = 7;
constexpr std::array<double, kStartPanels + 1> kEdges = {0.0, 0.8, 1.6, 2.4, 3.2, 4.1, 5.1, 6.324555320336759};

// |v| without hypot's care where neither square can leave the range (hot
// loops below: hypot was a third of the time).
inline double modulus(Complex v) {
  const double m = std::fmax(std::fabs(v.re), std::fabs(v.im));
  return m > 1e-150 && m < 1e150 ? std::sqrt(norm(v)) : abs(v);
}

// 1/v by one division where the same holds.
inline Complex reciprocal(Complex v) {
  const double m = std::fmax(std::fabs(v.re), std::fabs(v.im));
  if (!(m > 1e-150 && m < 1e150)) return numerics::complex_div(Complex{1.0, 0.0}, v);
  const double s = 1.0 / norm(v);
  return {v.re * s, -(v.im * s)};
}

// e^w and e^-w from one exp and one sincos.
struct Exps {
  Complex e, ie;
};
inline Exps exps(Complex w) {
  const double x = std::exp(w.re), ix = 1.0 / x, c = std::cos(w.im), s = std::sin(w.im);
  return {{x * c, x * s}, {ix * c, -(ix * s)}};
}

// e^w - 1 - w and e^-w - 1 + w, without the cancellation at small |w|: the
// even and odd parts of one series, in w^2 to w^17 / 17! (below 1e-19 of
// w^2 / 2 for |w| <= 1/2).
Exps expm1_minus(Complex w) {
  if (norm(w) > 0.25) {
    const Exps x = exps(w);
    return {x.e - 1.0 - w, x.ie - 1.0 + w};
  }
  // 1 / k! for k = 2 ... 17.
  constexpr double c[] = {1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320,
                          1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800,
                          1.0 / 87178291200, 1.0 / 1307674368000, 1.0 / 20922789888000, 1.0 / 355687428096000};
  const Complex u = w * w;
  Complex even{c[14], 0.0}, odd{c[15], 0.0};
  for (int k = 12; k >= 0; k -= 2) {
    even = even * u + c[k];
    odd = odd * u + c[k + 1];
  }
  even = even * u;
  odd = odd * (u * w);
  return {even + odd, even - odd};
}

// psi(tau) with its derivatives, or, about a saddle s (centered), psi(s + d)
// - psi(s) as a function of d: next to the saddle that difference is far
// below the rounding of psi itself.
struct Exponent {
  Complex z2;
  double m = 0.0;  // n + 1
  bool centered = false;
  Complex a, b;   // z^2 e^(2s)/2 and e^(-2s)/2 about s
  Complex slope;  // psi'(s): zero about a saddle
  struct Value {
    Complex psi, d1, d2;
    double size;   // the sum of the terms' magnitudes (|re| + |im|) in psi
    double third;  // a bound on |psi'''|
  };
  Value at(Complex tau) const {
    if (centered) {
      // psi(s + d) - psi(s) = -a (e^2d - 1 - 2d) + b (e^-2d - 1 + 2d) + psi'(s) d.
      const Complex w = 2.0 * tau;
      const Exps x = expm1_minus(w);
      const Complex u = -a * x.e, v = b * x.ie, l = slope * tau;
      const Complex e = 1.0 + w + x.e, ie = 1.0 - w + x.ie;
      const Complex d1 = 2.0 * (b * (w - x.ie)) - 2.0 * (a * (w + x.e)) + slope;
      const Complex ae = a * e, bi = b * ie;
      return {u + v + l, d1, 4.0 * (bi - ae), norm1(u) + norm1(v) + norm1(l), 8.0 * (norm1(ae) + norm1(bi))};
    }
    const auto [e, ie] = exps(2.0 * tau);
    const Complex x = -0.5 * (z2 * e), y = 0.5 * ie, c = m * tau;
    return {x + y + c, m - z2 * e - ie, 2.0 * (ie - z2 * e), norm1(x) + norm1(y) + norm1(c), 8.0 * (norm1(x) + norm1(y))};
  }
  // The same exponent about the saddle s, or about any point s with its slope.
  Exponent about(Complex s, bool saddle = true) const {
    Exponent c = *this;
    c.centered = true;
    const Complex e = numerics::cexp(2.0 * s);
    c.a = 0.5 * (z2 * e);
    c.b = 0.5 * numerics::complex_div(Complex{1.0, 0.0}, e);
    c.slope = saddle ? Complex{} : m - 2.0 * c.a - 2.0 * c.b;
    return c;
  }
};

// The point of the path at q from one at q0 (psi(tau) = psi0 - q^2), `here`
// its exponent: a second-order predictor along dtau/dq = -2q / psi' (from a
// saddle, at q0 = 0, along the direction `start`), Newton corrector, steps
// halved until the corrector stays close to the predictor.
bool advance(const Exponent& f, Complex psi0, double q0, Complex& tau, Exponent::Value& here, double q,
             Complex start, Complex rho) {
  double at = q0;
  int guard = 0;
  while (at < q) {
    double h = q - at;
    const bool from_saddle = at == 0.0 && !(start.re == 0.0 && start.im == 0.0);
    // Steps long against the distance |psi'/psi''| to a saddle may jump to
    // the other branch of the path there.
    const double reach = from_saddle ? INFINITY : 0.5 * modulus(here.d1) / modulus(here.d2);
    const Complex inv = from_saddle ? Complex{} : reciprocal(here.d1);
    for (;;) {
      if (++guard > 4000) return false;
      const double next = at + h;
      const Complex target = psi0 - (next * next) * rho;
      Complex t;
      if (from_saddle) {
        t = tau + next * start;
      } else {
        // psi' d + psi'' d^2 / 2 = target - psi to second order.
        const Complex d = (target - here.psi) * inv;
        t = tau + (d - (0.5 * (here.d2 * (d * d))) * inv);
      }
      const double step = modulus(t - tau);
      if (step > reach || step > 0.25) {
        h *= 0.5;
        if (h < 1e-14 * (1.0 + q)) return false;
        continue;
      }
      bool ok = false;
      Exponent::Value v{};
      for (int it = 0; it < 10 && isfinite(t); ++it) {
        v = f.at(t);
        const Complex r = v.psi - target;
        // Next to a saddle psi' is small and Newton's steps are rounding of psi
        // over it: a residual at the rounding of psi's terms is converged.
        if (norm1(r) <= 4e-16 * (v.size + norm1(target))) {
          ok = true;
          break;
        }
        const Complex d = r * reciprocal(v.d1);
        t -= d;
        const double dd = norm(d), tiny = 1e-15 * (1.0 + norm1(t));
        if (dd <= tiny * tiny) {
          ok = isfinite(t);
          break;
        }
        // A step so short that the residual after it (psi'' d^2 / 2) and the
        // change of psi' beyond first order (psi''' d^2 / 2) are below
        // rounding: taken without evaluating again (squares compared).
        const double rounding = 1e-16 * (v.size + norm1(target)), dd2 = dd * dd;
        if (norm(v.d2) * dd2 <= rounding * rounding && (v.third * v.third) * dd2 <= 4e-34 * norm(v.d1)) {
          v.d1 -= v.d2 * d;
          v.psi = target;
          ok = isfinite(t);
          break;
        }
      }
      // A corrector far from the predictor may have jumped to another branch.
      if (ok && modulus(t - tau) <= 2.0 * step + 1e-12) {
        tau = t;
        here = v;
        at = next;
        break;
      }
      h *= 0.5;
      if (h < 1e-14 * (1.0 + q)) return false;
    }
  }
  return true;
}

// QUADPACK's scaling of the Kronrod-Gauss difference into an error.
double kronrod_error(double magnitude, double diff) {
  return magnitude > 0.0 ? magnitude * std::fmin(1.0, std::pow(200.0 * diff / magnitude, 1.5)) : diff;
}

// A path point with its exponent.
struct Point {
  Complex tau;
  Exponent::Value value;
};

struct Panel {
  double a, b;
  Point at_a;  // path point at q = a
  Complex sum;
  double magnitude = 0.0, error = 0.0;
  Point at_mid;  // path point at the midpoint, for bisection
};

// The Kronrod sum over one panel and its Gauss difference (QUADPACK's
// scaling); `end` receives the path point at q = b.
bool integrate_panel(const Exponent& f, Complex psi0, Complex start, Complex rho, Panel& p, Point* end = nullptr) {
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
  Point x = p.at_a;
  double at = p.a;
  const bool real_rho = rho.re == 1.0 && rho.im == 0.0;
  Complex k{}, g{};
  double mag = 0.0;
  for (int i = 0; i < 15; ++i) {
    if (!advance(f, psi0, at, x.tau, x.value, q[i], start, rho)) return false;
    at = q[i];
    if (i == 7) p.at_mid = x;
    const Complex weight =
        real_rho ? Complex{std::exp(-(q[i] * q[i])), 0.0} : rho * numerics::cexp(-(q[i] * q[i]) * rho);
    const Complex y = (-2.0 * q[i]) * weight * reciprocal(x.value.d1);
    if (!isfinite(y)) return false;
    k += wk[i] * y;
    g += wg[i] * y;
    mag += wk[i] * modulus(y);
  }
  p.sum = h * k;
  p.magnitude = h * mag;
  p.error = kronrod_error(p.magnitude, h * modulus(k - g));
  if (end) {
    if (!advance(f, psi0, at, x.tau, x.value, p.b, start, rho)) return false;
    *end = x;
  }
  return true;
}

// The sum and magnitude of `count` panels, bisecting the one of largest
// error (`split` carries what else the right half needs) until the errors add
// up to 1e-15 of the magnitude; empty past N panels or where a panel fails.
struct Totals {
  Complex sum;
  double magnitude = 0.0;
};

template <class P, std::size_t N, class Integrate, class Split>
std::optional<Totals> refine(std::array<P, N>& panels, int count, Integrate&& integrate, Split&& split) {
  for (;;) {
    Complex sum{};
    double mag = 0.0, err = 0.0;
    int worst = 0;
    for (int i = 0; i < count; ++i) {
      const P& p = panels[static_cast<std::size_t>(i)];
      sum += p.sum;
      mag += p.magnitude;
      err += p.error;
      if (p.error > panels[static_cast<std::size_t>(worst)].error) worst = i;
    }
    if (err <= 1e-15 * mag) return Totals{sum, mag};
    if (count >= static_cast<int>(N)) return std::nullopt;
    P& w = panels[static_cast<std::size_t>(worst)];
    P right = w;
    right.a = w.b = 0.5 * (w.a + w.b);
    split(w, right);
    if (!integrate(w) || !integrate(right)) return std::nullopt;
    panels[static_cast<std::size_t>(count++)] = right;
  }
}

// int e^psi dtau along the straight segment from 0 to `end` of an exponent
// about a point: the stretch through a pair of (nearly) merged saddles, where
// no path of steepest descent leaves the pair smoothly but the integrand
// stays near the saddles' size.
std::optional<Totals> straight(const Exponent& g, Complex end) {
  struct Stretch {
    double a = 0.0, b = 0.0;
    Complex sum;
    double magnitude = 0.0, error = 0.0;
  };
  auto integrate = [&](Stretch& p) {
    const double c = 0.5 * (p.a + p.b), h = 0.5 * (p.b - p.a);
    Complex k{}, gs{};
    double mag = 0.0;
    for (int i = 0; i < 15; ++i) {
      const int j = i < 8 ? i : 14 - i;
      const double x = i < 8 ? -kNodes[static_cast<std::size_t>(j)] : kNodes[static_cast<std::size_t>(j)];
      const Complex y = numerics::cexp(g.at((c + h * x) * end).psi);
      if (!isfinite(y)) return false;
      k += kKronrod[static_cast<std::size_t>(j)] * y;
      if (j & 1) gs += kGauss[static_cast<std::size_t>(j / 2)] * y;
      mag += kKronrod[static_cast<std::size_t>(j)] * modulus(y);
    }
    const double len = h * abs(end);
    p.sum = (h * k) * end;
    p.magnitude = len * mag;
    p.error = kronrod_error(p.magnitude, len * modulus(k - gs));
    return true;
  };
  constexpr int kMax = 32;
  std::array<Stretch, kMax> stretches{};
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    Stretch& p = stretches[static_cast<std::size_t>(count++)];
    p.a = 0.25 * i;
    p.b = 0.25 * (i + 1);
    if (!integrate(p)) return std::nullopt;
  }
  return refine(stretches, count, integrate, [](Stretch&, Stretch&) {});
}

// int e^(psi - psi0) dtau along the descent path from tau0 down to psi0 - depth.
struct Path {
  Complex psi0;
  Complex sum;
  double magnitude = 0.0;
  Point end;    // the path point at the bottom
  Complex rho;  // psi = psi0 - q^2 rho on the path
};

std::optional<Path> follow(const Exponent& f, Complex tau0, Complex start, Complex rho) {
  Point x{tau0, f.at(tau0)};
  const Complex psi0 = x.value.psi;
  // Panels in q from 0 to sqrt(depth), bisected where the error is largest.
  std::array<Panel, kMaxPanels> panels{};
  int count = 0;
  for (std::size_t i = 0; i < kStartPanels; ++i) {
    Panel& p = panels[static_cast<std::size_t>(count++)];
    p.a = kEdges[i];
    p.b = kEdges[i + 1];
    p.at_a = x;
    if (!integrate_panel(f, psi0, start, rho, p, &x)) return std::nullopt;
  }
  auto integrate = [&](Panel& p) { return integrate_panel(f, psi0, start, rho, p); };
  const std::optional<Totals> t =
      refine(panels, count, integrate, [](Panel& left, Panel& right) { right.at_a = left.at_mid; });
  if (!t) return std::nullopt;
  return Path{psi0, t->sum, t->magnitude, x, rho};
}

// The valleys of e^psi: at Re tau -> +inf about Im tau = -arg z + k pi
// (right, t -> infinity), at Re tau -> -inf about Im tau = pi/2 + k pi (left,
// t -> 0).
struct Valley {
  bool right = false;
  long long index = 0;
  bool operator==(const Valley&) const = default;
};

// The valley a path ends in: followed further down until one term of psi'
// dominates.
std::optional<Valley> valley_of(const Exponent& f, const Path& path, double arg_z) {
  double p = kDepth;
  Point x = path.end;
  Complex& tau = x.tau;
  for (int i = 0; i < 80; ++i) {
    const Complex e = numerics::cexp(2.0 * tau);
    const Complex ie = numerics::complex_div(Complex{1.0, 0.0}, e);
    const double a = modulus(f.z2 * e), b = modulus(ie);
    if (a > 10.0 * (b + std::fabs(f.m)) && (f.z2 * e).re > 0.0)
      return Valley{true, std::llround((tau.im + arg_z) / numerics::kPi)};
    if (b > 10.0 * (a + std::fabs(f.m)) && ie.re < 0.0) return Valley{false, std::llround((tau.im - 0.5 * numerics::kPi) / numerics::kPi)};
    const double next = 1.3 * p + 2.0;
    if (!advance(f, path.psi0, std::sqrt(p), tau, x.value, std::sqrt(next), Complex{}, path.rho)) return std::nullopt;
    p = next;
  }
  return std::nullopt;
}

// Re psi at a saddle plus the log of its width, Gaussian or, where the two
// saddles (nearly) merge, cubic: the log of the largest a path over that
// saddle can carry.
double saddle_log_size(const Exponent& f, Complex T) {
  const Complex tau = 0.5 * numerics::clog(T);
  const Exponent::Value v = f.at(tau);
  const double d2 = abs(v.d2), d3 = 4.0 * abs(f.z2 * T + numerics::complex_div(Complex{1.0, 0.0}, T));
  const double width = std::fmin(std::sqrt(2.0 * numerics::kPi / d2), 3.0 * std::cbrt(6.0 / d3));
  if (!(width < INFINITY) || !isfinite(v.psi)) return INFINITY;
  return v.psi.re + std::log(width);
}

// One ray out of a saddle, or out of the center of a merged pair, down to a
// valley: int e^(psi - psi_center) dtau. Its valley is found first by
// following the path in long steps; the quadrature runs only where a crossing
// on the way to the target needs it.
struct Ray {
  Exponent g;  // about the center
  Complex center, psi_center;
  Complex origin;       // where the descent starts, in g's coordinate
  Complex start, rho;   // the direction out of a saddle (else zero); psi = psi0 - q^2 rho
  bool from_center = false;  // the straight stretch from the center to `origin` first
  Valley valley;
  bool integrated = false;
  Complex sum;
  double magnitude = 0.0;
};

// The valley of a ray's path from its point x (psi0 at its start, about the center).
std::optional<Valley> ray_valley(const Exponent& f, const Ray& r, Complex psi0, Point x, double arg_z) {
  Path p;
  p.psi0 = r.psi_center + psi0;
  x.tau += r.center;
  p.end = {x.tau, f.at(x.tau)};
  p.rho = r.rho;
  return valley_of(f, p, arg_z);
}

// The ray's valley, its path followed in long steps without the quadrature.
bool aim(const Exponent& f, Ray& r, double arg_z) {
  Point x{r.origin, r.g.at(r.origin)};
  const Complex psi0 = x.value.psi;
  for (std::size_t k = 0; k < kStartPanels; ++k) {
    if (!advance(r.g, psi0, kEdges[k], x.tau, x.value, kEdges[k + 1], r.start, r.rho)) return false;
  }
  const std::optional<Valley> v = ray_valley(f, r, psi0, x, arg_z);
  if (!v) return false;
  r.valley = *v;
  return true;
}

// The ray's integral, its path checked to end in the valley aimed at.
bool integrate(const Exponent& f, Ray& r, double arg_z) {
  if (r.integrated) return true;
  Totals t;
  if (r.from_center) {
    const std::optional<Totals> seg = straight(r.g, r.origin);
    if (!seg) return false;
    t = *seg;
  }
  const std::optional<Path> down = follow(r.g, r.origin, r.start, r.rho);
  if (!down) return false;
  const std::optional<Valley> v = ray_valley(f, r, down->psi0, down->end, arg_z);
  if (!v || !(*v == r.valley)) return false;
  const Complex scale = numerics::cexp(down->psi0);
  r.sum = t.sum + scale * down->sum;
  r.magnitude = t.magnitude + abs(scale) * down->magnitude;
  r.integrated = true;
  return true;
}

// A path from valley `from` over a saddle to valley `to`: e^psi times the
// integral of ray `to` less that of ray `from`.
struct Crossing {
  Valley from, to;
  Complex psi;
  int ray_from = 0, ray_to = 0;
};

// Saddles closer than this part of the cubic term's reach are crossed as one.
constexpr double kMerged = 0.7;

// Crossings of a pair of (nearly) merged saddles, where no path of steepest
// descent leaves either saddle cleanly: along the three rays out of the
// inflection point c between them (psi''(c) = 0, e^(2c) = +-1/z) on which the
// cubic term descends, straight to where it has fallen by e^-4 (past the
// pair; at most 1/2 from c), then down paths of steepest descent. Crossing 0 leads from the
// valley of ray 0 to that of ray 1, crossing 1 from ray 1 to ray 2.
// 0 where the saddles stand apart, -1 where a ray could not be followed.
int cluster_crossings(const Exponent& f, const std::array<Complex, 2>& roots, double arg_z, std::array<Ray, 4>& rays,
                      std::array<Crossing, 2>& crossings) {
  const Complex ratio = numerics::complex_div(roots[0], roots[1]);
  if (!isfinite(ratio)) return 0;
  const double separation = abs(0.5 * numerics::clog(ratio));
  const Complex mean = 0.5 * (roots[0] + roots[1]);
  Complex tc = numerics::complex_div(Complex{1.0, 0.0}, numerics::csqrt(f.z2));
  if (abs(-tc - mean) < abs(tc - mean)) tc = -tc;
  const Complex c = 0.5 * numerics::clog(tc);
  // The third derivative at c, -4 z^2 e^(2c) - 4 e^(-2c).
  const Complex d3 = -4.0 * (f.z2 * tc) - 4.0 * numerics::complex_div(Complex{1.0, 0.0}, tc);
  const double reach = std::fmin(std::cbrt(24.0 / abs(d3)), 0.5);
  if (!(separation <= kMerged * reach)) return 0;
  const Exponent g = f.about(c, false);
  const Complex psi_c = f.at(c).psi;
  const double phase = arg(d3);
  for (std::size_t k = 0; k < 3; ++k) {
    Ray& r = rays[k];
    r.g = g;
    r.center = c;
    r.psi_center = psi_c;
    // d3 u^3 / 6 real and negative.
    r.origin = reach * expi((numerics::kPi - phase + 2.0 * numerics::kPi * static_cast<double>(k)) / 3.0);
    r.rho = Complex{1.0, 0.0};
    r.from_center = true;
    if (!aim(f, r, arg_z)) return -1;
  }
  for (std::size_t k = 0; k < 2; ++k)
    crossings[k] = {rays[k].valley, rays[k + 1].valley, psi_c, static_cast<int>(k), static_cast<int>(k + 1)};
  return 1;
}

}  // namespace

std::optional<numerics::ScaledComplex> descent_value(int n, Complex z, Complex eta) {
  if (z.re == 0.0 && z.im == 0.0) return std::nullopt;
  if (eta.re == 0.0 && eta.im == 0.0) return std::nullopt;
  Exponent f;
  f.z2 = z * z;
  f.m = static_cast<double>(n) + 1.0;
  const Complex tau0 = numerics::clog(eta);
  const Exponent::Value v0 = f.at(tau0);
  if (!isfinite(v0.psi) || !isfinite(v0.d1)) return std::nullopt;
  const double m = f.m;
  const Complex disc = numerics::csqrt(Complex{m * m, 0.0} - 4.0 * f.z2);
  const std::array<Complex, 2> roots = {(Complex{m, 0.0} + disc) / (2.0 * f.z2),
                                        (Complex{m, 0.0} - disc) / (2.0 * f.z2)};
  // Every saddle far below the value: what lies beyond the path from eta is
  // beneath the rounding of the result (e^-37 ~ 1e-16, with room for a chain
  // of several saddle paths).
  auto saddles_below = [&](double value_log) {
    for (const Complex& T : roots) {
      if (!(saddle_log_size(f, T) + std::log(100.0) <= value_log - 37.0)) return false;
    }
    return true;
  };
  // The phase is constant on the path: a magnitude far above the sum means
  // the path was not followed. Where the path runs into a saddle (a line of
  // constant phase through both, as for imaginary eta at real z), a path off
  // the exact descent by a small phase passes it.
  // The exponent is taken about eta itself: psi(tau) - psi(eta) keeps its
  // digits where psi' is small (eta next to a saddle), which psi's own
  // rounding, at |psi| ~ 1/|eta|^2, would not.
  const Exponent f0 = f.about(tau0, false);
  std::optional<Path> end;
  for (double alpha : {0.0, 0.15, -0.15}) {
    end = follow(f0, Complex{}, Complex{}, expi(alpha));
    if (end && abs(end->sum) > 0.25 * end->magnitude) break;
    end.reset();
  }
  if (!end) return std::nullopt;
  end->psi0 = v0.psi;
  end->end.tau += tau0;
  end->end.value = f.at(end->end.tau);
  const double size = abs(end->sum);
  const numerics::ScaledComplex from_eta = numerics::scaled_exp(end->psi0) * numerics::scaled(end->sum);
  if (saddles_below(end->psi0.re + std::log(size))) return from_eta;
  // The valley the integral ends in: t z -> +inf for even n (z with Re z >= 0),
  // for odd n on the side of the principal log of w = z^2 eta^2 / 2.
  const double arg_z = arg(z);
  double theta = arg(eta);
  if (n & 1) {
    theta -= 0.5 * arg(z * z * (eta * eta) * 0.5);
  } else {
    const Complex zp = std::signbit(z.re) && z.re != 0.0 ? -z : z;
    theta -= arg(zp * eta);
  }
  const Valley target{true, std::llround((theta + arg_z) / numerics::kPi)};
  const std::optional<Valley> first = valley_of(f, *end, arg_z);
  if (!first) return std::nullopt;
  if (*first == target) return from_eta;
  // The saddle paths, each from the valley of one half to that of the other.
  std::array<Ray, 4> rays{};
  std::array<Crossing, 2> crossings{};
  const int cluster = cluster_crossings(f, roots, arg_z, rays, crossings);
  if (cluster < 0) return std::nullopt;
  for (std::size_t i = 0; i < 2 && cluster == 0; ++i) {
    // The root of the quadratic polished by Newton on psi' = 0.
    Complex ts = 0.5 * numerics::clog(roots[i]);
    for (int it = 0; it < 6; ++it) {
      const Exponent::Value v = f.at(ts);
      const Complex d = v.d1 / v.d2;
      if (!isfinite(d)) break;
      ts -= d;
      if (abs(d) <= 1e-16 * (1.0 + abs(ts))) break;
    }
    const Exponent::Value vs = f.at(ts);
    Ray& a = rays[2 * i];
    Ray& b = rays[2 * i + 1];
    a.g = f.about(ts);
    a.center = ts;
    a.psi_center = vs.psi;
    b = a;
    // Off the exact descent by a small phase (psi = psi_s - q^2 e^(i alpha)):
    // for real z the exact paths of the two saddles run into each other.
    bool aimed = false;
    for (double alpha : {0.15, -0.15, 0.0}) {
      a.rho = b.rho = expi(alpha);
      b.start = numerics::csqrt(-2.0 * a.rho / vs.d2);
      a.start = -b.start;
      aimed = aim(f, a, arg_z) && aim(f, b, arg_z);
      if (aimed) break;
    }
    if (!aimed) return std::nullopt;
    crossings[i] = {a.valley, b.valley, vs.psi, static_cast<int>(2 * i), static_cast<int>(2 * i + 1)};
  }
  // From the first valley to the target over shifted copies of the saddles
  // (tau -> tau + i pi k moves every valley index by k and multiplies the
  // integrand by (-1)^(k (n + 1))), breadth first.
  constexpr int kSpan = 8, kNodesMax = 4 * kSpan + 2;
  struct Step {
    Valley at;
    int prev;
    int crossing;
    long long shift;
    double sign;
  };
  std::array<Step, kNodesMax> queue{};
  int size_q = 0;
  queue[static_cast<std::size_t>(size_q++)] = {*first, -1, -1, 0, 1.0};
  int found = -1;
  for (int head = 0; head < size_q && found < 0; ++head) {
    const Valley v = queue[static_cast<std::size_t>(head)].at;
    if (v == target) {
      found = head;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      const Crossing& c = crossings[static_cast<std::size_t>(i)];
      if (c.from == c.to) continue;
      for (int dir = 0; dir < 2; ++dir) {
        const Valley x = dir ? c.to : c.from, y = dir ? c.from : c.to;
        if (x.right != v.right) continue;
        const long long shift = v.index - x.index;
        const Valley u{y.right, y.index + shift};
        if (std::llabs(u.index - first->index) > kSpan || std::llabs(u.index - target.index) > kSpan) continue;
        bool seen = false;
        for (int j = 0; j < size_q; ++j) seen = seen || queue[static_cast<std::size_t>(j)].at == u;
        if (seen || size_q >= kNodesMax) continue;
        queue[static_cast<std::size_t>(size_q++)] = {u, head, i, shift, dir ? -1.0 : 1.0};
      }
    }
  }
  if (found < 0) return std::nullopt;
  numerics::ScaledComplex total = from_eta;
  double magnitude_log = end->psi0.re + std::log(end->magnitude);
  for (int j = found; queue[static_cast<std::size_t>(j)].prev >= 0; j = queue[static_cast<std::size_t>(j)].prev) {
    const Step& s = queue[static_cast<std::size_t>(j)];
    const Crossing& c = crossings[static_cast<std::size_t>(s.crossing)];
    Ray& from = rays[static_cast<std::size_t>(c.ray_from)];
    Ray& to = rays[static_cast<std::size_t>(c.ray_to)];
    if (!integrate(f, from, arg_z) || !integrate(f, to, arg_z)) return std::nullopt;
    const double parity = ((s.shift * static_cast<long long>(n + 1)) & 1) ? -1.0 : 1.0;
    total = total + numerics::scaled_exp(c.psi) * numerics::scaled(s.sign * parity * (to.sum - from.sum));
    magnitude_log = std::fmax(magnitude_log, c.psi.re + std::log(to.magnitude + from.magnitude));
  }
  // Paths of one phase each, but with phases of their own: refused where
  // they cancel beyond a hundredth.
  const double total_log = std::log(abs(total.mantissa)) + static_cast<double>(total.exponent) * M_LN2;
  if (!(total_log >= magnitude_log - std::log(100.0))) return std::nullopt;
  return total;
}

}  // namespace nuvrel::sf::integrals::kambe
