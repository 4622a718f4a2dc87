// Bindings of the differentiable dense linear algebra: eig, eigvals, solve,
// svdvals and their contexts. Arguments are copied into owned column-major
// matrices with the lock held; the core runs without it.
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/linalg/saved.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

namespace la = nuvrel::linalg;
using la::ComplexMatrix;
using MatrixArg = views::View<Complex, 2>;

// ---- arguments ----------------------------------------------------------------

// An owned column-major copy of a two-dimensional view.
PyResult<ComplexMatrix> owned_matrix(const views::View<Complex>& v) {
  const std::uint64_t rows = v.extent(0), cols = v.extent(1);
  auto m = numerics::alloc_complex(rows, cols);
  if (!m.ok()) return core_error_to_exception(std::move(m).error());
  ComplexMatrix out = std::move(m).value();
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) out(i, j) = v(i, j);
  return out;
}

bool finite(Complex z) { return isfinite(z); }

// A primary matrix argument: copied, then every part finite, else
// "{name} must be finite". Empty and non-square matrices pass (the core
// refuses them).
PyResult<ComplexMatrix> finite_matrix_argument(const MatrixArg& a, const char* name) {
  auto m = numerics::alloc_complex(a.extent(0), a.extent(1));
  if (!m.ok()) return core_error_to_exception(std::move(m).error());
  ComplexMatrix out = std::move(m).value();
  for (std::uint64_t i = 0; i < out.rows; ++i)
    for (std::uint64_t j = 0; j < out.cols; ++j) {
      const Complex z = a(i, j);
      if (!finite(z)) return value_error(std::string(name) + " must be finite");
      out(i, j) = z;
    }
  return out;
}

std::string bracketed(const views::Shape& s) {
  std::string t = "[";
  for (std::size_t k = 0; k < s.size(); ++k) t += (k ? ", " : "") + std::to_string(s[k]);
  return t + "]";
}

std::string tuple_form(const views::Shape& s) {
  std::string t = "(";
  for (std::size_t k = 0; k < s.size(); ++k) t += (k ? ", " : "") + std::to_string(s[k]);
  return t + (s.size() == 1 ? ",)" : ")");
}

// numpy.asarray(value, T) with the argument's note on a failed conversion.
template <class T>
PyResult<views::View<T>> array_like(PyObject* o, const char* name) {
  auto a = views::as_array<T>(o);
  if (!a.ok()) return with_argument_note(std::move(a).error(), name);
  return std::move(a).value();
}

// A complex tangent or cotangent of the given shape with finite entries,
// copied (matrices column-major); else ValueError with `message`.
PyResult<views::View<Complex>> checked(PyObject* o, const char* name, const views::Shape& shape,
                                       const std::string& message) {
  NUVREL_PY_ASSIGN(views::View<Complex> v, array_like<Complex>(o, name));
  if (!v.has_shape(shape) || !v.all_of(finite)) return value_error(message);
  return v;
}

PyResult<ComplexMatrix> tangent_matrix(PyObject* o, const char* name, std::uint64_t rows, std::uint64_t cols) {
  const views::Shape s{rows, cols};
  NUVREL_PY_ASSIGN(views::View<Complex> v, checked(o, name, s, "tangent must be finite with shape " + bracketed(s)));
  return owned_matrix(v);
}

PyResult<ComplexMatrix> cotangent_matrix(PyObject* o, const char* name, std::uint64_t rows, std::uint64_t cols) {
  const views::Shape s{rows, cols};
  NUVREL_PY_ASSIGN(views::View<Complex> v, checked(o, name, s, "cotangent must be finite with shape " + tuple_form(s)));
  return owned_matrix(v);
}

PyResult<std::vector<Complex>> cotangent_vector(PyObject* o, const char* name, std::uint64_t n) {
  const views::Shape s{n};
  NUVREL_PY_ASSIGN(views::View<Complex> v, checked(o, name, s, "cotangent must be finite with shape " + tuple_form(s)));
  std::vector<Complex> out;
  out.reserve(n);
  v.for_each([&](Complex z) { out.push_back(z); });
  return out;
}

// The real part of a cotangent of real values: float64 used as it is, a
// complex128 array's real parts, anything else numpy.real(value) as float64.
PyResult<std::vector<double>> real_cotangent_vector(PyObject* o, const char* name, std::uint64_t n) {
  const views::Shape s{n};
  const std::string message = "cotangent must be finite with shape " + tuple_form(s);
  std::vector<double> out;
  if (PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) == NPY_CDOUBLE) {
    views::View<Complex> v(reinterpret_cast<PyArrayObject*>(o));
    if (!v.has_shape(s) || !v.all_of([](Complex z) { return std::isfinite(z.re); })) return value_error(message);
    v.for_each([&](Complex z) { out.push_back(z.re); });
    return out;
  }
  Ref real;
  PyObject* source = o;
  if (!PyArray_Check(o) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) != NPY_DOUBLE) {
    static PyObject* numpy_real = nullptr;  // numpy.real, kept for the process
    if (numpy_real == nullptr) {
      Ref numpy(PyImport_ImportModule("numpy"));
      if (!numpy) return PyError::fetch();
      numpy_real = PyObject_GetAttrString(numpy.get(), "real");
      if (numpy_real == nullptr) return PyError::fetch();
    }
    real = Ref(PyObject_CallOneArg(numpy_real, o));
    if (!real) return with_argument_note(PyError::fetch(), name);
    source = real.get();
  }
  NUVREL_PY_ASSIGN(views::View<double> v, array_like<double>(source, name));
  if (!v.has_shape(s) || !v.all_of([](double x) { return std::isfinite(x); })) return value_error(message);
  v.for_each([&](double x) { out.push_back(x); });
  return out;
}

// ---- results ------------------------------------------------------------------

PyResult<Ref> complex_vector(const std::vector<Complex>& v) {
  auto b = numerics::alloc_buffer<Complex>(v.size());
  if (!b.ok()) return core_error_to_exception(std::move(b).error());
  numerics::Buffer<Complex> out = std::move(b).value();
  std::copy(v.begin(), v.end(), out.begin());
  return convert::complex_output_array(std::move(out), convert::Shape{v.size()});
}

PyResult<Ref> real_vector(const std::vector<double>& v) {
  auto b = numerics::alloc_buffer<double>(v.size());
  if (!b.ok()) return core_error_to_exception(std::move(b).error());
  numerics::Buffer<double> out = std::move(b).value();
  std::copy(v.begin(), v.end(), out.begin());
  return convert::real_output_array(std::move(out), convert::Shape{v.size()});
}

PyResult<Ref> tuple_of(std::vector<Ref> items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) return PyError::fetch();
  for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i].release());
  return Ref(t);
}

// ---- eigensystems ---------------------------------------------------------------

// EigContext (Sorted = false) and EigvalsContext (Sorted = true): one record,
// one state layout; either class restores a state written by either.
template <bool Sorted>
struct EigBinding {
  using Core = la::EigState;

  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return la::saved::write_eig_state(c); }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) { return la::saved::read_eig_state(bytes); }
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return la::saved::eig_state_size(n); }
  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  static PyResult<Ref> pushforward(const Core& c, PyObject* op) {
    const std::uint64_t n = c.order();
    NUVREL_PY_ASSIGN(ComplexMatrix da, tangent_matrix(op, "operator", n, n));
    if constexpr (Sorted) {
      NUVREL_PY_ASSIGN(std::vector<Complex> dl, core_call([&] { return la::eigvals_pushforward(c, da); }));
      return complex_vector(dl);
    } else {
      NUVREL_PY_ASSIGN(auto r, core_call([&] { return la::eig_pushforward(c, da); }));
      NUVREL_PY_ASSIGN(Ref dl, complex_vector(r.first));
      NUVREL_PY_ASSIGN(Ref dv, convert::complex_array_from_shape(std::move(r.second)));
      std::vector<Ref> items;
      items.push_back(std::move(dl));
      items.push_back(std::move(dv));
      return tuple_of(std::move(items));
    }
  }

  static PyResult<Ref> pullback_values(const Core& c, PyObject* eigenvalues) {
    NUVREL_PY_ASSIGN(std::vector<Complex> g, cotangent_vector(eigenvalues, "eigenvalues", c.order()));
    NUVREL_PY_ASSIGN(ComplexMatrix a, core_call([&] { return la::eigvals_pullback(c, g); }));
    return convert::complex_array_from_shape(std::move(a));
  }

  static PyResult<Ref> pullback_pairs(const Core& c, PyObject* eigenvalues, PyObject* eigenvectors) {
    const std::uint64_t n = c.order();
    NUVREL_PY_ASSIGN(std::vector<Complex> g, cotangent_vector(eigenvalues, "eigenvalues", n));
    NUVREL_PY_ASSIGN(ComplexMatrix w, cotangent_matrix(eigenvectors, "eigenvectors", n, n));
    NUVREL_PY_ASSIGN(ComplexMatrix a, core_call([&] { return la::eig_pullback(c, g, std::move(w)); }));
    return convert::complex_array_from_shape(std::move(a));
  }

  static std::vector<PyMethodDef> methods() {
    if constexpr (Sorted) {
      return {bind::method<&pushforward>("pushforward", {"operator"}, ""),
              bind::method<&pullback_values>("pullback", {"eigenvalues"}, "")};
    } else {
      return {bind::method<&pushforward>("pushforward", {"operator"}, ""),
              bind::method<&pullback_pairs>("pullback", {"eigenvalues", "eigenvectors"}, "")};
    }
  }
};

using EigContextBinding = EigBinding<false>;
using EigvalsContextBinding = EigBinding<true>;

PyResult<Ref> eig_entry(MatrixArg op) {
  NUVREL_PY_ASSIGN(ComplexMatrix a, finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(la::EigState st, core_call([&] { return la::eig(a); }));
  NUVREL_PY_ASSIGN(Ref values, complex_vector(st.eigenvalues));
  NUVREL_PY_ASSIGN(Ref vectors, convert::matrix_to_array(st.eigenvectors));
  NUVREL_PY_ASSIGN(Ref context, classes::ContextClass<EigContextBinding>::new_object(std::move(st)));
  std::vector<Ref> items;
  items.push_back(std::move(values));
  items.push_back(std::move(vectors));
  items.push_back(std::move(context));
  return tuple_of(std::move(items));
}

PyResult<Ref> eigvals_entry(MatrixArg op) {
  NUVREL_PY_ASSIGN(ComplexMatrix a, finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(la::EigState st, core_call([&] { return la::eigvals(a); }));
  NUVREL_PY_ASSIGN(Ref values, complex_vector(st.eigenvalues));
  return classes::ContextClass<EigvalsContextBinding>::record_tuple(std::move(values), std::move(st));
}

// ---- linear solves -----------------------------------------------------------

struct SolveContextBinding {
  using Core = la::SolveState;

  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return la::saved::write_solve_state(c); }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) { return la::saved::read_solve_state(bytes); }
  static Result<std::uint64_t> state_spec(std::uint64_t n, std::uint64_t rhs) {
    return la::saved::solve_state_size(n, rhs);
  }
  static constexpr std::array<const char*, 2> state_spec_params{"n", "rhs"};

  static PyResult<Ref> pushforward(const Core& c, PyObject* op, PyObject* rhs) {
    const std::uint64_t n = c.solution.rows, k = c.solution.cols;
    NUVREL_PY_ASSIGN(ComplexMatrix da, tangent_matrix(op, "operator", n, n));
    NUVREL_PY_ASSIGN(ComplexMatrix db, tangent_matrix(rhs, "rhs", n, k));
    NUVREL_PY_ASSIGN(ComplexMatrix dx, core_call([&] { return la::solve_pushforward(c, da, std::move(db)); }));
    return convert::complex_array_from_shape(std::move(dx));
  }

  static PyResult<Ref> pullback(const Core& c, PyObject* cotangent) {
    NUVREL_PY_ASSIGN(ComplexMatrix w, cotangent_matrix(cotangent, "cotangent", c.solution.rows, c.solution.cols));
    NUVREL_PY_ASSIGN(auto r, core_call([&] { return la::solve_pullback(c, std::move(w)); }));
    NUVREL_PY_ASSIGN(Ref abar, convert::complex_array_from_shape(std::move(r.first)));
    NUVREL_PY_ASSIGN(Ref bbar, convert::complex_array_from_shape(std::move(r.second)));
    std::vector<Ref> items;
    items.push_back(std::move(abar));
    items.push_back(std::move(bbar));
    return tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"operator", "rhs"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

PyResult<Ref> solve_entry(MatrixArg op, MatrixArg rhs) {
  NUVREL_PY_ASSIGN(ComplexMatrix a, finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(ComplexMatrix b, finite_matrix_argument(rhs, "rhs"));
  NUVREL_PY_ASSIGN(la::SolveState st, core_call([&] { return la::solve_owned(std::move(a), std::move(b)); }));
  NUVREL_PY_ASSIGN(Ref x, convert::matrix_to_array(st.solution));
  return classes::ContextClass<SolveContextBinding>::record_tuple(std::move(x), std::move(st));
}

// ---- singular values -----------------------------------------------------------

struct SvdvalsContextBinding {
  using Core = la::SvdvalsState;

  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return la::saved::write_svdvals_state(c); }
  static Result<Core> restore(std::span<const std::uint8_t> bytes) { return la::saved::read_svdvals_state(bytes); }
  static Result<std::uint64_t> state_spec(std::uint64_t m, std::uint64_t n) {
    return la::saved::svdvals_state_size(m, n);
  }
  static constexpr std::array<const char*, 2> state_spec_params{"m", "n"};

  static PyResult<Ref> pushforward(const Core& c, PyObject* op) {
    NUVREL_PY_ASSIGN(ComplexMatrix da, tangent_matrix(op, "operator", c.left.rows, c.right.rows));
    NUVREL_PY_ASSIGN(std::vector<double> ds, core_call([&] { return la::svdvals_pushforward(c, da); }));
    return real_vector(ds);
  }

  static PyResult<Ref> pullback(const Core& c, PyObject* cotangent) {
    NUVREL_PY_ASSIGN(std::vector<double> w, real_cotangent_vector(cotangent, "cotangent", c.singular_values.size()));
    NUVREL_PY_ASSIGN(ComplexMatrix a, core_call([&] { return la::svdvals_pullback(c, w); }));
    return convert::complex_array_from_shape(std::move(a));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"operator"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"},
                                    "The singular values are real, so only the real part of a complex\n"
                                    "cotangent enters the real pairing.")};
  }
};

PyResult<Ref> svdvals_entry(MatrixArg op) {
  NUVREL_PY_ASSIGN(ComplexMatrix a, finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(la::SvdvalsState st, core_call([&] { return la::svdvals(a); }));
  NUVREL_PY_ASSIGN(Ref values, real_vector(st.singular_values));
  return classes::ContextClass<SvdvalsContextBinding>::record_tuple(std::move(values), std::move(st));
}

}  // namespace

PyMethodDef rows::eig = bind::function<eig_entry>(
    "eig", {"operator"}, "Record the eigenvalues and unit right eigenvectors of a matrix: `linalg::eig`.");
PyMethodDef rows::eigvals = bind::function<eigvals_entry>(
    "eigvals", {"operator"}, "Record only the eigenvalues, retaining the eigensystem for their derivatives.");
PyMethodDef rows::solve = bind::function<solve_entry>(
    "solve", {"operator", "rhs"}, "Record the solution X of `operator X = rhs`: `linalg::solve_owned`.");
PyMethodDef rows::svdvals =
    bind::function<svdvals_entry>("svdvals", {"operator"}, "Record the singular values of a matrix: `linalg::svdvals`.");

const classes::ClassImpl classes::EigContext = classes::ContextClass<EigContextBinding>::impl;
const classes::ClassImpl classes::EigvalsContext = classes::ContextClass<EigvalsContextBinding>::impl;
const classes::ClassImpl classes::SolveContext = classes::ContextClass<SolveContextBinding>::impl;
const classes::ClassImpl classes::SvdvalsContext = classes::ContextClass<SvdvalsContextBinding>::impl;

}  // namespace nuvrel::py
