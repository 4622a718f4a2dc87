#include "radial_sets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "lanes.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "nuvrel/numerics/scaled.hpp"
#include "scaled_radial.hpp"

namespace nuvrel::coeffs::mie {

namespace {

inline Complex inverse(Complex z) {
  const double n = 1.0 / norm(z);
  return {z.re * n, -z.im * n};
}

// 0 for finite parts, NaN once any part is not finite.
inline double poison(Complex z) { return z.re * 0.0 + z.im * 0.0; }
inline Double2 poison(const Lanes& z) { return z.re * 0.0 + z.im * 0.0; }

template <class T>
struct SetOf {
  T j, jr, h, hr, dj, djr, dh, dhr;  // as in RadialSet
};

// The set of degree lf from j, h at degrees lf and lf + 1, inv = 1/z and
// inv2 = 1/z^2, and its poison (T = Complex, D = double; or T = Lanes, D =
// Double2): f' = l f/z - f_(l+1), f'' = l(l+1) f/z^2 - 2 f'/z - f (DLMF
// 10.51.2, 10.47.1).
template <class T, class D>
auto derive(D lf, T j, T j1, T h, T h1, T inv, T inv2, SetOf<T>& o) {
  const D ll = lf * (lf + 1.0);
  const T jq = j * inv, hq = h * inv;
  o.j = j;
  o.dj = lf * jq - j1;
  const T jt = o.dj * inv;
  const T d2j = ll * (jq * inv) - 2.0 * jt - o.j;
  o.h = h;
  o.dh = lf * hq - h1;
  const T ht = o.dh * inv;
  const T d2h = ll * (hq * inv) - 2.0 * ht - o.h;
  o.jr = jq + o.dj;
  o.hr = hq + o.dh;
  o.djr = d2j + jt - o.j * inv2;
  o.dhr = d2h + ht - o.h * inv2;
  // a non-finite second derivative leaves djr or dhr non-finite
  return poison(o.j) + poison(o.jr) + poison(o.h) + poison(o.hr) + poison(o.dj) + poison(o.djr) + poison(o.dh) +
         poison(o.dhr);
}

// N complex values left unset (each is written before it is read): no
// clearing pass over tables that the recurrences fill.
template <std::size_t N>
struct Unset {
  alignas(Complex) std::byte bytes[N * sizeof(Complex)];
  Complex* data() { return std::launder(reinterpret_cast<Complex*>(bytes)); }
  Complex& operator[](std::size_t i) { return data()[i]; }
};

// j_l(z) and h_l(z) for l = 0 ... top + 1 with Im z >= 0 at one argument of
// a batch.
struct Sequence {
  Complex z, inv, inv2;  // inv = 1/z, inv2 = 1/z^2
  std::uint32_t up = 1;  // j is known to degree up
  double js = 0.0;       // the scale of j (below)
  Unset<kTop + 2> j, h;
};

// j_0, j_1 (DLMF 10.49.3) and h_0, h_1 (DLMF 10.49.6) of a sequence.
void spherical_seeds(Sequence& s) {
  const Complex z = s.z, inv = s.inv, inv2 = s.inv2;
  Complex* j = s.j.data();
  Complex* h = s.h.data();
  const double sn = std::sin(z.re), cs = std::cos(z.re), ch = std::cosh(z.im), sh = std::sinh(z.im);
  const Complex sin_z{sn * ch, cs * sh}, cos_z{cs * ch, -sn * sh};
  const double decay = std::exp(-z.im);
  const Complex eiz{decay * cs, decay * sn};
  // h_0 = -i e^(iz)/z, h_1 = -e^(iz) (1/z + i/z^2); j_0 = sin z / z, j_1 =
  // (sin z / z - cos z) / z
  h[0] = mul_i(-(eiz * inv));
  h[1] = -(eiz * (inv + mul_i(inv2)));
  j[0] = sin_z * inv;
  j[1] = abs(z) < scaled::kSeriesLimit ? sf::bessel::spherical_j_series(1, z) : (j[0] - cos_z) * inv;
}

// The sequences of a batch side by side from their values at orders 0 and
// 1, f_(l+1) = ((2 l + nu2) / z) f_l - f_(l-1) (nu2 = 1 for the spherical
// functions, 0 for the cylindrical ones): each recurrence is a chain of
// dependent products (and, downwards, divisions), so chains of several
// arguments overlap where one alone would wait.
void sequences(std::uint32_t top, double nu2, Sequence* q, std::size_t n) {
  double hs[kBatch], least[kBatch];
  double nh[kBatch], nj[kBatch];  // |f_l|^2 of the last degree, scaled, for the next ratio
  bool rising[kBatch];
  auto size = [](Complex a, double f) { return norm(a * f); };
  for (std::size_t c = 0; c < n; ++c) {
    Sequence& s = q[c];
    const Complex* j = s.j.data();
    const Complex* h = s.h.data();
    // h is recurred upwards (above the real axis it grows against both j and
    // the second Hankel function). So is j while h does not gain on it: an
    // error made at one degree grows relative to j as |h / j| does, so once
    // (|h_l|^2 + |h_(l+1)|^2) / (|j_l|^2 + |j_(l+1)|^2) (which no zero of j
    // makes large) exceeds four times its least value, past the turning point
    // or where absorption makes j fall off, j comes from ratios r_l = j_l /
    // j_(l-1) = z / (2l + nu2 - z r_(l+1)), started far enough above both
    // the top degree and |z| that the start is forgotten.
    // (Both scaled by their values at degrees 0 and 1: far off the real axis
    // |h|^2 underflows where |j|^2 is large.)
    hs[c] = 1.0 / (abs(h[0]) + abs(h[1]));
    s.js = 1.0 / (abs(j[0]) + abs(j[1]));
    s.up = 1;
    rising[c] = true;
    nh[c] = size(h[1], hs[c]);
    nj[c] = size(j[1], s.js);
    least[c] = (size(h[0], hs[c]) + nh[c]) / (size(j[0], s.js) + nj[c]);
  }
  for (std::uint32_t l = 1; l <= top; ++l) {
    const double w = 2.0 * l + nu2;
    for (std::size_t c = 0; c < n; ++c) {
      Sequence& s = q[c];
      s.h[l + 1] = w * (s.inv * s.h[l]) - s.h[l - 1];
      if (rising[c]) {
        const Complex next = w * (s.inv * s.j[l]) - s.j[l - 1];
        const double h1 = size(s.h[l + 1], hs[c]), j1 = size(next, s.js);
        const double gain = (nh[c] + h1) / (nj[c] + j1);
        rising[c] = gain <= 4.0 * least[c];
        if (rising[c]) {
          least[c] = gain < least[c] ? gain : least[c];
          s.j[l + 1] = next;
          s.up = l + 1;
          nh[c] = h1;
          nj[c] = j1;
        }
      }
    }
  }
  std::uint32_t start[kBatch], high = 0, low = top + 1;
  for (std::size_t c = 0; c < n; ++c) {
    const Sequence& s = q[c];
    start[c] = 0;
    if (s.up == top + 1) continue;
    const double az = abs(s.z);
    const double above = std::max(static_cast<double>(top) + 1.0, az + 4.0 * std::cbrt(az)) + 24.0;
    start[c] = static_cast<std::uint32_t>(above);
    high = std::max(high, start[c]);
    low = std::min(low, s.up);
  }
  if (high == 0) return;
  Unset<kTop + 2> r[kBatch];
  Complex ratio[kBatch] = {};
  for (std::uint32_t l = high; l >= low; --l) {
    for (std::size_t c = 0; c < n; ++c) {
      const Sequence& s = q[c];
      if (l > start[c] || l < s.up) continue;
      ratio[c] = s.z * inverse((2.0 * l + nu2) - s.z * ratio[c]);
      if (l <= top + 1) r[c][l] = ratio[c];
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    Sequence& s = q[c];
    if (start[c] == 0) continue;
    const std::uint32_t up = s.up;
    // anchored at the larger of the last two upward values
    if (norm(s.j[up - 1] * s.js) > norm(s.j[up] * s.js)) s.j[up] = r[c][up] * s.j[up - 1];
    for (std::uint32_t l = up + 1; l <= top + 1; ++l) s.j[l] = r[c][l] * s.j[l - 1];
  }
}

}  // namespace

void radial_sets(std::uint32_t top, std::span<const Complex> zs, RadialSet* const* out, bool* ok) {
  const std::size_t n = zs.size();
  if (n > kBatch) {
    for (std::size_t c = 0; c < n; c += kBatch)
      radial_sets(top, zs.subspan(c, std::min(kBatch, n - c)), out + c, ok + c);
    return;
  }
  Sequence q[kBatch];
  Complex inv_of[kBatch], inv2_of[kBatch];
  std::size_t index[kBatch], m = 0;  // the arguments that recur, in q
  for (std::size_t c = 0; c < n; ++c) {
    const Complex z = zs[c];
    ok[c] = false;
    if (top == 0 || top > kTop || !isfinite(z) || (z.re == 0.0 && z.im == 0.0)) continue;
    // beyond this e^|Im z| overflows
    if (std::fabs(z.im) > 700.0) continue;
    const Complex inv = conj(z) / norm(z);
    const Complex z2 = z * z;
    const Complex inv2 = conj(z2) / norm(z2);
    if (!isfinite(inv) || !isfinite(inv2)) continue;
    // Below the real axis h falls off with the degree as j does above it:
    // the sequences come from conj(z), j(z) = conj(j(conj z)) and h(z) =
    // conj(2 j(conj z) - h(conj z)) (DLMF 10.11.9), where the difference
    // never cancels (|2 j - h| is at least comparable to |j| and |h| there).
    if (z.im < 0.0) {
      q[m].z = conj(z);
      q[m].inv = conj(inv);
      q[m].inv2 = conj(inv2);
    } else {
      q[m].z = z;
      q[m].inv = inv;
      q[m].inv2 = inv2;
    }
    inv_of[m] = inv;
    inv2_of[m] = inv2;
    index[m++] = c;
  }
  for (std::size_t b = 0; b < m; ++b) spherical_seeds(q[b]);
  sequences(top, 1.0, q, m);

  for (std::size_t b = 0; b < m; ++b) {
    const std::size_t c = index[b];
    Complex* j = q[b].j.data();
    Complex* h = q[b].h.data();
    const Complex z = zs[c], inv = inv_of[b], inv2 = inv2_of[b];
    if (z.im < 0.0) {
      for (std::uint32_t l = 0; l <= top + 1; ++l) {
        h[l] = conj(2.0 * j[l] - h[l]);
        j[l] = conj(j[l]);
      }
    }
    // degrees l and l + 1 side by side, then the last odd one (a sum of
    // poisons is zero unless one is NaN, in any order)
    const Lanes inv_l = lanes(inv, inv), inv2_l = lanes(inv2, inv2);
    Double2 lanes_bad{0.0, 0.0};
    std::uint32_t l = 1;
    for (; l + 1 <= top; l += 2) {
      SetOf<Lanes> o;
      lanes_bad += derive(Double2{double(l), double(l + 1)}, lanes(j[l], j[l + 1]), lanes(j[l + 1], j[l + 2]),
                          lanes(h[l], h[l + 1]), lanes(h[l + 1], h[l + 2]), inv_l, inv2_l, o);
      for (int k = 0; k < 2; ++k) {
        RadialSet& r = out[c][l - 1 + k];
        r = {lane(o.j, k), lane(o.jr, k), lane(o.h, k), lane(o.hr, k),
             lane(o.dj, k), lane(o.djr, k), lane(o.dh, k), lane(o.dhr, k)};
      }
    }
    double bad = lanes_bad[0] + lanes_bad[1];
    if (l == top) {
      SetOf<Complex> o;
      bad += derive(double(l), j[l], j[l + 1], h[l], h[l + 1], inv, inv2, o);
      out[c][l - 1] = {o.j, o.jr, o.h, o.hr, o.dj, o.djr, o.dh, o.dhr};
    }
    ok[c] = bad == 0.0;
  }
}

void cylindrical_sequences(std::uint32_t top, std::span<const Complex> zs, Complex* const* j, Complex* const* h,
                           bool* ok) {
  const std::size_t n = zs.size();
  if (n > kBatch) {
    for (std::size_t c = 0; c < n; c += kBatch)
      cylindrical_sequences(top, zs.subspan(c, std::min(kBatch, n - c)), j + c, h + c, ok + c);
    return;
  }
  Sequence q[kBatch];
  std::size_t index[kBatch], m = 0;  // the arguments that recur, in q
  for (std::size_t c = 0; c < n; ++c) {
    const Complex z = zs[c];
    ok[c] = false;
    if (top > kTop || !isfinite(z) || (z.re == 0.0 && z.im == 0.0) || std::fabs(z.im) > 700.0) continue;
    // below the real axis from conj(z), as the spherical sequences
    Sequence& s = q[m];
    s.z = z.im < 0.0 ? conj(z) : z;
    s.inv = conj(s.z) / norm(s.z);
    if (!isfinite(s.inv) || !sf::bessel::routine(sf::bessel::kJ, 0.0, s.z, 2, s.j.data()).ok ||
        !sf::bessel::routine(sf::bessel::kH1, 0.0, s.z, 2, s.h.data()).ok)
      continue;
    index[m++] = c;
  }
  sequences(top, 0.0, q, m);
  for (std::size_t b = 0; b < m; ++b) {
    const std::size_t c = index[b];
    const bool lower = zs[c].im < 0.0;
    for (std::uint32_t l = 0; l <= top + 1; ++l) {
      const Complex jl = q[b].j[l], hl = q[b].h[l];
      j[c][l] = lower ? conj(jl) : jl;
      h[c][l] = lower ? conj(2.0 * jl - hl) : hl;
    }
    ok[c] = true;
  }
}

namespace {

RadialSet rescaled(const ScaledSet& s, std::int64_t ej, std::int64_t eh) {
  using scaled::shifted;
  const RadialSet& m = s.m;
  return {shifted(m.j, ej),  shifted(m.jr, ej),  shifted(m.h, eh),  shifted(m.hr, eh),
          shifted(m.dj, ej), shifted(m.djr, ej), shifted(m.dh, eh), shifted(m.dhr, eh)};
}

// The exponent of a medium's |z| = size below 1, as far as the
// derivatives' entries of its functions, up to 2^14 / z^2 of their values
// (degree 128), stay below 2^1004 when the functions take 2^-k; 0 from 1 on.
std::int64_t small_shift(double size) {
  if (!(size < 1.0)) return 0;
  const std::int64_t k = -(std::ilogb(size) + 1);
  return -std::min<std::int64_t>(k, std::max<std::int64_t>(0, 990 - 2 * k));
}

}  // namespace

// The sets of one degree in scaled bases, from the scaled sets of its
// arguments (sets[4 i + k] for argument k of boundary i, out likewise).
// Every medium takes its regular and outgoing waves of helicity h times
// 2^a[h] and 2^b[h], with a[h] + b[h] the same for both helicities: the
// boundary matrices then map scaled amplitudes to scaled amplitudes (the
// factor z_out^2 that inverts the outer Wronskian meets one common factor),
// and the sweep and its derivatives run on them unchanged. A shell's scales
// make its functions of order one at its inner boundary and are carried to
// its outer one, where one factor for the whole boundary takes up the
// attenuation across the shell (outgoing waves that come back from inside
// a thick absorbing shell fall away under it). The core's columns are free
// (rescaling the transfer columns leaves T as it is); the embedding medium
// takes one factor for all its functions, so that T keeps its scale. At a
// boundary of small size the outer medium's functions take 2^-k more (k <
// 0 from small_shift): the boundary matrix, of the size of z there (its
// factor z^2 against the functions' 1 / z), is then of order one, and a tiny
// sphere's transfer columns keep T's digits until T itself underflows (a
// factor common to a medium's two kinds changes nothing else: the next
// boundary takes the shell's functions to its own scale).
bool scaled_bases(std::size_t n, const ScaledSet* const* sets, const double* outer, RadialSet* out) {
  std::int64_t a[2] = {0, 0}, b[2] = {0, 0};  // of the inner medium of the boundary at hand
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t small = small_shift(outer[i]);
    const ScaledSet* const* s = sets + 4 * i;
    RadialSet* o = out + 4 * i;
    for (std::size_t k = i == 0 ? 2 : 0; k < 4; ++k)
      if (!scaled::countable(s[k]->j) || !scaled::countable(s[k]->h)) return false;
    if (i == 0) {
      for (int h = 0; h < 2; ++h) o[h] = rescaled(*s[h], 0, 0);
    } else {
      std::int64_t g = std::max({s[0]->j + a[0], s[0]->h + b[0], s[1]->j + a[1], s[1]->h + b[1]});
      for (int h = 0; h < 2; ++h) o[h] = rescaled(*s[h], s[h]->j + a[h] - g, s[h]->h + b[h] - g);
    }
    if (i + 1 == n) {
      const std::int64_t top = std::max({s[2]->j, s[2]->h, s[3]->j, s[3]->h}) + small;
      for (int h = 0; h < 2; ++h) o[2 + h] = rescaled(*s[2 + h], s[2 + h]->j - top, s[2 + h]->h - top);
    } else {
      const std::int64_t sum = -(s[2]->j + s[2]->h);
      for (int h = 0; h < 2; ++h) {
        a[h] = -s[2 + h]->j - small;
        b[h] = sum + s[2 + h]->j - small;
        o[2 + h] = rescaled(*s[2 + h], -small, s[2 + h]->h + b[h]);
      }
    }
  }
  return true;
}


bool scaled_radial_sets(std::uint32_t top, Complex z, ScaledSet* out) {
  scaled::Run j, h;
  if (top == 0 || top > kTop || !scaled::spherical_runs(top + 2, z, j, h)) return false;
  const Complex inv = numerics::complex_div(Complex(1.0), z), inv2 = inv * inv;
  for (std::uint32_t l = 1; l <= top; ++l) {
    // degree l + 1 in the scale of degree l
    const Complex j1 = scaled::shifted(j.m[l + 1], numerics::exponent_gap(j.e[l + 1], j.e[l]));
    const Complex h1 = scaled::shifted(h.m[l + 1], numerics::exponent_gap(h.e[l + 1], h.e[l]));
    SetOf<Complex> o;
    if (derive(double(l), j.m[l], j1, h.m[l], h1, inv, inv2, o) != 0.0) return false;
    out[l - 1] = {{o.j, o.jr, o.h, o.hr, o.dj, o.djr, o.dh, o.dhr}, j.e[l], h.e[l]};
  }
  return true;
}

bool radial_sets(std::uint32_t top, Complex z, RadialSet* out) {
  bool ok;
  radial_sets(top, {&z, 1}, &out, &ok);
  return ok;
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

}  // namespace nuvrel::coeffs::mie
