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

// Tangents and cotangents: numpy.asarray(value, complex128).
using ArrayLike = views::AsArray<Complex>;

// The tangent of an r x c matrix, checked, as an owned column-major copy.
PyResult<ComplexMatrix> tangent_matrix(ArrayLike t, std::uint64_t rows, std::uint64_t cols) {
  // The wanted shape comes from the caller, which reads it from the recorded state, so a tangent
  // is measured against the operator that was factored.
  return convert::owned_complex_tangent_2d(std::move(t.view), rows, cols);
}

// The eigenvalue pullbacks hand their cotangent to the core as a std::vector, so the converted
// buffer is copied element by element here.
std::vector<Complex> to_vector(const numerics::Buffer<Complex>& b) { return std::vector<Complex>(b.begin(), b.end()); }

// The real part of a cotangent of real values, n of them, copied.
PyResult<std::vector<double>> real_cotangent_vector(PyObject* o, const char* name, std::uint64_t n) {
  // The view may still refer to the Python array. Returning to_vector() gives the caller values of
  // its own to pass on to the core.
  NUVREL_PY_ASSIGN(views::View<double> v, convert::real_cotangent_with_shape(o, name, views::Shape{n}));
  return v.to_vector();
}

// ---- results ------------------------------------------------------------------

using convert::complex_vector_array;
using convert::real_vector_array;
using convert::tuple_of;

// ---- eigensystems ---------------------------------------------------------------

// EigContext (Sorted = false) and EigvalsContext (Sorted = true): one record,
// one state layout; either class restores a state written by either.
template <bool Sorted>
struct EigBinding {
  using Core = la::EigState;

  static constexpr std::array<const char*, 1> state_spec_params{"n"};

  // Sorted decides the result at compile time: one array of eigenvalue tangents for
  // EigvalsContext, or the pair (eigenvalue tangents, eigenvector tangents) for EigContext. Both
  // demand an n x n tangent, n being the order of the recorded matrix.
  static PyResult<Ref> pushforward(const Core& c, ArrayLike op) {
    const std::uint64_t n = c.order();
    NUVREL_PY_ASSIGN(ComplexMatrix da, tangent_matrix(std::move(op), n, n));
    if constexpr (Sorted) {
      // The lambda captures da by reference, which is enough because da lives in this frame until
      // the core call has returned.
      NUVREL_PY_ASSIGN(std::vector<Complex> dl, core_call([&] { return la::eigvals_pushforward(c, da); }));
      return complex_vector_array(dl);
    } else {
      NUVREL_PY_ASSIGN(auto r, core_call([&] { return la::eig_pushforward(c, da); }));
      NUVREL_PY_ASSIGN(Ref dl, complex_vector_array(r.first));
      NUVREL_PY_ASSIGN(Ref dv, convert::complex_array_from_shape(std::move(r.second)));
      // The items are moved in one at a time, since building the vector from an initializer list
      // would copy each Ref.
      std::vector<Ref> items;
      items.push_back(std::move(dl));
      items.push_back(std::move(dv));
      return tuple_of(std::move(items));
    }
  }

  // Takes a cotangent for the eigenvalues alone, n entries long, and returns the operator's
  // cotangent as a single array. It is the pullback of the Sorted = true class.
  static PyResult<Ref> pullback_values(const Core& c, ArrayLike eigenvalues) {
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> g, convert::complex_cotangent_1d(std::move(eigenvalues.view), c.order()));
    NUVREL_PY_ASSIGN(ComplexMatrix a, core_call([&] { return la::eigvals_pullback(c, to_vector(g)); }));
    return convert::complex_array_from_shape(std::move(a));
  }

  // Takes cotangents for both outputs of eig, n eigenvalue entries and an n x n eigenvector
  // matrix. The eigenvalues convert first, so if both are wrong the error raised is theirs.
  static PyResult<Ref> pullback_pairs(const Core& c, ArrayLike eigenvalues, ArrayLike eigenvectors) {
    const std::uint64_t n = c.order();
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> g, convert::complex_cotangent_1d(std::move(eigenvalues.view), n));
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(eigenvectors.view), n, n));
    // w is moved into the core and must not be read afterwards. The copy made by to_vector touches
    // only C++ memory, so it needs no Python lock.
    NUVREL_PY_ASSIGN(ComplexMatrix a, core_call([&] { return la::eig_pullback(c, to_vector(g), std::move(w)); }));
    return convert::complex_array_from_shape(std::move(a));
  }

  // Both classes offer the same two Python names, but pullback differs in signature:
  // EigvalsContext takes the eigenvalue cotangent alone, EigContext takes both cotangents. A
  // change to either signature has to be matched in its list of argument names.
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

// Returns the triple (eigenvalues, eigenvectors, context). Each step returns early on failure, so
// no partly filled tuple reaches Python.
PyResult<Ref> eig_entry(MatrixArg op) {
  NUVREL_PY_ASSIGN(ComplexMatrix a, convert::finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(la::EigState st, core_call([&] { return la::eig(std::move(a)); }));
  // Both arrays have to be made while st still holds its data, because st is moved into the
  // context object just below.
  NUVREL_PY_ASSIGN(Ref values, complex_vector_array(st.eigenvalues));
  NUVREL_PY_ASSIGN(Ref vectors, convert::matrix_to_array(st.eigenvectors));
  NUVREL_PY_ASSIGN(Ref context, classes::ContextClass<EigContextBinding>::new_object(std::move(st)));
  std::vector<Ref> items;
  items.push_back(std::move(values));
  items.push_back(std::move(vectors));
  items.push_back(std::move(context));
  return tuple_of(std::move(items));
}

// Runs la::eigvals instead of la::eig but keeps the same EigState type, which is why one binding
// template serves both contexts. The eigenvectors are not returned as an array here.
PyResult<Ref> eigvals_entry(MatrixArg op) {
  NUVREL_PY_ASSIGN(ComplexMatrix a, convert::finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(la::EigState st, core_call([&] { return la::eigvals(std::move(a)); }));
  NUVREL_PY_ASSIGN(Ref values, complex_vector_array(st.eigenvalues));
  return classes::ContextClass<EigvalsContextBinding>::record_tuple(std::move(values), std::move(st));
}

// ---- linear solves -----------------------------------------------------------

struct SolveContextBinding {
  using Core = la::SolveState;

  static constexpr std::array<const char*, 2> state_spec_params{"n", "rhs"};

  // The recorded solution X supplies both shapes: its rows give n and its columns give k. With a 4
  // x 4 operator and a 4 x 2 right-hand side, X is 4 x 2, so the tangents must be 4 x 4 and 4 x 2.
  static PyResult<Ref> pushforward(const Core& c, ArrayLike op, ArrayLike rhs) {
    const std::uint64_t n = c.solution.rows, k = c.solution.cols;
    NUVREL_PY_ASSIGN(ComplexMatrix da, tangent_matrix(std::move(op), n, n));
    NUVREL_PY_ASSIGN(ComplexMatrix db, tangent_matrix(std::move(rhs), n, k));
    // db is given up to the core while da is only read, so db is empty or unspecified once this
    // call is done.
    NUVREL_PY_ASSIGN(ComplexMatrix dx, core_call([&] { return la::solve_pushforward(c, da, std::move(db)); }));
    return convert::complex_array_from_shape(std::move(dx));
  }

  // The cotangent has the shape of X. The result is the pair (operator cotangent, rhs cotangent),
  // in the same order as the arguments of pushforward.
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    NUVREL_PY_ASSIGN(ComplexMatrix w, convert::owned_complex_2d(std::move(cotangent.view), c.solution.rows, c.solution.cols));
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

// Which of a solve's shape conditions the arguments break, as a note (empty
// where none is).
std::string solve_note(const MatrixArg& op, const MatrixArg& rhs) {
  // The conditions are tried in a fixed order: a nonempty square operator, then equal row counts,
  // then at least one column. An operator of shape (3, 3) with an rhs of shape (2, 1) passes the
  // first and gives "'rhs' has 2 rows, 'operator' 3: wanted as many".
  const std::uint64_t n = op.extent(0), m = op.extent(1);
  if (n == 0 || m != n)
    return "'operator' has shape " + convert::tuple_text(op.shape()) + ": wanted a nonempty square matrix";
  // From here on the operator is known to be square and nonempty, so n alone stands for its size.
  if (rhs.extent(0) != n)
    return "'rhs' has " + std::to_string(rhs.extent(0)) + " rows, 'operator' " + std::to_string(n) + ": wanted as many";
  if (rhs.extent(1) == 0) return "'rhs' has shape " + convert::tuple_text(rhs.shape()) + ": wanted at least 1 column";
  return {};
}

// The operator is converted before the right-hand side, so its error is the one raised when
// neither converts. The shapes are left to the core, and solve_note only words the refusal.
PyResult<Ref> solve_entry(MatrixArg op, MatrixArg rhs) {
  NUVREL_PY_ASSIGN(ComplexMatrix a, convert::finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(ComplexMatrix b, convert::finite_matrix_argument(rhs, "rhs"));
  // By the time a note could be wanted, a and b have been moved into the core, so solve_note reads
  // the shapes from the original views op and rhs.
  NUVREL_PY_ASSIGN(la::SolveState st,
                   explained(core_call([&] { return la::solve_owned(std::move(a), std::move(b)); }),
                             la::kSolveInputs, [&] { return solve_note(op, rhs); }));
  // The solution is turned into an array without being moved out of st, because the context keeps
  // it: its shape sizes later tangents and cotangents.
  NUVREL_PY_ASSIGN(Ref x, convert::matrix_to_array(st.solution));
  return classes::ContextClass<SolveContextBinding>::record_tuple(std::move(x), std::move(st));
}

// ---- singular values -----------------------------------------------------------

struct SvdvalsContextBinding {
  using Core = la::SvdvalsState;

  static constexpr std::array<const char*, 2> state_spec_params{"m", "n"};

  // The operator's shape is rebuilt from the two factors, rows from left and columns from right.
  // For a 5 x 3 operator, left has 5 rows and right has 3, so the tangent must be 5 x 3. The
  // result is a real array.
  static PyResult<Ref> pushforward(const Core& c, ArrayLike op) {
    NUVREL_PY_ASSIGN(ComplexMatrix da, tangent_matrix(std::move(op), c.left.rows, c.right.rows));
    NUVREL_PY_ASSIGN(std::vector<double> ds, core_call([&] { return la::svdvals_pushforward(c, da); }));
    return real_vector_array(ds);
  }

  // The cotangent arrives as a raw object, not as a complex ArrayLike, because it is converted to
  // real values with one entry for each recorded singular value.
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
  NUVREL_PY_ASSIGN(ComplexMatrix a, convert::finite_matrix_argument(op, "operator"));
  NUVREL_PY_ASSIGN(la::SvdvalsState st, core_call([&] { return la::svdvals(a); }));
  // The values are read out before st is moved into the context on the next line.
  NUVREL_PY_ASSIGN(Ref values, real_vector_array(st.singular_values));
  return classes::ContextClass<SvdvalsContextBinding>::record_tuple(std::move(values), std::move(st));
}

// Start-up adds the registered classes from rows like these, so a new context type needs a row
// here as well as an entry function that creates it.
module::Classes class_list{
    {"EigContext", nullptr, Group::LinearAlgebra, &classes::ContextClass<EigContextBinding>::impl},
    {"EigvalsContext", nullptr, Group::LinearAlgebra, &classes::ContextClass<EigvalsContextBinding>::impl},
    {"SolveContext", nullptr, Group::LinearAlgebra, &classes::ContextClass<SolveContextBinding>::impl},
    {"SvdvalsContext", nullptr, Group::LinearAlgebra, &classes::ContextClass<SvdvalsContextBinding>::impl},
};

// The argument names stand in the order of the entry function's parameters, as with "operator" and
// "rhs" for solve_entry(op, rhs). Reordering one without the other would swap the operands.
module::Functions function_list{
    {Group::LinearAlgebra, bind::function<eig_entry>(
        "eig", {"operator"}, "Record the eigenvalues and unit right eigenvectors of a matrix: `linalg::eig`.")},
    {Group::LinearAlgebra, bind::function<eigvals_entry>(
        "eigvals", {"operator"}, "Record only the eigenvalues, retaining the eigensystem for their derivatives.")},
    {Group::LinearAlgebra, bind::function<solve_entry>(
        "solve", {"operator", "rhs"}, "Record the solution X of `operator X = rhs`: `linalg::solve_owned`.")},
    {Group::LinearAlgebra, bind::function<svdvals_entry>(
        "svdvals", {"operator"}, "Record the singular values of a matrix: `linalg::svdvals`.")},
};

}  // namespace

}  // namespace nuvrel::py
