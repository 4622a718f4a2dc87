// The one strided inner-loop template behind every ufunc of the module. A
// ufunc supplies its element function and family settings; this frame does
// the floating-point guard, the broadcast-scalar shortcut, the serial or
// parallel path, the floating-point status and the raising of the error.
// Generalized ufuncs use the same frame: a loop that declares its core
// signature reads vector and matrix operands through their core strides
// (Inputs::vec, read_matrix; a contiguous core is one copy) and returns a
// std::array or a Matrix, which the frame writes within NumPy's extents.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "../call.hpp"
#include "../numpy_api.hpp"
#include "ffi.hpp"
#include "nuvrel/numerics/complex.hpp"
#include "nuvrel/numerics/error.hpp"
#include "nuvrel/numerics/fpmode.hpp"
#include "parallel_bridge.hpp"

namespace nuvrel::py::ufunc {

// Where each operand's core dimensions lie in NumPy's loop arguments, read
// from a core signature such as "(3),(3)->(3)" or "(i,i)->()": steps holds
// one outer stride per operand, then the core strides of every operand in
// operand order; dims holds the element count, then one extent per distinct
// core-dimension name in order of first appearance.
struct CoreLayout {
  static constexpr int kMaxOperands = 10, kMaxRank = 3;
  int operands = 0;
  std::array<std::uint8_t, kMaxOperands> rank{};   // core dimensions of each operand
  std::array<std::uint8_t, kMaxOperands> first{};  // index of its first core stride in steps
  std::array<std::array<std::uint8_t, kMaxRank>, kMaxOperands> dim{};  // index into dims[1..] per axis
  bool valid = true;
};

constexpr CoreLayout parse_core_signature(std::string_view sig) {
  CoreLayout l;
  std::array<std::string_view, 16> names{};
  int nnames = 0, axis = 0;
  bool inside = false;
  std::size_t start = 0;
  auto trim = [](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
  };
  for (std::size_t pos = 0; pos < sig.size(); ++pos) {
    const char c = sig[pos];
    if (c == '(') {
      if (inside || l.operands == CoreLayout::kMaxOperands) l.valid = false;
      inside = true;
      axis = 0;
      start = pos + 1;
    } else if (inside && (c == ',' || c == ')')) {
      const std::string_view name = trim(sig.substr(start, pos - start));
      if (!name.empty()) {
        int ix = 0;
        while (ix < nnames && names[ix] != name) ++ix;
        if (ix == nnames) {
          if (nnames == 16) return l.valid = false, l;
          names[nnames++] = name;
        }
        if (axis == CoreLayout::kMaxRank) return l.valid = false, l;
        l.dim[l.operands][axis++] = static_cast<std::uint8_t>(ix);
      } else if (c == ',' || axis > 0) {
        l.valid = false;
      }
      start = pos + 1;
      if (c == ')') {
        l.rank[l.operands++] = static_cast<std::uint8_t>(axis);
        inside = false;
      }
    }
  }
  int at = l.operands;
  for (int k = 0; k < l.operands; ++k) {
    l.first[k] = static_cast<std::uint8_t>(at);
    at += l.rank[k];
  }
  return l;
}

// Element i of every operand. Scalars, vectors and small matrices are read
// through the operand's outer and core strides; reads need no alignment,
// and a contiguous core is copied in one piece.
struct Inputs {
  char* const* args;
  const npy_intp* steps;
  const npy_intp* dims = nullptr;
  const CoreLayout* layout = nullptr;
  // Bit k: operand k holds float64 values, read as complex (x, +0.0), the
  // value NumPy's cast gives (the real-argument loops).
  std::uint32_t real = 0;

  const char* at(int k, std::size_t i) const { return args[k] + static_cast<npy_intp>(i) * steps[k]; }
  template <class T>
  T get(int k, std::size_t i) const {
    if constexpr (std::is_same_v<T, Complex>) {
      if ((real >> k) & 1u) {
        double x;
        std::memcpy(&x, at(k, i), sizeof(double));
        return Complex(x, 0.0);
      }
    }
    T v;
    std::memcpy(&v, at(k, i), sizeof(T));
    return v;
  }
  npy_intp core_stride(int k, int axis = 0) const { return steps[layout->first[k] + axis]; }
  // Extent of core axis `axis` of operand k.
  npy_intp extent(int k, int axis = 0) const { return dims[1 + layout->dim[k][axis]]; }

  template <class T, std::size_t N>
  std::array<T, N> vec(int k, std::size_t i) const {
    std::array<T, N> v;
    const char* p = at(k, i);
    const npy_intp s = core_stride(k);
    if (s == static_cast<npy_intp>(sizeof(T))) {
      std::memcpy(v.data(), p, N * sizeof(T));
    } else {
      for (std::size_t c = 0; c < N; ++c) std::memcpy(&v[c], p + static_cast<npy_intp>(c) * s, sizeof(T));
    }
    return v;
  }
  // The first `count` components of a vector, the rest zero.
  template <class T, std::size_t N>
  std::array<T, N> vec(int k, std::size_t i, std::size_t count) const {
    std::array<T, N> v{};
    const char* p = at(k, i);
    const npy_intp s = core_stride(k);
    for (std::size_t c = 0; c < count && c < N; ++c) std::memcpy(&v[c], p + static_cast<npy_intp>(c) * s, sizeof(T));
    return v;
  }
};

// A matrix of at most R x C entries, row-major, with its extents: the core
// value of a "(i,j)" operand.
template <class T, std::size_t R, std::size_t C = R>
struct Matrix {
  std::array<T, R * C> a{};
  std::size_t rows = R, cols = C;
  T& operator()(std::size_t r, std::size_t c) { return a[r * C + c]; }
  const T& operator()(std::size_t r, std::size_t c) const { return a[r * C + c]; }
};

// Reads a matrix operand k of the extents NumPy gives; entries beyond R x C
// are not read (the element refuses such extents itself).
template <class T, std::size_t R, std::size_t C = R>
Matrix<T, R, C> read_matrix(const Inputs& in, int k, std::size_t i) {
  Matrix<T, R, C> m;
  m.rows = static_cast<std::size_t>(in.extent(k, 0));
  m.cols = static_cast<std::size_t>(in.extent(k, 1));
  const char* p = in.at(k, i);
  const npy_intp sr = in.core_stride(k, 0), sc = in.core_stride(k, 1);
  for (std::size_t r = 0; r < m.rows && r < R; ++r)
    for (std::size_t c = 0; c < m.cols && c < C; ++c)
      std::memcpy(&m(r, c), p + static_cast<npy_intp>(r) * sr + static_cast<npy_intp>(c) * sc, sizeof(T));
  return m;
}

// Where an output element goes: its core strides and extents. A vector or
// matrix value is written only within the extents NumPy gives, whatever the
// value's own capacity.
struct OutputCore {
  const npy_intp* strides = nullptr;
  std::array<std::size_t, CoreLayout::kMaxRank> extents{};
};

template <class T>
inline void store_output(char* p, const OutputCore&, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}
template <class T, std::size_t N>
inline void store_output(char* p, const OutputCore& o, const std::array<T, N>& v) {
  const std::size_t n = o.extents[0] < N ? o.extents[0] : N;
  if (n == N && o.strides[0] == static_cast<npy_intp>(sizeof(T))) {
    std::memcpy(p, v.data(), N * sizeof(T));
    return;
  }
  for (std::size_t c = 0; c < n; ++c) std::memcpy(p + static_cast<npy_intp>(c) * o.strides[0], &v[c], sizeof(T));
}
template <class T, std::size_t R, std::size_t C>
inline void store_output(char* p, const OutputCore& o, const Matrix<T, R, C>& m) {
  const std::size_t rows = std::min({m.rows, R, o.extents[0]}), cols = std::min({m.cols, C, o.extents[1]});
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      std::memcpy(p + static_cast<npy_intp>(r) * o.strides[0] + static_cast<npy_intp>(c) * o.strides[1], &m(r, c),
                  sizeof(T));
}

// Scalar, vector or matrix output of a loop, and its core rank.
template <class T> struct OutputShape { static constexpr std::uint64_t kind = 0, len = 0; static constexpr int rank = 0; using Elem = T; };
template <class T, std::size_t N> struct OutputShape<std::array<T, N>> { static constexpr std::uint64_t kind = 1, len = N; static constexpr int rank = 1; using Elem = T; };
template <class T, std::size_t R, std::size_t C> struct OutputShape<Matrix<T, R, C>> { static constexpr std::uint64_t kind = 0, len = 0; static constexpr int rank = 2; using Elem = T; };

// What store_output would overwrite at p, as a value it can write back.
template <class T>
inline T load_output(const char* p, const OutputCore&) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class A>
  requires(OutputShape<A>::rank == 1)
inline A load_output(const char* p, const OutputCore& o) {
  using T = typename OutputShape<A>::Elem;
  constexpr std::size_t N = OutputShape<A>::len;
  A v{};
  const std::size_t n = o.extents[0] < N ? o.extents[0] : N;
  for (std::size_t c = 0; c < n; ++c) std::memcpy(&v[c], p + static_cast<npy_intp>(c) * o.strides[0], sizeof(T));
  return v;
}
template <class M>
  requires(OutputShape<M>::rank == 2)
inline M load_output(const char* p, const OutputCore& o) {
  using T = typename OutputShape<M>::Elem;
  M m;
  m.rows = std::min(m.rows, o.extents[0]);
  m.cols = std::min(m.cols, o.extents[1]);
  for (std::size_t r = 0; r < m.rows; ++r)
    for (std::size_t c = 0; c < m.cols; ++c)
      std::memcpy(&m(r, c), p + static_cast<npy_intp>(r) * o.strides[0] + static_cast<npy_intp>(c) * o.strides[1],
                  sizeof(T));
  return m;
}

namespace detail {

// NumPy calls a loop again for later buffer chunks after one raised; such a
// call returns at once so the first error is the one reported.
inline thread_local bool raised_on_this_thread = false;

inline bool exception_pending() {
  if (!raised_on_this_thread) return false;
  PyGILState_STATE g = ensure_lock();
  const bool pending = PyErr_Occurred() != nullptr;
  PyGILState_Release(g);
  if (!pending) raised_on_this_thread = false;
  return pending;
}

inline void raise_error(Error e) {
  PyGILState_STATE g = ensure_lock();
  if (PyErr_Occurred() == nullptr) core_error_to_exception(std::move(e)).raise();
  PyGILState_Release(g);
  raised_on_this_thread = true;
}

// After a loop of S raised S::kRefusal (a text listing every condition of an
// element): the note of the first element of this chunk that S::note finds
// breaking one, added to the pending exception where it has no note yet.
// Runs only on failure, with the lock held (a note formats Python numbers).
template <class S>
void note_refusal(const Inputs& in, npy_intp n) {
  PyGILState_STATE g = ensure_lock();
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyError e = PyError::fetch();
    Ref exc = std::move(e).into_object();
    const bool ours = exc && text_or(Ref(PyObject_Str(exc.get())), "") == S::kRefusal &&
                      !PyObject_HasAttrString(exc.get(), "__notes__");
    std::string note;
    for (npy_intp i = 0; ours && i < n && note.empty(); ++i) note = S::note(in, static_cast<std::size_t>(i));
    if (!exc) {
      PyError::fetch().raise();
    } else if (note.empty()) {
      PyError(std::move(exc)).raise();
    } else {
      with_note(PyError(std::move(exc)), note).raise();
    }
  }
  PyGILState_Release(g);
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

// A loop with core dimensions on its inputs declares its core signature:
//   static constexpr std::string_view signature = "(3),(3)->(3)";
// Its ufunc row passes the same text to NumPy and its records have output
// kind 0. A loop without one has scalar inputs; a vector output gets the
// signature "(),...->(n)" from its record.
template <class S>
constexpr bool has_signature = requires { S::signature; };

template <class S>
constexpr CoreLayout layout_of() {
  if constexpr (has_signature<S>) {
    return parse_core_signature(S::signature);
  } else {
    CoreLayout l;
    l.operands = S::nin + 1;
    for (int k = 0; k < l.operands; ++k) l.first[k] = static_cast<std::uint8_t>(l.operands);
    l.rank[S::nin] = static_cast<std::uint8_t>(OutputShape<typename S::Out>::rank);
    return l;
  }
}

// Family settings of a loop.
struct LoopFamily {
  std::size_t parallel_min;           // elements from which the pool is used; 0: never parallel
  bool clear_after_success = true;    // call PyUFunc_clearfperr after a successful run
  const char* panic_message = "native special-function loop panicked";
};

// The frame. Element: Result<Out>(const Inputs&, std::size_t). MinFor may
// change the parallel minimum from the inputs (one ufunc needs it).
// No check of the whole call before its elements.
struct NoCheck {
  Status operator()(const Inputs&) const { return ok_status(); }
};

// No elements computed several at once.
struct NoBlock {
  static constexpr bool enabled = false;
  template <class Out>
  std::uint32_t operator()(const Inputs&, std::size_t, Out*) const {
    return 0;
  }
};

// Elements [b, e) in index order, each stored by put(i, value), stopping at
// the first failure (its error returned) or once stopped() says so. A loop
// with a block computes runs of kBlockElements at once where it can (bit k
// of its result for element i + k), the others one at a time; after a run
// it could not take at all the next few go one at a time unasked.
inline constexpr std::size_t kBlockElements = 8;
inline constexpr int kBlockRest = 7;

template <class Out, class Element, class Block, class Put, class Stopped>
Status run_elements(const Inputs& in, std::uint64_t b, std::uint64_t e, Element& element, Block& block, Put&& put,
                    Stopped&& stopped) {
  std::uint64_t i = b;
  if constexpr (Block::enabled) {
    int rest = 0;
    for (; i + kBlockElements <= e && !stopped(); i += kBlockElements) {
      Out v[kBlockElements];
      std::uint32_t done = 0;
      if (rest > 0) {
        --rest;
      } else {
        done = block(in, static_cast<std::size_t>(i), v);
        if (done == 0) rest = kBlockRest;
      }
      for (std::size_t k = 0; k < kBlockElements; ++k) {
        if (done >> k & 1u) {
          put(i + k, v[k]);
          continue;
        }
        Result<Out> r = element(in, static_cast<std::size_t>(i + k));
        if (!r.ok()) return std::move(r).error();
        put(i + k, r.value());
      }
    }
  }
  for (; i < e && !stopped(); ++i) {
    Result<Out> r = element(in, static_cast<std::size_t>(i));
    if (!r.ok()) return std::move(r).error();
    put(i, r.value());
  }
  return ok_status();
}

// Returns false when it raised (or an earlier call's error is pending).
template <class Out, int Nin, class Element, class Check = NoCheck, class Block = NoBlock>
bool run_loop(char* const* args, const npy_intp* dims, const npy_intp* steps, const CoreLayout& layout,
              const LoopFamily& family, Element&& element, std::size_t parallel_min, Check check = {},
              std::uint32_t real = 0, Block block = {}) noexcept {
  numerics::FpModeGuard fp;
  if (detail::exception_pending()) return false;
  const npy_intp n = dims[0] > 0 ? dims[0] : 0;
  const Inputs in{args, steps, dims, &layout, real};
  char* out = args[Nin];
  const npy_intp out_step = steps[Nin];
  OutputCore core_step{steps + layout.first[Nin], {}};
  for (int a = 0; a < layout.rank[Nin]; ++a)
    core_step.extents[a] = static_cast<std::size_t>(dims[1 + layout.dim[Nin][a]]);
  std::optional<Error> failure;
  try {
    bool all_zero = true;
    for (int k = 0; k < Nin; ++k) all_zero = all_zero && steps[k] == 0;
    if (Status s = check(in); !s.ok()) {
      failure.emplace(std::move(s).error());
    } else if (all_zero && n >= 2) {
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
        // Values go straight into the output, each range computed by one
        // thread; what they overwrite is kept beside and written back on
        // failure, so a failed call leaves the output as it was.
        Result<numerics::ScratchBlock> kept = numerics::ScratchBlock::take(static_cast<std::uint64_t>(n), sizeof(Out));
        if (!kept.ok()) {
          failure.emplace(std::move(kept).error());
        } else {
          Out* saved = static_cast<Out*>(kept.value().data());
          auto at = [&](std::uint64_t i) { return out + static_cast<npy_intp>(i) * out_step; };
          // A contiguous scalar output is kept in one copy.
          const bool flat = OutputShape<Out>::rank == 0 && out_step == static_cast<npy_intp>(sizeof(Out));
          auto keep = [&](std::uint64_t b, std::uint64_t e) {
            if (flat) {
              std::memcpy(saved + b, at(b), (e - b) * sizeof(Out));
              return;
            }
            for (std::uint64_t i = b; i < e; ++i) saved[i] = load_output<Out>(at(i), core_step);
          };
          auto undo = [&](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t i = b; i < e; ++i) store_output(at(i), core_step, saved[i]);
          };
          auto write = [&](std::uint64_t b, std::uint64_t e, const std::atomic<bool>& stop) -> Status {
            return run_elements<Out>(
                in, b, e, element, block, [&](std::uint64_t i, const Out& v) { store_output(at(i), core_step, v); },
                [&] { return stop.load(std::memory_order_relaxed); });
          };
          auto probe = [&](std::uint64_t i) -> Status {
            Result<Out> r = element(in, static_cast<std::size_t>(i));
            if (!r.ok()) return std::move(r).error();
            return ok_status();
          };
          if (Status st = threads::drive_in_place(static_cast<std::uint64_t>(n), keep, write, undo, probe); !st.ok())
            failure.emplace(std::move(st).error());
        }
      } else {
        Status st = run_elements<Out>(
            in, 0, static_cast<std::uint64_t>(n), element, block,
            [&](std::uint64_t i, const Out& v) { store_output(out + static_cast<npy_intp>(i) * out_step, core_step, v); },
            [] { return false; });
        if (!st.ok()) failure.emplace(std::move(st).error());
      }
    }
  } catch (...) {
    failure.emplace(Error::special_function(family.panic_message));
  }
  if (failure || family.clear_after_success) detail::clear_fp_status();
  if (!failure) return true;
  detail::raise_error(std::move(*failure));
  return false;
}

// The elements S computes several at once (S::block).
template <class S>
struct SpecBlock {
  static constexpr bool enabled = true;
  std::uint32_t operator()(const Inputs& in, std::size_t i, typename S::Out* out) const {
    return S::block(in, i, out);
  }
};

// A NumPy inner loop for a loop specification S with
//   using Out; static constexpr int nin; static constexpr LoopFamily family;
//   static Result<Out> element(const Inputs&, std::size_t i);
// and optionally static std::size_t parallel_min(const Inputs&, npy_intp n),
// a core signature (above), and static Status check(const Inputs&), which
// runs once per call before any element (core extents that the element
// cannot take, say). Instead of check, S may prepare what every element of
// the call shares (a lattice cell of broadcast inputs, say):
//   using Prepared;
//   static Result<Prepared> prepare(const Inputs&, npy_intp n);
//   static Result<Out> element(const Prepared&, const Inputs&, std::size_t i);
// prepare runs once, before any element, under the same error handling.
// `real` as in Inputs; false when the call raised.
template <class S>
bool run_spec_loop(char* const* args, const npy_intp* dims, const npy_intp* steps, std::uint32_t real) {
  static constexpr CoreLayout layout = layout_of<S>();
  static_assert(layout.valid && layout.operands == S::nin + 1, "one core signature entry per operand");
  static_assert(layout.rank[S::nin] == OutputShape<typename S::Out>::rank, "the output's core rank");
  std::size_t min = S::family.parallel_min;
  if constexpr (requires(const Inputs& i, npy_intp n) { S::parallel_min(i, n); }) {
    min = S::parallel_min(Inputs{args, steps, dims, &layout, real}, dims[0]);
  }
  if constexpr (requires { typename S::Prepared; }) {
    std::optional<typename S::Prepared> prepared;
    const npy_intp n = dims[0];
    auto prepare = [&](const Inputs& in) -> Status {
      NUVREL_ASSIGN(prepared.emplace(), S::prepare(in, n));
      return ok_status();
    };
    auto element = [&](const Inputs& in, std::size_t i) { return S::element(*prepared, in, i); };
    return run_loop<typename S::Out, S::nin>(args, dims, steps, layout, S::family, element, min, prepare, real);
  } else {
    // A closure, not a function pointer, so the element is inlined into the frame.
    auto element = [](const Inputs& in, std::size_t i) { return S::element(in, i); };
    if constexpr (requires(const Inputs& in) { S::check(in); }) {
      return run_loop<typename S::Out, S::nin>(args, dims, steps, layout, S::family, element, min,
                                               [](const Inputs& in) { return S::check(in); }, real);
    } else if constexpr (requires(const Inputs& in, typename S::Out* out) { S::block(in, std::size_t{}, out); }) {
      return run_loop<typename S::Out, S::nin>(args, dims, steps, layout, S::family, element, min, NoCheck{},
                                               real, SpecBlock<S>{});
    } else {
      return run_loop<typename S::Out, S::nin>(args, dims, steps, layout, S::family, element, min, NoCheck{},
                                               real);
    }
  }
}

// With S::kRefusal and S::note(in, i) -> std::string, a refusal of that text
// carries the note of the element that broke a condition.
template <class S>
bool run_spec(char* const* args, const npy_intp* dims, const npy_intp* steps, std::uint32_t real) {
  const bool ok = run_spec_loop<S>(args, dims, steps, real);
  if constexpr (requires(const Inputs& in) { S::note(in, std::size_t{}); }) {
    static constexpr CoreLayout layout = layout_of<S>();
    if (!ok) detail::note_refusal<S>(Inputs{args, steps, dims, &layout, real}, dims[0]);
  }
  return ok;
}

template <class S>
void numpy_loop(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
  run_spec<S>(args, dims, steps, 0);
}

// The same loop as NumPy's strided loop of an array method with the float64
// inputs `Real` (bits as in Inputs): -1 when it raised.
template <class S, std::uint32_t Real>
int method_loop(PyArrayMethod_Context*, char* const* data, const npy_intp* dims, const npy_intp* steps,
                NpyAuxData*) {
  return run_spec<S>(data, dims, steps, Real) ? 0 : -1;
}

template <class T> constexpr std::uint8_t type_code();
template <> constexpr std::uint8_t type_code<double>() { return kFloat64; }
template <> constexpr std::uint8_t type_code<Complex>() { return kComplex128; }
template <> constexpr std::uint8_t type_code<std::int64_t>() { return kInt64; }


// The loop record of S, whose inputs have the types In...
template <class S, class... In>
constexpr UfuncLoopSpec loop_record() {
  static_assert(sizeof...(In) == S::nin, "one type per input");
  constexpr bool scalar_inputs = !has_signature<S>;
  UfuncLoopSpec r{scalar_inputs ? OutputShape<typename S::Out>::kind : 0, scalar_inputs ? OutputShape<typename S::Out>::len : 0,
                  &numpy_loop<S>, S::nin, {}, {}};
  const std::uint8_t codes[] = {type_code<In>()..., type_code<typename OutputShape<typename S::Out>::Elem>()};
  for (std::size_t k = 0; k < sizeof(codes); ++k) r.types[k] = codes[k];
  return r;
}

// The real-argument loop of the legacy loop of S over the inputs In...:
// each complex input becomes a float64 one, read as (x, +0.0); NumPy
// dispatches float64 arguments there to it without casting them.
template <class S, class... In>
constexpr RealLoopSpec real_loop_record() {
  static_assert(sizeof...(In) == S::nin, "one type per input");
  static_assert(!has_signature<S> && OutputShape<typename S::Out>::rank == 0, "scalar loops only");
  constexpr std::uint32_t real = [] {
    std::uint32_t m = 0, bit = 1;
    ((m |= std::is_same_v<In, Complex> ? bit : 0u, bit <<= 1), ...);
    return m;
  }();
  static_assert(real != 0, "a complex input to read as real");
  RealLoopSpec r{&method_loop<S, real>, S::nin, real, {}};
  const std::uint8_t codes[] = {type_code<std::conditional_t<std::is_same_v<In, Complex>, double, In>>()...,
                                type_code<typename S::Out>()};
  for (std::size_t k = 0; k < sizeof(codes); ++k) r.types[k] = codes[k];
  return r;
}

}  // namespace nuvrel::py::ufunc
