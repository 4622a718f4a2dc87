// NumPy's C API tables, shared by every binding file.
#pragma once

#include "pyerror.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL nuvrel_rs_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL nuvrel_rs_UFUNC_API
#ifndef NUVREL_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace nuvrel::py {
// Imports NumPy's array API; 0 on success, -1 with the exception set.
int import_numpy_array();
}  // namespace nuvrel::py
