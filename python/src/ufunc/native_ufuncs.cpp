// The registry of the ufuncs that only front ends call. Apart from the
// registration so that a front end needs nothing of the module's start-up.
#include <atomic>

#include "ffi.hpp"

namespace nuvrel::py::ufunc {

namespace {
using Entries = std::vector<std::pair<std::string_view, PyObject*>>;
std::atomic<const Entries*> g_native{nullptr};
}  // namespace

PyObject* native_ufunc(std::string_view name) {
  const Entries* r = g_native.load(std::memory_order_acquire);
  if (r == nullptr) return nullptr;
  for (const auto& [n, u] : *r)
    if (n == name) return u;
  return nullptr;
}

bool native_ufuncs_published() { return g_native.load(std::memory_order_acquire) != nullptr; }

void publish_native_ufuncs(Entries entries) {
  g_native.store(new Entries(std::move(entries)), std::memory_order_release);  // never freed
}

}  // namespace nuvrel::py::ufunc
