// The binding of the recorded special functions (special.cpp, integrals.cpp):
// one context class per family, holding the core's derivative context with
// the output shape and the recorded shape of each differentiated input. A
// family is a traits struct F:
//
//   struct F {
//     using Context = sf::BesselDerivativeContext;
//     static constexpr std::size_t inputs = 1;   // differentiated inputs, in tangent order
//     static Result<Values> pushforward(const Context&, const std::vector<Tangent>& tangents);
//     static Result<std::array<Values, inputs>> pullback(const Context&, std::span<const Complex> cotangent);
//   };
//
// and Recorded<F> is the class's binding (classes.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/basis/basis.hpp"
#include "nuvrel/sf/recorded.hpp"
#include "nuvrel/vectorwaves/kernel.hpp"
#include "views.hpp"

namespace nuvrel::py::recorded {

using convert::Shape;
using sf::Values;
using Tangent = numerics::Buffer<Complex>;
using VReal = views::View<double, 1>;
using VComplex = views::View<Complex, 1>;
using VOrders = views::View<std::int32_t, 1>;

template <class F>
struct Core {
  typename F::Context context;
  Shape shape;
  std::array<Shape, F::inputs> argument_shapes;
};

template <class T>
std::span<const T> span_of(const numerics::Buffer<T>& b) {
  return {b.data(), b.size()};
}

// An owned copy of a one-dimensional array argument, in index order.
template <class T>
std::vector<T> copy(const views::View<T, 1>& v) {
  return v.to_vector();
}

// A core result, its error raised as the matching exception.
template <class T>
PyResult<T> checked(Result<T> r) {
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  return std::move(r).value();
}

// A family with one differentiated input, from its core pushforward and pullback.
template <class C, Result<Values> (*Push)(const C&, std::span<const Complex>),
          Result<Values> (*Pull)(const C&, std::span<const Complex>)>
struct OneInput {
  using Context = C;
  static constexpr std::size_t inputs = 1;
  static Result<Values> pushforward(const C& c, const std::vector<Tangent>& t) { return Push(c, span_of(t[0])); }
  static Result<std::array<Values, 1>> pullback(const C& c, std::span<const Complex> w) {
    NUVREL_ASSIGN(Values g, Pull(c, w));
    return std::array<Values, 1>{std::move(g)};
  }
};

template <class F>
struct Recorded {
  using Core = recorded::Core<F>;
  using Class = classes::ContextClass<Recorded>;

  static PyResult<Ref> pushforward(const Core& c, bind::Rest tangents) {
    NUVREL_PY_ASSIGN(std::vector<Tangent> ts, broadcast::split_tangents(tangents, c.argument_shapes, c.shape));
    NUVREL_PY_ASSIGN(Values v, core_call([&] { return F::pushforward(c.context, ts); }));
    return convert::complex_output_array(std::move(v), c.shape);
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    views::View<Complex> view = std::move(cotangent.view);
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> w, broadcast::output_cotangent(view, c.shape));
    NUVREL_PY_ASSIGN(auto gradients, core_call([&] { return F::pullback(c.context, span_of(w)); }));
    if constexpr (F::inputs == 1) {
      NUVREL_PY_ASSIGN(numerics::Buffer<Complex> g,
                       broadcast::map_complex(std::move(gradients[0]), c.shape, c.argument_shapes[0]));
      return convert::complex_output_array(std::move(g), c.argument_shapes[0]);
    } else {
      std::vector<numerics::Buffer<Complex>> gs;
      for (auto& g : gradients) gs.push_back(std::move(g));
      return broadcast::argument_cotangents(std::move(gs), c.shape, c.argument_shapes);
    }
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"*tangents"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }

  // The record pair of a record form: the values in the output shape and a
  // new context.
  static PyResult<Ref> record_pair(sf::Recorded<typename F::Context> r, Shape shape,
                                   std::array<Shape, F::inputs> argument_shapes) {
    NUVREL_PY_ASSIGN(Ref values, convert::complex_output_array(std::move(r.values), shape));
    return Class::record_tuple(std::move(values), Core{std::move(r.context), std::move(shape),
                                                       std::move(argument_shapes)});
  }

  static PyResult<Ref> context_object(typename F::Context context, Shape shape,
                                      std::array<Shape, F::inputs> argument_shapes) {
    return Class::new_object(Core{std::move(context), std::move(shape), std::move(argument_shapes)});
  }
};

// The steps every broadcast record form shares after its own conversions and
// selector: the argument-shape check, then the core record with the lock
// released, then the pair. `evaluate()` returns the core's Recorded value.
template <class F, class E>
PyResult<Ref> record_form(const Shape& shape, std::array<Shape, F::inputs> argument_shapes, E&& evaluate) {
  NUVREL_PY_TRY(broadcast::check_argument_shapes(shape, argument_shapes));
  NUVREL_PY_ASSIGN(auto r, core_call(std::forward<E>(evaluate)));
  return Recorded<F>::record_pair(std::move(r), shape, std::move(argument_shapes));
}

// The steps of a context form after its output-shape check, copies and
// selector: the core context (no evaluation), then the argument-shape check.
template <class F, class B>
PyResult<Ref> context_form(const Shape& shape, std::array<Shape, F::inputs> argument_shapes, B&& build) {
  NUVREL_PY_ASSIGN(auto context, checked(build()));
  NUVREL_PY_TRY(broadcast::check_argument_shapes(shape, argument_shapes));
  return Recorded<F>::context_object(std::move(context), shape, std::move(argument_shapes));
}

// A scalar form: one element evaluated with the lock held (or released when
// `release` says so), returned as a zero-dimensional array with a context of
// empty shapes.
template <class F, class E>
PyResult<Ref> scalar_form(E&& evaluate, bool release = false) {
  auto r = release ? without_gil(std::forward<E>(evaluate)) : evaluate();
  NUVREL_PY_ASSIGN(auto rec, checked(std::move(r)));
  return Recorded<F>::record_pair(std::move(rec), Shape{}, std::array<Shape, F::inputs>{});
}

// Sequences of a fixed length and tuples (args.hpp).
using args::fixed_sequence;
using args::fixed_tuple;

// `arguments`: exactly N one-dimensional complex128 arrays, copied.
template <std::size_t N>
struct ComplexArguments {
  std::array<std::vector<Complex>, N> items;
};

// `position`: a sequence of exactly three floats.
struct Position {
  std::array<double, 3> xyz;
};

// A wave label: a tuple (a list is refused) of three ints (l, m, pol), l and
// m in 32 bits, pol in 0..255 (OverflowError otherwise).
PyResult<vectorwaves::WaveLabel> label_of(PyObject* o, const char* name);
// A (kz, m, pol) tuple as a cylindrical mode (kz any float-convertible object).
PyResult<basis::CylindricalMode> cylindrical_label_of(PyObject* o, const char* name);

// `argument_shapes`: a sequence of exactly N shapes.
template <std::size_t N>
struct ShapeList {
  std::array<Shape, N> items;
};

}  // namespace nuvrel::py::recorded

namespace nuvrel::py::bind {
template <std::size_t N>
struct From<recorded::ShapeList<N>> {
  static PyResult<recorded::ShapeList<N>> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(auto items, (From<std::array<recorded::Shape, N>>::convert(o, name)));
    return recorded::ShapeList<N>{std::move(items)};
  }
};
template <std::size_t N>
struct From<recorded::ComplexArguments<N>> {
  static PyResult<recorded::ComplexArguments<N>> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(const args::Items seq, recorded::fixed_sequence(o, name, static_cast<Py_ssize_t>(N)));
    recorded::ComplexArguments<N> out;
    std::size_t j = 0;
    NUVREL_PY_TRY(seq.each(name, [&](PyObject* item) -> PyStatus {
      NUVREL_PY_ASSIGN(auto v, (views::View<Complex, 1>::from(item, name)));
      out.items[j++] = recorded::copy(v);
      return Unit{};
    }));
    return out;
  }
};
template <>
struct From<recorded::Position> {
  static PyResult<recorded::Position> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(auto xyz, (From<std::array<double, 3>>::convert(o, name)));
    return recorded::Position{xyz};
  }
};
}  // namespace nuvrel::py::bind
