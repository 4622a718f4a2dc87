// The fast path of the sequence conversions (bind.hpp): numbers nested in
// std::array and std::vector, given as a NumPy array, are read through the
// array's buffer instead of row by row and item by item. It takes only an
// array whose item-by-item reading would give exactly the numbers of its
// buffer: anything else goes the item-by-item way, with its texts.
//
//   std::vector<std::array<Complex, 2>> ks   <- a (M, 2) complex128 or float64 array
//   std::array<double, 3> distance           <- a (3,) float64 array, any strides
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "borrowed.hpp"
#include "numpy_api.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::sequences {

inline constexpr npy_intp kAnyExtent = -1;

// Numbers nested in std::array (a fixed extent) and std::vector (any
// extent), double or Complex innermost; `extents` lists the axes outermost
// first.
template <class T>
struct Nested {
  static constexpr bool numbers = false;
};
template <class T>
struct Number {
  static constexpr bool numbers = true;
  using Leaf = T;
  static constexpr std::array<npy_intp, 0> extents{};
};
template <>
struct Nested<double> : Number<double> {};
template <>
struct Nested<Complex> : Number<Complex> {};

namespace detail {
template <std::size_t D>
constexpr std::array<npy_intp, D + 1> outer(npy_intp first, const std::array<npy_intp, D>& inner) {
  std::array<npy_intp, D + 1> out{first};
  for (std::size_t k = 0; k < D; ++k) out[k + 1] = inner[k];
  return out;
}
}  // namespace detail

template <class T, std::size_t N>
  requires Nested<T>::numbers
struct Nested<std::array<T, N>> {
  static constexpr bool numbers = true;
  using Leaf = typename Nested<T>::Leaf;
  static constexpr auto extents = detail::outer(static_cast<npy_intp>(N), Nested<T>::extents);
};
template <class T>
  requires Nested<T>::numbers
struct Nested<std::vector<T>> {
  static constexpr bool numbers = true;
  using Leaf = typename Nested<T>::Leaf;
  static constexpr auto extents = detail::outer(kAnyExtent, Nested<T>::extents);
};

// An array argument read through its buffer.
struct Numbers {
  static constexpr int kMaxAxes = 4;
  const char* data = nullptr;
  npy_intp shape[kMaxAxes] = {}, strides[kMaxAxes] = {};
  bool complex = false;  // complex128 items, else float64
  bool c_order = false;  // C-contiguous: the items in order, one after another
};

// Numbers held as one C-ordered run of their leaf: a leaf, or fixed-size
// arrays of such.
template <class T>
inline constexpr bool kPacked = std::is_same_v<T, double> || std::is_same_v<T, Complex>;
template <class T, std::size_t N>
inline constexpr bool kPacked<std::array<T, N>> = kPacked<T> && sizeof(std::array<T, N>) == N * sizeof(T);

// Whether `o` is read through its buffer, and where: an ndarray (or a
// subclass that keeps ndarray's iteration, item access and views) of dtype
// float64, or complex128 where the numbers are complex, in native byte
// order, with one axis per extent, each of that extent (kAnyExtent: any),
// whose elements lie apart in memory (or are few), so that the copy is no
// larger than what the caller already holds. kFreed where such an array's
// memory was freed (views::Placement): Python code run earlier in the call
// (an earlier argument's conversion, a count rule's len(), the sequence
// holding it) may have resized its owner, or freed memory whose owner is
// not found; the caller refuses it (views::unreadable_error).
enum class Taken { kNo, kYes, kFreed };
Taken numbers_buffer(PyObject* o, bool complex_leaf, std::span<const npy_intp> extents, Numbers& out);

// An array of numbers with fewer axes than the numbers nested in T have
// (a flat array where pairs are wanted): TypeError "expected an array of
// shape (M, 2), got an array of shape (4,)" (M, N, ..: any extent), noted.
// Unit for anything else: a 0-d array, an object array and any other
// object go their item-by-item way.
PyStatus check_axes(PyObject* o, std::span<const npy_intp> extents, const char* name);
// "(M, 2)": the extents as those texts show them (kAnyExtent: M, N, ..).
std::string shape_text(std::span<const npy_intp> extents);

namespace detail {
template <class T>
void read(const Numbers& a, int axis, const char* p, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    std::memcpy(&out, p, sizeof(double));
  } else if constexpr (std::is_same_v<T, Complex>) {
    // A real item is the complex number with a zero imaginary part.
    if (a.complex) {
      std::memcpy(&out.re, p, sizeof(double));
      std::memcpy(&out.im, p + sizeof(double), sizeof(double));
    } else {
      std::memcpy(&out.re, p, sizeof(double));
      out.im = 0.0;
    }
  } else {
    if constexpr (requires { out.resize(std::size_t{}); }) {
      numerics::reserve(out, static_cast<std::uint64_t>(a.shape[axis]));
      out.resize(static_cast<std::size_t>(a.shape[axis]));
    }
    for (std::size_t i = 0; i < out.size(); ++i)
      read(a, axis + 1, p + static_cast<npy_intp>(i) * a.strides[axis], out[i]);
  }
}
}  // namespace detail

// Reads `o` into `out` where numbers_buffer takes it (kYes); else `out` is
// untouched. A copy the machine cannot hold throws
// numerics::AllocationFailure before anything is read.
template <class T>
  requires Nested<T>::numbers
Taken read_array(PyObject* o, T& out) {
  using N = Nested<T>;
  static_assert(N::extents.size() <= Numbers::kMaxAxes);
  if (!PyArray_Check(o)) return Taken::kNo;
  Numbers a;
  constexpr bool complex_leaf = std::is_same_v<typename N::Leaf, Complex>;
  if (const Taken t = numbers_buffer(o, complex_leaf, N::extents, a); t != Taken::kYes) return t;
  // Items of the leaf's own type one after another: one copy.
  if (a.c_order && a.complex == complex_leaf) {
    if constexpr (kPacked<T>) {
      std::memcpy(&out, a.data, sizeof(T));
      return Taken::kYes;
    } else if constexpr (kPacked<typename T::value_type>) {
      numerics::reserve(out, static_cast<std::uint64_t>(a.shape[0]));
      out.resize(static_cast<std::size_t>(a.shape[0]));
      if (!out.empty()) std::memcpy(out.data(), a.data, out.size() * sizeof(typename T::value_type));
      return Taken::kYes;
    }
  }
  detail::read(a, 0, a.data, out);
  return Taken::kYes;
}

}  // namespace nuvrel::py::sequences
