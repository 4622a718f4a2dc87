// Shapes of the broadcast family: the checks of the recorded shapes, the
// tangents of a `pushforward(*tangents)` and of named tangents, the output
// cotangent of a `pullback`, and the reduction of gradients to the shapes of
// broadcast arguments.
//
// A broadcast record function takes inputs flattened by its caller, the
// output `shape` and the `argument_shapes` of its differentiable inputs; its
// context keeps both. Its derivative methods then read:
//   pushforward: auto ts = split_tangents(tangents, arg_shapes, out_shape);  // one flat buffer per input
//   pullback:    auto w = output_cotangent(cotangent, out_shape);            // flat, row-major
//                return argument_cotangents(std::move(gradients), out_shape, arg_shapes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bind.hpp"
#include "convert.hpp"
#include "nuvrel/numerics/alloc.hpp"
#include "views.hpp"

namespace nuvrel::py::broadcast {

using Shape = convert::Shape;

inline constexpr const char* kShapeTooLarge = "broadcast shape is too large";

// The core error of a shape whose element count does not fit 64 bits.
inline Error shape_too_large() { return Error::invalid(kShapeTooLarge); }

// The product of the extents, first to last; fails at the first partial
// product beyond 2^64 - 1 (so (2^40, 2^40, 0) fails and (0, 2^40, 2^40) is 0).
Result<std::uint64_t> element_count(const Shape& shape);

// Every argument shape broadcasts to the output shape (NumPy's rules); the
// counts of all shapes are formed before any test.
PyStatus check_argument_shapes(const Shape& output, std::span<const Shape> arguments);
// The output shape holds as many elements as the inputs broadcast to (0 if
// any input is empty, else the longest).
PyStatus check_output_shape(const Shape& output, std::span<const std::uint64_t> lengths);

using convert::cotangent_shape_error;
using convert::tangent_shape_error;

// A tangent of exactly the argument shape with finite entries, broadcast to
// the target shape and copied in row-major order.
PyResult<numerics::Buffer<Complex>> complex_tangent(const views::View<Complex>& tangent, const Shape& argument,
                                                    const Shape& target);
PyResult<numerics::Buffer<double>> real_tangent(const views::View<double>& tangent, const Shape& argument,
                                                const Shape& target);

// The tangents of `pushforward(*tangents)`: one per argument, each through
// NumPy's asarray(..., complex128); an argument of one element keeps its own
// shape (one value), every other is broadcast to the output shape.
PyResult<std::vector<numerics::Buffer<Complex>>> split_tangents(const bind::Rest& tangents,
                                                                std::span<const Shape> arguments,
                                                                const Shape& output);

// The cotangent of `pullback(cotangent)`: exactly the output shape, finite,
// copied in row-major order.
PyResult<numerics::Buffer<Complex>> output_cotangent(const views::View<Complex>& cotangent, const Shape& output);

// A gradient over the output's elements summed over the axes along which the
// argument was broadcast, in the argument's shape (row-major). A gradient of
// the argument's own element count comes back unchanged; one that fits
// neither shape is a shape error.
PyResult<numerics::Buffer<Complex>> map_complex(numerics::Buffer<Complex> gradient, const Shape& output,
                                                const Shape& argument);
PyResult<numerics::Buffer<double>> map_real(numerics::Buffer<double> gradient, const Shape& output,
                                            const Shape& argument);

// The cotangents of a multi-argument pullback: a tuple of complex128 arrays,
// one per argument in order, each reduced to its argument's shape.
PyResult<Ref> argument_cotangents(std::vector<numerics::Buffer<Complex>> gradients, const Shape& output,
                                  std::span<const Shape> arguments);

}  // namespace nuvrel::py::broadcast

namespace nuvrel::py::convert {

// The tangent of a real input: a float64 array is used as it is; anything
// else goes through NumPy's asarray(..., complex128) and is accepted only
// when every imaginary part is exactly zero (ValueError "tangent of a real
// input must be real"; a NaN part is not zero), its `real` view being
// returned. Failures carry the note "while processing '{name}'" (the one
// of an imaginary part, also a note on the first element that has one). The
// caller checks the shape.
PyResult<views::View<double>> tangent_argument(PyObject* object, const char* name);
// That refusal, element `flat` (row-major) of the argument of that shape
// being the first with an imaginary part (`value`), with both notes.
PyError not_real(const char* name, const Shape& shape, std::uint64_t flat, Complex value);

// The tangent of a real scalar input taken as a number: a complex number or
// a NumPy number or array goes through `tangent_argument` first, so that an
// imaginary part is refused rather than dropped; then Python's float() of
// the value (a TypeError for a string or a list, as before). Finiteness is
// the caller's.
PyResult<double> real_tangent_number(PyObject* object, const char* name);

}  // namespace nuvrel::py::convert
