/*
 * Carries data between an argument's shape and the output's shape, both ways. Going forward, a
 * checked tangent is copied flat and its elements repeated over the target; going back, a gradient
 * over the output is summed into the argument's elements. Both directions rest on one walk over
 * the larger shape, driven by strides that are valid once the shapes are known to broadcast, so
 * that test comes first. The conversions at the end turn Python tangents of real inputs into
 * float64 views or numbers, refusing an imaginary part.
 */
#include "broadcast.hpp"

#include <cmath>
#include <string>

namespace nuvrel::py::broadcast {

Result<std::uint64_t> element_count(const Shape& shape) {
  // An empty shape leaves this at 1: a scalar counts as one element.
  std::uint64_t n = 1;
  for (std::uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return shape_too_large();
  return n;
}

namespace {

// Aligned at the last axes, every extent of `small` is 1 or that of `big`.
bool broadcasts(const Shape& small, const Shape& big) {
  // Must come before the subtraction, which would wrap around for a longer `small`. The test is
  // one-way: (3, 1) fits (2, 3, 4) with d = 1, but (3) does not fit (1).
  if (small.size() > big.size()) return false;
  const std::size_t d = big.size() - small.size();
  for (std::size_t k = 0; k < small.size(); ++k)
    if (small[k] != 1 && small[k] != big[d + k]) return false;
  return true;
}

// Row-major element strides of `small` seen through `big`'s axes: 0 along
// the axes it lacks or has with extent 1.
std::vector<std::uint64_t> broadcast_strides(const Shape& small, const Shape& big) {
  std::vector<std::uint64_t> s(big.size(), 0);
  const std::size_t d = big.size() - small.size();
  std::uint64_t step = 1;
  // From the last axis back, `step` is the product of the extents already passed. For (2, 1, 3)
  // seen through (2, 4, 3) the strides come out as 3, 0, 1.
  for (std::size_t k = small.size(); k-- > 0;) {
    if (small[k] != 1) s[d + k] = step;
    step *= small[k];
  }
  return s;
}

// For each element of `big` in row-major order, f(its index into `small`).
template <class F>
void walk(const Shape& big, const std::vector<std::uint64_t>& strides, std::uint64_t count, F&& f) {
  const std::size_t nd = big.size();
  std::vector<std::uint64_t> index(nd, 0);
  std::uint64_t at = 0;
  // `count` must be the product of `big`'s extents. With no axes it is 1 and f(0) runs once; with
  // an extent of 0 it is 0 and the body, with its big[k] - 1, is not reached.
  for (std::uint64_t n = 0; n < count; ++n) {
    f(at);
    for (std::size_t k = nd; k-- > 0;) {
      if (++index[k] < big[k]) {
        at += strides[k];
        break;
      }
      // The axis is used up: take back what its steps added, then carry to the axis on its left.
      // With strides 3, 0, 1 over (2, 4, 3), `at` runs 0, 1, 2 four times, then 3, 4, 5 four
      // times.
      at -= strides[k] * (big[k] - 1);
      index[k] = 0;
    }
  }
}

template <class T>
PyResult<numerics::Buffer<T>> tangent_of(const views::View<T>& tangent, const Shape& argument, const Shape& target) {
  if (!tangent.has_shape(argument) || !tangent.all_of(finite_number)) return convert::tangent_refusal(tangent, argument);
  if (!broadcasts(argument, target)) return value_error("tangent shape must broadcast to output");
  NUVREL_PY_ASSIGN(const std::uint64_t count, from_core(element_count(target)));
  NUVREL_PY_ASSIGN(numerics::Buffer<T> src, from_core(tangent.to_buffer()));
  // Between shapes that broadcast, equal counts mean that at most axes of extent 1 were added (or
  // that there are no elements), so the row-major order is already right: (3) to (1, 3) needs no
  // walk.
  if (count == src.size()) return src;
  NUVREL_PY_ASSIGN(numerics::Buffer<T> result, from_core(numerics::alloc_buffer<T>(count)));
  std::uint64_t i = 0;
  walk(target, broadcast_strides(argument, target), count, [&](std::uint64_t at) { result[i++] = src[at]; });
  return result;
}

template <class T>
PyResult<numerics::Buffer<T>> reduce(numerics::Buffer<T> gradient, const Shape& output, const Shape& argument) {
  auto arg_count = element_count(argument);
  if (!arg_count.ok()) return shape_error_to_exception(ShapeError::Overflow);
  // Tested before the output is looked at, so a gradient already in the argument's shape passes
  // whatever the output is.
  if (gradient.size() == arg_count.value()) return gradient;
  // The walk below takes gradient.size() as its count, so that size has to agree with the output
  // first.
  NUVREL_PY_TRY(convert::check_count(gradient.size(), output));
  // An argument that does not broadcast to the output is refused where the
  // context is built; here it is a shape error, never a read out of bounds.
  if (!broadcasts(argument, output)) return shape_error_to_exception(ShapeError::IncompatibleShape);
  NUVREL_PY_ASSIGN(numerics::Buffer<T> sums, from_core(numerics::alloc_buffer<T>(arg_count.value())));
  // Each sum in index order from zero.
  std::uint64_t i = 0;
  // Elements that share an argument index add up: 1 to 6 over (2, 3) give 5, 7, 9 for an argument
  // (3), and 6, 15 for (2, 1). An empty output adds nothing, so an argument (1) keeps its starting
  // zero.
  walk(output, broadcast_strides(argument, output), gradient.size(), [&](std::uint64_t at) { sums[at] += gradient[i++]; });
  return sums;
}

}  // namespace

PyStatus check_argument_shapes(const Shape& output, std::span<const Shape> arguments) {
  // With the counts taken in a pass of their own, an oversized shape is reported as too large even
  // when an earlier argument does not broadcast.
  if (!element_count(output).ok()) return core_error_to_exception(shape_too_large());
  for (const Shape& a : arguments)
    if (!element_count(a).ok()) return core_error_to_exception(shape_too_large());
  for (const Shape& a : arguments)
    if (!broadcasts(a, output)) return value_error("argument shapes must broadcast to output");
  return Unit{};
}

PyStatus check_output_shape(const Shape& output, std::span<const std::uint64_t> lengths) {
  std::uint64_t longest = 0;
  bool empty = false;
  for (std::uint64_t n : lengths) {
    empty = empty || n == 0;
    if (n > longest) longest = n;
  }
  // An empty input wins over longer ones: lengths 1 and 0 give 0, not 1. Without any lengths the
  // result is also 0. Just the count is compared, so lengths 6 and 1 accept (2, 3) and (3, 2)
  // alike.
  const std::uint64_t broadcast = empty ? 0 : longest;
  NUVREL_PY_ASSIGN(const std::uint64_t count, from_core(element_count(output)));
  if (count != broadcast) return value_error("output shape must match broadcast inputs");
  return Unit{};
}

PyResult<numerics::Buffer<Complex>> complex_tangent(const views::View<Complex>& tangent, const Shape& argument,
                                                    const Shape& target) {
  return tangent_of(tangent, argument, target);
}

PyResult<numerics::Buffer<double>> real_tangent(const views::View<double>& tangent, const Shape& argument,
                                                const Shape& target) {
  return tangent_of(tangent, argument, target);
}

PyResult<std::vector<numerics::Buffer<Complex>>> split_tangents(const bind::Rest& tangents,
                                                                std::span<const Shape> arguments,
                                                                const Shape& output) {
  if (static_cast<std::size_t>(tangents.size) != arguments.size())
    return value_error("expected " + std::to_string(arguments.size()) + " argument tangents");
  std::vector<numerics::Buffer<Complex>> out;
  out.reserve(arguments.size());
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    // The conversion may run Python code, so this view is copied into its buffer and dropped
    // before the next tangent is converted.
    NUVREL_PY_ASSIGN(views::View<Complex> t, views::as_array<Complex>(tangents[static_cast<Py_ssize_t>(k)], "tangents"));
    auto count = element_count(arguments[k]);
    const bool single = count.ok() && count.value() == 1;
    // With the argument's own shape as target, a tangent of shape (1, 1) stays one value instead
    // of becoming six for an output (2, 3).
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> b, complex_tangent(t, arguments[k], single ? arguments[k] : output));
    out.push_back(std::move(b));
  }
  return out;
}

PyResult<numerics::Buffer<Complex>> output_cotangent(const views::View<Complex>& cotangent, const Shape& output) {
  if (!cotangent.has_shape(output) || !cotangent.all_of(finite_number)) return convert::cotangent_refusal(cotangent, output);
  return from_core(cotangent.to_buffer());
}

PyResult<numerics::Buffer<Complex>> map_complex(numerics::Buffer<Complex> gradient, const Shape& output,
                                                const Shape& argument) {
  return reduce(std::move(gradient), output, argument);
}

PyResult<numerics::Buffer<double>> map_real(numerics::Buffer<double> gradient, const Shape& output,
                                            const Shape& argument) {
  return reduce(std::move(gradient), output, argument);
}

PyResult<Ref> argument_cotangents(std::vector<numerics::Buffer<Complex>> gradients, const Shape& output,
                                  std::span<const Shape> arguments) {
  if (gradients.size() != arguments.size()) return shape_error_to_exception(ShapeError::IncompatibleShape);
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(gradients.size())));
  if (!tuple) return PyError::fetch();
  for (std::size_t k = 0; k < gradients.size(); ++k) {
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> g, map_complex(std::move(gradients[k]), output, arguments[k]));
    NUVREL_PY_ASSIGN(Ref a, convert::complex_output_array(std::move(g), arguments[k]));
    // PyTuple_SET_ITEM takes over the reference, hence release(). If a later gradient fails,
    // dropping the tuple frees the arrays already stored, and slots still unset are allowed.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), a.release());
  }
  return tuple;
}

}  // namespace nuvrel::py::broadcast

namespace nuvrel::py::convert {

PyError not_real(const char* name, const Shape& shape, std::uint64_t flat, Complex value) {
  return with_note(with_argument_note(value_error("tangent of a real input must be real"), name),
                   element_place(name, shape, flat) + " is " + args::number_text(value) + ": wanted a real number");
}

PyResult<views::View<double>> tangent_argument(PyObject* object, const char* name) {
  // A view reads doubles in place, so the dtype and the byte order must both match; a byte-swapped
  // float64 array takes the complex route below.
  if (PyArray_Check(object) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object)) == NPY_DOUBLE &&
      PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(object)))
    return views::View<double>::held(reinterpret_cast<PyArrayObject*>(object), name);
  auto converted = views::as_array<Complex>(object, name);
  if (!converted.ok()) return with_argument_note(std::move(converted).error(), name);
  // A reference into `converted`, which therefore has to stay alive and unmoved until the end.
  const views::View<Complex>& c = converted.value();
  // Exactly zero: -0.0 passes, NaN does not.
  const auto imaginary_zero = [](const Complex& z) { return z.im == 0.0; };
  if (!c.all_of(imaginary_zero)) {
    const auto [at, bad] = first_refused(c, imaginary_zero);
    return not_real(name, c.shape(), at, bad);
  }
  views::PythonCode python(!PyArray_CheckExact(c.object()));  // a subclass's __array_finalize__
  Ref real(PyObject_GetAttrString(c.object(), "real"));
  if (!real) return with_argument_note(PyError::fetch(), name);
  // `c` is still alive here, so within a bound call its array is checked along with the others
  // before a view of its memory is made.
  NUVREL_PY_TRY(python.done());
  // A subclass may return any object as its `real`, so the type is tested before the cast is
  // relied on. For a plain complex array, NumPy gives a view sharing the same memory, not a copy.
  if (!PyArray_Check(real.get()) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(real.get())) != NPY_DOUBLE ||
      !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(real.get())))
    return with_argument_note(type_error("the real part of a tangent is not a float64 array"), name);
  return views::View<double>(reinterpret_cast<PyArrayObject*>(real.get()), name);
}

PyResult<double> real_tangent_number(PyObject* object, const char* name) {
  // Complex numbers and NumPy's numbers and arrays are checked for a zero
  // imaginary part; anything else is what float() makes of it.
  PyObject* real = object;
  // Declared outside the branch because `real` may point at the array this view holds, which must
  // live until to_double has read it.
  views::View<double> v;
  if (PyComplex_Check(object) || PyArray_Check(object) || PyArray_IsScalar(object, Number)) {
    NUVREL_PY_ASSIGN(v, tangent_argument(object, name));
    real = v.object();
  }
  return args::to_double(real, name);
}

}  // namespace nuvrel::py::convert
