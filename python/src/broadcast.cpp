#include "broadcast.hpp"

#include <string>

namespace nuvrel::py::broadcast {

Result<std::uint64_t> element_count(const Shape& shape) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return shape_too_large();
  return n;
}

PyStatus check_argument_shapes(const Shape& output, std::span<const Shape> arguments) {
  if (!element_count(output).ok()) return value_error(kShapeTooLarge);
  for (const Shape& a : arguments)
    if (!element_count(a).ok()) return value_error(kShapeTooLarge);
  for (const Shape& a : arguments) {
    bool ok = a.size() <= output.size();
    for (std::size_t k = 0; ok && k < a.size(); ++k) {
      const std::uint64_t d = a[a.size() - 1 - k], o = output[output.size() - 1 - k];
      ok = d == 1 || d == o;
    }
    if (!ok) return value_error("argument shapes must broadcast to output");
  }
  return Unit{};
}

PyStatus check_output_shape(const Shape& output, std::span<const std::uint64_t> lengths) {
  const Result<std::uint64_t> count = element_count(output);
  if (!count.ok()) return value_error(kShapeTooLarge);
  std::uint64_t n = 0;
  bool empty = false;
  for (std::uint64_t len : lengths) {
    empty = empty || len == 0;
    if (len > n) n = len;
  }
  if (empty) n = 0;
  if (*count != n) return value_error("output shape must match broadcast inputs");
  return Unit{};
}

namespace {
std::string joined(const Shape& shape) {
  std::string s;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ", ";
    s += std::to_string(shape[k]);
  }
  return s;
}

// Row-major copy of `v` (of shape `from`, broadcastable) broadcast to `to`.
template <class T>
PyResult<numerics::Buffer<T>> broadcast_copy(const views::View<T>& v, const Shape& to) {
  NUVREL_PY_ASSIGN(std::uint64_t n, [&]() -> PyResult<std::uint64_t> {
    auto c = element_count(to);
    if (!c.ok()) return value_error(kShapeTooLarge);
    return *c;
  }());
  if (v.has_shape(to)) {
    Result<numerics::Buffer<T>> copy = v.to_buffer();
    if (!copy.ok()) return core_error_to_exception(std::move(copy).error());
    return std::move(copy).value();
  }
  const int nd = v.rank();
  const std::size_t out_nd = to.size();
  if (static_cast<std::size_t>(nd) > out_nd) return value_error("tangent shape must broadcast to output");
  std::vector<npy_intp> strides(out_nd, 0);
  for (int k = 0; k < nd; ++k) {
    const std::size_t o = out_nd - static_cast<std::size_t>(nd) + static_cast<std::size_t>(k);
    if (v.extent(k) == to[o]) strides[o] = v.byte_stride(k);
    else if (v.extent(k) != 1) return value_error("tangent shape must broadcast to output");
  }
  Result<numerics::Buffer<T>> buf = numerics::alloc_buffer<T>(n);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  numerics::Buffer<T> out = std::move(buf).value();
  std::vector<std::uint64_t> index(out_nd, 0);
  npy_intp off = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(&out[i], v.bytes() + off, sizeof(T));
    for (std::size_t k = out_nd; k-- > 0;) {
      if (++index[k] < to[k]) {
        off += strides[k];
        break;
      }
      off -= strides[k] * static_cast<npy_intp>(to[k] - 1);
      index[k] = 0;
    }
  }
  return out;
}
}  // namespace

std::string list_text(const Shape& shape) { return "[" + joined(shape) + "]"; }
std::string tuple_text(const Shape& shape) {
  return shape.size() == 1 ? "(" + joined(shape) + ",)" : "(" + joined(shape) + ")";
}
PyError tangent_shape_error(const Shape& shape) { return value_error("tangent must be finite with shape " + list_text(shape)); }
PyError cotangent_shape_error(const Shape& shape) {
  return value_error("cotangent must be finite with shape " + tuple_text(shape));
}

PyResult<numerics::Buffer<Complex>> complex_tangent(const views::View<Complex>& tangent, const Shape& argument,
                                                    const Shape& target) {
  if (!tangent.has_shape(argument) || !tangent.all_of([](const Complex& c) { return isfinite(c); }))
    return tangent_shape_error(argument);
  return broadcast_copy(tangent, target);
}

PyResult<std::vector<numerics::Buffer<Complex>>> split_tangents(const bind::Rest& tangents,
                                                                std::span<const Shape> arguments,
                                                                const Shape& output) {
  if (static_cast<std::size_t>(tangents.size) != arguments.size())
    return value_error("expected " + std::to_string(arguments.size()) + " argument tangents");
  std::vector<numerics::Buffer<Complex>> out;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    NUVREL_PY_ASSIGN(views::View<Complex> v, views::as_array<Complex>(tangents[static_cast<Py_ssize_t>(k)]));
    auto count = element_count(arguments[k]);
    const bool single = count.ok() && *count == 1;
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> t, complex_tangent(v, arguments[k], single ? arguments[k] : output));
    out.push_back(std::move(t));
  }
  return out;
}

PyResult<numerics::Buffer<Complex>> output_cotangent(const views::View<Complex>& cotangent, const Shape& output) {
  if (!cotangent.has_shape(output) || !cotangent.all_of([](const Complex& c) { return isfinite(c); }))
    return cotangent_shape_error(output);
  Result<numerics::Buffer<Complex>> r = cotangent.to_buffer();
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return std::move(r).value();
}

PyResult<numerics::Buffer<Complex>> map_complex(numerics::Buffer<Complex> gradient, const Shape& output,
                                                const Shape& argument) {
  auto na = element_count(argument), no = element_count(output);
  if (!na.ok() || !no.ok()) return shape_error_to_exception(ShapeError::Overflow);
  if (gradient.size() == *na) return gradient;
  if (gradient.size() != *no || argument.size() > output.size())
    return shape_error_to_exception(ShapeError::IncompatibleShape);
  Result<numerics::Buffer<Complex>> r = numerics::alloc_buffer<Complex>(*na);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  numerics::Buffer<Complex> out = std::move(r).value();
  const std::size_t lead = output.size() - argument.size();
  // Element i of the output feeds the argument element at its index with
  // the broadcast axes dropped (leading axes, or extent-1 axes of the argument).
  std::vector<std::uint64_t> index(output.size(), 0);
  for (std::uint64_t i = 0; i < *no; ++i) {
    std::uint64_t j = 0;
    for (std::size_t k = lead; k < output.size(); ++k) {
      const std::uint64_t d = argument[k - lead];
      j = j * d + (d == 1 ? 0 : index[k]);
    }
    out[j] += gradient[i];
    for (std::size_t k = output.size(); k-- > 0;) {
      if (++index[k] < output[k]) break;
      index[k] = 0;
    }
  }
  return out;
}

PyResult<Ref> argument_cotangents(std::vector<numerics::Buffer<Complex>> gradients, const Shape& output,
                                  std::span<const Shape> arguments) {
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!tuple) return PyError::fetch();
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> g, map_complex(std::move(gradients[k]), output, arguments[k]));
    NUVREL_PY_ASSIGN(Ref a, convert::complex_output_array(std::move(g), arguments[k]));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), a.release());
  }
  return tuple;
}

}  // namespace nuvrel::py::broadcast
