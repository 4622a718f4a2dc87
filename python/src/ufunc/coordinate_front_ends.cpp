// The coordinate front ends car2cyl ... vsph2cyl: a single point (and
// vector) is transformed here with the interpreter lock held; every other
// call goes unchanged to the registered ufunc of the same name.
#include "../bind.hpp"
#include "../call.hpp"
#include "../registry.hpp"
#include "../views.hpp"
#include "fast_paths.hpp"
#include "ffi.hpp"
#include "nuvrel/coordinates/coordinates.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc::fast_paths {

namespace {

using coordinates::Transform;

// Slots alternate between point and vector functions, beginning at car2cyl: the transform numbered
// 3 has its point function at offset 6 and its vector function at offset 7. Slot must therefore
// list the transforms in the order of Transform.
Slot point_slot(Transform k) { return static_cast<Slot>(static_cast<std::size_t>(Slot::car2cyl) + 2 * static_cast<std::size_t>(k)); }
Slot vector_slot(Transform k) { return static_cast<Slot>(static_cast<std::size_t>(point_slot(k)) + 1); }

// The dispatcher of a transform and its vector twin; vector is null for the
// point function.
template <Transform K>
PyResult<Ref> transform(PyObject* vector, PyObject* points, const bind::Rest& rest, const bind::Keywords& keywords) {
  // The same count serves for reading the input and for sizing the result.
  constexpr int d = coordinates::dimension(K);
  // Any further positional or keyword argument is a ufunc option, which only the registered ufunc
  // handles, so the short path is left at once.
  if (rest.size == 0 && keywords.items.empty()) {
    // Tells two kinds of empty result apart: the helpers set it to an array whose memory cannot be
    // read, which is an error, and leave it null when the input is merely not a single point,
    // which goes on to the ufunc.
    PyArrayObject* unreadable = nullptr;
    if (auto p = single_real_components(points, d, unreadable)) {
      if (vector == nullptr) {
        Result<coordinates::Point> q = coordinates::point(*p, K);
        if (!q.ok()) return core_error_to_exception(std::move(q).error());
        return small_real_array(q.value().data(), d);
      }
      // (read after the points' items converted, which may have freed its memory)
      if (auto v = single_real_components(vector, d, unreadable)) {
        // Real components are tried first, so a real vector gives a real result; the complex form
        // is tried only when that fails.
        Result<coordinates::Vector<double>> w = coordinates::vector(*v, *p, K);
        if (!w.ok()) return core_error_to_exception(std::move(w).error());
        return small_real_array(w.value().data(), d);
      }
      // Skipped once an array was found unreadable, so that the error below still reports that
      // array.
      if (auto v = unreadable ? std::nullopt : single_complex_components(vector, d, unreadable)) {
        Result<coordinates::ComplexVector> w = coordinates::vector(*v, *p, K);
        if (!w.ok()) return core_error_to_exception(std::move(w).error());
        return small_complex_array(w.value().data(), d);
      }
      // The points were already read at this stage, so the array at fault belongs to the vector.
      // The check after this block is reached with a non-null pointer only when the points failed.
      if (unreadable) return views::unreadable_error(unreadable, "vector");
    }
    if (unreadable) return views::unreadable_error(unreadable, "points");
  }
  if (vector == nullptr) return call_registered(point_slot(K), {points}, rest, keywords);
  // (the items converted above may have freed an array NumPy reads)
  for (auto [o, name] : {std::pair{vector, "vector"}, std::pair{points, "points"}})
    if (PyArray_Check(o) && !views::readable_now(reinterpret_cast<PyArrayObject*>(o)))
      return views::unreadable_error(reinterpret_cast<PyArrayObject*>(o), name);
  // The ufunc takes the vector before the points, unlike the core's own call order of reading
  // points first.
  return call_registered(vector_slot(K), {vector, points}, rest, keywords);
}

template <Transform K>
PyResult<Ref> point_front_end(PyObject* points, bind::Rest args, bind::Keywords kwargs) {
  // The null vector selects the point function inside the shared dispatcher.
  return transform<K>(nullptr, points, args, kwargs);
}

// Each point is checked before its vector: a text names its own argument.
template <Transform K>
PyResult<Ref> vector_front_end(PyObject* vector, PyObject* points, bind::Rest args, bind::Keywords kwargs) {
  PyResult<Ref> r = transform<K>(vector, points, args, kwargs);
  if (r.ok()) return r;
  // The texts are compared whole with the core's messages, so rewording one there would silently
  // lose its note. The empty string means there is nothing to add for any other error.
  return infinite_explained(std::move(r).error(), [&](const std::string& text) -> std::string {
    if (text == "coordinates must be finite") return convert::infinite_argument_note("points", points);
    if (text == "vector components must be finite") return convert::infinite_argument_note("vector", vector);
    return {};
  });
}

}  // namespace

}  // namespace nuvrel::py::ufunc::fast_paths

namespace nuvrel::py {

namespace {

// One row yields two functions, for example car2cyl and vcar2cyl. The parsed name is a template
// argument and so must be a constant: a misspelled one would dereference an empty optional and
// fail to compile. From, from and to must be string literals, because they are joined to the
// neighbouring text.
#define NUVREL_COORDINATE_ROWS(name, From, from, to)                                                             \
  {Group::ScalarsAndFrontEnds,                                                                                   \
   bind::function<ufunc::fast_paths::point_front_end<*coordinates::parse_transform(#name)>>(                     \
       #name, {"points", "*args", "**kwargs"},                                                                     \
       "Transform " from " points to " to " coordinates.\n\n"                                                    \
       "The last axis holds the components; ufunc options are supported.\n\n"                                    \
       "Mirrors ``nuvrel.special." #name "``.\n\nDifferences from nuvrel: ``ValueError`` for non-finite input.")}, \
  {Group::ScalarsAndFrontEnds,                                                                                   \
   bind::function<ufunc::fast_paths::vector_front_end<*coordinates::parse_transform(#name)>>(                    \
       "v" #name, {"vector", "points", "*args", "**kwargs"},                                                     \
       "Transform vector components from the " from " to the " to " basis.\n\n"                                 \
       "Positions are given in the input coordinate system; the last axis\n"                                    \
       "holds the components and ufunc options are supported.\n\n"                                             \
       "Mirrors ``nuvrel.special.v" #name "``.\n\nDifferences from nuvrel: ``ValueError`` for non-finite input.")},
// The list of transforms is expanded through the row macro, so a transform added there gains both
// of its front ends here.
module::Functions function_list{NUVREL_COORDINATE_TRANSFORMS(NUVREL_COORDINATE_ROWS)};
#undef NUVREL_COORDINATE_ROWS

}  // namespace

}  // namespace nuvrel::py
