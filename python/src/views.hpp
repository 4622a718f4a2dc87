// Borrowed, checked, read-only strided views of NumPy array arguments: the
// counterpart of the output arrays of convert.hpp. A view holds a reference
// to its array and reads it in place through its byte strides (any strides:
// zero, negative, non-contiguous, unaligned), so nothing is copied unless a
// caller asks for an owned copy.
//
// A view is read with the interpreter lock held, or after the caller copied
// it: Python may change an array while the lock is released. A view made
// during a bound call is checked after every conversion that may run Python
// code (borrowed.hpp).
//
//   PyResult<Ref> f(views::View<double, 2> points) {   // bind::From checks dtype and rank
//     for (std::uint64_t i = 0; i < points.extent(0); ++i) use(points(i, 0), points(i, 1));
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "nuvrel/numerics/alloc.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "borrowed.hpp"
#include "numpy_api.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::views {

using Shape = std::vector<std::uint64_t>;

template <class T>
constexpr int typenum() {
  if constexpr (std::is_same_v<T, double>) return NPY_DOUBLE;
  else if constexpr (std::is_same_v<T, Complex>) return NPY_CDOUBLE;
  else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_UINT8;
  else static_assert(sizeof(T) == 0, "no NumPy dtype for this element type");
}

inline constexpr int kAnyRank = -1;

inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// A dtype's name as NumPy prints it ("float64").
std::string dtype_name(PyArray_Descr* d);
std::string dtype_name(int typenum);

// TypeError naming the array asked for and the one given, as "expected a
// complex128 array of rank 1, got float64 of rank 1" (rank kAnyRank: no
// rank asked for).
PyError expected_array(int typenum, int rank, PyArrayObject* given);

// The extents or strides of a view of any rank: inline up to kInline axes
// (no heap block for the arrays calls mostly pass), past that on the heap.
class AnyAxes {
 public:
  static constexpr std::size_t kInline = 4;
  AnyAxes() = default;
  AnyAxes(AnyAxes&& o) noexcept { take(o); }
  AnyAxes& operator=(AnyAxes&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }
  void resize(std::size_t n) {
    heap_.reset(n > kInline ? new npy_intp[n]() : nullptr);
    n_ = n;
  }
  std::size_t size() const noexcept { return n_; }
  npy_intp& operator[](std::size_t k) noexcept { return data()[k]; }
  npy_intp operator[](std::size_t k) const noexcept { return data()[k]; }
  const npy_intp* begin() const noexcept { return data(); }
  const npy_intp* end() const noexcept { return data() + n_; }

 private:
  void take(AnyAxes& o) noexcept {
    n_ = o.n_;
    heap_ = std::move(o.heap_);
    if (!heap_)
      for (std::size_t k = 0; k < n_; ++k) inline_[k] = o.inline_[k];
    o.n_ = 0;
  }
  npy_intp* data() noexcept { return heap_ ? heap_.get() : inline_; }
  const npy_intp* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  std::size_t n_ = 0;
  npy_intp inline_[kInline] = {};
  std::unique_ptr<npy_intp[]> heap_;
};

template <class T, int Rank = kAnyRank>
class View final : public Borrow {
  static constexpr std::size_t kStore = Rank >= 0 ? static_cast<std::size_t>(Rank) : 0;
  using Dims = std::conditional_t<(Rank >= 0), std::array<npy_intp, kStore>, AnyAxes>;

 public:
  View() = default;

  // A NumPy array of exactly this element type (or an equivalent type
  // number) and, for a fixed rank, that many axes; otherwise TypeError
  // ("'list' object is not an instance of 'ndarray'", or for an array the
  // dtype and rank asked for and given) with the note "while processing
  // '{name}'".
  static PyResult<View> from(PyObject* o, const char* name) {
    // Nothing is converted: another object, dtype, byte order or rank is an
    // object of the wrong kind.
    if (!PyArray_Check(o)) return with_argument_note(not_instance(o, &PyArray_Type), name);
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (!takes(a)) return with_argument_note(expected_array(typenum<T>(), Rank, a), name);
    return held(a, name);
  }
  // Whether from() takes o's kind: an array of the element type and rank.
  static bool takes(PyArrayObject* a) {
    // (the type number itself first: equivalence asks NumPy for two descriptors)
    const bool dtype = (PyArray_TYPE(a) == typenum<T>() || PyArray_EquivTypenums(PyArray_TYPE(a), typenum<T>())) &&
                       PyArray_ITEMSIZE(a) == sizeof(T);
    // A byte-swapped array has the type number but not the layout we read.
    return dtype && PyArray_ISNOTSWAPPED(a) && (Rank < 0 || PyArray_NDIM(a) == Rank);
  }
  static bool takes(PyObject* o) { return PyArray_Check(o) && takes(reinterpret_cast<PyArrayObject*>(o)); }

  // A view of an array already known to have the element type and rank,
  // where it still lies in its memory (Python code run before it was taken
  // may have resized the array it views), else the changed-array error; a
  // view of a copy where no owner of its memory was found (Placement).
  static PyResult<View> held(PyArrayObject* a, const char* name) {
    View v(a, name);
    if (v.place_.lost() || !v.place_.readable()) [[unlikely]]
      return unplaced(a, v);
    return v;
  }

  // An array already known to have the element type (asarray results), made
  // from the argument `name` (nullptr: the argument the binder converts, if any).
  explicit View(PyArrayObject* a, const char* name = nullptr)
      : Borrow(reinterpret_cast<PyObject*>(a), name), place_(a) {
    data_ = static_cast<const char*>(PyArray_DATA(a));
    const int nd = PyArray_NDIM(a);
    if constexpr (Rank < 0) {
      shape_.resize(static_cast<std::size_t>(nd));
      strides_.resize(static_cast<std::size_t>(nd));
    }
    size_ = 1;
    for (int k = 0; k < nd; ++k) {
      shape_[k] = PyArray_DIM(a, k);
      strides_[k] = PyArray_STRIDE(a, k);
      size_ *= static_cast<std::uint64_t>(shape_[k]);
    }
    aligned_ = PyArray_ISALIGNED(a);
    contiguous_ = PyArray_IS_C_CONTIGUOUS(a) && aligned_;
  }

  View(View&&) noexcept = default;
  View& operator=(View&&) noexcept = default;

  int rank() const noexcept { return static_cast<int>(shape_.size()); }
  std::uint64_t extent(int k) const noexcept { return static_cast<std::uint64_t>(shape_[k]); }
  npy_intp byte_stride(int k) const noexcept { return strides_[k]; }
  std::uint64_t size() const noexcept { return size_; }
  Shape shape() const { return Shape(shape_.begin(), shape_.end()); }
  bool has_shape(const Shape& s) const {
    if (s.size() != shape_.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k)
      if (s[k] != static_cast<std::uint64_t>(shape_[k])) return false;
    return true;
  }
  // Row-major contiguous and aligned: data() may be read as a plain T array.
  bool contiguous() const noexcept { return contiguous_; }
  // Aligned data whose strides are whole elements: element_stride() holds.
  bool element_strided() const noexcept {
    if (!aligned_) return false;
    for (npy_intp s : strides_)
      if (s % static_cast<npy_intp>(sizeof(T)) != 0) return false;
    return true;
  }
  npy_intp element_stride(int k) const noexcept { return strides_[k] / static_cast<npy_intp>(sizeof(T)); }
  // Whether the array still lies where it did when the view was made: the
  // same data, shape and strides, and the array owning that memory
  // (Placement) with its buffer unchanged. Python code run since (an
  // argument's conversion) may have resized it, freeing the memory the view
  // reads (resize(..., refcheck=False)). A view of memory no owner was found
  // for is no longer read once Python code has run (held() reads a copy).
  bool unchanged() const override {
    if (!array_) return true;
    if (!place_.readable() || place_.lost()) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(array_.get());
    if (PyArray_DATA(a) != static_cast<const void*>(data_) || PyArray_NDIM(a) != rank()) return false;
    for (int k = 0; k < rank(); ++k)
      if (PyArray_DIM(a, k) != shape_[k] || PyArray_STRIDE(a, k) != strides_[k]) return false;
    return place_.same();
  }
  PyError refusal() const override { return place_.refusal(name()); }

  const char* bytes() const noexcept { return data_; }
  const T* data() const noexcept { return reinterpret_cast<const T*>(data_); }

  // Element at the given indices (one per axis).
  template <class... I>
  T operator()(I... i) const {
    static_assert(Rank < 0 || sizeof...(I) == kStore, "one index per axis");
    const std::uint64_t idx[] = {static_cast<std::uint64_t>(i)...};
    npy_intp off = 0;
    for (std::size_t k = 0; k < sizeof...(I); ++k) off += static_cast<npy_intp>(idx[k]) * strides_[k];
    return load(off);
  }

  // Every element in logical (row-major) order: f(T).
  template <class F>
  void for_each(F&& f) const {
    if (size_ == 0) return;
    if (contiguous_) {
      for (std::uint64_t i = 0; i < size_; ++i) f(load(static_cast<npy_intp>(i * sizeof(T))));
      return;
    }
    const int nd = rank();
    if (nd == 0) {
      f(load(0));
      return;
    }
    std::vector<npy_intp> index(static_cast<std::size_t>(nd), 0);
    npy_intp off = 0;
    for (std::uint64_t n = 0; n < size_; ++n) {
      f(load(off));
      for (int k = nd - 1; k >= 0; --k) {
        if (++index[k] < shape_[k]) {
          off += strides_[k];
          break;
        }
        off -= strides_[k] * (shape_[k] - 1);
        index[k] = 0;
      }
    }
  }

  // Whether every element satisfies pred (stops at the first that does not).
  template <class P>
  bool all_of(P&& pred) const {
    bool ok = true;
    if (contiguous_) {
      const T* p = data();
      for (std::uint64_t i = 0; i < size_ && ok; ++i) ok = pred(p[i]);
      return ok;
    }
    for_each([&](const T& v) { ok = ok && pred(v); });
    return ok;
  }

  // An owned row-major copy, or the allocation error.
  Result<numerics::Buffer<T>> to_buffer() const {
    NUVREL_ASSIGN(numerics::Buffer<T> out, numerics::alloc_buffer<T>(size_));
    if (contiguous_) {
      if (size_ > 0) std::memcpy(out.data(), data_, size_ * sizeof(T));
    } else {
      std::uint64_t i = 0;
      for_each([&](const T& v) { out[i++] = v; });
    }
    return out;
  }
  // The same as a vector (a refused request throws the allocation failure).
  std::vector<T> to_vector() const {
    std::vector<T> out;
    numerics::reserve(out, size_);
    if (contiguous_) {
      out.assign(data(), data() + size_);
    } else {
      for_each([&](const T& v) { out.push_back(v); });
    }
    return out;
  }

 private:
  // A view of a copy where no owner of its memory was found, else the
  // changed-array error.
  [[gnu::noinline]] static PyResult<View> unplaced(PyArrayObject* a, const View& v) {
    if (!v.place_.lost()) return v.place_.refusal(v.name());
    NUVREL_PY_ASSIGN(Ref copy, owned_copy(a, v.name()));
    return View(reinterpret_cast<PyArrayObject*>(copy.get()), v.name());
  }

  T load(npy_intp off) const {
    T v;
    std::memcpy(&v, data_ + off, sizeof(T));
    return v;
  }

  Placement place_;
  const char* data_ = nullptr;
  Dims shape_{}, strides_{};
  std::uint64_t size_ = 0;
  bool contiguous_ = false;
  bool aligned_ = false;
};

// NumPy's asarray(object, dtype=T): an array of T already is used unchanged;
// anything else converts as NumPy converts it (NumPy's error passes
// unchanged), an array whose memory was freed (Placement) or a list or tuple
// holding one refused before NumPy reads it. `name`: the argument, for the
// view (View(a, name)).
template <class T>
PyResult<View<T>> as_array(PyObject* o, const char* name = nullptr);
PyResult<Ref> asarray_object(PyObject* o, int typenum, const char* name);

template <class T>
PyResult<View<T>> as_array(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(Ref a, asarray_object(o, typenum<T>(), name));
  return View<T>::held(reinterpret_cast<PyArrayObject*>(a.get()), name);
}

// An argument taken through NumPy's asarray(..., T) (bind::From notes a
// failed conversion with the argument's name).
template <class T>
struct AsArray {
  View<T> view;
};

// The bytes of a saved state: a one-dimensional uint8 array, contiguous and
// aligned unless empty, else TypeError "The given array is not contiguous or
// is misaligned.".
PyResult<View<std::uint8_t, 1>> state_bytes(PyObject* o, const char* name);

}  // namespace nuvrel::py::views
