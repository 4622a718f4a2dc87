// A product x y of doubles is the integer M = mx my (below 2^106) times 2^e.
// Its angle modulo one turn is frac(M 2^e / (2 pi)) = frac(M f), f =
// frac(2^e / (2 pi)): the bits of 1/(2 pi) after the e-th, of which 256 are
// kept. M f modulo 1 is then exact integer arithmetic on those bits, with an
// error below M 2^-256 < 2^-150 turns from the bits left out.
#include "nuvrel/numerics/turns.hpp"

#include "nuvrel/numerics/complex.hpp"

#include <cmath>
#include <cstdint>

#include "nuvrel/numerics/double_double.hpp"
#include "nuvrel/numerics/integer.hpp"

namespace nuvrel::numerics {

namespace {

using u128 = unsigned __int128;

// 1/(2 pi) in binary, the most significant bit of word 0 first: bit s
// (counted from 1) is the s-th bit after the binary point. Made with mpmath
// at 2600 bits: floor(2^2304 / (2 pi)). Products of doubles have e <= 1942,
// and the window reads bits up to e + 256.
constexpr std::uint64_t kInvTwoPi[36] = {
    0x28be60db9391054a, 0x7f09d5f47d4d3770, 0x36d8a5664f10e410, 0x7f9458eaf7aef158, 0x6dc91b8e909374b8,
    0x01924bba82746487, 0x3f877ac72c4a69cf, 0xba208d7d4baed121, 0x3a671c09ad17df90, 0x4e64758e60d4ce7d,
    0x272117e2ef7e4a0e, 0xc7fe25fff7816603, 0xfbcbc462d6829b47, 0xdb4d9fb3c9f2c26d, 0xd3d18fd9a797fa8b,
    0x5d49eeb1faf97c5e, 0xcf41ce7de294a4ba, 0x9afed7ec47e35742, 0x1580cc11bf1edaea, 0xfc33ef0826bd0d87,
    0x6a78e45857b986c2, 0x19666157c5281a10, 0x237ff620135cc9cc, 0x41818555b29cea32, 0x58389ef0231ad1f1,
    0x0670d9f3773a024a, 0xa0d6711da2e58729, 0xb76bd13455c6414f, 0xa97fc1c14fdf8cfa, 0x0cb0b793e60c9f6e,
    0xf0cf49bbdac797be, 0x27ce87cd72bc9fc7, 0x61fc48641f1f091a, 0xbe9bb55dcb4c10ce, 0xc571852d674670f0,
    0xb12b50534b174003,
};

// 64 bits of 1/(2 pi) from bit s on; the bits before the first are zeros.
std::uint64_t bits_from(std::int64_t s) {
  if (s < 1) return s > -63 ? kInvTwoPi[0] >> (1 - s) : 0;
  const auto q = static_cast<std::size_t>((s - 1) / 64);
  const int r = static_cast<int>((s - 1) % 64);
  return r == 0 ? kInvTwoPi[q] : (kInvTwoPi[q] << r) | (kInvTwoPi[q + 1] >> (64 - r));
}

// f <- frac(a f) for a fraction of four words, the most significant first.
void times_integer(std::uint64_t a, std::uint64_t (&f)[4]) {
  u128 carry = 0;
  for (int i = 3; i >= 0; --i) {
    const u128 p = static_cast<u128>(a) * f[i] + carry;
    f[i] = static_cast<std::uint64_t>(p);
    carry = p >> 64;
  }
}

// The exact product x y of finite doubles in turns modulo 1, as a 128-bit
// fraction.
u128 turns(double x, double y) {
  if (x == 0.0 || y == 0.0) return 0;
  int ex = 0, ey = 0;
  const double fx = std::frexp(std::fabs(x), &ex), fy = std::frexp(std::fabs(y), &ey);
  // |x| = mx 2^(ex - 53) with mx an integer below 2^53 (subnormals included).
  const auto mx = static_cast<std::uint64_t>(saturate_i64(std::ldexp(fx, 53)));
  const auto my = static_cast<std::uint64_t>(saturate_i64(std::ldexp(fy, 53)));
  const std::int64_t e = static_cast<std::int64_t>(ex) + ey - 106;
  std::uint64_t f[4];
  for (int i = 0; i < 4; ++i) f[i] = bits_from(e + 64 * i + 1);
  times_integer(my, f);
  times_integer(mx, f);
  const u128 t = (static_cast<u128>(f[0]) << 64) | f[1];
  return std::signbit(x) != std::signbit(y) ? -t : t;
}

// A fraction t of a turn in [-1/2, 1/2), read from the signed 128 bits of
// u, as the angle 2 pi t in double-double: the top 53 bits of t exactly, the
// 75 below rounded (an error below 2^-106 turns).
DD radians(u128 u) {
  const __int128 s = static_cast<__int128>(u);
  const auto top = static_cast<std::int64_t>(s >> 75);
  const u128 rest = u & ((static_cast<u128>(1) << 75) - 1);
  const double hi = std::ldexp(static_cast<double>(top), -53), lo = std::ldexp(static_cast<double>(rest), -128);
  constexpr double two_pi_hi = 6.283185307179586232e+00, two_pi_lo = 2.449293598294706414e-16;
  const DD p = two_prod(two_pi_hi, hi);
  return quick_two_sum(p.hi, p.lo + (two_pi_hi * lo + two_pi_lo * hi));
}

}  // namespace

DD reduce_two_pi(double x) { return radians(turns(x, 1.0)); }

Complex expi_exact_dot(std::span<const double> x, std::span<const double> y) {
  u128 sum = 0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (!std::isfinite(x[j]) || !std::isfinite(y[j])) return {std::nan(""), std::nan("")};
    sum += turns(x[j], y[j]);  // modulo one turn
  }
  // cos and sin of the angle's leading part, to first order in the rest
  const DD theta = radians(sum);
  const double c = std::cos(theta.hi), sn = std::sin(theta.hi);
  return {c - sn * theta.lo, sn + c * theta.lo};
}

}  // namespace nuvrel::numerics
