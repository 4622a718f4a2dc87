#include "tables.hpp"

namespace nuvrel::py::ufunc {

std::span<const UfuncSpec* const> ufunc_table() {
  static const UfuncSpec* const table[] = {
      &rows::lpmv,
      &rows::pi_fun,
      &rows::tau_fun,
      &rows::wignersmalld,
      &rows::wignerd,
      &rows::wigner3j,
      &rows::refractive_indices,
      &rows::wave_vector_z,
  };
  return table;
}

}  // namespace nuvrel::py::ufunc
