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

// Element i of every input; reads need no alignment. A generalized ufunc's
// core sizes follow the element count in dims, and its core strides follow
// the nargs outer strides in steps, operand by operand.
struct Inputs {
  char* const* args;
  const npy_intp* steps;
  const npy_intp* dims;
  int nargs;
  template <class T>
  T get(int k, std::size_t i) const {
    return get_at<T>(k, i, 0);
  }
  // An entry of element i's core block, offset bytes from its start.
  template <class T>
  T get_at(int k, std::size_t i, npy_intp offset) const {
    T v;
    std::memcpy(&v, args[k] + static_cast<npy_intp>(i) * steps[k] + offset, sizeof(T));
    return v;
  }
  npy_intp core_size(int j) const { return dims[1 + j]; }
  npy_intp core_step(int j) const { return steps[nargs + j]; }
};

// A core block of up to 3 x 3 entries, row-major, of which rows x cols are
// written.
template <class T>
struct CoreBlock {
  std::array<T, 9> v{};
  std::uint32_t rows = 0, cols = 0;
};

// Writes one output element; core holds the output's core strides: a
// vector's components lie one core stride apart, a block's rows and columns
// two.
template <class T>
inline void store_output(char* p, const npy_intp*, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}
template <class T, std::size_t N>
inline void store_output(char* p, const npy_intp* core, const std::array<T, N>& v) {
  for (std::size_t c = 0; c < N; ++c) std::memcpy(p + static_cast<npy_intp>(c) * core[0], &v[c], sizeof(T));
}
template <class T>
inline void store_output(char* p, const npy_intp* core, const CoreBlock<T>& b) {
  for (std::uint32_t r = 0; r < b.rows; ++r)
    for (std::uint32_t c = 0; c < b.cols; ++c)
      std::memcpy(p + static_cast<npy_intp>(r) * core[0] + static_cast<npy_intp>(c) * core[1], &b.v[3 * r + c],
                  sizeof(T));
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

}  // namespace detail

// Scalar or vector output of a loop.
template <class T> struct OutputShape { static constexpr std::uint64_t kind = 0, len = 0; using Elem = T; };
template <class T, std::size_t N> struct OutputShape<std::array<T, N>> { static constexpr std::uint64_t kind = 1, len = N; using Elem = T; };
// A block's shape comes from the ufunc's given core signature.
template <class T> struct OutputShape<CoreBlock<T>> { static constexpr std::uint64_t kind = 0, len = 0; using Elem = T; };

// Family settings of a loop.
struct LoopFamily {
  std::size_t parallel_min;           // elements from which the pool is used; 0: never parallel
  bool clear_after_success = true;    // call PyUFunc_clearfperr after a successful run
  const char* panic_message = "native special-function loop panicked";
};

// The frame. Element: Result<Out>(const Inputs&, std::size_t). in_core is
// the number of core dimensions of all inputs together; check, when given,
// runs before any element, whatever the element count.
template <class Out, int Nin, class Element, class Check = std::nullptr_t>
void run_loop(char** args, const npy_intp* dims, const npy_intp* steps, const LoopFamily& family,
              Element&& element, std::size_t parallel_min, int in_core = 0, Check check = nullptr) noexcept {
  numerics::FpModeGuard fp;
  if (detail::exception_pending()) return;
  const npy_intp n = dims[0] > 0 ? dims[0] : 0;
  const Inputs in{args, steps, dims, Nin + 1};
  char* out = args[Nin];
  const npy_intp out_step = steps[Nin];
  const npy_intp* out_core = steps + Nin + 1 + in_core;
  std::optional<Error> failure;
  try {
    if constexpr (!std::is_null_pointer_v<Check>) {
      Status s = check(in);
      if (!s.ok()) failure.emplace(std::move(s).error());
    }
    bool all_zero = true;
    for (int k = 0; k < Nin; ++k) all_zero = all_zero && steps[k] == 0;
    if (failure) {
      // refused before any element
    } else if (all_zero && n >= 2) {
      Result<Out> r = element(in, 0);
      if (r.ok()) {
        for (npy_intp i = 0; i < n; ++i) store_output(out + i * out_step, out_core, r.value());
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
          const numerics::Buffer<Out>& v = r.value();
          for (npy_intp i = 0; i < n; ++i) store_output(out + i * out_step, out_core, v[static_cast<std::size_t>(i)]);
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
          store_output(out + i * out_step, out_core, r.value());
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
// A generalized ufunc's S adds in_core_dims and may add
// static Status check(const Inputs&).
template <class S>
void numpy_loop(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
  std::size_t min = S::family.parallel_min;
  if constexpr (requires(const Inputs& i, npy_intp n) { S::parallel_min(i, n); }) {
    min = S::parallel_min(Inputs{args, steps, dims, S::nin + 1}, dims[0]);
  }
  int in_core = 0;
  if constexpr (requires { S::in_core_dims; }) in_core = S::in_core_dims;
  if constexpr (requires(const Inputs& i) { S::check(i); }) {
    run_loop<typename S::Out, S::nin>(args, dims, steps, S::family, &S::element, min, in_core, &S::check);
  } else {
    run_loop<typename S::Out, S::nin>(args, dims, steps, S::family, &S::element, min, in_core);
  }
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
