#include "args.hpp"

#include <climits>
#include <cstring>

namespace nuvrel::py::args {

PyError noted(const char* name) {
  return name != nullptr ? with_argument_note(PyError::fetch(), name) : PyError::fetch();
}

PyError out_of_range(const char* name) {
  PyError e(PyExc_OverflowError, "out of range integral type conversion attempted");
  return name != nullptr ? with_argument_note(std::move(e), name) : std::move(e);
}

PyResult<Ref> sequence(PyObject* o, const char* name) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return noted(name);
  }
  if (!PySequence_Check(o)) {
    set_expected("a sequence", o);
    return noted(name);
  }
  Ref seq(PySequence_Fast(o, ""));
  if (!seq) return noted(name);
  return seq;
}

PyResult<double> to_double(PyObject* o, const char* name) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return noted(name);
  return v;
}

PyResult<Complex> to_complex(PyObject* o, const char* name) {
  const Py_complex c = PyComplex_AsCComplex(o);
  if (c.real == -1.0 && PyErr_Occurred()) return noted(name);
  return Complex{c.real, c.imag};
}

PyResult<std::int64_t> to_int64(PyObject* o, const char* name) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return noted(name);
  return static_cast<std::int64_t>(v);
}

PyResult<std::int32_t> to_int32(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(std::int64_t v, to_int64(o, name));
  if (v < INT32_MIN || v > INT32_MAX) return out_of_range(name);
  return static_cast<std::int32_t>(v);
}

PyResult<std::uint64_t> to_uint64(PyObject* o, const char* name) {
  Ref idx(PyNumber_Index(o));
  if (!idx) return noted(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return noted(name);
  return static_cast<std::uint64_t>(v);
}

PyResult<std::uint32_t> to_uint32(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(std::uint64_t v, to_uint64(o, name));
  if (v > UINT32_MAX) return out_of_range(name);
  return static_cast<std::uint32_t>(v);
}

PyResult<std::uint8_t> to_uint8(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(std::int64_t v, to_int64(o, name));
  if (v < 0 || v > 255) return out_of_range(name);
  return static_cast<std::uint8_t>(v);
}

PyResult<std::vector<std::uint64_t>> to_shape(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(Ref seq, sequence(o, name));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::uint64_t> shape;
  shape.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    NUVREL_PY_ASSIGN(std::uint64_t d, to_uint64(PySequence_Fast_GET_ITEM(seq.get(), i), name));
    shape.push_back(d);
  }
  return shape;
}

PyResult<bool> to_bool(PyObject* o, const char* name) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's bool scalar counts too.
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool") == 0 || std::strcmp(Py_TYPE(o)->tp_name, "numpy.bool_") == 0)
    return PyObject_IsTrue(o) == 1;
  set_expected("a bool", o);
  return noted(name);
}

}  // namespace nuvrel::py::args

namespace nuvrel::py::args {

PyResult<special::AngularFunction> angular_function(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    set_expected("a str", o);
    return noted(name);
  }
  const char* s = PyUnicode_AsUTF8(o);
  if (s == nullptr) return noted(name);
  if (std::strcmp(s, "legendre") == 0) return special::AngularFunction::Legendre;
  if (std::strcmp(s, "pi") == 0) return special::AngularFunction::Pi;
  if (std::strcmp(s, "tau") == 0) return special::AngularFunction::Tau;
  return value_error("invalid angular function");
}

}  // namespace nuvrel::py::args

#include "convert.hpp"
#include "nuvrel/coordinates/coordinates.hpp"

namespace nuvrel::py::args {

PyResult<CoordinateTransform> coordinate_transform(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    set_expected("a str", o);
    return noted(name);
  }
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &size);
  if (s == nullptr) return noted(name);
  const auto kind = coordinates::parse_transform(std::string_view(s, static_cast<std::size_t>(size)));
  if (!kind) return value_error("unknown coordinate transform");
  const coordinates::TransformInfo& t = coordinates::info(*kind);
  return CoordinateTransform{static_cast<std::uint8_t>(*kind), t.point.data(), t.vector.data()};
}

PyResult<std::vector<coeffs::Material>> material_arrays(const views::View<Complex, 1>& epsilon,
                                                        const views::View<Complex, 1>& mu,
                                                        const views::View<Complex, 1>& kappa) {
  const std::uint64_t n = epsilon.size();
  if (mu.size() != n || kappa.size() != n) return value_error("epsilon, mu and kappa must have equal lengths");
  std::vector<coeffs::Material> out(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) out[i] = {epsilon(i), mu(i), kappa(i)};
  return out;
}

PyResult<SphereClusterGeometry> sphere_cluster_geometry(const views::View<double, 1>& radii,
                                                        const views::View<Complex, 1>& epsilon,
                                                        const views::View<double, 2>& positions) {
  SphereClusterGeometry g;
  g.radii = radii.to_vector();
  g.epsilon = epsilon.to_vector();
  NUVREL_PY_ASSIGN(g.positions, convert::real_rows3(positions, "positions"));
  return g;
}

PyResult<LayeredTangents> layered_tangents(std::uint64_t n, views::View<double> sizes, views::View<Complex> epsilon,
                                           views::View<Complex> mu, views::View<Complex> kappa) {
  LayeredTangents t;
  NUVREL_PY_ASSIGN(t.sizes, convert::real_tangent_vector(std::move(sizes), n));
  NUVREL_PY_ASSIGN(views::View<Complex> e, convert::complex_tangent_1d(std::move(epsilon), n + 1));
  NUVREL_PY_ASSIGN(views::View<Complex> m, convert::complex_tangent_1d(std::move(mu), n + 1));
  NUVREL_PY_ASSIGN(views::View<Complex> k, convert::complex_tangent_1d(std::move(kappa), n + 1));
  t.materials.resize(static_cast<std::size_t>(n + 1));
  for (std::uint64_t i = 0; i <= n; ++i) t.materials[i] = {e(i), m(i), k(i)};
  return t;
}

}  // namespace nuvrel::py::args
