// Result and tangent helpers shared by the particle bindings (Mie
// coefficients and T-matrices).
#pragma once

#include <algorithm>
#include <array>
#include <type_traits>
#include <vector>

#include "broadcast.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "nuvrel/coeffs/material.hpp"
#include "views.hpp"

namespace nuvrel::py::particles {

// A new one-dimensional float64 or complex128 array holding a copy of v.
template <class T>
PyResult<Ref> vector_array(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, double>)
    return convert::real_vector_array(v);
  else
    return convert::complex_vector_array(v);
}

// The layer cotangents as new arrays: sizes (or radii), epsilon, mu, kappa.
inline PyResult<std::array<Ref, 4>> layer_arrays(const coeffs::LayerCotangents& g) {
  NUVREL_PY_ASSIGN(Ref xs, vector_array(g.sizes));
  NUVREL_PY_ASSIGN(Ref es, vector_array(g.epsilon));
  NUVREL_PY_ASSIGN(Ref ms, vector_array(g.mu));
  NUVREL_PY_ASSIGN(Ref ks, vector_array(g.kappa));
  return std::array<Ref, 4>{std::move(xs), std::move(es), std::move(ms), std::move(ks)};
}

// The tangent of a real scalar input: zero-dimensional and finite.
inline PyResult<double> scalar_tangent(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(views::View<double> v, convert::tangent_argument(o, name));
  return convert::real_tangent_value(std::move(v));
}

}  // namespace nuvrel::py::particles
