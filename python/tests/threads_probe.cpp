// Test-only module: parallel work as the ufunc loops run it (the loop
// thread count, then the element driver), beside the module's own
// thread-control rows. The module has its own copy of the
// process-wide pool state, so its thread_info() describes its own pools.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe_module.hpp"
#include "args.hpp"
#include "bind.hpp"
#include "call.hpp"
#include "registry.hpp"
#include "ufunc/parallel_bridge.hpp"

namespace nuvrel::py {
namespace {

// i for a thread named "nuvrel-{i}", -1 for any other thread.
double worker_index() {
  thread_local const double index = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const std::string s(name);
    return s.rfind("nuvrel-", 0) == 0 ? std::strtod(s.c_str() + 7, nullptr) : -1.0;
  }();
  return index;
}

std::atomic<std::uint64_t> g_spin{0};  // busy work per element, to let workers join in

using Out = std::array<double, 2>;

// (x * 1.0, the worker index); a negative x fails with its index.
Result<Out> element(const std::vector<double>& in, std::size_t i) {
  volatile double x = in[i];
  if (x < 0) return Error::invalid("negative value at index " + std::to_string(i));
  volatile double acc = 0;
  for (std::uint64_t k = 0, m = g_spin.load(); k < m; ++k) acc = acc + 1.0;
  return Out{x * 1.0, worker_index()};
}

// The loops' order: parallel from two elements when the pool has two
// threads, else serial, stopping at the first failure.
Result<std::vector<Out>> run(const std::vector<double>& in) {
  const std::size_t n = in.size();
  std::vector<Out> out(n);
  if (n >= 2 && ufunc::loop_thread_count() >= 2) {
    NUVREL_ASSIGN(numerics::Buffer<Out> v, ufunc::drive<Out>(n, [&](std::size_t i) { return element(in, i); }));
    std::copy(v.begin(), v.end(), out.begin());
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      NUVREL_ASSIGN(out[i], element(in, i));
    }
  }
  return out;
}

PyResult<Ref> work(PyObject* values_arg, std::uint64_t spin) {
  Ref seq(PySequence_Fast(values_arg, "values must be a sequence"));
  if (!seq) return args::noted("values");
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<double> in(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    NUVREL_PY_ASSIGN(in[i], args::to_double(PySequence_Fast_GET_ITEM(seq.get(), i), "values"));
  }
  g_spin.store(spin);
  NUVREL_PY_ASSIGN(std::vector<Out> out, core_call([&] { return run(in); }));
  Ref values(PyList_New(count)), workers(PyList_New(count));
  if (!values || !workers) return PyError::fetch();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(values.get(), i, PyFloat_FromDouble(out[i][0]));
    PyList_SET_ITEM(workers.get(), i, PyLong_FromLong(static_cast<long>(out[i][1])));
  }
  Ref pair(PyTuple_Pack(2, values.get(), workers.get()));
  if (!pair) return PyError::fetch();
  return pair;
}

PyMethodDef work_row = bind::function<work>("work", {"values", "spin=0"}, "");

// The system refuses threads after `allowed` more (negative: no limit);
// returns the allowance that was left.
PyResult<Ref> limit_threads(std::int64_t allowed) {
  return Ref(PyLong_FromLongLong(threads::detail::limit_threads_for_tests(allowed)));
}

PyMethodDef limit_row = bind::function<limit_threads>("limit_threads", {"allowed"}, "");

int exec(PyObject* module) {
  return probe::add_functions(module, {module::function_row("after_fork"), module::function_row("set_num_threads"),
                                       module::function_row("thread_info"),
                                       module::function_row("_run_flushing_for_tests"), &work_row, &limit_row});
}
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_threads_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace nuvrel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__threads_probe(void) {
  return PyModuleDef_Init(&nuvrel::py::def);
}
