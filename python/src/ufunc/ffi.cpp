#include "ffi.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../registry.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

std::atomic<void (*)()> fp_status_reset{nullptr};

namespace {

// Keeps the capsule that owns NumPy's ufunc API table alive for the process.
PyObject* g_ufunc_capsule = nullptr;

std::atomic<const NativeUfuncs*> g_registry{nullptr};

PyError invalid_loops(std::string_view name) {
  return value_error("invalid loops of ufunc " + std::string(name));
}

PyStatus check_nul(std::string_view text) {
  const auto pos = text.find('\0');
  if (pos != std::string_view::npos)
    return value_error("nul byte found in provided data at position: " + std::to_string(pos));
  return Unit{};
}

}  // namespace

PyStatus import_ufunc_api() {
  Ref umath(PyImport_ImportModule("numpy._core.umath"));
  if (!umath) return PyError::fetch();
  Ref cap(PyObject_GetAttrString(umath.get(), "_UFUNC_API"));
  if (!cap) return PyError::fetch();
  if (Py_TYPE(cap.get()) != &PyCapsule_Type)
    return type_error(std::string("'") + Py_TYPE(cap.get())->tp_name + "' object is not an instance of 'PyCapsule'");
  void* table = PyCapsule_GetPointer(cap.get(), nullptr);
  if (table == nullptr) return PyError::fetch();
  if (PyUFunc_API == nullptr) PyUFunc_API = static_cast<void**>(table);
  if (g_ufunc_capsule == nullptr) {
    g_ufunc_capsule = cap.release();
    fp_status_reset.store(reinterpret_cast<void (*)()>(PyUFunc_API[27]), std::memory_order_release);
  }
  return Unit{};
}

PyResult<Ref> create_ufunc(std::string_view name, const UfuncLoopSpec* loops, std::size_t nloops,
                           const char* signature, const char* doc) {
  if (nloops == 0) return invalid_loops(name);
  const UfuncLoopSpec& first = loops[0];
  for (std::size_t i = 1; i < nloops; ++i) {
    const UfuncLoopSpec& r = loops[i];
    if (r.nin != first.nin || r.output_kind != first.output_kind ||
        (r.output_kind == 1 && r.output_len != first.output_len))
      return invalid_loops(name);
  }
  std::string sig;
  if (signature != nullptr) {
    if (first.output_kind == 1) return invalid_loops(name);
    sig = signature;
  } else if (first.output_kind == 1) {
    for (std::uint64_t i = 0; i < first.nin; ++i) sig += (i ? ",()" : "()");
    sig += "->(" + std::to_string(first.output_len) + ")";
  }
  NUVREL_PY_TRY(check_nul(sig));
  if (nloops > 2147483647u || first.nin > 2147483647u) return value_error("ufunc is too large");
  if (first.nin + 1 > sizeof(first.types)) throw std::logic_error("a loop record holds at most 9 inputs");
  NUVREL_PY_TRY(check_nul(name));

  // NumPy keeps these pointers for the life of the ufunc: never freed.
  char* name_copy = new char[name.size() + 1];
  std::memcpy(name_copy, name.data(), name.size());
  name_copy[name.size()] = '\0';
  auto* functions = new PyUFuncGenericFunction[nloops];
  auto* types = new char[nloops * (first.nin + 1)];
  for (std::size_t i = 0; i < nloops; ++i) {
    functions[i] = loops[i].function;
    for (std::uint64_t k = 0; k <= first.nin; ++k)
      types[i * (first.nin + 1) + k] = static_cast<char>(loops[i].types[k]);
  }
  PyObject* u = PyUFunc_FromFuncAndDataAndSignature(
      functions, nullptr, types, static_cast<int>(nloops), static_cast<int>(first.nin), 1, PyUFunc_None,
      name_copy, doc, 0, sig.empty() ? nullptr : sig.c_str());
  if (u == nullptr) return PyError::fetch();
  return Ref(u);
}

namespace {

PyArray_DTypeMeta* dtype_of(int type_num) {
  PyArray_Descr* d = PyArray_DescrFromType(type_num);
  if (d == nullptr) return nullptr;
  PyArray_DTypeMeta* t = NPY_DTYPE(d);  // the DType classes of built-in types are static
  Py_DECREF(d);
  return t;
}

// Python floats and ints at the float64 inputs of a real-argument loop go
// to it (the legacy loop casts them to float64 as well). A signature that
// fixes another output type is left to the legacy loops: an unchanged
// result declines, and NumPy falls back to them.
template <int OutType>
int promote_python_scalars(PyObject* ufunc, PyArray_DTypeMeta* const op_dtypes[],
                           PyArray_DTypeMeta* const signature[], PyArray_DTypeMeta* new_op_dtypes[]) {
  const int nin = reinterpret_cast<PyUFuncObject*>(ufunc)->nin;
  PyArray_DTypeMeta* const f64 = dtype_of(NPY_DOUBLE);
  PyArray_DTypeMeta* const out = dtype_of(OutType);
  if (f64 == nullptr || out == nullptr) return -1;
  const bool decline = signature[nin] != nullptr && signature[nin] != out;
  for (int k = 0; k < nin; ++k) {
    PyArray_DTypeMeta* d = op_dtypes[k];
    if (!decline && (d == &PyArray_PyFloatDType || d == &PyArray_PyLongDType)) d = f64;
    Py_INCREF(d);
    new_op_dtypes[k] = d;
  }
  Py_XINCREF(op_dtypes[nin]);
  new_op_dtypes[nin] = op_dtypes[nin];
  return 0;
}

PyStatus add_promoters(PyObject* ufunc, const RealLoopSpec& r, PyArray_DTypeMeta* const* dtypes) {
  int open[3], nopen = 0;
  for (std::uint64_t k = 0; k < r.nin; ++k)
    if (r.types[k] == NPY_DOUBLE && !((r.real >> k) & 1u) && nopen < 3) open[nopen++] = static_cast<int>(k);
  PyArrayMethod_PromoterFunction* fn;
  if (r.types[r.nin] == NPY_CDOUBLE) fn = &promote_python_scalars<NPY_CDOUBLE>;
  else if (r.types[r.nin] == NPY_DOUBLE) fn = &promote_python_scalars<NPY_DOUBLE>;
  else return Unit{};
  Ref capsule(PyCapsule_New(reinterpret_cast<void*>(fn), "numpy._ufunc_promoter", nullptr));
  if (!capsule) return PyError::fetch();
  // Every choice of Float64, Python float or Python int at the open inputs
  // but all Float64 (the loop itself).
  int combos = 1;
  for (int j = 0; j < nopen; ++j) combos *= 3;
  for (int c = 1; c < combos; ++c) {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(r.nin) + 1));
    if (!tuple) return PyError::fetch();
    for (std::uint64_t k = 0; k < r.nin; ++k) {
      PyObject* d = reinterpret_cast<PyObject*>(dtypes[k]);
      for (int j = 0, code = c; j < nopen; ++j, code /= 3)
        if (open[j] == static_cast<int>(k) && code % 3 != 0)
          d = reinterpret_cast<PyObject*>(code % 3 == 1 ? &PyArray_PyFloatDType : &PyArray_PyLongDType);
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), Py_NewRef(d));
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(r.nin), Py_NewRef(Py_None));
    if (PyUFunc_AddPromoter(ufunc, tuple.get(), capsule.get()) < 0) return PyError::fetch();
  }
  return Unit{};
}

}  // namespace

PyStatus add_real_loops(PyObject* ufunc, std::string_view name, const RealLoopSpec* loops, std::size_t nloops) {
  for (std::size_t i = 0; i < nloops; ++i) {
    const RealLoopSpec& r = loops[i];
    if (r.nin + 1 > sizeof(r.types)) return invalid_loops(name);
    PyArray_DTypeMeta* dtypes[sizeof(r.types)] = {};
    for (std::uint64_t k = 0; k <= r.nin; ++k)
      if ((dtypes[k] = dtype_of(r.types[k])) == nullptr) return PyError::fetch();
    // Elements are read and written by copies: any alignment will do.
    PyType_Slot slots[] = {{NPY_METH_strided_loop, reinterpret_cast<void*>(r.function)},
                           {NPY_METH_unaligned_strided_loop, reinterpret_cast<void*>(r.function)},
                           {0, nullptr}};
    // The name must outlive the method: never freed, as the ufunc's own.
    std::string* method_name = new std::string(std::string(name) + "_real");
    // Safe casting: what the legacy loop's cast of the real input is, so the
    // "no" and "equiv" rules refuse the call as they did.
    PyArrayMethod_Spec spec{method_name->c_str(), static_cast<int>(r.nin), 1, NPY_SAFE_CASTING,
                            NPY_METH_SUPPORTS_UNALIGNED, dtypes, slots};
    if (PyUFunc_AddLoopFromSpec(ufunc, &spec) < 0) return PyError::fetch();
    NUVREL_PY_TRY(add_promoters(ufunc, r, dtypes));
  }
  return Unit{};
}

namespace {

// Builds the ufuncs that only the front ends call and sets the registry
// once; a later module execution keeps the first registry.
PyStatus register_front_end_ufuncs() {
  auto built = std::make_unique<NativeUfuncs>();
  std::vector<Ref> owned;
  for (std::size_t c = 0; c < coordinates::kTransforms.size(); ++c) {
    NUVREL_PY_ASSIGN(auto pair, coordinate_pair(coordinates::kTransforms[c].kind));
    const std::size_t slot = static_cast<std::size_t>(Slot::car2cyl) + 2 * c;
    built->slots[slot] = pair.first.get();
    built->slots[slot + 1] = pair.second.get();
    owned.push_back(std::move(pair.first));
    owned.push_back(std::move(pair.second));
  }
  NUVREL_PY_ASSIGN(auto waves, plane_wave_ufuncs());
  for (std::size_t w = 0; w < waves.size(); ++w) {
    built->slots[static_cast<std::size_t>(Slot::translate) + w] = waves[w].get();
    owned.push_back(std::move(waves[w]));
  }
  NUVREL_PY_ASSIGN(auto cells, cell_ufuncs());
  built->slots[static_cast<std::size_t>(Slot::volume)] = cells.first.get();
  built->slots[static_cast<std::size_t>(Slot::reciprocal)] = cells.second.get();
  owned.push_back(std::move(cells.first));
  owned.push_back(std::move(cells.second));
  // Registration runs with the interpreter lock held: no race between the
  // test and the store.
  if (g_registry.load(std::memory_order_acquire) != nullptr) return Unit{};
  for (Ref& r : owned) r.release();  // the registry holds them for the process
  g_registry.store(built.release(), std::memory_order_release);
  return Unit{};
}

}  // namespace

PyStatus register_all(PyObject* module) {
  NUVREL_PY_TRY(import_ufunc_api());
  for (const UfuncSpec* r : ufunc_table()) {
    const UfuncSpec& row = *r;
    NUVREL_PY_ASSIGN(Ref u, create_ufunc(row.name, row.loops, row.nloops, row.signature, row.doc));
    NUVREL_PY_TRY(add_real_loops(u.get(), row.name, row.real_loops, row.nreal));
    Ref attr(PyUnicode_FromStringAndSize(row.attribute.data(), static_cast<Py_ssize_t>(row.attribute.size())));
    if (!attr) return PyError::fetch();
    NUVREL_PY_TRY(module::add_object(module, attr.get(), u.get()));
  }
  NUVREL_PY_TRY(add_lattice_sums(module));
  for (module::Function* f : module::published())
    NUVREL_PY_TRY(module::add_function(module, &f->row, f->published.attribute, f->published.module_name));
  return register_front_end_ufuncs();
}

const NativeUfuncs* native_ufuncs() { return g_registry.load(std::memory_order_acquire); }

PyResult<Ref> call_registered(Slot slot, std::initializer_list<PyObject*> leading, const bind::Rest& rest,
                              const bind::Keywords& keywords) {
  const NativeUfuncs* r = native_ufuncs();
  if (r == nullptr || (*r)[slot] == nullptr) return PyError(PyExc_RuntimeError, "native ufuncs are not registered");
  Ref args(PyTuple_New(static_cast<Py_ssize_t>(leading.size()) + rest.size));
  if (!args) return PyError::fetch();
  Py_ssize_t at = 0;
  for (PyObject* o : leading) PyTuple_SET_ITEM(args.get(), at++, Py_NewRef(o));
  for (Py_ssize_t i = 0; i < rest.size; ++i) PyTuple_SET_ITEM(args.get(), at++, Py_NewRef(rest[i]));
  Ref kwargs;
  if (!keywords.items.empty()) {
    NUVREL_PY_ASSIGN(kwargs, keywords.dict());
  }
  Ref result(PyObject_Call((*r)[slot], args.get(), kwargs.get()));
  if (!result) return PyError::fetch();
  return result;
}

}  // namespace nuvrel::py::ufunc
