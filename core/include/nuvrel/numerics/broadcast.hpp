// The shared steps of the recorded special functions: flat broadcast inputs
// (each of length 1 or of the output length n), evaluation of every element
// on the calling thread or on the module pool, and the cotangent of an input
// as one value per element or, for an input of length 1, their sum.
//
// Results never depend on the thread count: values land in index order, sums
// are taken in index order from zero on either path, and a failure reports
// the lowest failing element on either path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/parallel.hpp"

namespace nuvrel::numerics::broadcast {

// The output length of inputs of these lengths: 0 when any is empty, else the
// longest; none when a length is neither 1 nor that length.
std::optional<std::uint64_t> output_length(std::initializer_list<std::uint64_t> lengths) noexcept;

// The broadcast length of the lengths alone (0 when any is empty, else the
// longest), without the 1-or-n test.
std::uint64_t longest(std::initializer_list<std::uint64_t> lengths) noexcept;

// Element i of a flat input of length 1 or n.
template <class T>
const T& at(std::span<const T> a, std::uint64_t i) noexcept {
  return a[a.size() == 1 ? 0 : i];
}
template <class T>
const T& at(const std::vector<T>& a, std::uint64_t i) noexcept {
  return a[a.size() == 1 ? 0 : i];
}

// A tangent or cotangent is used only when both parts of every element are finite.
using nuvrel::all_finite;
using nuvrel::is_zero;

// A tangent of an input: length 1 or n, finite. A cotangent: length n, finite.
inline bool tangent_ok(std::uint64_t n, std::span<const Complex> t) noexcept {
  return (t.size() == 1 || t.size() == n) && all_finite(t);
}
inline bool cotangent_ok(std::uint64_t n, std::span<const Complex> w) noexcept {
  return w.size() == n && all_finite(w);
}

// v, or `overflow` when a part of v is not finite.
inline Result<Complex> finite_or(Complex v, const Error& overflow) {
  if (!isfinite(v)) return overflow;
  return v;
}

// Whether n elements of a family that stays serial below `serial_below` run
// on the pool.
inline bool on_pool(std::uint64_t n, std::uint64_t serial_below) {
  return n >= serial_below && threads::current_num_threads() >= 2;
}

using Values = Buffer<Complex>;

template <std::size_t K>
Result<std::array<Values, K>> finite_or(std::array<Values, K> out, const Error& overflow) {
  for (const Values& v : out)
    if (!all_finite({v.data(), v.size()})) return overflow;
  return out;
}

// element(i) -> Result<Complex> for i = 0 .. n-1, into n values.
template <class F>
Result<Values> evaluate(std::uint64_t n, std::uint64_t serial_below, F&& element) {
  if (on_pool(n, serial_below)) {
    return threads::drive<Complex>(n, [&](std::uint64_t i, Complex& slot) -> Status {
      NUVREL_ASSIGN(slot, element(i));
      return ok_status();
    });
  }
  NUVREL_ASSIGN(Values out, alloc_buffer<Complex>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    NUVREL_ASSIGN(out[i], element(i));
  }
  return out;
}

// The cotangents of K differentiated inputs of the given lengths (1 or n):
// contributions(i, out) -> Status writes element i's K contributions into
// out[0..K-1]. An input of length n gets the n contributions, one of length
// 1 their sum in index order from zero. A sum that overflows fails with
// `overflow`, as a non-finite contribution does.
template <std::size_t K, class F>
Result<std::array<Values, K>> pull_back(std::uint64_t n, std::uint64_t serial_below,
                                        const std::array<std::uint64_t, K>& lengths, const Error& overflow,
                                        F&& contributions) {
  std::array<Values, K> out;
  for (std::size_t j = 0; j < K; ++j) {
    NUVREL_ASSIGN(out[j], alloc_buffer<Complex>(lengths[j] == 1 ? 1 : n));
  }
  using Row = std::array<Complex, K>;
  if (on_pool(n, serial_below)) {
    NUVREL_ASSIGN(Buffer<Row> rows, threads::drive<Row>(n, [&](std::uint64_t i, Row& slot) -> Status {
      return contributions(i, slot.data());
    }));
    for (std::size_t j = 0; j < K; ++j) {
      if (lengths[j] == 1) {
        Complex s{0.0, 0.0};
        for (std::uint64_t i = 0; i < n; ++i) s += rows[i][j];
        out[j][0] = s;
      } else {
        for (std::uint64_t i = 0; i < n; ++i) out[j][i] = rows[i][j];
      }
    }
    return finite_or(std::move(out), overflow);
  }
  std::array<Complex, K> sums{};
  for (std::uint64_t i = 0; i < n; ++i) {
    Row row{};
    NUVREL_TRY(contributions(i, row.data()));
    for (std::size_t j = 0; j < K; ++j) {
      if (lengths[j] == 1) sums[j] += row[j];
      else out[j][i] = row[j];
    }
  }
  for (std::size_t j = 0; j < K; ++j)
    if (lengths[j] == 1) out[j][0] = sums[j];
  return finite_or(std::move(out), overflow);
}

// The texts and threshold of a family with one differentiated input.
struct Family {
  std::uint64_t serial_below;
  const char* tangent_text;    // Invalid: a tangent of the wrong length or not finite
  const char* cotangent_text;  // Invalid: a cotangent of the wrong length or not finite
  const char* overflow_text;   // SpecialFunction: a non-finite derivative product
};

inline Error overflow_error(const Family& f) { return Error::special_function(f.overflow_text); }

// (df/dz) t per element, derivative(i) -> Result<Complex> giving df/dz.
template <class D>
Result<Values> pushforward_one(const Family& f, std::uint64_t n, std::span<const Complex> tangent, D&& derivative) {
  if (!tangent_ok(n, tangent)) return Error::invalid(f.tangent_text);
  return evaluate(n, f.serial_below, [&](std::uint64_t i) -> Result<Complex> {
    const Complex t = at(tangent, i);
    if (is_zero(t)) return t;
    NUVREL_ASSIGN(const Complex d, derivative(i));
    return finite_or(d * t, overflow_error(f));
  });
}

// w conj(df/dz) per element, or their sum for an input of length 1.
template <class D>
Result<Values> pullback_one(const Family& f, std::uint64_t n, std::uint64_t input_length,
                            std::span<const Complex> cotangent, D&& derivative) {
  if (!cotangent_ok(n, cotangent)) return Error::invalid(f.cotangent_text);
  const Error overflow = overflow_error(f);
  NUVREL_ASSIGN(auto g, pull_back<1>(n, f.serial_below, {input_length}, overflow,
                                     [&](std::uint64_t i, Complex* out) -> Status {
                                       const Complex w = cotangent[i];
                                       if (is_zero(w)) {
                                         out[0] = w;
                                         return ok_status();
                                       }
                                       NUVREL_ASSIGN(const Complex d, derivative(i));
                                       NUVREL_ASSIGN(out[0], finite_or(w * conj(d), overflow));
                                       return ok_status();
                                     }));
  return std::move(g[0]);
}

}  // namespace nuvrel::numerics::broadcast
