// Real-axis forms of integer and half-integer order: the closed forms of
// j_0, j_1, y_0, y_1 (DLMF 10.49.3, 10.49.4) and the upward recurrence
// f_(n+1) = ((2n + 1)/x) f_n - f_(n-1) (DLMF 10.51.1), which neither grows
// nor decays for n <= x, all in double-double. The argument is reduced by
// pi/2 in three parts with exact products, so that the phase keeps every
// digit up to |x| = 2^52.
#include "real_axis.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "nuvrel/numerics/constants.hpp"
#include "nuvrel/numerics/lanes.hpp"
#include "nuvrel/numerics/turns.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "large_order.hpp"

namespace nuvrel::sf::bessel::real_axis {

namespace {

using numerics::dd_sqrt;

// pi/2 = kPio2[0] + kPio2[1] + kPio2[2] to 160 bits
constexpr double kPio2[3] = {1.5707963267948966, 6.123233995736766e-17, -1.4973849048591698e-33};
constexpr double kTwoOverPi = 0.6366197723675814;
// pi/256 = kPio2/128, the parts scaled exactly
constexpr double kPio256[3] = {kPio2[0] / 128.0, kPio2[1] / 128.0, kPio2[2] / 128.0};
constexpr DD kInvPi{0.3183098861837907, -1.9678676675182486e-17};
constexpr DD kTwoOverPiDD{0.6366197723675814, -3.935735335036497e-17};
constexpr DD kEuler{0.5772156649015329, -4.942915152430645e-18};
constexpr DD kLn2{0.6931471805599453, 2.3190468138462996e-17};
// Hankel's expansions of J_0, J_1, Y_0, Y_1 from this x on (their smallest
// terms fall below 1e-20); the power series below it
constexpr double kHankelFrom = 25.0;

// sin(j pi/256), j = 0 .. 511 (cos(j pi/256) = entry j + 128 mod 512): the
// first eighth of the circle from the Taylor series of the double-double
// angle summed in double-double (to about 1e-31), the rest by symmetry.
struct SinTable {
  DD s[512];
};

// built once when the library loads (no guard on the paths that read it)
const SinTable kSinTable = [] {
  DD s8[65], c8[65];
  for (int j = 0; j <= 64; ++j) {
    const DD a = DD(kPio256[0], kPio256[1]) * static_cast<double>(j);
    DD term(1.0), sn(0.0), cs(0.0);  // term = a^k/k!
    for (int k = 0; k < 40; ++k) {
      switch (k & 3) {
        case 0: cs = cs + term; break;
        case 1: sn = sn + term; break;
        case 2: cs = cs - term; break;
        default: sn = sn - term; break;
      }
      term = (term * a) / (k + 1.0);
    }
    s8[j] = sn;
    c8[j] = cs;
  }
  SinTable t;
  for (int j = 0; j < 256; ++j) {
    const int i = j <= 128 ? j : 256 - j;    // sin(pi - a) = sin a
    t.s[j] = i <= 64 ? s8[i] : c8[128 - i];  // sin(pi/2 - a) = cos a
    t.s[j + 256] = -t.s[j];
  }
  return t;
}();

// (sin, cos)(a + q pi/2) from (s, c) = (sin, cos) a, q = 0 .. 3, without a
// branch on a random quadrant: odd q swaps the two, q = 2, 3 negate the sine
// and q = 1, 2 the cosine.
[[gnu::always_inline]] inline SinCosDD quarter_turns(DD s, DD c, unsigned q) {
  const std::uint64_t swap = 0 - static_cast<std::uint64_t>(q & 1u);  // all bits when odd
  const std::uint64_t sneg = static_cast<std::uint64_t>(q >> 1) << 63,
                      cneg = static_cast<std::uint64_t>((q ^ (q >> 1)) & 1u) << 63;
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  auto pick = [&](double a, double b, std::uint64_t neg) {
    return std::bit_cast<double>(((bits(a) & ~swap) | (bits(b) & swap)) ^ neg);
  };
  return {DD(pick(s.hi, c.hi, sneg), pick(s.lo, c.lo, sneg)), DD(pick(c.hi, s.hi, cneg), pick(c.lo, s.lo, cneg))};
}

// sin(a + b) and cos(a + b) for a = j pi/256 and |b| <= pi/512 + tiny, to
// about 3e-23 absolute:
//   sin(a + b) = sa + ca b - sa h + ca g,  cos(a + b) = ca - sa b - ca h - sa g,
// h = 1 - cos b = b^2/2 - b^4/24 + ..., g = sin b - b = -b^3/6 + ...: the
// terms fall by b each, so that only the first two need double-double
// products and one final normalisation each.
[[gnu::always_inline]] inline SinCosDD sin_cos_near(unsigned j, DD b) {
  const DD sa = kSinTable.s[j & 511u], ca = kSinTable.s[(j + 128u) & 511u];
  const double bh = b.hi, bl = b.lo;
  const double w = bh * bh;
  // h = w/2 - pc, the b^2/2 part in double-double, pc = b^4/24 - b^6/720 + b^8/40320 (the next below 1e-29)
  const double pc = w * w * (0.041666666666666664 + w * (-1.388888888888889e-03 + w * 2.48015873015873e-05));
  const double hh = 0.5 * w, hl = std::fma(0.5 * bh, bh, -hh) + bh * bl - pc;
  // g = b (-w/6 + w^2/120 - w^3/5040), in double (|g| < 3.9e-8), and its change -h bl by bl
  const double g =
      bh * (w * (-0.16666666666666666 + w * (8.333333333333333e-03 - w * 1.984126984126984e-04))) - hh * bl;
  // the products ca b, sa b and sa h, ca h: exact high parts, the rest in double
  const double p1 = ca.hi * bh, e1 = std::fma(ca.hi, bh, -p1) + (ca.hi * bl + ca.lo * bh);
  const double q1 = sa.hi * bh, f1 = std::fma(sa.hi, bh, -q1) + (sa.hi * bl + sa.lo * bh);
  const double p2 = sa.hi * hh, e2 = std::fma(sa.hi, hh, -p2) + (sa.hi * hl + sa.lo * hh);
  const double q2 = ca.hi * hh, f2 = std::fma(ca.hi, hh, -q2) + (ca.hi * hl + ca.lo * hh);
  // sa + p1 - p2 and ca - q1 - q2 with exact sums, then the low parts
  const DD s1 = numerics::two_sum(sa.hi, p1), c1 = numerics::two_sum(ca.hi, -q1);
  const DD s2 = numerics::two_sum(s1.hi, -p2), c2 = numerics::two_sum(c1.hi, -q2);
  const double sl = ((s1.lo + s2.lo) + (sa.lo + e1 - e2)) + ca.hi * g;
  const double cl = ((c1.lo + c2.lo) + (ca.lo - f1 - f2)) - sa.hi * g;
  return {numerics::quick_two_sum(s2.hi, sl), numerics::quick_two_sum(c2.hi, cl)};
}

// J_0, J_1, Y_0, Y_1 at x >= 1/2.
struct Start {
  DD j0, j1, y0, y1;
};

// x < kHankelFrom: the power series (DLMF 10.2.2, 10.8.1) with u = x^2/4,
//   J_0 = sum a_k, a_k = (-u)^k/k!^2;  J_1 = (x/2) sum b_k, b_k = a_k/(k + 1);
//   Y_0 = (2/pi) ((ln(x/2) + gamma) J_0 - sum H_k a_k);
//   Y_1 = (2/pi) ln(x/2) J_1 - 2/(pi x) - (x/(2 pi)) sum (H_k + H_(k+1) - 2 gamma) b_k,
// H_k the harmonic numbers. The terms reach 1e10 at x = 25, leaving 1e-22;
// past the largest term those below 2^-20 go in double.
constexpr int kSeriesTerms = 100;

struct SeriesTables {
  DD inv_sq[kSeriesTerms];    // 1/k^2
  DD inv_next[kSeriesTerms];  // 1/(k + 1)
  DD h[kSeriesTerms];         // H_k
  DD hh[kSeriesTerms];        // H_k + H_(k+1)
};

const SeriesTables kSeriesTables = [] {
  SeriesTables s;
  DD h(0.0);
  for (int k = 0; k < kSeriesTerms; ++k) {
    if (k > 0) h = h + DD(1.0) / static_cast<double>(k);
    s.inv_sq[k] = k > 0 ? DD(1.0) / (static_cast<double>(k) * k) : DD(0.0);
    s.inv_next[k] = DD(1.0) / static_cast<double>(k + 1);
    s.h[k] = h;
    s.hh[k] = h + h + s.inv_next[k];
  }
  return s;
}();

// Y's sums (and ln) only when want_y; its values are left 0 otherwise.
NUVREL_FMA_CLONES Start series_start(double x, bool want_y) {
  const SeriesTables& tb = kSeriesTables;
  const DD mu = -numerics::two_prod(0.5 * x, 0.5 * x);
  DD a(1.0), sa(1.0), sb(1.0), sha(0.0), shb(1.0);  // k = 0: H_0 + H_1 = 1
  int k = 1;
  for (; k < kSeriesTerms; ++k) {
    a = (a * mu) * tb.inv_sq[k];
    const DD b = a * tb.inv_next[k];
    // the sums' errors are absolute, 2^-104 of the largest term, either way
    sa = numerics::add_fast(sa, a);
    sb = numerics::add_fast(sb, b);
    if (want_y) {
      sha = numerics::add_fast(sha, tb.h[k] * a);
      shb = numerics::add_fast(shb, tb.hh[k] * b);
    }
    if (std::fabs(a.hi) < 0x1p-20 && k * k > -mu.hi) break;
  }
  double ad = a.hi, ta = 0.0, tb_ = 0.0, tha = 0.0, thb = 0.0;
  for (++k; k < kSeriesTerms && std::fabs(ad) > 1e-36; ++k) {
    ad *= mu.hi * tb.inv_sq[k].hi;
    const double bd = ad * tb.inv_next[k].hi;
    ta += ad;
    tb_ += bd;
    tha += tb.h[k].hi * ad;
    thb += tb.hh[k].hi * bd;
  }
  sa = sa + DD(ta);
  sb = sb + DD(tb_);
  const DD half_x(0.5 * x);
  const DD j0 = sa, j1 = half_x * sb;
  if (!want_y) return {j0, j1, DD(0.0), DD(0.0)};
  sha = sha + DD(tha);
  shb = shb + DD(thb);
  const DD l = log_dd(0.5 * x);
  const DD y0 = kTwoOverPiDD * ((l + kEuler) * j0 - sha);
  const DD y1 = kTwoOverPiDD * (l * j1) - kTwoOverPiDD / x - (half_x * kInvPi) * (shb - (kEuler * 2.0) * sb);
  return {j0, j1, y0, y1};
}

// 1/2 <= x < kHankelFrom: J_0, J_1, Y_0, Y_1 from Taylor series about the
// nearest node a = 1/2 + k/16 (|s| = |x - a| <= 1/32, s exact), whose
// coefficients follow from the values at the node (series_start) by Bessel's
// equation x F'' + F' + x F = 0 (DLMF 10.2.1):
//   a (m+1)(m+2) c_(m+2) = -((m+1)^2 c_(m+1) + a c_m + c_(m-1)),
// with F' = -F_1 (DLMF 10.6.2). The first three coefficients keep their low
// parts; the rest, summed in double, add errors below 2^-64 of the envelope.
constexpr double kNodesPerUnit = 16.0;
constexpr int kNodes = 393;       // a = 1/2 ... 25
constexpr int kNodeTerms = 18;  // c_0 ... c_17: the last below 2^-71 of the envelope at a = 1/2

struct TaylorNode {
  double c[kNodeTerms];
  double lo[3];  // of c_0, c_1, c_2
  int top;       // the last term that counts
};
struct TaylorStarts {
  TaylorNode j[kNodes], y[kNodes];
};

const TaylorStarts& taylor_starts() {
  static const TaylorStarts* const t = [] {
    auto* s = new TaylorStarts;
    for (int k = 0; k < kNodes; ++k) {
      const double a = 0.5 + k / kNodesPerUnit;
      const Start st = series_start(a, true);
      for (int kind = 0; kind < 2; ++kind) {
        DD c[kNodeTerms];
        c[0] = kind == 0 ? st.j0 : st.y0;
        c[1] = -(kind == 0 ? st.j1 : st.y1);
        for (int m = 0; m + 2 < kNodeTerms; ++m) {
          const DD prev = m > 0 ? c[m - 1] : DD(0.0);
          const double m1 = m + 1.0;
          c[m + 2] = -(((c[m + 1] * (m1 * m1) + c[m] * a) + prev) / (a * m1 * (m1 + 1.0)));
        }
        TaylorNode& node = (kind == 0 ? s->j : s->y)[k];
        const double scale = std::fmax(std::fabs(c[0].hi), std::fabs(c[1].hi));
        node.top = 3;
        double sm = 1.0;
        for (int m = 0; m < kNodeTerms; ++m) {
          node.c[m] = c[m].hi;
          if (m >= 3 && std::fabs(c[m].hi) * sm > 0x1p-75 * scale) node.top = m;
          sm /= 2.0 * kNodesPerUnit;
        }
        for (int m = 0; m < 3; ++m) node.lo[m] = c[m].lo;
      }
    }
    return s;
  }();
  return *t;
}

// (F, -F') at a + s from the node's coefficients.
[[gnu::always_inline]] inline void taylor_pair(const TaylorNode& t, double s, DD& f, DD& g) {
  double p = 0.0, r = 0.0;  // sum c_m s^(m-3), sum m c_m s^(m-3) over m >= 3
  for (int m = t.top; m >= 3; --m) {
    p = p * s + t.c[m];
    r = r * s + m * t.c[m];
  }
  // F = c_0 + s (c_1 + s (c_2 + s p)); F' = c_1 + s (2 c_2 + s r)
  const DD q = numerics::add_fast(DD(t.c[1], t.lo[1]), DD(s * (t.c[2] + s * p)));
  f = numerics::add_fast(DD(t.c[0], t.lo[0]), q * s);
  const DD w = numerics::add_fast(DD(2.0 * t.c[2], 2.0 * t.lo[2]), DD(s * r));
  g = -numerics::add_fast(DD(t.c[1], t.lo[1]), w * s);
}

NUVREL_FMA_CLONES Start taylor_start(double x, bool want_y) {
  const TaylorStarts& tb = taylor_starts();
  const int k = static_cast<int>(std::nearbyint((x - 0.5) * kNodesPerUnit));
  const double s = x - (0.5 + k / kNodesPerUnit);
  Start st;
  taylor_pair(tb.j[k], s, st.j0, st.j1);
  if (want_y) taylor_pair(tb.y[k], s, st.y0, st.y1);
  return st;
}

// 1/x in double-double with one division: the residual 1 - q x is exact.
[[gnu::always_inline]] inline DD reciprocal(double x) {
  const double q = 1.0 / x;
  return numerics::quick_two_sum(q, std::fma(-q, x, 1.0) * q);
}

// Hankel's expansions at integer order n (DLMF 10.17.3, 10.17.4):
//   J_n = w (P cos chi - Q sin chi), Y_n = w (P sin chi + Q cos chi),
// w = sqrt(2/(pi x)), chi = x - (2n + 1) pi/4, P = sum (-1)^k a_2k/x^2k,
// Q = sum (-1)^k a_(2k+1)/x^(2k+1), a_k = prod_(i <= k) (4n^2 - (2i - 1)^2)/(8i).
// At x >= max(kHankelFrom, n^2/2) the terms fall from at
// most 1 below 1e-20 within about twenty terms, never growing on the way:
// those above 2^-8 in double-double, the rest in double.
struct PQ {
  DD p, q;
};

NUVREL_FMA_CLONES PQ hankel_pq(double n, DD ix) {
  const SeriesTables& tb = kSeriesTables;
  const double mu = 4.0 * n * n;  // exact, and so are mu - (2k - 1)^2 below
  DD p(1.0), q(0.0), t(1.0);
  int k = 1;
  for (; k < kSeriesTerms; ++k) {
    const double odd = 2.0 * k - 1.0;
    // t a_k/a_(k-1)/x, 1/(8k) = inv_next[k - 1]/8
    t = (t * (mu - odd * odd)) * (ix * (tb.inv_next[k - 1] * 0.125));
    // i^k: P takes (-1)^(k/2) a_k at even k, Q (-1)^((k-1)/2) a_k at odd k
    const DD st = ((k >> 1) & 1) ? -t : t;
    (k & 1 ? q : p) = numerics::add_fast(k & 1 ? q : p, st);
    if (std::fabs(t.hi) < 0x1p-8) break;
  }
  const double inv8x = 0.125 * ix.hi;
  double td = t.hi, sp = 0.0, sq = 0.0, prev = std::fabs(td);
  for (++k; k < kSeriesTerms; ++k) {
    const double odd = 2.0 * k - 1.0;
    td *= ((mu - odd * odd) * inv8x) * tb.inv_next[k - 1].hi;
    const double a = std::fabs(td);
    if (a < 1e-20 || a > prev) break;
    prev = a;
    const double sign = ((k >> 1) & 1) ? -1.0 : 1.0;
    (k & 1 ? sq : sp) += sign * td;
  }
  return {numerics::add_fast(p, DD(sp)), numerics::add_fast(q, DD(sq))};
}

// What Hankel's forms share at x: w/sqrt 2 = sqrt(1/(pi x)) and
// sqrt 2 (cos, sin) of x - pi/4 = (c + s, s - c).
struct HankelPhase {
  DD ix, w, cps, smc;
};

NUVREL_FMA_CLONES HankelPhase hankel_phase(double x) {
  const SinCosDD sc = sin_cos(x);
  const DD ix = reciprocal(x);
  // (c + s and s - c cancel only against the envelope 1)
  return {ix, dd_sqrt(ix * kInvPi), numerics::add_fast(sc.c, sc.s), numerics::add_fast(sc.s, -sc.c)};
}

struct JY {
  DD j, y;
};

// J_n and Y_n (Y only when want_y) at x >= max(kHankelFrom, n^2/2), n <= 1e6.
NUVREL_FMA_CLONES JY hankel_order(std::uint32_t n, const HankelPhase& h, bool want_y) {
  const PQ pq = hankel_pq(n, h.ix);
  // sqrt 2 (sin, cos) chi, chi = (x - pi/4) - n pi/2: 4 - n mod 4 quarter turns on
  const SinCosDD t = quarter_turns(h.smc, h.cps, (4u - (n & 3u)) & 3u);
  const DD c = t.c, s = t.s;
  // absolute errors against the envelope |P + iQ| w are what count
  const DD j = h.w * numerics::mul_sub_fast(pq.p, c, pq.q * s);
  return {j, want_y ? h.w * numerics::add_fast(pq.p * s, pq.q * c) : DD(0.0)};
}

// x >= kHankelFrom: J_0, J_1, Y_0, Y_1 from Hankel's expansions.
NUVREL_FMA_CLONES Start hankel_start(double x) {
  const HankelPhase h = hankel_phase(x);
  const JY f0 = hankel_order(0, h, true), f1 = hankel_order(1, h, true);
  return {f0.j, f1.j, f0.y, f1.y};
}

// The upward recurrence f_(k+1) = ((2k + off)/x) f_k - f_(k-1) of both kinds
// from orders 0 and 1: off = 1 for the spherical functions, 0 for the
// cylindrical ones (inlined into each compiled form of its callers). Only the
// kinds asked for are stepped; each kind's values do not depend on the other's.
// Each value is an unnormalised sum hi + lo: hi follows the recurrence in
// double, and lo, the exact error of hi to within 2^-104 of the envelope,
// follows it too, fed by each step's rounding errors, which are found
// exactly off hi's chain of dependent operations. So a step costs two
// dependent operations on each chain, where a double-double step costs a
// dozen, for the same accuracy.
class Upward {
 public:
  // s holds the orders `order` and `order` + 1
  [[gnu::always_inline]] Upward(DD inv_x, const Start& s, double off, bool want_j = true, bool want_y = true,
                                std::uint32_t order = 0)
      : t_(inv_x),
        j_{s.j0.hi, s.j0.lo, s.j1.hi, s.j1.lo},
        y_{s.y0.hi, s.y0.lo, s.y1.hi, s.y1.lo},
        m_(2.0 * order + off + 2.0),
        want_j_(want_j),
        want_y_(want_y),
        k_(order) {}
  std::uint32_t order() const { return k_; }
  DD inv_x() const { return t_; }
  DD j() const { return j_.value(); }
  DD y() const { return y_.value(); }
  DD j_next() const { return j_.next(); }
  DD y_next() const { return y_.next(); }
  [[gnu::always_inline]] void step() {
    // c = (2k + off)/x = ch + cl, off the chains
    const double m = m_;
    const double ch = m * t_.hi, cl = std::fma(m, t_.hi, -ch) + m * t_.lo;
    if (want_j_) j_.step(ch, cl);
    if (want_y_) y_.step(ch, cl);
    ++k_;
    m_ += 2.0;
  }
  [[gnu::always_inline]] void step_to(std::uint32_t order) {
    while (k_ < order) step();
  }

 private:
  struct Kind {
    double h0, l0, h1, l1;  // f_k = h0 + l0, f_(k+1) = h1 + l1
    DD value() const { return numerics::two_sum(h0, l0); }
    DD next() const { return numerics::two_sum(h1, l1); }
    [[gnu::always_inline]] void step(double ch, double cl) {
      // (ch + cl)(h1 + l1) - (h0 + l0) = s + [(p - s - h0) + pe + cl h1 + ch l1 - l0 + cl l1],
      // p + pe = ch h1 exactly, s = p - h0 rounded; the last product is below 2^-104
      const double p = ch * h1, pe = std::fma(ch, h1, -p);
      const double s = p - h0;
      const double bb = s - p, se = (p - (s - bb)) - (h0 + bb);  // p - h0 - s, exact
      const double l = std::fma(ch, l1, -l0) + std::fma(cl, h1, pe + se);
      h0 = h1;
      l0 = l1;
      h1 = s;
      l1 = l;
    }
  };
  DD t_;
  Kind j_, y_;
  double m_;  // 2k + off at order k + 1
  bool want_j_, want_y_;
  std::uint32_t k_;
};

// j_0 = sin x/x, y_0 = -cos x/x, j_1 = (j_0 - cos x)/x, y_1 = (y_0 - sin x)/x.
[[gnu::always_inline]] inline Upward spherical_upward(double x, bool want_j, bool want_y) {
  const DD t = reciprocal(x);
  const SinCosDD sc = sin_cos(x);
  // (no heavy cancellation against the envelope 1/x); only the kinds asked for
  Start st;
  if (want_j) {
    st.j0 = sc.s * t;
    st.j1 = numerics::add_fast(st.j0, -sc.c) * t;
  }
  if (want_y) {
    st.y0 = -(sc.c * t);
    st.y1 = numerics::add_fast(st.y0, -sc.s) * t;
  }
  return Upward(t, st, 1.0, want_j, want_y);
}

Complex combine(std::uint8_t kind, double j, double y) {
  switch (kind) {
    case 0: return {j, 0.0};
    case 1: return {y, 0.0};
    case 2: return {j, y};
    default: return {j, -y};
  }
}

}  // namespace

namespace {

// w (c[0] + w (c[1] + ...)) in double
template <std::size_t N>
[[gnu::always_inline]] inline double tail(double w, const double (&c)[N]) {
  double p = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) p = p * w + c[i];
  return w * p;
}

}  // namespace

// ln v, v > 0 normal: k ln 2 + ln m, m in [1/sqrt 2, sqrt 2], ln m = 2 atanh s
// with s = (m - 1)/(m + 1), |s| < 0.18 (DLMF 4.6.4); to about 1e-22 absolute.
NUVREL_FMA_CLONES DD log_dd(double v) {
  int e;
  double m = std::frexp(v, &e);
  if (m < 0.70710678118654752) {
    m *= 2.0;
    --e;
  }
  const DD s = DD(m - 1.0) / (DD(m) + DD(1.0));
  const DD s2 = s * s;
  // s^2/5 + s^4/7 + ... + s^26/29 in double: the first omitted term, times
  // 2 s^3, is below 1e-22
  constexpr double kAtanhTail[] = {1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13, 1.0 / 15, 1.0 / 17,
                                   1.0 / 19, 1.0 / 21, 1.0 / 23, 1.0 / 25, 1.0 / 27, 1.0 / 29};
  const DD series = DD(1.0) + s2 * (DD(0.3333333333333333, 1.850371707708594e-17) + DD(tail(s2.hi, kAtanhTail)));
  return kLn2 * static_cast<double>(e) + (s * 2.0) * series;
}

NUVREL_FMA_CLONES SinCosDD sin_cos(double x) {
  // x = N pi/256 + b with |b| <= pi/512
  // b = x - q C: the products by the first two parts exact
  auto reduced = [](double v, double q) {
    const DD p0 = numerics::two_prod(q, kPio256[0]), p1 = numerics::two_prod(q, kPio256[1]);
    if (std::fabs(v) < 0x1p20) {
      // v - p0.hi is exact (Sterbenz), the low parts below 1e-9 (errors below 1e-25) sum in double
      const DD s = numerics::two_sum(v - p0.hi, -p1.hi);
      return numerics::quick_two_sum(s.hi, ((s.lo - p0.lo) - p1.lo) - q * kPio256[2]);
    }
    return ((DD(v) - p0) - p1) - DD(q * kPio256[2]);
  };
  if (std::fabs(x) < 0x1p40) {
    // N = x 256/pi rounded, off by at most one unit of 2^-13 from the nearest
    // integer: |b| stays within pi/512 (1 + 2^-12)
    const double n = std::nearbyint(x * (128.0 * kTwoOverPi));
    return sin_cos_near(static_cast<unsigned>(static_cast<long long>(n) & 511), reduced(x, n));
  }
  // beyond, N itself may lose digits: quarter turns k first, as x - k pi/2, then N - 128 k
  double k = std::nearbyint(x * kTwoOverPi);
  auto quarter = [x](double q) {
    const DD p0 = numerics::two_prod(q, kPio2[0]), p1 = numerics::two_prod(q, kPio2[1]);
    return ((DD(x) - p0) - p1) - DD(q * kPio2[2]);
  };
  DD r = quarter(k);
  // near 2^52 the rounded product x 2/pi may miss k by one
  while (std::fabs(r.hi) > 0.7854) {  // a little beyond pi/4: never both r and r -+ pi/2
    k += r.hi > 0.0 ? 1.0 : -1.0;
    r = quarter(k);
  }
  const double m = std::nearbyint(r.hi * (128.0 * kTwoOverPi));  // |m| <= 32
  const auto j = static_cast<unsigned>((static_cast<long long>(k) * 128 + static_cast<long long>(m)) & 511);
  return sin_cos_near(j, reduced(r.hi, m) + DD(r.lo));
}

double spherical_top(double x) {
  // a little past the turning point j_n decays against y_n by at most a
  // factor of about 300 (at n = x + 2 cbrt x), and the recurrence's relative
  // errors of 1e-22 stay far below an ulp
  const double ax = std::fabs(x);
  return std::floor(ax + 2.0 * std::cbrt(ax));
}

bool spherical_applies(double order, double x) {
  const double ax = std::fabs(x);
  if (!(order >= 0.0 && order == std::trunc(order) && ax >= 0.5 && ax < kMaxArg)) return false;
  // cbrt a <= (a + 2)/3: most orders are decided without the cube root
  if (order <= ax) return true;
  return order - ax <= (2.0 / 3.0) * (ax + 2.0) && order <= spherical_top(x);
}

bool spherical_y_applies(double order, double x) {
  const double ax = std::fabs(x);
  // (also below |x| = 1/2, where y_0 = -cos x/x is as exact and y_n grows faster still)
  return order >= 0.0 && order <= 199.0 && order == std::trunc(order) && ax >= 0x1p-60 && ax < kMaxArg;
}

// Miller's ratio r = p_(n+1)/p_n of the minimal solution of p_(i-1) =
// (c_i / x) p_i - p_(i+1), c_i = 2i + 1 (spherical) or 2i (cylindrical),
// from the dominant solution's y_n, y_(n+1) (t = 1/x): y on upward in
// double to an order K where it has grown by 2^32 over y_n, where the
// minimal one has fallen by about as much, so that starting the backward
// recurrence at K with p_(K+1) = 0 leaves an error of about 2^-64 at n.
// Inlined into each caller's clones, so that their contractions stay.
template <bool Spherical>
[[gnu::always_inline]] inline bool miller_ratio(std::uint32_t n, double t, double yn, double yn1, double& r) {
  const auto c = [](std::uint32_t i) { return Spherical ? 2.0 * i + 1.0 : 2.0 * i; };
  double a = yn, b = yn1;
  std::uint32_t k = n + 1;  // b = y_k
  const double goal = std::fabs(yn) * 0x1p32;
  while (std::fabs(b) < goal) {
    if (k > n + 10000) return false;
    const double next = (c(k) * t) * b - a;
    a = b;
    b = next;
    ++k;
  }
  double above = 0.0, at = 1.0;  // p_(i+1), p_i from p_(k+1) = 0, p_k = 1 down to p_n
  for (std::uint32_t i = k; i > n; --i) {
    const double below = (c(i) * t) * at - above;
    above = at;
    at = below;
  }
  r = above / at;
  return true;
}

NUVREL_FMA_CLONES bool spherical_j_beyond(std::uint32_t n, double x, double& j) {
  const double ax = std::fabs(x);
  Upward u = spherical_upward(ax, false, true);
  u.step_to(n);
  const double yn = u.y().value(), yn1 = u.y_next().value();
  if (!(std::fabs(yn1) < 1e290)) return false;
  const double t = 1.0 / ax;
  double r = 0.0;
  if (!miller_ratio<true>(n, t, yn, yn1, r)) return false;
  // j_(n+1) y_n - j_n y_(n+1) = 1/x^2 (DLMF 10.50.1) with j_(n+1) = r j_n: no
  // cancellation, as y_n, y_(n+1) < 0 and |y_(n+1)| > |y_n| > r |y_n| here
  j = t * (t / (r * yn - yn1));
  // j_n(-x) = (-1)^n j_n(x) (DLMF 10.47.16)
  if (x < 0.0 && (n & 1u)) j = -j;
  return std::isfinite(j);
}

NUVREL_FMA_CLONES void spherical(std::uint8_t kind, std::uint32_t first, std::size_t count, double x, Complex* f, Complex* df,
               Complex* d2f) {
  // j_n(-x) = (-1)^n j_n(x), y_n(-x) = (-1)^(n+1) y_n(x) (DLMF 10.47.16), one
  // more sign per derivative
  const bool neg = x < 0.0;
  Upward u = spherical_upward(std::fabs(x), kind != 1, kind != 0);
  u.step_to(first);
  const DD t = u.inv_x();
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) u.step();
    const double n = u.order();
    const double sj = neg && (u.order() & 1u) ? -1.0 : 1.0;
    const double sy = neg ? -sj : 1.0;
    const DD j = u.j(), y = u.y();
    f[i] = combine(kind, sj * j.value(), sy * y.value());
    if (df == nullptr) continue;
    // f' = (n/x) f_n - f_(n+1), f'' = (n(n+1)/x^2) f_n - (2/x) f' - f_n (DLMF 10.51.2, 10.47.1)
    const DD nt = t * n;
    const DD dj = numerics::mul_sub_fast(nt, j, u.j_next()), dy = numerics::mul_sub_fast(nt, y, u.y_next());
    const double d = neg ? -1.0 : 1.0;
    df[i] = combine(kind, d * sj * dj.value(), d * sy * dy.value());
    if (d2f == nullptr) continue;
    const DD a = nt * (t * (n + 1.0)), t2 = t * 2.0;
    const DD ddj = (a * j - t2 * dj) - j, ddy = (a * y - t2 * dy) - y;
    d2f[i] = combine(kind, sj * ddj.value(), sy * ddy.value());
  }
}

namespace {

// J_n and Y_n, first <= n < first + count, in double-double: emit(i, J, Y).
template <class Emit>
[[gnu::always_inline]] inline void integer_run(std::uint32_t first, std::size_t count, double x, bool want_y,
                                               Emit emit) {
  if (x < kHankelFrom) {
    // C_(k+1) = (2k/x) C_k - C_(k-1) (DLMF 10.6.1) from orders 0 and 1
    // (below x = 1/2, for Y beyond the oscillating region, the power series)
    Upward u(DD(1.0) / x, x < 0.5 ? series_start(x, want_y) : taylor_start(x, want_y), 0.0, true, want_y);
    u.step_to(first);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) u.step();
      emit(i, u.j(), u.y());
    }
    return;
  }
  // each order up to m from Hankel's expansions, the orders above m upward
  // from m - 1 and m (m >= 7 here): one rule per order, whatever the sequence
  const double x2 = 2.0 * x;
  double m = std::fmin(std::floor(std::sqrt(x2)), 1e6);
  while (m * m > x2) m -= 1.0;
  while ((m + 1.0) * (m + 1.0) <= x2 && m < 1e6) m += 1.0;
  const HankelPhase h = hankel_phase(x);
  std::size_t i = 0;
  for (; i < count && first + i <= m; ++i) {
    const JY f = hankel_order(static_cast<std::uint32_t>(first + i), h, want_y);
    emit(i, f.j, f.y);
  }
  if (i == count) return;
  const auto top = static_cast<std::uint32_t>(m);
  const JY a = hankel_order(top - 1, h, want_y), b = hankel_order(top, h, want_y);
  Upward u(h.ix, Start{a.j, b.j, a.y, b.y}, 0.0, true, want_y, top - 1);
  u.step_to(static_cast<std::uint32_t>(first + i));
  for (std::size_t k = i; k < count; ++k) {
    if (k > i) u.step();
    emit(k, u.j(), u.y());
  }
}

}  // namespace

NUVREL_FMA_CLONES void integer(std::uint32_t first, std::size_t count, double x, bool want_y, double* j, double* y) {
  integer_run(first, count, x, want_y, [&](std::size_t i, DD a, DD b) {
    j[i] = a.value();
    y[i] = b.value();
  });
}

NUVREL_FMA_CLONES void derivative(bool integral, std::uint32_t n, double x, bool want_y, double& dj, double& dy) {
  // (C_(n-1) - C_(n+1))/2 (DLMF 10.6.1) from the values before their rounding
  DD j[3], y[3];
  if (integral) {
    integer_run(n - 1, 3, x, want_y, [&](std::size_t i, DD a, DD b) {
      j[i] = a;
      y[i] = b;
    });
  } else {
    const DD w = dd_sqrt(DD(2.0 * x) * kInvPi);
    Upward u = spherical_upward(x, true, want_y);
    u.step_to(n - 1);
    for (std::size_t i = 0; i < 3; ++i) {
      if (i > 0) u.step();
      j[i] = w * u.j();
      y[i] = w * u.y();
    }
  }
  dj = ((j[0] - j[2]) * 0.5).value();
  dy = want_y ? ((y[0] - y[2]) * 0.5).value() : 0.0;
}

NUVREL_FMA_CLONES bool cylindrical_j_beyond(std::uint32_t n, double x, double& j) {
  // Y_n, Y_(n+1) from their upward recurrence (stable beyond the oscillating
  // region), then as spherical_j_beyond: Y on upward in double until it has
  // grown by 2^32, J's ratio J_(n+1)/J_n by Miller's backward recurrence from
  // there, and the Wronskian J_(n+1) Y_n - J_n Y_(n+1) = 2/(pi x) (DLMF 10.5.4)
  double jj[2], yy[2];
  integer(n, 2, x, true, jj, yy);
  const double yn = yy[0], yn1 = yy[1];
  if (!(std::fabs(yn1) < 1e290 && yn1 != 0.0)) return false;
  const double t = 1.0 / x;
  double r = 0.0;
  if (!miller_ratio<false>(n, t, yn, yn1, r)) return false;
  // no cancellation: Y_n, Y_(n+1) < 0 and |Y_(n+1)| > |Y_n| > r |Y_n| here
  j = (0.63661977236758134 * t) / (r * yn - yn1);
  return std::isfinite(j) && j > 0.0;
}

NUVREL_FMA_CLONES void half_integer(std::uint32_t first, std::size_t count, double x, bool want_y, double* j,
                                     double* y) {
  const DD w = dd_sqrt(DD(2.0 * x) * kInvPi);
  Upward u = spherical_upward(x, true, want_y);
  u.step_to(first);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) u.step();
    j[i] = (w * u.j()).value();
    y[i] = (w * u.y()).value();
  }
}

// (hankel_pq's sums keep their cheaper form: at its integer orders 4 n^2 is a
// double and no term exceeds 1)
NUVREL_FMA_CLONES bool hankel_any(double nu, double x, double& j, double& y) {
  const SeriesTables& tb = kSeriesTables;
  const DD ix = reciprocal(x);
  // 4 nu^2 - (2k - 1)^2 exact in double-double (4 nu^2 is not a double at
  // every order, and its rounding would weigh as much as the terms, up to 26)
  const DD mu = numerics::two_prod(2.0 * nu, 2.0 * nu);
  const DD ix8 = ix * 0.125;
  DD p(1.0), q(0.0), t(1.0);
  int k = 1;
  for (; k < kSeriesTerms; ++k) {
    const double odd = 2.0 * k - 1.0;
    // the ratio a_k/(a_(k-1) x) off the chain of dependent products
    const DD g = (mu - DD(odd * odd)) * (ix8 * tb.inv_next[k - 1]);
    t = t * g;
    const DD st = ((k >> 1) & 1) ? -t : t;
    (k & 1 ? q : p) = numerics::add_fast(k & 1 ? q : p, st);
    if (std::fabs(t.hi) < 0x1p-4) break;
  }
  // the rest in double: settled once a term falls below a quarter ulp of 1
  // (|P + iQ| is about 1 or more here), summed on while the terms fall to 2^-56
  const double inv8x = ix8.hi;
  double td = t.hi, sp = 0.0, sq = 0.0, prev = std::fabs(td);
  bool settled = prev < 0x1p-54;
  for (++k; k < kSeriesTerms; ++k) {
    const double odd = 2.0 * k - 1.0;
    td *= ((mu.hi - odd * odd) * inv8x) * tb.inv_next[k - 1].hi;
    const double a = std::fabs(td);
    if (a > prev) break;
    prev = a;
    const double sign = ((k >> 1) & 1) ? -1.0 : 1.0;
    (k & 1 ? sq : sp) += sign * td;
    if (a < 0x1p-54) settled = true;
    if (a < 0x1p-56) break;
  }
  if (!settled) return false;
  p = numerics::add_fast(p, DD(sp));
  q = numerics::add_fast(q, DD(sq));
  // one sine and cosine of chi's leading part, the trailing part (below 2^-32) to first order
  const DD chi = hankel_chi(nu, x);
  const SinCosDD sc = sin_cos(chi.hi);
  const DD c = numerics::add_fast(sc.c, DD(-sc.s.hi * chi.lo)), s = numerics::add_fast(sc.s, DD(sc.c.hi * chi.lo));
  // J = w (P cos chi - Q sin chi), Y = w (P sin chi + Q cos chi), w = sqrt(2/(pi x))
  const DD w = dd_sqrt(ix * kTwoOverPiDD);
  j = (w * numerics::mul_sub_fast(p, c, q * s)).value();
  y = (w * numerics::add_fast(p * s, q * c)).value();
  return true;
}

NUVREL_FMA_CLONES DD hankel_chi(double nu, double x) {
  const DD h = numerics::two_sum((nu > large_order::kFrom ? std::fmod(nu, 4.0) : nu) * 0.5, 0.25);
  const DD ph = numerics::two_prod(numerics::kPi, h.hi) + DD(numerics::kPiLo * h.hi + numerics::kPi * h.lo);
  return x < kReduceFrom ? numerics::two_sum(x, -ph.hi) + DD(-ph.lo) : numerics::reduce_two_pi(x) - ph;
}

double near_limit(double x) { return std::fmin(0.5, 0.125 * x); }

namespace {

constexpr int kTaylorTerms = 80;
struct TaylorTables {
  double inv_pair[kTaylorTerms];  // 1/((m+1)(m+2))
};
const TaylorTables& taylor_tables() {
  static const TaylorTables t = [] {
    TaylorTables s;
    for (int m = 0; m < kTaylorTerms; ++m) s.inv_pair[m] = 1.0 / ((m + 1.0) * (m + 2.0));
    return s;
  }();
  return t;
}

}  // namespace

NUVREL_FMA_CLONES bool near_axis(bool integral, std::uint32_t first, std::size_t count, Complex zeta, bool want_y,
                                 Complex* j, Complex* y) {
  const double x = zeta.re, h = zeta.im;
  const DD t = DD(1.0) / x;
  // cylindrical C_nu and C_(nu+1) on the axis: J_(n+1/2) = sqrt(2x/pi) j_n for the half-integers
  Upward u = integral ? Upward(t, x >= kHankelFrom ? hankel_start(x) : series_start(x, want_y), 0.0, true, want_y)
                      : spherical_upward(x, true, want_y);
  const DD w = integral ? DD(1.0) : dd_sqrt(DD(2.0 * x) * kInvPi);
  u.step_to(first);
  const TaylorTables& tt = taylor_tables();
  const double ix2 = 1.0 / (x * x);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) u.step();
    const double nu = first + static_cast<double>(i) + (integral ? 0.0 : 0.5);
    const DD nt = t * nu;
    const double x2nu2 = x * x - nu * nu;
    for (int kind = 0; kind < (want_y ? 2 : 1); ++kind) {
      const DD c0 = w * (kind == 0 ? u.j() : u.y());
      const DD c1 = nt * c0 - w * (kind == 0 ? u.j_next() : u.y_next());  // C' = (nu/x) C - C_(nu+1)
      // Taylor coefficients of C(x + s) = sum c_k s^k from Bessel's equation:
      // x^2 (m+1)(m+2) c_(m+2) = -(x (m+1)(2m+1) c_(m+1) + (m^2 + x^2 - nu^2) c_m + 2x c_(m-1) + c_(m-2)),
      // summed at s = i h: the real part takes the even terms, the imaginary part the odd ones;
      // each kind until its terms fall far below its own scale |C| + |C'|
      double cm2 = 0.0, cm1 = 0.0, cm = c0.hi, cp = c1.hi;
      double re = 0.0, im = 0.0, hk = h;  // hk = h^(m+1)
      const double tiny = 0x1p-64 * (std::fabs(c0.hi) + std::fabs(c1.hi));
      bool done = false;
      for (int m = 0; m < kTaylorTerms; ++m) {
        const double md = m;
        const double a = x * (md + 1.0) * (2.0 * md + 1.0), b = md * md + x2nu2, f = -ix2 * tt.inv_pair[m];
        hk *= h;  // h^(m+2)
        const double next = f * (a * cp + b * cm + 2.0 * x * cm1 + cm2);
        const double term = next * hk;
        switch ((m + 2) & 3) {  // i^(m+2)
          case 0: re += term; break;
          case 1: im += term; break;
          case 2: re -= term; break;
          default: im -= term; break;
        }
        cm2 = cm1;
        cm1 = cm;
        cm = cp;
        cp = next;
        if (std::fabs(term) < tiny && m > 2) {
          done = true;
          break;
        }
      }
      if (!done) return false;
      const Complex out((c0 + DD(re)).value(), (c1 * h + DD(im)).value());
      (kind == 0 ? j : y)[i] = out;
    }
  }
  return true;
}

// ---- spherical functions of several elements at once ----------------------------
//
// spherical(kind, n, 1, x) and its derivative for the elements of moderate
// positive x and small order, several a SIMD lane: the same operations lane
// by lane (products, sums and fused multiply-adds, which round as the scalar
// forms do), the sine table read by gathers, and the recurrence run to the
// block's largest order with each lane's values taken at its own. The kernel
// is compiled once per instruction set (real_axis_lanes.inc, included in a
// region of each).

namespace {

constexpr double kLaneOrders = 32.0;  // the largest order the lanes take

// Where value() takes spherical() for the kind: the oscillating region, and
// for y_n also beyond it (its upward recurrence stays stable there); and for
// j_n (h_n) beyond it, where value() takes spherical_j_beyond at x >= 1/2
// and spherical_j_series below (far set).
bool lane_element(int kind, double n, double x, bool& far) {
  far = false;
  if (!(n >= 0.0 && n <= kLaneOrders && n == std::trunc(n) && x > 0.0 && x < 0x1p20)) return false;
  // (y_n takes the same form in and beyond the oscillating region)
  if (kind == 1) return spherical_y_applies(n, x);
  if (spherical_applies(n, x)) return true;
  // beyond: x >= 1/2 spherical_j_beyond, below it the power series (and y_n upward)
  far = true;
  return x >= 0.5 || spherical_y_applies(n, x);
}

// The lanes' orders and arguments (harmless ones out of the regime), the
// mask of those in it, of those beyond the oscillating region, and their
// largest order.
template <class V, int W>
[[gnu::always_inline]] inline std::uint32_t lane_inputs(int kind, const double* n, const double* x, V& nv, V& xv,
                                                        double& top, std::uint32_t& beyond) {
  std::uint32_t mask = 0;
  top = 0.0;
  beyond = 0;
  double nn[W], xx[W];
  for (int k = 0; k < W; ++k) {
    const double nk = n[k], xk = x[k];
    // most elements: orders up to x in the oscillating region
    bool in = nk >= 0.0 && nk <= kLaneOrders && nk == std::trunc(nk) && xk >= 0.5 && xk < 0x1p20 && nk <= xk;
    bool far = false;
    if (!in) in = lane_element(kind, nk, xk, far);
    mask |= static_cast<std::uint32_t>(in) << k;
    beyond |= static_cast<std::uint32_t>(far) << k;
    nn[k] = in ? nk + 0.0 : 0.0;  // (order -0 is order 0, as the scalar forms take it)
    xx[k] = in ? xk : 1.0;
    top = in && nk > top ? nk : top;
  }
  std::memcpy(&nv, nn, sizeof nv);
  std::memcpy(&xv, xx, sizeof xv);
  return mask;
}

const double* const kSinTableParts = &kSinTable.s[0].hi;  // entry j at 2 j (hi) and 2 j + 1 (lo)
static_assert(sizeof(DD) == 2 * sizeof(double));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

#pragma GCC push_options
#pragma GCC target("avx512f")
#define NUVREL_LANES_W 8
#define NUVREL_LANES_NS lanes8
#include "real_axis_lanes.inc"
#undef NUVREL_LANES_NS
#undef NUVREL_LANES_W
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define NUVREL_LANES_W 4
#define NUVREL_LANES_NS lanes4
#include "real_axis_lanes.inc"
#undef NUVREL_LANES_NS
#undef NUVREL_LANES_W
#pragma GCC pop_options

#pragma GCC diagnostic pop

namespace {

using LaneFn = std::uint32_t (*)(const double*, const double*, double*, double*);

template <int Kind, bool D>
[[gnu::target("avx2,fma")]] std::uint32_t lanes4x2(const double* n, const double* x, double* re, double* im) {
  return lanes4::lanes<Kind, D>(n, x, re, im) | lanes4::lanes<Kind, D>(n + 4, x + 4, re + 4, im + 4) << 4;
}

template <int Kind, bool D>
LaneFn pick(int w) {
  if (w == 8) return lanes8::lanes<Kind, D>;
  if (w == 4) return lanes4x2<Kind, D>;
  return nullptr;
}

}  // namespace

std::uint32_t spherical_lanes(std::uint8_t kind, bool derivative, const double* n, const double* x, Complex* f) {
  // the widest lanes in use (NUVREL_RS_LANES narrows them, as elsewhere)
  static const struct Table {
    LaneFn fn[4][2];
  } table = [] {
    __builtin_cpu_init();
    int w = numerics::lane_width();
    if (w == 4 && !__builtin_cpu_supports("fma")) w = 2;
    return Table{{{pick<0, false>(w), pick<0, true>(w)},
                  {pick<1, false>(w), pick<1, true>(w)},
                  {pick<2, false>(w), pick<2, true>(w)},
                  {pick<3, false>(w), pick<3, true>(w)}}};
  }();
  const LaneFn fn = kind < 4 ? table.fn[kind][derivative ? 1 : 0] : nullptr;
  if (fn == nullptr) return 0;
  double re[8], im[8];
  const std::uint32_t done = fn(n, x, re, im);
  for (int k = 0; k < 8; ++k)
    if (done >> k & 1u) f[k] = Complex(re[k], im[k]);
  return done;
}

}  // namespace nuvrel::sf::bessel::real_axis
