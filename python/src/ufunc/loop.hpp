// The one strided inner-loop template behind every ufunc of the module. A
// ufunc supplies its element function and family settings; this frame does
// the floating-point guard, the broadcast-scalar shortcut, the serial or
// parallel path, the floating-point status and the raising of the error.
#pragma once

#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>

#include "../call.hpp"
#include "../numpy_api.hpp"
#include "ffi.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/fpmode.hpp"
#include "parallel_bridge.hpp"

namespace nuvrel::py::ufunc {

// Element i of every input; reads need no alignment.
struct Inputs {
  char* const* args;
  const npy_intp* steps;
  template <class T>
  T get(int k, std::size_t i) const {
    T v;
    std::memcpy(&v, args[k] + static_cast<npy_intp>(i) * steps[k], sizeof(T));
    return v;
  }
};

// Writes one output element; a vector output's components lie one core
// stride apart.
template <class T>
inline void store_output(char* p, npy_intp, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}
template <class T, std::size_t N>
inline void store_output(char* p, npy_intp core, const std::array<T, N>& v) {
  for (std::size_t c = 0; c < N; ++c) std::memcpy(p + static_cast<npy_intp>(c) * core, &v[c], sizeof(T));
}

namespace detail {

// NumPy calls a loop again for later buffer chunks after one raised; such a
// call returns at once so the first error is the one reported.
inline thread_local bool raised_on_this_thread = false;

inline bool exception_pending() {
  if (!raised_on_this_thread) return false;
  PyGILState_STATE g = PyGILState_Ensure();
  const bool pending = PyErr_Occurred() != nullptr;
  PyGILState_Release(g);
  if (!pending) raised_on_this_thread = false;
  return pending;
}

inline void raise_error(Error e) {
  PyGILState_STATE g = PyGILState_Ensure();
  if (PyErr_Occurred() == nullptr) core_error_to_exception(std::move(e)).raise();
  PyGILState_Release(g);
  raised_on_this_thread = true;
}

inline void clear_fp_status() {
  if (auto f = fp_status_reset.load(std::memory_order_acquire)) f();
}

// Whether an input's element span meets the output's (an input that is the
// output itself, same start and nonzero stride, does not count).
inline bool overlaps(const char* in, npy_intp in_step, const char* out, npy_intp out_step, npy_intp n) {
  if (in == out && in_step == out_step && out_step != 0) return false;
  auto span = [n](const char* p, npy_intp s) {
    const __int128 a = reinterpret_cast<std::intptr_t>(p);
    const __int128 b = a + static_cast<__int128>(s) * (n - 1);
    return std::pair<__int128, __int128>(a < b ? a : b, a < b ? b : a);
  };
  const auto [ilo, ihi] = span(in, in_step);
  const auto [olo, ohi] = span(out, out_step);
  return !(ohi < ilo || ihi < olo);
}

// Elements from which the copy of the driver's values into the output is
// itself split over the pool: a serial copy of many values would hold up a
// parallel loop by about a tenth of its time.
inline constexpr std::size_t kParallelCopyBytes = std::size_t{1} << 18;

template <class Out>
void copy_out(const numerics::Buffer<Out>& v, char* out, npy_intp out_step, npy_intp core_step) {
  const std::uint64_t n = v.size();
  auto copy = [&](std::uint64_t b, std::uint64_t e) -> Status {
    for (std::uint64_t i = b; i < e; ++i) store_output(out + static_cast<npy_intp>(i) * out_step, core_step, v[i]);
    return ok_status();
  };
  const std::uint64_t min_parallel = kParallelCopyBytes / sizeof(Out);
  (void)threads::for_each_chunk(n, threads::min_chunk(n, threads::current_num_threads()), min_parallel, copy);
}

}  // namespace detail

// Scalar or vector output of a loop.
template <class T> struct OutputShape { static constexpr std::uint64_t kind = 0, len = 0; using Elem = T; };
template <class T, std::size_t N> struct OutputShape<std::array<T, N>> { static constexpr std::uint64_t kind = 1, len = N; using Elem = T; };

// Family settings of a loop.
struct LoopFamily {
  std::size_t parallel_min;           // elements from which the pool is used; 0: never parallel
  bool clear_after_success = true;    // call PyUFunc_clearfperr after a successful run
  const char* panic_message = "native special-function loop panicked";
};

// The frame. Element: Result<Out>(const Inputs&, std::size_t). MinFor may
// change the parallel minimum from the inputs (one ufunc needs it).
template <class Out, int Nin, class Element>
void run_loop(char** args, const npy_intp* dims, const npy_intp* steps, const LoopFamily& family,
              Element&& element, std::size_t parallel_min) noexcept {
  numerics::FpModeGuard fp;
  if (detail::exception_pending()) return;
  const npy_intp n = dims[0] > 0 ? dims[0] : 0;
  const Inputs in{args, steps};
  char* out = args[Nin];
  const npy_intp out_step = steps[Nin];
  npy_intp core_step = 0;
  if constexpr (OutputShape<Out>::kind == 1) core_step = steps[Nin + 1];
  std::optional<Error> failure;
  try {
    bool all_zero = true;
    for (int k = 0; k < Nin; ++k) all_zero = all_zero && steps[k] == 0;
    if (all_zero && n >= 2) {
      Result<Out> r = element(in, 0);
      if (r.ok()) {
        for (npy_intp i = 0; i < n; ++i) store_output(out + i * out_step, core_step, r.value());
      } else {
        failure.emplace(std::move(r).error());
      }
    } else if (n >= 1) {
      bool parallel = false;
      if (n >= 2 && parallel_min > 0 && static_cast<std::size_t>(n) >= parallel_min) {
        bool overlap = false;
        for (int k = 0; k < Nin && !overlap; ++k) overlap = detail::overlaps(args[k], steps[k], out, out_step, n);
        parallel = !overlap && loop_thread_count() >= 2;
      }
      if (parallel) {
        Result<numerics::Buffer<Out>> r =
            drive<Out>(static_cast<std::size_t>(n), [&](std::size_t i) { return element(in, i); });
        if (r.ok()) {
          detail::copy_out(r.value(), out, out_step, core_step);
        } else {
          failure.emplace(std::move(r).error());
        }
      } else {
        for (npy_intp i = 0; i < n; ++i) {
          Result<Out> r = element(in, static_cast<std::size_t>(i));
          if (!r.ok()) {
            failure.emplace(std::move(r).error());
            break;
          }
          store_output(out + i * out_step, core_step, r.value());
        }
      }
    }
  } catch (...) {
    failure.emplace(Error::special_function(family.panic_message));
  }
  if (failure || family.clear_after_success) detail::clear_fp_status();
  if (failure) detail::raise_error(std::move(*failure));
}

// A NumPy inner loop for a loop specification S with
//   using Out; static constexpr int nin; static constexpr LoopFamily family;
//   static Result<Out> element(const Inputs&, std::size_t i);
// and optionally static std::size_t parallel_min(const Inputs&, npy_intp n).
template <class S>
void numpy_loop(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
  std::size_t min = S::family.parallel_min;
  if constexpr (requires(const Inputs& i, npy_intp n) { S::parallel_min(i, n); }) {
    min = S::parallel_min(Inputs{args, steps}, dims[0]);
  }
  run_loop<typename S::Out, S::nin>(args, dims, steps, S::family, &S::element, min);
}

template <class T> constexpr std::uint8_t type_code();
template <> constexpr std::uint8_t type_code<double>() { return kFloat64; }
template <> constexpr std::uint8_t type_code<Complex>() { return kComplex128; }
template <> constexpr std::uint8_t type_code<std::int64_t>() { return kInt64; }


// The loop record of S, whose inputs have the types In...
template <class S, class... In>
constexpr UfuncLoopSpec loop_record() {
  static_assert(sizeof...(In) == S::nin, "one type per input");
  UfuncLoopSpec r{OutputShape<typename S::Out>::kind, OutputShape<typename S::Out>::len, &numpy_loop<S>, S::nin, {}, {}};
  const std::uint8_t codes[] = {type_code<In>()..., type_code<typename OutputShape<typename S::Out>::Elem>()};
  for (std::size_t k = 0; k < sizeof(codes); ++k) r.types[k] = codes[k];
  return r;
}

}  // namespace nuvrel::py::ufunc
