// Test-only module: reaches the call path with inputs no public function
// produces (every error kind, escaping C++ exceptions, the FP guard).
#include <new>
#include <stdexcept>

#include "args.hpp"
#include "probe_module.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "numpy_api.hpp"
#include "registry.hpp"

namespace nuvrel::py {
namespace {

PyResult<Ref> core_error(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<2>("core_error", {"kind", "text"}, 2, a, n, kw));
  NUVREL_PY_ASSIGN(std::int64_t kind, args::to_int64(p[0], "kind"));
  const char* text = PyUnicode_AsUTF8(p[1]);
  if (text == nullptr) return args::noted("text");
  auto r = core_call([&]() -> Status {
    switch (kind) {
      case 0: return Error::invalid(text);
      case 1: return Error::special_function(text);
      case 2: return Error::non_finite(text);
      case 3: return Error::not_converged(text);
      case 4: return Error::singular();
      default: return Error::allocation(text);
    }
  });
  if (!r.ok()) return std::move(r).error();
  return Ref::borrow(Py_None);
}

PyResult<Ref> shape_error(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<1>("shape_error", {"kind"}, 1, a, n, kw));
  NUVREL_PY_ASSIGN(std::int64_t kind, args::to_int64(p[0], "kind"));
  return shape_error_to_exception(static_cast<ShapeError>(kind));
}

PyResult<Ref> allocate(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<2>("allocate", {"rows", "cols"}, 2, a, n, kw));
  NUVREL_PY_ASSIGN(std::uint64_t rows, args::to_uint64(p[0], "rows"));
  NUVREL_PY_ASSIGN(std::uint64_t cols, args::to_uint64(p[1], "cols"));
  NUVREL_PY_ASSIGN(numerics::ComplexMatrix m, core_call([&] { return numerics::alloc_complex(rows, cols); }));
  return convert::complex_array_from_shape(std::move(m));
}

PyResult<Ref> throw_cpp(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<1>("throw_cpp", {"what"}, 1, a, n, kw));
  NUVREL_PY_ASSIGN(std::int64_t what, args::to_int64(p[0], "what"));
  if (what == 0) throw std::runtime_error("index out of range in a native kernel");
  if (what == 1) throw std::bad_alloc();
  if (what == 2) {
    // Thrown while the interpreter lock is released: it travels on with the lock held.
    without_gil([] { throw std::logic_error("failed without the interpreter lock"); });
  }
  throw 42;
}

// Returns the flush bits seen inside a guarded call; fails if asked to,
// after the bits were observed.
PyResult<Ref> fp_bits_inside(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<1>("fp_bits_inside", {"fail"}, 0, a, n, kw));
  bool fail = false;
  if (p[0] != nullptr) {
    NUVREL_PY_ASSIGN(fail, args::to_bool(p[0], "fail"));
  }
  const unsigned bits = numerics::read_fp_control() & numerics::kFlushBits;
  if (fail) return value_error("inside bits " + std::to_string(bits));
  return Ref(PyLong_FromUnsignedLong(bits));
}

PyResult<Ref> convert_scalars(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<4>("convert_scalars", {"x", "z", "n", "flag"}, 3, a, n, kw));
  NUVREL_PY_ASSIGN(double x, args::to_double(p[0], "x"));
  NUVREL_PY_ASSIGN(Complex z, args::to_complex(p[1], "z"));
  NUVREL_PY_ASSIGN(std::int32_t k, args::to_int32(p[2], "n"));
  bool flag = false;
  if (p[3] != nullptr) {
    NUVREL_PY_ASSIGN(flag, args::to_bool(p[3], "flag"));
  }
  return Ref(Py_BuildValue("(dDiO)", x, reinterpret_cast<Py_complex*>(&z), k, flag ? Py_True : Py_False));
}

PyResult<Ref> output_array(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<2>("output_array", {"count", "shape"}, 2, a, n, kw));
  NUVREL_PY_ASSIGN(std::uint64_t count, args::to_uint64(p[0], "count"));
  convert::Shape shape;
  Ref seq(PySequence_Fast(p[1], "shape must be a sequence"));
  if (!seq) return args::noted("shape");
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    NUVREL_PY_ASSIGN(std::uint64_t d, args::to_uint64(PySequence_Fast_GET_ITEM(seq.get(), i), "shape"));
    shape.push_back(d);
  }
  auto buf = numerics::alloc_buffer<Complex>(count);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  numerics::Buffer<Complex> v = std::move(buf).value();
  for (std::uint64_t i = 0; i < count; ++i) v[i] = Complex{double(i), -double(i)};
  return convert::complex_output_array(std::move(v), shape);
}

// Raw functions outside the runner, so the guard does not undo them.
PyObject* get_fp_bits(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(numerics::read_fp_control() & numerics::kFlushBits);
}
PyObject* set_fp_bits(PyObject*, PyObject* arg) {
  const unsigned long v = PyLong_AsUnsignedLong(arg);
  if (PyErr_Occurred()) return nullptr;
  numerics::write_fp_control((numerics::read_fp_control() & ~numerics::kFlushBits) |
                             (static_cast<std::uint32_t>(v) & numerics::kFlushBits));
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    NUVREL_FAST_ROW("core_error", core_error, "core_error(kind, text)\n--\n\n"),
    NUVREL_FAST_ROW("shape_error", shape_error, "shape_error(kind)\n--\n\n"),
    NUVREL_FAST_ROW("allocate", allocate, "allocate(rows, cols)\n--\n\n"),
    NUVREL_FAST_ROW("throw_cpp", throw_cpp, "throw_cpp(what)\n--\n\n"),
    NUVREL_FAST_ROW("fp_bits_inside", fp_bits_inside, "fp_bits_inside(fail=False)\n--\n\n"),
    NUVREL_FAST_ROW("convert_scalars", convert_scalars, "convert_scalars(x, z, n, flag=False)\n--\n\n"),
    NUVREL_FAST_ROW("output_array", output_array, "output_array(count, shape)\n--\n\n"),
    {"get_fp_bits", get_fp_bits, METH_NOARGS, "get_fp_bits()\n--\n\n"},
    {"set_fp_bits", set_fp_bits, METH_O, "set_fp_bits(bits)\n--\n\n"},
};

int exec(PyObject* module) {
  if (import_numpy_array() != 0) return -1;
  // The cell front ends, without the ufunc registration that fills their
  // registry.
  return probe::add_functions(module, {&methods[0], &methods[1], &methods[2], &methods[3], &methods[4], &methods[5],
                                       &methods[6], &methods[7], &methods[8], &rows::volume, &rows::reciprocal});
}
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_callpath_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace nuvrel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__callpath_probe(void) {
  return PyModuleDef_Init(&nuvrel::py::def);
}
