// Runtime functions: the thread budget, the fork generation, the build
// profile and two test hooks; and the plain C export of the budget.
#include <cstdlib>
#include <stdexcept>

#include "bind.hpp"
#include "nuvrel/numerics/fpmode.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "registry.hpp"

namespace nuvrel::py {

namespace {

// A NULL from creating a dict, list or str is a defect, not a user error.
Ref created(PyObject* o) {
  if (o == nullptr) {
    // The pending Python error is cleared first, so that the C++ exception is the one report of
    // the failure.
    PyErr_Clear();
    throw std::runtime_error("could not create a thread_info item");
  }
  return Ref(o);
}

// PyDict_SetItem takes references of its own, so k and value may drop theirs on return. Failures
// leave in two ways: a key that cannot be made throws from created, a refused insertion returns a
// PyError.
PyStatus set_item(PyObject* dict, const char* key, Ref value) {
  Ref k = created(PyUnicode_FromString(key));
  if (PyDict_SetItem(dict, k.get(), value.get()) != 0) return PyError::fetch();
  return Unit{};
}

// The length is passed explicitly, so a NUL byte inside s does not cut the text short.
Ref text(const std::string& s) { return created(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// PyList_SET_ITEM takes over the reference, hence release(). If text throws midway, the list is
// dropped with its remaining slots still NULL, which its deallocation allows.
Ref text_list(const std::string* items, std::size_t n) {
  Ref list = created(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text(items[i]).release());
  return list;
}

PyResult<Ref> set_num_threads(std::optional<std::uint64_t> count) {
  threads::set_num_threads(count);
  return Ref::borrow(Py_None);
}

// Takes one snapshot and builds the dictionary from it, so the entries do not mix states from
// different moments. b points into info and is valid as long as info is.
PyResult<Ref> thread_info() {
  const threads::ThreadInfo info = threads::info();
  const threads::ThreadBudget& b = info.budget;
  Ref dict = created(PyDict_New());
  NUVREL_PY_TRY(set_item(dict.get(), "threads", created(PyLong_FromUnsignedLongLong(b.threads))));
  // The environment case reports b.variable instead of a fixed word, so the text differs with the
  // setting that supplied the budget.
  std::string source;
  switch (b.source) {
    case threads::BudgetSource::SetNumThreads: source = "set_num_threads"; break;
    case threads::BudgetSource::Environment: source = b.variable; break;
    case threads::BudgetSource::AvailableParallelism: source = "available_parallelism"; break;
  }
  NUVREL_PY_TRY(set_item(dict.get(), "source", text(source)));
  NUVREL_PY_TRY(set_item(dict.get(), "available", created(PyLong_FromUnsignedLongLong(b.available))));
  // An empty optional becomes None, which keeps "no number" distinct from a count of 0.
  NUVREL_PY_TRY(set_item(dict.get(), "pool_threads",
                         info.pool_threads ? created(PyLong_FromUnsignedLongLong(*info.pool_threads))
                                           : Ref::borrow(Py_None)));
  NUVREL_PY_TRY(set_item(dict.get(), "forked", Ref::borrow(info.forked ? Py_True : Py_False)));
  NUVREL_PY_TRY(set_item(dict.get(), "diagnostics", text_list(b.diagnostics.data(), b.diagnostics.size())));
  // text_list wants std::string items, so the entries of kEnvironment are copied. The array and
  // the count 3 below have to change together.
  const std::string env[] = {threads::kEnvironment[0], threads::kEnvironment[1], threads::kEnvironment[2]};
  NUVREL_PY_TRY(set_item(dict.get(), "environment", text_list(env, 3)));
  return dict;
}

PyResult<Ref> after_fork() {
  threads::after_fork();
  return Ref::borrow(Py_None);
}

// Decided by the preprocessor when this file is built. NDEBUG also removes the standard assert, so
// "debug" means that asserts in this file are live.
PyResult<Ref> build_profile() {
#ifdef NDEBUG
  return text("release");
#else
  return text("debug");
#endif
}

PyResult<Ref> run_flushing_for_tests(PyObject* work) {
  // The runner's guard has cleared both bits; switch them on for work()
  // alone, then put back what this function found.
  const std::uint32_t found = numerics::read_fp_control();
  numerics::write_fp_control(found | numerics::kFlushBits);
  // The result is not tested yet: a work() that raises must also pass through the restoring step
  // below, or the thread would stay in flushing mode.
  PyObject* r = PyObject_CallNoArgs(work);
  const std::uint32_t now = numerics::read_fp_control();
  // Only the flush bits come from found; the other control bits come from now. If work() changed
  // the rounding mode, that change stays, while the flushing switched on here ends.
  numerics::write_fp_control((now & ~numerics::kFlushBits) | (found & numerics::kFlushBits));
  if (r == nullptr) return PyError::fetch();
  return Ref(r);
}

// The answer comes from trying to start the pool, which changes the state it reports. A test
// therefore has to probe after the work it wants to check.
PyResult<Ref> fallback_pool_unused_for_tests() {
  return Ref::borrow(threads::start_fallback_pool() ? Py_True : Py_False);
}

// The order of the rows is free, since the module sorts them by group and name with a leading
// underscore ignored. The ModuleLevel rows here come out as build_profile,
// _fallback_pool_unused_for_tests, _run_flushing_for_tests.
module::Functions function_list{
    {Group::ThreadControl, bind::function<py::set_num_threads>(
        "set_num_threads", {"threads"},
        "Override the process budget; `None` restores the default: `threads::set_num_threads`.")},
    {Group::ThreadControl, bind::function<py::thread_info>(
        "thread_info", {},
        "The budget, its source and the pool state: `threads::info`. Never starts the pool.")},
    {Group::ThreadControl, bind::function<py::after_fork>(
        "after_fork", {},
        "Move a forked child to a fresh pool slot: `threads::after_fork`. Python calls it\n"
        "through `os.register_at_fork`.")},
    {Group::ModuleLevel, bind::function<py::build_profile>(
        "build_profile", {},
        "The build profile of this module: \"debug\" or \"release\".")},
    {Group::ModuleLevel, bind::function<py::run_flushing_for_tests>(
        "_run_flushing_for_tests", {"work"},
        "Test support only: run `work()` while this thread flushes subnormals to zero\n"
        "as XLA does, then restore the caller's mode, and return the result.\n\n"
        "Native calls inside keep subnormals; Python arithmetic there flushes. On\n"
        "targets other than x86-64 and `AArch64`, `work()` runs unchanged.")},
    {Group::ModuleLevel, bind::function<py::fallback_pool_unused_for_tests>(
        "_fallback_pool_unused_for_tests", {},
        "Test support only: whether the fallback pool of the module's thread library was never started in this "
        "process. Every parallel region runs on the module's own pool instead. The probe starts the fallback pool "
        "with one thread, so later calls return `False`.")},
};

}  // namespace

}  // namespace nuvrel::py

// The budget in force, for C code of the host process; no interpreter lock
// needed.
extern "C" __attribute__((visibility("default"))) std::uint64_t nuvrel_rs_num_threads(void) {
  // A C caller cannot handle a C++ exception, so none may leave this function. A Python error is
  // no way out either, because the interpreter lock may not be held; the process aborts instead.
  try {
    return nuvrel::threads::num_threads();
  } catch (...) {
    nuvrel::py::abort_at_ffi_boundary();
  }
}
