#include "radial_sets.hpp"

#include <algorithm>
#include <cmath>

namespace nuvrel::coeffs::mie {

namespace {

inline Complex inverse(Complex z) {
  const double n = 1.0 / norm(z);
  return {z.re * n, -z.im * n};
}

// 0 for finite parts, NaN once any part is not finite.
inline double poison(Complex z) { return z.re * 0.0 + z.im * 0.0; }

// j_l(z) and h_l(z) for l = 0 ... top + 1 with Im z >= 0, inv = 1/z and
// inv2 = 1/z^2.
void sequences(std::uint32_t top, Complex z, Complex inv, Complex inv2, Complex* j, Complex* h) {
  const double s = std::sin(z.re), c = std::cos(z.re), ch = std::cosh(z.im), sh = std::sinh(z.im);
  const Complex sin_z{s * ch, c * sh}, cos_z{c * ch, -s * sh};
  const double decay = std::exp(-z.im);
  const Complex eiz{decay * c, decay * s};
  // h_0 = -i e^(iz)/z, h_1 = -e^(iz) (1/z + i/z^2) (DLMF 10.49.6);
  // j_0 = sin z / z, j_1 = (sin z / z - cos z) / z (DLMF 10.49.3)
  h[0] = mul_i(-(eiz * inv));
  h[1] = -(eiz * (inv + mul_i(inv2)));
  j[0] = sin_z * inv;
  j[1] = (j[0] - cos_z) * inv;
  // h is recurred upwards (above the real axis it grows against both j and
  // the second Hankel function). So is j while h does not gain on it: an
  // error made at one degree grows relative to j as |h / j| does, so once
  // (|h_l|^2 + |h_(l+1)|^2) / (|j_l|^2 + |j_(l+1)|^2) (which no zero of j
  // makes large) exceeds four times its least value, past the turning point
  // or where absorption makes j fall off, j comes from ratios r_l = j_l /
  // j_(l-1) = z / (2l + 1 - z r_(l+1)), started far enough above both the
  // top degree and |z| that the start is forgotten.
  // (Both scaled by their values at degrees 0 and 1: far off the real axis
  // |h|^2 underflows where |j|^2 is large.)
  const double hs = 1.0 / (abs(h[0]) + abs(h[1])), js = 1.0 / (abs(j[0]) + abs(j[1]));
  auto size2 = [](Complex a, Complex b, double f) { return norm(a * f) + norm(b * f); };
  std::uint32_t up = 1;  // j is known to degree up
  bool rising = true;
  double least = size2(h[0], h[1], hs) / size2(j[0], j[1], js);
  for (std::uint32_t l = 1; l <= top; ++l) {
    const double w = 2.0 * l + 1.0;
    h[l + 1] = w * (inv * h[l]) - h[l - 1];
    if (rising) {
      const Complex next = w * (inv * j[l]) - j[l - 1];
      const double gain = size2(h[l], h[l + 1], hs) / size2(j[l], next, js);
      rising = gain <= 4.0 * least;
      if (rising) {
        least = gain < least ? gain : least;
        j[l + 1] = next;
        up = l + 1;
      }
    }
  }
  if (up == top + 1) return;
  const double az = abs(z);
  const double above = std::max(static_cast<double>(top) + 1.0, az + 4.0 * std::cbrt(az)) + 24.0;
  const auto start = static_cast<std::uint32_t>(above);
  Complex r[kTop + 2];
  Complex ratio{};
  for (std::uint32_t l = start; l >= up; --l) {
    ratio = z * inverse((2.0 * l + 1.0) - z * ratio);
    if (l <= top + 1) r[l] = ratio;
  }
  // anchored at the larger of the last two upward values
  if (norm(j[up - 1] * js) > norm(j[up] * js)) j[up] = r[up] * j[up - 1];
  for (std::uint32_t l = up + 1; l <= top + 1; ++l) j[l] = r[l] * j[l - 1];
}

}  // namespace

bool radial_sets(std::uint32_t top, Complex z, RadialSet* out) {
  if (top == 0 || top > kTop || !isfinite(z) || (z.re == 0.0 && z.im == 0.0)) return false;
  // beyond this e^|Im z| overflows
  if (std::fabs(z.im) > 700.0) return false;
  const Complex inv = conj(z) / norm(z);
  const Complex z2 = z * z;
  const Complex inv2 = conj(z2) / norm(z2);
  if (!isfinite(inv) || !isfinite(inv2)) return false;
  Complex j[kTop + 2], h[kTop + 2];
  if (z.im < 0.0) {
    // Below the real axis h falls off with the degree as j does above it:
    // the sequences come from conj(z), j(z) = conj(j(conj z)) and h(z) =
    // conj(2 j(conj z) - h(conj z)) (DLMF 10.11.9), where the difference
    // never cancels (|2 j - h| is at least comparable to |j| and |h| there).
    sequences(top, conj(z), conj(inv), conj(inv2), j, h);
    for (std::uint32_t l = 0; l <= top + 1; ++l) {
      h[l] = conj(2.0 * j[l] - h[l]);
      j[l] = conj(j[l]);
    }
  } else {
    sequences(top, z, inv, inv2, j, h);
  }

  double bad = 0.0;
  // f' = l f/z - f_(l+1), f'' = l(l+1) f/z^2 - 2 f'/z - f (DLMF 10.51.2, 10.47.1)
  for (std::uint32_t l = 1; l <= top; ++l) {
    const double lf = l, ll = lf * (lf + 1.0);
    RadialSet& o = out[l - 1];
    const Complex jq = j[l] * inv, hq = h[l] * inv;
    o.j = j[l];
    o.dj = lf * jq - j[l + 1];
    const Complex jt = o.dj * inv;
    const Complex d2j = ll * (jq * inv) - 2.0 * jt - o.j;
    o.h = h[l];
    o.dh = lf * hq - h[l + 1];
    const Complex ht = o.dh * inv;
    const Complex d2h = ll * (hq * inv) - 2.0 * ht - o.h;
    o.jr = jq + o.dj;
    o.hr = hq + o.dh;
    o.djr = d2j + jt - o.j * inv2;
    o.dhr = d2h + ht - o.h * inv2;
    // a non-finite second derivative leaves djr or dhr non-finite
    bad += poison(o.j) + poison(o.jr) + poison(o.h) + poison(o.hr) + poison(o.dj) + poison(o.djr) + poison(o.dh) +
           poison(o.dhr);
  }
  return bad == 0.0;
}

}  // namespace nuvrel::coeffs::mie
