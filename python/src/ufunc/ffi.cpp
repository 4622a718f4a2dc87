#include "ffi.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "../registry.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

std::atomic<void (*)()> fp_status_reset{nullptr};

namespace {

// Keeps the capsule that owns NumPy's ufunc API table alive for the process.
PyObject* g_ufunc_capsule = nullptr;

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

PyStatus register_all(PyObject* module) {
  NUVREL_PY_TRY(import_ufunc_api());
  for (const UfuncSpec* r : ufunc_table()) {
    const UfuncSpec& row = *r;
    NUVREL_PY_ASSIGN(Ref u, create_ufunc(row.name, row.loops, row.nloops, nullptr, row.doc));
    Ref attr(PyUnicode_FromStringAndSize(row.attribute.data(), static_cast<Py_ssize_t>(row.attribute.size())));
    if (!attr) return PyError::fetch();
    NUVREL_PY_TRY(module::add_object(module, attr.get(), u.get()));
  }
  for (const PublishedFunction& f : published_front_ends())
    NUVREL_PY_TRY(module::add_function(module, f.row, f.attribute, f.module_name));
  // A module imported a second time in the process keeps the first set.
  if (!native_ufuncs_published()) {
    std::vector<Ref> built;
    for (const NativeUfuncSpec* r : native_ufunc_table()) {
      NUVREL_PY_ASSIGN(Ref u, create_ufunc(r->name, r->loops, r->nloops, r->signature, r->doc));
      built.push_back(std::move(u));
    }
    std::vector<std::pair<std::string_view, PyObject*>> entries;
    for (std::size_t i = 0; i < built.size(); ++i) entries.emplace_back(native_ufunc_table()[i]->name, built[i].release());
    publish_native_ufuncs(std::move(entries));
  }
  return Unit{};
}

}  // namespace nuvrel::py::ufunc
