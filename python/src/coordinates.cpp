// Recorded coordinate transforms: coordinates_record, coordinates_context,
// vector_coordinates_record, vector_coordinates_context and their two
// contexts. The element loops are the core's (coordinates/records.hpp); this
// file checks and copies the arrays, and shapes the results.
#include <array>
#include <string>

#include "bind.hpp"
#include "broadcast.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/coordinates/records.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "special_args.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

using coordinates::Transform;
using convert::Shape;

// The `kind` argument as passed: a str, mapped to its transform after every
// argument is extracted.
struct KindText {
  // No reference is taken, so the value is good only while the caller's argument object lives.
  PyObject* text;  // borrowed
};

}  // namespace

template <>
struct bind::From<KindText> {
  // Checks the type alone. A str that names no known transform passes here and is refused later,
  // in `transform_of`.
  static PyResult<KindText> convert(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) {
      set_expected("a str", o);
      return args::noted(name);
    }
    return KindText{o};
  }
};

namespace {

PyResult<Transform> transform_of(const KindText& kind) {
  NUVREL_PY_ASSIGN(const args::CoordinateTransform t, args::coordinate_transform(kind.text, "kind"));
  // The cast relies on `args::CoordinateTransform` and `Transform` numbering the kinds alike, so a
  // change to one needs the same change to the other.
  return static_cast<Transform>(t.kind);
}

PyError last_axis_error() { return value_error("last axis must match coordinate dimension"); }

// The test for an empty shape must come first, because `back()` has no meaning for a scalar. With
// d = 3, (5, 3) and (3,) pass while (3, 5) and () do not.
bool ends_in(const Shape& s, int d) { return !s.empty() && s.back() == static_cast<std::uint64_t>(d); }

// Gives the record its own elements, so later writes to the caller's array cannot change a
// context. A failed copy becomes a Python exception.
template <class T>
PyResult<numerics::Buffer<T>> copy_of(const views::View<T>& v) {
  auto r = v.to_buffer();
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return std::move(r).value();
}

// ---- points ------------------------------------------------------------------

struct PointContext {
  coordinates::PointRecord record;
  // The record keeps the points as a flat buffer, so their shape has to be stored beside it to
  // shape the results.
  Shape shape;  // of the points, the values and the gradients
};

// Shared by `coordinates_record` and `coordinates_context`, so both accept the same input and
// build the same context. The kind is resolved first because it fixes the length the last axis
// must have, and that axis is checked before anything is copied.
PyResult<PointContext> point_inputs(const views::View<double>& points, const KindText& kind) {
  NUVREL_PY_ASSIGN(const Transform k, transform_of(kind));
  const Shape shape = points.shape();
  if (!ends_in(shape, coordinates::dimension(k))) return last_axis_error();
  PointContext c;
  NUVREL_PY_ASSIGN(c.record.points, copy_of(points));
  c.record.kind = k;
  c.shape = shape;
  return c;
}

// Both methods take the context as const and work from the stored points, so they may be called
// repeatedly and in either order.
struct CoordinatesBinding {
  using Core = PointContext;

  static PyResult<Ref> pushforward(const Core& c, PyObject* points_tangent) {
    NUVREL_PY_ASSIGN(views::View<double> view, convert::tangent_argument(points_tangent, "points_tangent"));
    // The two shapes are that of the argument and that of the output. They are the same here,
    // because points are not broadcast against anything.
    NUVREL_PY_ASSIGN(numerics::Buffer<double> t, broadcast::real_tangent(view, c.shape, c.shape));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> out,
                     core_call([&] { return coordinates::points_pushforward(c.record, {t.data(), t.size()}); }));
    return convert::real_output_array(std::move(out), c.shape);
  }

  static PyResult<Ref> pullback(const Core& c, PyObject* cotangent) {
    NUVREL_PY_ASSIGN(views::View<double> view, convert::real_cotangent_with_shape(cotangent, "cotangent", c.shape));
    // The core takes a pointer and a length, so the view, which may be strided, is copied into a
    // dense buffer first.
    NUVREL_PY_ASSIGN(numerics::Buffer<double> w, copy_of(view));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> out,
                     core_call([&] { return coordinates::points_pullback(c.record, {w.data(), w.size()}); }));
    return convert::real_output_array(std::move(out), c.shape);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"points_tangent"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

PyResult<Ref> coordinates_record(views::View<double> points, KindText kind) {
  NUVREL_PY_ASSIGN(PointContext c, point_inputs(points, kind));
  NUVREL_PY_ASSIGN(numerics::Buffer<double> values, core_call([&] { return coordinates::record_points(c.record); }));
  // The array is shaped from `c.shape`, so this has to come before the next line moves `c` into
  // the context object.
  NUVREL_PY_ASSIGN(Ref array, convert::real_output_array(std::move(values), c.shape));
  return classes::ContextClass<CoordinatesBinding>::record_tuple(std::move(array), std::move(c));
}

PyResult<Ref> coordinates_context(views::View<double> points, KindText kind) {
  // Applies the same checks and copies as `coordinates_record`, but the core is not called, so no
  // values are computed.
  NUVREL_PY_ASSIGN(PointContext c, point_inputs(points, kind));
  return classes::ContextClass<CoordinatesBinding>::new_object(std::move(c));
}

// ---- vectors -----------------------------------------------------------------

struct VectorContext {
  coordinates::VectorRecord record;
  Shape shape;                  // of the values
  // The pullback needs these to give each gradient the shape of its own argument instead of the
  // output's.
  std::array<Shape, 2> arguments;  // of the vectors, then of the points, before broadcasting
};

// Validates and copies the input for both the record and the context function. The arrays' own
// shapes are not consulted here: `shape` and `argument_shapes` describe the layout, and the
// buffers are matched to them by element count.
PyResult<VectorContext> vector_inputs(const views::View<Complex>& vectors, const views::View<double>& points,
                                      const KindText& kind, const Shape& shape,
                                      const recorded::ShapeList<2>& argument_shapes) {
  NUVREL_PY_ASSIGN(const Transform k, transform_of(kind));
  // The count is taken through a checked result, so a shape with too many elements is refused
  // before anything is sized from it.
  auto size = broadcast::element_count(shape);
  if (!size.ok()) return core_error_to_exception(std::move(size).error());
  const int d = coordinates::dimension(k);
  // The output and both arguments must end in the dimension of the transform. With d = 3, vectors
  // of shape (4, 3) and a point of shape (3,) may go with output (4, 3).
  if (!ends_in(shape, d) || !ends_in(argument_shapes.items[0], d) || !ends_in(argument_shapes.items[1], d))
    return last_axis_error();
  // The last axes agree at this point, and this call checks the argument shapes as a whole against
  // the output shape.
  NUVREL_PY_TRY(broadcast::check_argument_shapes(shape, argument_shapes.items));
  VectorContext c;
  // Each buffer must hold either one vector or the whole broadcast output. For shape (4, 3) and d
  // = 3 the size is 12, so buffers of 3 or 12 elements pass and one of 6 is refused, even if its
  // shape would broadcast.
  NUVREL_PY_ASSIGN(c.record.vectors, copy_of(vectors));
  NUVREL_PY_ASSIGN(c.record.points, copy_of(points));
  // The output is sized from `shape` alone when one vector and one point are
  // given; its allocation is checked in the core.
  for (std::uint64_t n : {c.record.vectors.size(), c.record.points.size()})
    if (n != static_cast<std::uint64_t>(d) && n != size.value())
      return value_error("coordinate inputs must be one vector or the broadcast output size");
  c.record.size = size.value();
  c.record.kind = k;
  c.shape = shape;
  c.arguments = argument_shapes.items;
  return c;
}

// As with points, the methods only read the context. What differs is that each argument has its
// own shape beside that of the output.
struct VectorCoordinatesBinding {
  using Core = VectorContext;

  static PyResult<Ref> pushforward(const Core& c, views::AsArray<Complex> vectors_tangent, PyObject* points_tangent) {
    NUVREL_PY_ASSIGN(views::View<double> pview, convert::tangent_argument(points_tangent, "points_tangent"));
    // Each tangent is paired with the shape of its own argument, index 0 for the vectors and 1 for
    // the points. Swapping the two would go unnoticed whenever both shapes are equal.
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> vt, broadcast::complex_tangent(vectors_tangent.view, c.arguments[0], c.shape));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> pt, broadcast::real_tangent(pview, c.arguments[1], c.shape));
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> out, core_call([&] {
                       return coordinates::vectors_pushforward(c.record, {vt.data(), vt.size()}, {pt.data(), pt.size()});
                     }));
    return convert::complex_output_array(std::move(out), c.shape);
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> w, broadcast::output_cotangent(cotangent.view, c.shape));
    NUVREL_PY_ASSIGN(coordinates::VectorGradients g,
                     core_call([&] { return coordinates::vectors_pullback(c.record, {w.data(), w.size()}); }));
    // The gradients arrive in the output shape and are mapped back to the shapes before
    // broadcasting. With output (4, 3) and one point of shape (3,), the points' gradient is
    // returned with shape (3,).
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> gv, broadcast::map_complex(std::move(g.vectors), c.shape, c.arguments[0]));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> gp, broadcast::map_real(std::move(g.points), c.shape, c.arguments[1]));
    NUVREL_PY_ASSIGN(Ref av, convert::complex_output_array(std::move(gv), c.arguments[0]));
    NUVREL_PY_ASSIGN(Ref ap, convert::real_output_array(std::move(gp), c.arguments[1]));
    // The order, vectors and then points, is that of the arguments of `pushforward` and of the
    // record function.
    return convert::tuple_of_refs(std::move(av), std::move(ap));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"vectors_tangent", "points_tangent"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

PyResult<Ref> vector_coordinates_record(views::View<Complex> vectors, views::View<double> points, KindText kind,
                                        Shape shape, recorded::ShapeList<2> argument_shapes) {
  NUVREL_PY_ASSIGN(VectorContext c, vector_inputs(vectors, points, kind, shape, argument_shapes));
  NUVREL_PY_ASSIGN(numerics::Buffer<Complex> values, core_call([&] { return coordinates::record_vectors(c.record); }));
  // `c.shape` is read here, before `c` is moved into the context on the next line.
  NUVREL_PY_ASSIGN(Ref array, convert::complex_output_array(std::move(values), c.shape));
  return classes::ContextClass<VectorCoordinatesBinding>::record_tuple(std::move(array), std::move(c));
}

PyResult<Ref> vector_coordinates_context(views::View<Complex> vectors, views::View<double> points, KindText kind,
                                         Shape shape, recorded::ShapeList<2> argument_shapes) {
  // Input is checked exactly as for the record function, so wrong shapes fail here and not at the
  // first pushforward or pullback.
  NUVREL_PY_ASSIGN(VectorContext c, vector_inputs(vectors, points, kind, shape, argument_shapes));
  return classes::ContextClass<VectorCoordinatesBinding>::new_object(std::move(c));
}

}  // namespace

// The docstrings name the core's transforms sf::coordinates::point and
// ::vector; here they are coordinates::point and coordinates::vector.

namespace {

module::Classes class_list{
    {"CoordinatesContext",
     "The context of `coordinates_record`: a copy of the points, whose shape the\n"
     "values and the gradients share.",
     Group::Coordinates, &classes::ContextClass<CoordinatesBinding>::impl},
    {"VectorCoordinatesContext", "The context of `vector_coordinates_record`: copies of the vectors and the points.",
     Group::Coordinates, &classes::ContextClass<VectorCoordinatesBinding>::impl},
};

// The listed names follow the order of the C++ parameters, so reordering the parameters of a
// function means reordering its names here.
module::Functions function_list{
    {Group::Coordinates, bind::function<py::coordinates_record>(
        "coordinates_record", {"points", "kind"},
        "Record points in another coordinate system: `special::coordinates::point`.")},
    {Group::Coordinates, bind::function<py::coordinates_context>(
        "coordinates_context", {"points", "kind"},
        "Restore an input-only point context without evaluating converted coordinates.")},
    {Group::Coordinates, bind::function<py::vector_coordinates_record>(
        "vector_coordinates_record", {"vectors", "points", "kind", "shape", "argument_shapes"},
        "Record vector components in another coordinate system: `special::coordinates::vector`.")},
    {Group::Coordinates, bind::function<py::vector_coordinates_context>(
        "vector_coordinates_context", {"vectors", "points", "kind", "shape", "argument_shapes"},
        "Restore an input-only vector context without evaluating converted vectors.")},
};

}  // namespace

}  // namespace nuvrel::py
