/*
 * Defines NumPy's shared API table and fills it once.
 */
#define NUVREL_NUMPY_DEFINE_API
#include "numpy_api.hpp"

namespace nuvrel::py {

int import_numpy_array() {
  if (PyArray_API != nullptr) return 0;
  import_array1(-1);
  return 0;
}

}  // namespace nuvrel::py
