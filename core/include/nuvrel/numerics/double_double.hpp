// Double-double arithmetic: an unevaluated sum hi + lo with |lo| <= ulp(hi)/2,
// about 106 significant bits. Products are split exactly by a fused
// multiply-add; code that calls these in a loop may be compiled twice with
// NUVREL_FMA_CLONES, so that the instruction is used where the processor has
// it (the results are the same bits either way).
#pragma once

#include <cmath>

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__FMA__) && defined(__linux__)
#define NUVREL_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define NUVREL_FMA_CLONES
#endif

namespace nuvrel::numerics {

struct DD {
  double hi = 0.0, lo = 0.0;
  constexpr DD() = default;
  constexpr DD(double h) : hi(h) {}  // NOLINT: a double is an exact double-double
  constexpr DD(double h, double l) : hi(h), lo(l) {}
  // the nearest double
  constexpr double value() const { return hi; }
};

inline DD two_sum(double a, double b) {
  const double s = a + b, bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}
inline DD quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}
inline DD two_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

inline DD operator-(DD a) { return {-a.hi, -a.lo}; }
inline DD operator+(DD a, DD b) {
  const DD s = two_sum(a.hi, b.hi), t = two_sum(a.lo, b.lo);
  const DD u = quick_two_sum(s.hi, s.lo + t.hi);
  return quick_two_sum(u.hi, u.lo + t.lo);
}
inline DD operator-(DD a, DD b) { return a + (-b); }
// a + b to an absolute error of about 2^-104 (|a| + |b|): for sums without
// heavy cancellation, such as the steps of a recurrence measured against its
// envelope
inline DD add_fast(DD a, DD b) {
  const DD s = two_sum(a.hi, b.hi);
  return quick_two_sum(s.hi, s.lo + (a.lo + b.lo));
}
// a b - c with the same absolute error as add_fast(a * b, -c), normalised
// once: the step of a recurrence
inline DD mul_sub_fast(DD a, DD b, DD c) {
  const DD p = two_prod(a.hi, b.hi);
  const double e = p.lo + (a.hi * b.lo + a.lo * b.hi);
  const DD s = two_sum(p.hi, -c.hi);
  return quick_two_sum(s.hi, s.lo + (e - c.lo));
}
inline DD operator*(DD a, DD b) {
  DD p = two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return quick_two_sum(p.hi, p.lo);
}
inline DD operator*(DD a, double b) {
  DD p = two_prod(a.hi, b);
  p.lo += a.lo * b;
  return quick_two_sum(p.hi, p.lo);
}
inline DD operator*(double a, DD b) { return b * a; }
// a/b for a double divisor
inline DD operator/(DD a, double b) {
  const double q1 = a.hi / b;
  const DD p = two_prod(q1, b);
  const double r = ((a.hi - p.hi) - p.lo) + a.lo;
  return quick_two_sum(q1, r / b);
}
inline DD operator/(DD a, DD b) {
  const double q1 = a.hi / b.hi;
  const DD r = a - b * q1;
  const double q2 = r.hi / b.hi;
  const DD r2 = r - b * q2;
  return DD(q1) + DD(q2) + DD(r2.hi / b.hi);
}
// sqrt(a), a > 0
inline DD dd_sqrt(DD a) {
  const double h = std::sqrt(a.hi);
  const DD p = two_prod(h, h);
  return quick_two_sum(h, (((a.hi - p.hi) - p.lo) + a.lo) / (2.0 * h));
}

}  // namespace nuvrel::numerics
