// Test-only module: reaches the call path with inputs no public function
// produces (every error kind, escaping C++ exceptions, the FP guard).
#include <new>
#include <stdexcept>

#include "args.hpp"
#include "bind.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/saved/fields.hpp"
#include "numpy_api.hpp"
#include "probe_module.hpp"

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

// A test-only class on the class template: a saved state with a tagged
// basis, scalars, a counted list and a list whose count is implied.
template <class L>
struct ProbeState {
  typename L::Tagged basis;
  Complex k{};
  bool flag = false;
  typename L::template List<double> weights;
  typename L::template List<Complex> values;  // one per mode and weight
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.count(s.weights);
    v.tagged_basis(s.basis);
    v.value(s.k);
    v.value(s.flag);
    v.items(s.weights);
    v.items(s.values, saved::modes(s.basis) * saved::length(s.weights));
  }
  static Status check(const ProbeState& s) {
    for (double w : s.weights)
      if (!std::isfinite(w)) return Error::invalid("probe weights must be finite");
    return ok_status();
  }
};

struct ProbeBinding {
  using Core = ProbeState<saved::Data>;

  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return saved::save(c); }
  static Result<Core> restore(std::span<const std::uint8_t> b) { return saved::restore<ProbeState>(b); }
  static Result<std::uint64_t> state_spec(std::uint64_t modes, std::uint64_t positions, std::uint64_t weights,
                                          bool cylindrical) {
    ProbeState<saved::Dims> d;
    d.basis = {cylindrical ? basis::BasisKind::Cylindrical : basis::BasisKind::Spherical, modes, positions};
    d.weights.n = weights;
    d.values.n = modes * weights;
    return saved::state_size(d);
  }
  static constexpr std::array<const char*, 4> state_spec_params{"modes", "positions", "weights",
                                                                "cylindrical=False"};

  // sum_j weights[j] * values[i, j] * scale for each mode i, from the tangents'
  // count: a method with a collecting parameter and a keyword-only default.
  static PyResult<Ref> weighted(const Core& c, bind::Rest extra, double scale) {
    const std::uint64_t m = saved::modes(c.basis).n, w = c.weights.size();
    Ref list(PyList_New(static_cast<Py_ssize_t>(m)));
    if (!list) return PyError::fetch();
    for (std::uint64_t i = 0; i < m; ++i) {
      Complex s{0.0, 0.0};
      for (std::uint64_t j = 0; j < w; ++j) s = s + c.values[i * w + j] * (c.weights[j] * scale);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyComplex_FromDoubles(s.re, s.im + double(extra.size)));
    }
    return list;
  }
  static Complex wavenumber(const Core& c) { return c.k; }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&weighted>("weighted", {"*extra", "scale=1.0"}, "Weighted sums of the values per mode."),
            bind::method<&wavenumber>("wavenumber", {}, "")};
  }
};

const classes::ClassRow kProbeRow{"ProbeContext", "A test-only context:\nits docstring has two lines.",
                                  classes::Group::ModuleLevel, &classes::ContextClass<ProbeBinding>::impl};

// A context of `modes` modes at one position and the given weights.
PyResult<Ref> probe_record(std::uint64_t modes, views::View<double, 1> weights, bool cylindrical, Complex k) {
  ProbeBinding::Core c;
  const auto w = weights.size();
  if (cylindrical) {
    basis::CylindricalBasis b;
    for (std::uint64_t i = 0; i < modes; ++i) b.entries.push_back({0, {0.5 * double(i), 1, 0}});
    b.positions.push_back({0.0, 0.0, 1.0});
    c.basis = std::move(b);
  } else {
    basis::SphericalBasis b;
    for (std::uint64_t i = 0; i < modes; ++i) b.entries.push_back({0, {1, 0, static_cast<std::uint8_t>(i % 2)}});
    b.positions.push_back({0.0, 0.0, 1.0});
    c.basis = std::move(b);
  }
  c.k = k;
  c.flag = cylindrical;
  weights.for_each([&](double x) { c.weights.push_back(x); });
  for (std::uint64_t i = 0; i < modes; ++i)
    for (std::uint64_t j = 0; j < w; ++j) c.values.push_back(Complex{double(i), double(j)});
  return classes::ContextClass<ProbeBinding>::new_object(std::move(c));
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
    bind::function<probe_record>("probe_record", {"modes", "weights", "cylindrical=False", "k=0.0"},
                                 "A test-only context."),
};

int exec(PyObject* module) {
  if (import_numpy_array() != 0) return -1;
  if (probe::add_functions(module, {&methods[0], &methods[1], &methods[2], &methods[3], &methods[4], &methods[5],
                                    &methods[6], &methods[7], &methods[8], &methods[9]}) != 0)
    return -1;
  auto added = classes::add_to_module(module, kProbeRow);
  if (!added.ok()) {
    std::move(added).error().raise();
    return -1;
  }
  return 0;
}
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_callpath_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace nuvrel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__callpath_probe(void) {
  return PyModuleDef_Init(&nuvrel::py::def);
}
