// Conversion of Python arguments (bind.hpp matches them to the parameters).
// A failed conversion keeps its exception type and message and gets the note
// "while processing '{name}'".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvrel/numerics/complex.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::args {

PyResult<double> to_double(PyObject* o, const char* name);
PyResult<Complex> to_complex(PyObject* o, const char* name);
PyResult<std::int64_t> to_int64(PyObject* o, const char* name);
PyResult<std::int32_t> to_int32(PyObject* o, const char* name);
PyResult<std::uint64_t> to_uint64(PyObject* o, const char* name);
PyResult<std::uint32_t> to_uint32(PyObject* o, const char* name);
// An integer 0 to 255 (a polarization or an order byte).
PyResult<std::uint8_t> to_uint8(PyObject* o, const char* name);
PyResult<bool> to_bool(PyObject* o, const char* name);
// Any sequence but a str, as a fast sequence (a list or tuple).
PyResult<Ref> sequence(PyObject* o, const char* name);
// A sequence of non-negative integers (a shape); a str is refused.
PyResult<std::vector<std::uint64_t>> to_shape(PyObject* o, const char* name);

// The pending exception, noted with the argument's name (none for nullptr).
PyError noted(const char* name);
// OverflowError "out of range integral type conversion attempted", noted
// likewise: an integer that does not fit the argument's type.
PyError out_of_range(const char* name);

// The items of a sequence argument that is not a str, as a new fast
// sequence: TypeError "Can't extract `str` to `Vec`" or "expected a
// sequence, got {type}" otherwise.
PyResult<Ref> sequence(PyObject* o, const char* name);

// The items of such a sequence, each converted by `item` (PyObject* to
// PyResult<T>) in order; the first failure ends the conversion.
template <class T, class F>
PyResult<std::vector<T>> items(PyObject* o, const char* name, F&& item) {
  NUVREL_PY_ASSIGN(Ref seq, sequence(o, name));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    NUVREL_PY_ASSIGN(T v, item(PySequence_Fast_GET_ITEM(seq.get(), i)));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace nuvrel::py::args

#include "nuvrel/sf/legendre.hpp"

namespace nuvrel::py::args {

// "legendre", "pi" or "tau" (case-sensitive).
PyResult<special::AngularFunction> angular_function(PyObject* o, const char* name);

}  // namespace nuvrel::py::args

#include <array>

#include "nuvrel/coeffs/material.hpp"
#include "views.hpp"

namespace nuvrel::py::args {

// The coordinate change of the coordinate records, selected by its plain
// name from the core's table (the vector-form names are those of the vector
// front ends).
struct CoordinateTransform {
  std::uint8_t kind;
  const char* name;
  const char* vector_name;
};

// One of the eight names exactly, else ValueError "unknown coordinate transform".
PyResult<CoordinateTransform> coordinate_transform(PyObject* o, const char* name);

// Entry i is (epsilon[i], mu[i], kappa[i]); unequal lengths fail with
// "epsilon, mu and kappa must have equal lengths". Nothing else is checked.
PyResult<std::vector<coeffs::Material>> material_arrays(const views::View<Complex, 1>& epsilon,
                                                        const views::View<Complex, 1>& mu,
                                                        const views::View<Complex, 1>& kappa);

// Owned copies of radii, permittivities and positions ((N, 3) rows); the
// lengths are not compared here.
struct SphereClusterGeometry {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<std::array<double, 3>> positions;
};
PyResult<SphereClusterGeometry> sphere_cluster_geometry(const views::View<double, 1>& radii,
                                                        const views::View<Complex, 1>& epsilon,
                                                        const views::View<double, 2>& positions);

// The tangents of n sizes or radii and of the n + 1 materials, entry i of
// the materials being (epsilon[i], mu[i], kappa[i]) tangents.
struct LayeredTangents {
  numerics::Buffer<double> sizes;
  std::vector<coeffs::Material> materials;
};
PyResult<LayeredTangents> layered_tangents(std::uint64_t n, views::View<double> sizes, views::View<Complex> epsilon,
                                           views::View<Complex> mu, views::View<Complex> kappa);

}  // namespace nuvrel::py::args
