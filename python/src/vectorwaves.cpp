// Recorded vector waves: vector_wave_record, vector_wave_context and
// VectorWaveContext. The caller passes every argument flattened (length 1 or
// n) with the output shape and each argument's shape before broadcasting;
// tangents and cotangents are exchanged in those shapes.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "bind.hpp"
#include "broadcast.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/vectorwaves/arrays.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

using convert::Shape;
using vectorwaves::WaveLabel;
using enum vectorwaves::WaveFamily;

// What a function name selects.
struct WaveFunction {
  vectorwaves::WaveFamily family;
  std::size_t count;  // arguments read, in slot order
  bool scalar;        // sph_harm: one value per element
};

struct NamedFunction {
  const char* name;
  WaveFunction f;
};

// The names carry more than their rows do: wave_inputs takes the polarization from the last letter
// and clears outgoing on "_r", so a new name has to fit both readings. A count may not exceed 6,
// the number of slots.
constexpr NamedFunction kFunctionTable[] = {
    {"vsh_X", {kX, 2, false}},
    {"vsh_Y", {kY, 2, false}},
    {"vsh_Z", {kZ, 2, false}},
    {"sph_harm", {kZ, 2, true}},
    {"vsw_M", {kSpherical, 3, false}},
    {"vsw_N", {kSpherical, 3, false}},
    {"vsw_A", {kSpherical, 3, false}},
    {"vsw_rM", {kSpherical, 3, false}},
    {"vsw_rN", {kSpherical, 3, false}},
    {"vsw_rA", {kSpherical, 3, false}},
    {"vcw_M", {kCylindrical, 4, false}},
    {"vcw_N", {kCylindrical, 5, false}},
    {"vcw_A", {kCylindrical, 5, false}},
    {"vcw_rM", {kCylindrical, 4, false}},
    {"vcw_rN", {kCylindrical, 5, false}},
    {"vcw_rA", {kCylindrical, 5, false}},
    {"vpw_M", {kPlane, 6, false}},
    {"vpw_N", {kPlane, 6, false}},
    {"vpw_A", {kPlane, 6, false}},
};

// ---- converted arguments ----------------------------------------------------------------------

struct FunctionText {
  // A type of its own, like the three after it, so that bind::From can choose the conversion by
  // the parameter's type.
  std::string text;
};
struct LabelList {
  std::vector<WaveLabel> items;
};
struct ArgumentList {
  std::vector<views::View<Complex, 1>> items;
};
struct ShapeSequence {
  std::vector<Shape> items;
};

using recorded::label_of;

// Shapes in the order of the arguments.
struct VectorWaveCore {
  // Built from copies of the arguments, not from views of the caller's arrays, so later writes to
  // those arrays do not reach the derivatives.
  vectorwaves::VectorWaveInputs inputs;
  Shape shape;
  // Shapes before broadcasting, one for each argument the function reads; pullback uses their
  // count to stop before the filled slots.
  std::vector<Shape> argument_shapes;
  bool scalar = false;
};

}  // namespace

template <>
struct bind::From<FunctionText> {
  static PyResult<FunctionText> convert(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) {
      set_expected("a str", o);
      return args::noted(name);
    }
    // The explicit size keeps a str with an embedded null at full length, so it cannot pass for
    // the table name before the null. A str without a UTF-8 form, such as a lone surrogate, gives
    // a null pointer with the Python exception already set.
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &size);
    if (s == nullptr) return args::noted(name);
    return FunctionText{std::string(s, static_cast<std::size_t>(size))};
  }
};
template <>
struct bind::From<LabelList> {
  // The polarization read here is provisional: wave_inputs overwrites it unless the function name
  // ends in A.
  static PyResult<LabelList> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(auto items, args::items<WaveLabel>(o, name, [&](PyObject* item) { return label_of(item, name); }));
    return LabelList{std::move(items)};
  }
};
template <>
struct bind::From<ArgumentList> {
  static PyResult<ArgumentList> convert(PyObject* o, const char* name) {
    using Argument = views::View<Complex, 1>;
    NUVREL_PY_ASSIGN(auto items,
                     args::items<Argument>(o, name, [&](PyObject* item) { return Argument::from(item, name); }));
    return ArgumentList{std::move(items)};
  }
};
template <>
struct bind::From<ShapeSequence> {
  static PyResult<ShapeSequence> convert(PyObject* o, const char* name) {
    auto shape = [name](PyObject* item) { return args::to_shape(item, name); };
    NUVREL_PY_ASSIGN(auto items, args::items<Shape>(o, name, shape));
    return ShapeSequence{std::move(items)};
  }
};

namespace {

PyResult<std::vector<Complex>> owned(const views::View<Complex, 1>& v) { return v.to_vector(); }

// The checks both module functions share, in order: the name, the argument
// count, the shapes, the labels' polarizations, the copies, the lengths.
PyResult<VectorWaveCore> wave_inputs(const FunctionText& function, LabelList labels, const ArgumentList& arguments,
                                     Shape shape, ShapeSequence argument_shapes) {
  const WaveFunction* f = nullptr;
  // No break is needed, since the names are distinct and at most one row matches. The pointer
  // stays valid because the table is constexpr at namespace scope.
  for (const NamedFunction& row : kFunctionTable)
    if (function.text == row.name) f = &row.f;
  if (f == nullptr) return value_error("unknown vector-wave function");
  // Both lists are held to the row's count, at most 6, so the slot loops below index neither of
  // them out of range.
  if (arguments.items.size() != f->count || argument_shapes.items.size() != f->count)
    return value_error("wave arguments must match the function");
  NUVREL_PY_TRY(broadcast::check_argument_shapes(shape, argument_shapes.items));
  const std::string_view name = function.text;
  const char last = name.back();
  // Only names ending in A keep the polarization of each label. N sets 1 and every other ending
  // sets 0: vsw_rN gives 1, while vsw_M, vsh_X and sph_harm give 0.
  if (last != 'A')
    for (WaveLabel& w : labels.items) w.pol = last == 'N' ? 1 : 0;
  std::array<std::vector<Complex>, 6> slots;
  for (std::size_t j = 0; j < 6; ++j) {
    if (j < f->count) {
      NUVREL_PY_ASSIGN(slots[j], owned(arguments.items[j]));
    } else {
      // A slot the function does not read holds a single zero, which broadcasts like a scalar. For
      // vcw_M, with a count of 4, these are slots 4 and 5.
      slots[j] = {Complex{0.0, 0.0}};
    }
  }
  // The label count comes first, then the six slot lengths. They must be taken here, because the
  // labels and slots are moved away below.
  std::array<std::uint64_t, 7> lengths{labels.items.size()};
  for (std::size_t j = 0; j < 6; ++j) lengths[j + 1] = slots[j].size();
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  // vsw_rN contains "_r" and gives false; vsw_N gives true. Names without such a pair, sph_harm
  // and the vsh and vpw names among them, also give true.
  const bool outgoing = name.find("_r") == std::string_view::npos;
  auto in = vectorwaves::check_wave_arrays(f->family, outgoing, std::move(labels.items), std::move(slots), last == 'A');
  if (!in.ok()) return core_error_to_exception(std::move(in).error());
  return VectorWaveCore{std::move(in).value(), std::move(shape), std::move(argument_shapes.items), f->scalar};
}

// The values (or tangents) as an array: shape + [3], or for sph_harm -i
// times the first component in the output shape.
PyResult<Ref> wave_array(const vectorwaves::Vectors& v, const VectorWaveCore& c) {
  const std::uint64_t n = v.size();
  auto buffer = numerics::alloc_buffer<Complex>(c.scalar ? n : 3 * n);
  if (!buffer.ok()) return core_error_to_exception(std::move(buffer).error());
  numerics::Buffer<Complex> out = std::move(buffer).value();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (c.scalar) {
      const Complex a = v[i][0];
      // The full product of a with (-0.0, -1): 2 + 3i becomes 3 - 2i. The terms with -0.0 look
      // idle but decide the sign of a zero result and turn an infinite component into NaN in the
      // other one, so dropping them changes values.
      out[i] = Complex{a.re * -0.0 + a.im, a.im * -0.0 - a.re};
    } else {
      // The three components of an element lie side by side, matching the trailing axis of 3
      // appended to the shape below.
      for (int k = 0; k < 3; ++k) out[3 * i + k] = v[i][k];
    }
  }
  // A copy, since the core's own shape must stay without the component axis for later derivative
  // calls.
  Shape shape = c.shape;
  if (!c.scalar) shape.push_back(3);
  return convert::complex_output_array(std::move(out), shape);
}

struct VectorWaveBinding {
  using Core = VectorWaveCore;

  static PyResult<Ref> pushforward(const Core& c, bind::Rest tangents) {
    NUVREL_PY_ASSIGN(std::vector<numerics::Buffer<Complex>> ts,
                     broadcast::split_tangents(tangents, c.argument_shapes, c.shape));
    // Static, so the spans made from it below never point at a dead local.
    static const Complex zero{0.0, 0.0};
    std::array<std::span<const Complex>, 6> spans;
    // Slots past the function's arguments get one zero as tangent, the counterpart of the filler
    // value that wave_inputs put there.
    for (std::size_t j = 0; j < 6; ++j)
      spans[j] = j < ts.size() ? std::span<const Complex>(ts[j].data(), ts[j].size()) : std::span<const Complex>(&zero, 1);
    NUVREL_PY_ASSIGN(vectorwaves::Vectors v, core_call([&] { return vectorwaves::vector_wave_pushforward(c.inputs, spans); }));
    return wave_array(v, c);
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    // The cotangent has the shape of the values that wave_array returns, with the component axis
    // except for sph_harm.
    Shape expected = c.shape;
    if (!c.scalar) expected.push_back(3);
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> w, broadcast::output_cotangent(cotangent.view, expected));
    // The trailing axis of 3 makes the division exact: 12 numbers are 4 elements.
    const std::uint64_t n = c.scalar ? w.size() : w.size() / 3;
    numerics::Buffer<Complex> triples;
    // The scalar value came from component 0 alone, so its cotangent goes back to that component,
    // at index 3 * i of the triples.
    if (c.scalar) {
      // The conjugate of the -i applied to the values.
      auto b = numerics::alloc_buffer<Complex>(3 * n);
      if (!b.ok()) return core_error_to_exception(std::move(b).error());
      triples = std::move(b).value();
      for (std::uint64_t i = 0; i < n; ++i) triples[3 * i] = mul_i(w[i]);
    } else {
      triples = std::move(w);
    }
    NUVREL_PY_ASSIGN(auto g, core_call([&] {
                       return vectorwaves::vector_wave_pullback(c.inputs, {triples.data(), triples.size()}, n);
                     }));
    std::vector<numerics::Buffer<Complex>> gs;
    // Only the gradients of arguments the caller passed are kept; those of the filler slots are
    // dropped. For vsh_X the first two of six remain.
    for (std::size_t j = 0; j < c.argument_shapes.size(); ++j) gs.push_back(std::move(g[j]));
    // Passes the broadcast shape along with the original ones, because each cotangent is returned
    // in its argument's shape before broadcasting.
    return broadcast::argument_cotangents(std::move(gs), c.shape, c.argument_shapes);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"*tangents"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using WaveClass = classes::ContextClass<VectorWaveBinding>;

PyResult<Ref> vector_wave_record(FunctionText function, LabelList labels, ArgumentList arguments, Shape shape,
                                 ShapeSequence argument_shapes) {
  NUVREL_PY_ASSIGN(VectorWaveCore c,
                   wave_inputs(function, std::move(labels), arguments, std::move(shape), std::move(argument_shapes)));
  NUVREL_PY_ASSIGN(vectorwaves::Vectors v, core_call([&] { return vectorwaves::vector_wave_array(c.inputs); }));
  // The values need c for the shape and the scalar flag, so they are made before c is moved into
  // the context.
  NUVREL_PY_ASSIGN(Ref values, wave_array(v, c));
  return WaveClass::record_tuple(std::move(values), std::move(c));
}

PyResult<Ref> vector_wave_context(FunctionText function, LabelList labels, ArgumentList arguments, Shape shape,
                                  ShapeSequence argument_shapes) {
  // The same checks and copies as in vector_wave_record, so both functions refuse the same
  // arguments and a context made here holds the same core as a recorded one.
  NUVREL_PY_ASSIGN(VectorWaveCore c,
                   wave_inputs(function, std::move(labels), arguments, std::move(shape), std::move(argument_shapes)));
  return WaveClass::new_object(std::move(c));
}

module::Classes class_list{
    {"VectorWaveContext", nullptr, Group::VectorWaves, &WaveClass::impl},
};

// The argument names stand in the parameter order of the C++ functions, so a reordering has to be
// made in both places.
module::Functions function_list{
    {Group::VectorWaves, bind::function<py::vector_wave_context>(
        "vector_wave_context", {"function", "labels", "arguments", "shape", "argument_shapes"},
        "Reconstruct vector-wave derivative inputs without evaluating the waves.")},
    {Group::VectorWaves, bind::function<py::vector_wave_record>(
        "vector_wave_record", {"function", "labels", "arguments", "shape", "argument_shapes"},
        "Record vector spherical harmonics or vector waves: `vectorwaves::vector_wave_array`.")},
};

}  // namespace

}  // namespace nuvrel::py
