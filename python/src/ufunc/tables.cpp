#include "tables.hpp"

namespace nuvrel::py::ufunc {

std::span<const UfuncSpec* const> ufunc_table() {
  static const UfuncSpec* const table[] = {
      &rows::refractive_indices,
      &rows::wave_vector_z,
  };
  return table;
}

}  // namespace nuvrel::py::ufunc
