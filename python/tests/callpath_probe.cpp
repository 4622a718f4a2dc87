// Test-only module: reaches the call path with inputs no public function
// produces (every error kind, escaping C++ exceptions, the FP guard).
#include <array>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "args.hpp"
#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/saved/fields.hpp"
#include "numpy_api.hpp"
#include "probe_module.hpp"
#include "particle_args.hpp"
#include "registry.hpp"
#include "sequences.hpp"
#include "special_args.hpp"
#include "ufunc/fast_paths.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loop.hpp"

namespace nuvrel::py {
namespace {

// Raises the core error chosen by kind: 0 to 4 pick the listed kinds and any other number, a
// negative one included, gives the allocation error. Kind 4 takes no text, so the given text is
// still decoded but does not reach the error.
PyResult<Ref> core_error(std::int64_t kind, PyObject* text_arg) {
  const char* text = PyUnicode_AsUTF8(text_arg);
  // The UTF-8 bytes belong to the str object, so text stays valid while the caller keeps text_arg
  // alive. A null result means Python has already set an exception, for instance for an object
  // that is not a str.
  if (text == nullptr) return args::noted("text");
  // The explicit return type lets the branches, which return an Error, all come back as a Status,
  // the form that core_call's result is tested in below.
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

// The cast does no range check, so kind has to be the number of an existing ShapeError enumerator.
PyResult<Ref> shape_error(std::int64_t kind) {
  return shape_error_to_exception(static_cast<ShapeError>(kind));
}

// The request runs inside core_call, so a refused size returns its error here, before there is a
// matrix to convert. The finished matrix is moved into the conversion and m is not used again.
PyResult<Ref> allocate(std::uint64_t rows, std::uint64_t cols) {
  NUVREL_PY_ASSIGN(numerics::ComplexMatrix m, core_call([&] { return numerics::alloc_complex(rows, cols); }));
  return convert::complex_array_from_shape(std::move(m));
}

// Leaves by a C++ exception for every value of what: 0 a runtime_error, 1 a bad_alloc, 2 a
// logic_error thrown inside without_gil, and anything else a plain int. There is no return
// statement because no path gets to the end.
PyResult<Ref> throw_cpp(std::int64_t what) {
  if (what == 0) throw std::runtime_error("index out of range in a native kernel");
  if (what == 1) throw std::bad_alloc();
  if (what == 2) {
    // Thrown while the interpreter lock is released: it travels on with the lock held.
    without_gil([] { throw std::logic_error("failed without the interpreter lock"); });
  }
  // An int does not derive from std::exception, so a handler for std::exception does not match it;
  // it takes a catch (...) or a catch (int).
  throw 42;
}

// Returns the flush bits seen inside a guarded call; fails if asked to,
// after the bits were observed.
PyResult<Ref> fp_bits_inside(bool fail) {
  const unsigned bits = numerics::read_fp_control() & numerics::kFlushBits;
  // A failing call has no return value to carry the bits, so they travel as a decimal number in
  // the message.
  if (fail) return value_error("inside bits " + std::to_string(bits));
  return Ref(PyLong_FromUnsignedLong(bits));
}

// Sends one value of each scalar kind through argument conversion and straight back as a tuple, so
// a caller can compare what arrived with what was passed. The 32-bit k is the parameter bound as
// "n" in the method table.
PyResult<Ref> convert_scalars(double x, Complex z, std::int32_t k, bool flag) {
  // The format code D reads a Py_complex through a pointer, which works because Complex holds two
  // doubles, real part first. The code O takes its own reference to True or False.
  return Ref(Py_BuildValue("(dDiO)", x, reinterpret_cast<Py_complex*>(&z), k, flag ? Py_True : Py_False));
}

// count and shape are separate arguments, and nothing here compares them: a count that differs
// from the product of the extents goes on to complex_output_array as it is.
PyResult<Ref> output_array(std::uint64_t count, convert::Shape shape) {
  auto buf = numerics::alloc_buffer<Complex>(count);
  // alloc_buffer returns a core Result, not a PyResult, so its error has to be translated to a
  // Python exception before it can be returned.
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  numerics::Buffer<Complex> v = std::move(buf).value();
  // Element 2 holds 2 - 2j. Element 0 has the imaginary part -0.0, since the zero is converted to
  // double before it is negated.
  for (std::uint64_t i = 0; i < count; ++i) v[i] = Complex{double(i), -double(i)};
  return convert::complex_output_array(std::move(v), shape);
}

// An array of the shape written in place, k + 1 at every third element k
// (C order), the rest left to the zero fill; with the number of writer calls.
PyResult<Ref> written_array(convert::Shape shape) {
  int calls = 0;
  NUVREL_PY_ASSIGN(Ref a, convert::written_array(shape, [&](Complex* data) {
                     ++calls;
                     // Starting from 1 makes the empty shape () count as one element, while a zero
                     // extent makes n zero and the loop writes nothing. For the shape (2, 2), n is
                     // 4: k = 0 gets 1, k = 3 gets 4, and elements 1 and 2 are left alone.
                     std::uint64_t n = 1;
                     for (std::uint64_t d : shape) n *= d;
                     for (std::uint64_t k = 0; k < n; k += 3) data[k] = Complex{double(k + 1), 0.0};
                   }));
  // The code N takes over the reference that release() gives up, so the tuple ends as the owner of
  // the array. With O the released reference would leak.
  return Ref(Py_BuildValue("(Ni)", a.release(), calls));
}

// Raw functions outside the runner, so the guard does not undo them.
PyObject* get_fp_bits(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(numerics::read_fp_control() & numerics::kFlushBits);
}
PyObject* set_fp_bits(PyObject*, PyObject* arg) {
  // The error value of this conversion is also a valid unsigned long, so failure can be told from
  // success only by asking whether an exception is set.
  const unsigned long v = PyLong_AsUnsignedLong(arg);
  if (PyErr_Occurred()) return nullptr;
  // Read, change, write: the flush bits are cleared and then set from v, and the other control
  // bits keep their values. The mask on v keeps stray bits of the argument out of the control
  // word.
  numerics::write_fp_control((numerics::read_fp_control() & ~numerics::kFlushBits) |
                             (static_cast<std::uint32_t>(v) & numerics::kFlushBits));
  Py_RETURN_NONE;
}

// Gufuncs on the loop frame with matrix and vector core dimensions of
// runtime extents (at most 3), for the frame's strides and extents.
struct TransposeProbe {
  static constexpr std::string_view signature = "(i,j)->(j,i)";
  using Out = ufunc::Matrix<double, 3>;
  static constexpr int nin = 1;
  static constexpr ufunc::LoopFamily family{0, true};
  // Out has room for 3 x 3 entries. element() relies on this bound and does not test it again, so
  // the check has to pass before elements are computed.
  static Status check(const ufunc::Inputs& in) {
    if (in.extent(0, 0) > 3 || in.extent(0, 1) > 3) return Error::invalid("probe matrices are at most 3 x 3");
    return ok_status();
  }
  // The extents are swapped along with the entries: a 2 x 3 input gives t.rows = 3 and t.cols = 2,
  // and m(0, 2) lands in t(2, 0).
  static Result<Out> element(const ufunc::Inputs& in, std::size_t i) {
    const auto m = ufunc::read_matrix<double, 3>(in, 0, i);
    Out t;
    t.rows = m.cols;
    t.cols = m.rows;
    for (std::size_t r = 0; r < m.rows; ++r)
      for (std::size_t c = 0; c < m.cols; ++c) t(c, r) = m(r, c);
    return t;
  }
};

// From two elements on the pool when it has two threads.
struct MatVecProbe {
  static constexpr std::string_view signature = "(i,j),(j)->(i)";
  using Out = std::array<Complex, 3>;
  static constexpr int nin = 2;
  static constexpr ufunc::LoopFamily family{2, true};
  // This probe has no check() of its own, so the size bound is tested here for each element, ahead
  // of the reads into storage for three rows and columns. The failure then arises inside the loop,
  // not before it.
  static Result<Out> element(const ufunc::Inputs& in, std::size_t i) {
    if (in.extent(0, 0) > 3 || in.extent(0, 1) > 3) return Error::invalid("probe matrices are at most 3 x 3");
    const auto m = ufunc::read_matrix<double, 3>(in, 0, i);
    const auto v = in.vec<Complex, 3>(1, i, m.cols);
    // Starts at zero because the products are added up in place. Rows past m.rows stay zero: the
    // array has room for three whatever the extent i is.
    Out w{};
    for (std::size_t r = 0; r < m.rows; ++r)
      for (std::size_t c = 0; c < m.cols; ++c) w[r] += m(r, c) * v[c];
    // Row 0 alone decides: an infinity or NaN in row 1 or 2 is returned as a value. The message
    // names the loop index, so a caller can tell which element's error was reported.
    if (!isfinite(w[0])) return Error::invalid("probe element " + std::to_string(i) + " is not finite");
    return w;
  }
};

// One loop per gufunc, with the input element types as template arguments: a double matrix here, a
// double matrix and a complex vector below. The arrays have static storage, so pointers to them
// stay valid after add_gufuncs returns.
constexpr ufunc::UfuncLoopSpec kTransposeLoops[] = {ufunc::loop_record<TransposeProbe, double>()};
constexpr ufunc::UfuncLoopSpec kMatVecLoops[] = {ufunc::loop_record<MatVecProbe, double, Complex>()};

PyStatus add_gufuncs(PyObject* module) {
  // NumPy's ufunc C API has to be imported before a ufunc is made, because its functions are
  // called through a table that the import fills.
  NUVREL_PY_TRY(ufunc::import_ufunc_api());
  // data() passes on a bare pointer without a length. This works because the signature views a
  // whole string literal, which ends in a null byte; a view of part of a string would not.
  NUVREL_PY_ASSIGN(Ref t, ufunc::create_ufunc("transpose_probe", kTransposeLoops, 1, TransposeProbe::signature.data(),
                                              "transpose_probe(a, /, out=None)"));
  // PyModule_AddObjectRef takes its own reference, so t still releases its reference when it goes
  // out of scope.
  if (PyModule_AddObjectRef(module, "transpose_probe", t.get()) != 0) return PyError::fetch();
  NUVREL_PY_ASSIGN(Ref mv, ufunc::create_ufunc("matvec_probe", kMatVecLoops, 1, MatVecProbe::signature.data(),
                                               "matvec_probe(a, v, /, out=None)"));
  if (PyModule_AddObjectRef(module, "matvec_probe", mv.get()) != 0) return PyError::fetch();
  return Unit{};
}

// This module's own copy of the ufunc registration, run on a given module.
PyResult<Ref> register_ufuncs(PyObject* module) {
  NUVREL_PY_TRY(ufunc::register_all(module));
  return Ref::borrow(Py_None);
}

// The registry's slots, None where unset; None while it is unset.
PyResult<Ref> front_end_ufuncs() {
  const ufunc::NativeUfuncs* r = ufunc::native_ufuncs();
  if (r == nullptr) return Ref::borrow(Py_None);
  // The enumerator count stands after the real slots and serves as their number, so the tuple has
  // one entry per slot.
  constexpr auto count = static_cast<Py_ssize_t>(ufunc::Slot::count);
  Ref t(PyTuple_New(count));
  if (!t) return PyError::fetch();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* u = r->slots[i] ? r->slots[i] : Py_None;
    // The slot's pointer is borrowed and PyTuple_SET_ITEM steals a reference, so one is added
    // first. None needs the same treatment as a ufunc.
    Py_INCREF(u);
    PyTuple_SET_ITEM(t.get(), i, u);
  }
  return t;
}

// A test-only class on the class template: a saved state with a tagged
// basis, scalars, a counted list and a list whose count is implied.
template <class L>
struct ProbeState {
  // The member types come from L: saved::Data gives real contents, saved::Dims just the counts.
  // One description of the fields thus serves for saving, restoring and computing a size.
  typename L::Tagged basis;
  Complex k{};
  bool flag = false;
  typename L::template List<double> weights;
  typename L::template List<Complex> values;  // one per mode and weight
  template <class V, class S>
  static void fields(V& v, S& s) {
    // The count of weights and the basis are visited ahead of the lists because the length of
    // values is worked out from both. A new field has to be placed with that dependency in mind,
    // and state_spec must then fill in its count.
    v.count(s.weights);
    v.tagged_basis(s.basis);
    v.value(s.k);
    v.value(s.flag);
    v.items(s.weights);
    // The length is derived, not given a count of its own: 2 modes and 3 weights imply 6 values.
    v.items(s.values, saved::modes(s.basis) * saved::length(s.weights));
  }
  // Refuses a NaN or infinite weight. k and the values are not examined, so a state with
  // non-finite numbers there passes.
  static Status check(const ProbeState& s) {
    for (double w : s.weights)
      if (!std::isfinite(w)) return Error::invalid("probe weights must be finite");
    return ok_status();
  }
};

// Supplies the class template with what a context needs: its data type, the conversion to and from
// bytes, the size of a state and the methods. The methods take the Core first and the Python
// arguments after it.
struct ProbeBinding {
  using Core = ProbeState<saved::Data>;

  static Result<numerics::Buffer<std::uint8_t>> save(const Core& c) { return saved::save(c); }
  static Result<Core> restore(std::span<const std::uint8_t> b) { return saved::restore<ProbeState>(b); }
  static Result<std::uint64_t> state_spec(std::uint64_t modes, std::uint64_t positions, std::uint64_t weights,
                                          bool cylindrical) {
    // Sizes a state from counts alone, with no basis or list built. The product for values has to
    // match the one in ProbeState::fields: 4 modes and 3 weights give 12.
    ProbeState<saved::Dims> d;
    d.basis = {cylindrical ? basis::BasisKind::Cylindrical : basis::BasisKind::Spherical, modes, positions};
    d.weights.n = weights;
    d.values.n = modes * weights;
    return saved::state_size(d);
  }
  // The names stand in the order of state_spec's parameters, and the text after an equals sign is
  // the default.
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
      // values is stored mode by mode, w entries each. With the values of probe_record (i + j*1j),
      // weights [1, 2] and scale 1, mode 1 gives 1*(1+0j) + 2*(1+1j) = 3+2j.
      for (std::uint64_t j = 0; j < w; ++j) s = s + c.values[i * w + j] * (c.weights[j] * scale);
      // The number of extra arguments is added to the imaginary part, so the result shows how many
      // were collected: the 3+2j above becomes 3+3j with one extra. The list steals the new
      // complex object, so it is not released here.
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
    // The factor 0.5 * i keeps the entries distinct: mode 3 gets 1.5 there.
    for (std::uint64_t i = 0; i < modes; ++i) b.entries.push_back({0, {0.5 * double(i), 1, 0}});
    b.positions.push_back({0.0, 0.0, 1.0});
    c.basis = std::move(b);
  } else {
    basis::SphericalBasis b;
    // The last number alternates 0, 1, 0, 1, so with more than two modes the entries repeat.
    for (std::uint64_t i = 0; i < modes; ++i) b.entries.push_back({0, {1, 0, static_cast<std::uint8_t>(i % 2)}});
    b.positions.push_back({0.0, 0.0, 1.0});
    c.basis = std::move(b);
  }
  c.k = k;
  c.flag = cylindrical;
  // Copies the weights in logical order, so a strided or reversed array gives the sequence Python
  // sees, and the context does not depend on the array afterwards.
  weights.for_each([&](double x) { c.weights.push_back(x); });
  // Modes run in the outer loop because weighted() and the saved fields expect values mode by
  // mode. This gives modes * w entries, the length that ProbeState::fields implies.
  for (std::uint64_t i = 0; i < modes; ++i)
    for (std::uint64_t j = 0; j < w; ++j) c.values.push_back(Complex{double(i), double(j)});
  return classes::ContextClass<ProbeBinding>::new_object(std::move(c));
}

// A test-only class with a constructor, a property and keyword-only options.
struct Solver {
  std::uint64_t n = 0;
  double scale = 1.0;
};

struct SolverBinding {
  using Core = Solver;
  // A zero dimension is refused with a ValueError before a Solver exists, so a constructed one has
  // a positive n. scale is taken as given.
  static PyResult<Solver> construct(std::uint64_t n, double scale) {
    if (n == 0) return value_error("the dimension must be positive");
    return Solver{n, scale};
  }
  static constexpr std::array<const char*, 2> construct_params{"n", "scale=1.0"};
  static std::uint64_t dimension(const Core& c) { return c.n; }
  // The formula lets both options show in the result: with scale 2, x = 3 and the defaults rtol =
  // 1e-10 and restart = 30 it gives 6 + 3e-9.
  static double solve(const Core& c, double x, double rtol, std::uint64_t restart) {
    return c.scale * x + rtol * double(restart);
  }
  static std::vector<PyMethodDef> methods() {
    // The bare "*" makes the parameters after it keyword-only. It stands for no C++ parameter, so
    // solve() has one fewer after the Core than there are strings.
    return {bind::method<&solve>("solve", {"x", "*", "rtol=1e-10", "restart=30"}, "Scaled.")};
  }
  static std::vector<PyGetSetDef> getters() {
    return {bind::getter<&dimension>("dimension", "The number of rows of `I - T C`.")};
  }
};

// The text up to the "--" line is in the form CPython recognises as a signature: it is split off
// for introspection and left out of the visible docstring.
const classes::ClassRow kSolverRow{"ProbeSolver", "ProbeSolver(n, scale=1.0)\n--\n\nA test-only solver.",
                                   classes::Group::ModuleLevel, &classes::ContextClass<SolverBinding>::impl};

// Every parameter form of the binder: (a, b, rest, keywords, c).
PyResult<Ref> forms(double a, std::optional<std::int64_t> b, bind::Rest rest, bool c, bind::Keywords keywords) {
  NUVREL_PY_ASSIGN(Ref t, rest.tuple());
  NUVREL_PY_ASSIGN(Ref d, keywords.dict());
  // bo holds a new reference in both cases, an int or None, so the code N below can take it over.
  // t and d keep their own references and are therefore passed with O.
  PyObject* bo = b ? PyLong_FromLongLong(*b) : Py_NewRef(Py_None);
  return Ref(Py_BuildValue("(dNOOO)", a, bo, t.get(), d.get(), c ? Py_True : Py_False));
}

// The small result containers: (three complexes, arrays, convergence list,
// values with convergence).
PyResult<Ref> containers(std::uint64_t n) {
  // The second number has the real part -0.0, so a conversion that loses the sign of zero shows up
  // in the result.
  NUVREL_PY_ASSIGN(Ref three, convert::complex3_to_list({Complex{1, 2}, Complex{-0.0, 0}, Complex{3, -4}}));
  std::vector<Ref> arrays;
  std::vector<convert::ConvergenceRecord> records;
  // Array i has i elements, so the first one is empty. Record i is (i, 0.5 * i, -i): for n = 3 the
  // last is (2, 1.0, -2.0).
  for (std::uint64_t i = 0; i < n; ++i) {
    auto b = numerics::alloc_buffer<Complex>(i);
    if (!b.ok()) return core_error_to_exception(std::move(b).error());
    NUVREL_PY_ASSIGN(Ref a, convert::complex_output_array(std::move(b).value(), {i}));
    arrays.push_back(std::move(a));
    records.push_back({i, 0.5 * double(i), -double(i)});
  }
  NUVREL_PY_ASSIGN(Ref list, convert::complex_array_list(std::move(arrays)));
  NUVREL_PY_ASSIGN(Ref conv, convert::convergence_list(records));
  // None stands in for the values here, as only the pairing with the convergence list matters.
  NUVREL_PY_ASSIGN(Ref pair, convert::values_and_list_tuple(Ref::borrow(Py_None), records));
  return Ref(Py_BuildValue("(NNNN)", three.release(), list.release(), conv.release(), pair.release()));
}

// ---- the broadcast helpers ----------------------------------------------------

PyResult<std::vector<convert::Shape>> shape_list(PyObject* o, const char* name) {
  // PySequence_Fast returns a list or tuple itself and turns other iterables into a new list. The
  // items read below are borrowed from seq, which has to live through the loop.
  Ref seq(PySequence_Fast(o, "expected a sequence of shapes"));
  if (!seq) return args::noted(name);
  std::vector<convert::Shape> out;
  // The size is read again on each pass. The sequence can be the caller's own list, so a count
  // taken once might go past the end if the list became shorter.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    NUVREL_PY_ASSIGN(convert::Shape s, args::to_shape(PySequence_Fast_GET_ITEM(seq.get(), i), name));
    out.push_back(std::move(s));
  }
  return out;
}

// None means that the shapes were accepted; a refusal comes back as the error the helper chose.
PyResult<Ref> check_argument_shapes(convert::Shape output, PyObject* arguments) {
  NUVREL_PY_ASSIGN(auto shapes, shape_list(arguments, "arguments"));
  NUVREL_PY_TRY(broadcast::check_argument_shapes(output, shapes));
  return Ref::borrow(Py_None);
}

PyResult<Ref> check_output_shape(convert::Shape output, convert::Shape lengths) {
  NUVREL_PY_TRY(broadcast::check_output_shape(output, lengths));
  return Ref::borrow(Py_None);
}

PyResult<Ref> split_tangents(bind::Rest tangents, PyObject* arguments, convert::Shape output) {
  NUVREL_PY_ASSIGN(auto shapes, shape_list(arguments, "arguments"));
  NUVREL_PY_ASSIGN(auto buffers, broadcast::split_tangents(tangents, shapes, output));
  Ref list(PyList_New(0));
  for (auto& b : buffers) {
    // The size is taken before the buffer is moved, as b cannot be relied on to report it
    // afterwards.
    const std::uint64_t n = b.size();
    NUVREL_PY_ASSIGN(Ref a, convert::complex_output_array(std::move(b), {n}));
    // PyList_Append adds its own reference, unlike PyList_SET_ITEM, so a releases its reference
    // normally.
    if (PyList_Append(list.get(), a.get()) != 0) return PyError::fetch();
  }
  return list;
}

PyResult<Ref> output_cotangent(views::AsArray<Complex> cotangent, convert::Shape output) {
  NUVREL_PY_ASSIGN(auto b, broadcast::output_cotangent(cotangent.view, output));
  const std::uint64_t n = b.size();
  return convert::complex_output_array(std::move(b), {n});
}

// The gradient (a flat complex or float64 array) reduced to the argument's shape.
PyResult<Ref> reduce_gradient(PyObject* gradient, convert::Shape output, convert::Shape argument) {
  // Only an array with exactly the type number of float64 takes the real path. Everything else
  // goes to the complex view, so a float32 array or a list ends in its TypeError.
  if (PyArray_Check(gradient) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(gradient)) == NPY_DOUBLE) {
    // The extra parentheses keep the comma in View<double, 1> from splitting the macro's
    // arguments.
    NUVREL_PY_ASSIGN(auto v, (views::View<double, 1>::from(gradient, "gradient")));
    auto b = v.to_buffer();
    if (!b.ok()) return core_error_to_exception(std::move(b).error());
    NUVREL_PY_ASSIGN(auto r, broadcast::map_real(std::move(b).value(), output, argument));
    return convert::real_output_array(std::move(r), argument);
  }
  NUVREL_PY_ASSIGN(auto v, (views::View<Complex, 1>::from(gradient, "gradient")));
  auto b = v.to_buffer();
  if (!b.ok()) return core_error_to_exception(std::move(b).error());
  NUVREL_PY_ASSIGN(auto r, broadcast::map_complex(std::move(b).value(), output, argument));
  return convert::complex_output_array(std::move(r), argument);
}

PyResult<Ref> real_tangent(PyObject* tangent) {
  NUVREL_PY_ASSIGN(auto v, convert::tangent_argument(tangent, "tangent"));
  // Returns the object that the view holds, to show which one was taken. The new reference is made
  // while v still keeps the object alive.
  return Ref::borrow(v.object());
}

// ---- matrix and row arguments, tangent and cotangent members ----------------------

template <class T>
PyResult<Ref> array_of(const views::View<T>& v) {
  // The copy is row-major whatever the strides of v, so it can be wrapped again with v's own
  // shape. The overload for a bare buffer has no shape to go by and gives a one-dimensional array.
  auto b = v.to_buffer();
  if (!b.ok()) return core_error_to_exception(std::move(b).error());
  if constexpr (std::is_same_v<T, Complex>) {
    return convert::complex_output_array(std::move(b).value(), v.shape());
  } else {
    return convert::real_output_array(std::move(b).value(), v.shape());
  }
}
template <class T>
PyResult<Ref> array_of(numerics::Buffer<T> b) {
  const std::uint64_t n = b.size();
  if constexpr (std::is_same_v<T, Complex>) {
    return convert::complex_output_array(std::move(b), {n});
  } else {
    return convert::real_output_array(std::move(b), {n});
  }
}
PyResult<Ref> array_of(numerics::ComplexMatrix m) { return convert::complex_array_from_shape(std::move(m)); }
// Passes an error on, or hands the value to the overload for its type. It stands after the other
// overloads because ordinary name lookup in a template finds only what is declared before it.
template <class T>
PyResult<Ref> array_of(PyResult<T> r) {
  if (!r.ok()) return std::move(r).error();
  return array_of(std::move(r).value());
}

// (form, entries as a C-ordered copy): form 0 borrowed column-major, 1
// borrowed row-major, 2 owned.
PyResult<Ref> matrix_argument(views::View<Complex, 2> a) {
  // m has to outlive v: in the owned form the entries belong to m, and in the borrowed forms they
  // lie in the memory of the array a.
  const convert::MatrixArgument m = convert::matrix_argument(a);
  const convert::MatrixView v = m.view();
  numerics::ComplexMatrix copy;
  copy.rows = v.rows;
  copy.cols = v.cols;
  auto buf = numerics::alloc_buffer<Complex>(v.rows * v.cols);
  if (!buf.ok()) return core_error_to_exception(std::move(buf).error());
  copy.data = std::move(buf).value();
  // Reading by index through v gives the same entries for all three forms, so a caller can compare
  // them with the input whichever form was chosen.
  for (std::uint64_t i = 0; i < v.rows; ++i)
    for (std::uint64_t j = 0; j < v.cols; ++j) copy(i, j) = v(i, j);
  NUVREL_PY_ASSIGN(Ref entries, convert::matrix_to_array(copy));
  return Ref(Py_BuildValue("(iN)", static_cast<int>(m.kind), entries.release()));
}

// The four blocks of a (2, 2, n, m) array as strided matrices: [(form,
// entries), ...] in the order s00, s01, s10, s11.
PyResult<Ref> block_forms(views::View<Complex, 4> a) {
  // A MatrixView counts its strides in elements. A byte stride that is not a multiple of the
  // element size has no such count, and the division in element_stride() would drop the remainder.
  if (!a.element_strided()) return value_error("blocks need whole-element strides");
  std::array<convert::MatrixArgument, 4> args;
  // b / 2 picks the index on the first axis and b % 2 on the second. For a C-contiguous (2, 2, 3,
  // 4) array the element strides are 24, 12, 4 and 1, so block b = 3 (s11) starts 36 elements in.
  for (int b = 0; b < 4; ++b) {
    const convert::MatrixView block{a.data() + (b / 2) * a.element_stride(0) + (b % 2) * a.element_stride(1),
                                    a.extent(2), a.extent(3), a.element_stride(2), a.element_stride(3)};
    args[b] = convert::matrix_argument(block);
  }
  // The views look into args, which therefore has to stay alive until the last block is copied in
  // the loop below.
  const auto views = convert::block_views(args);
  Ref list(PyList_New(0));
  for (int b = 0; b < 4; ++b) {
    NUVREL_PY_ASSIGN(Ref m, convert::complex_array_from_shape(convert::to_owned_parallel(views[b])));
    Ref item(Py_BuildValue("(iO)", static_cast<int>(args[b].kind), m.get()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return PyError::fetch();
  }
  return list;
}

// The padded cell of d x d values (int64 or float64, bit for bit) and the
// a x b corner of it.
PyResult<Ref> padded_cell(std::uint64_t d, PyObject* values, std::uint64_t a, std::uint64_t b) {
  namespace fp = ufunc::fast_paths;
  // int64 values return the whole 3 x 3 cell, whatever a and b are; just the float64 path below
  // cuts out the corner. An array of another dtype ends in the TypeError of the float64 view.
  if (PyArray_Check(values) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(values)) == NPY_INT64) {
    NUVREL_PY_ASSIGN(auto v, (views::View<std::int64_t, 1>::from(values, "values")));
    const auto cell = fp::scalar_cell<std::int64_t>(d, {v.data(), static_cast<std::size_t>(v.size())});
    numerics::Buffer<std::int64_t> out = numerics::alloc_buffer<std::int64_t>(9).value();
    for (int k = 0; k < 9; ++k) out[k] = cell[k];
    return convert::int_output_array(std::move(out), {3, 3});
  }
  NUVREL_PY_ASSIGN(auto v, (views::View<double, 1>::from(values, "values")));
  const auto cell = fp::scalar_cell<double>(d, {v.data(), static_cast<std::size_t>(v.size())});
  NUVREL_PY_ASSIGN(auto corner, from_core(fp::reciprocal_scalar_cell(a, b, cell)));
  return convert::real_output_array(std::move(corner), {a, b});
}

PyResult<Ref> owned_copy(views::View<Complex, 2> a) {
  return convert::complex_array_from_shape(convert::to_owned_parallel(a));
}

PyResult<Ref> finite_matrix(views::View<Complex, 2> a, PyObject* name) {
  return array_of(convert::finite_matrix_argument(a, PyUnicode_AsUTF8(name)));
}

PyResult<Ref> rows_of(PyObject* a, PyObject* name, std::uint64_t width) {
  const char* n = PyUnicode_AsUTF8(name);
  Ref list(PyList_New(0));
  // Turns one converted row into a tuple of floats or complex numbers, chosen at compile time from
  // the row's element type, and appends it to list. It is generic so that rows of two and of three
  // share it.
  auto add = [&](auto row) -> PyStatus {
    Ref t(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
    for (std::size_t k = 0; k < row.size(); ++k) {
      PyObject* x;
      if constexpr (std::is_same_v<std::decay_t<decltype(row[0])>, Complex>) {
        x = PyComplex_FromDoubles(row[k].re, row[k].im);
      } else {
        x = PyFloat_FromDouble(row[k]);
      }
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), x);
    }
    if (PyList_Append(list.get(), t.get()) != 0) return PyError::fetch();
    return Unit{};
  };
  // Complex input is read in rows of three and width has no effect. For float64 input a width of 2
  // selects pairs, and any other value selects rows of three.
  if (PyArray_Check(a) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(a)) == NPY_CDOUBLE) {
    NUVREL_PY_ASSIGN(auto v, (views::View<Complex, 2>::from(a, "a")));
    NUVREL_PY_ASSIGN(auto rows, convert::complex_rows3(v, n));
    for (auto& r : rows) NUVREL_PY_TRY(add(r));
    return list;
  }
  NUVREL_PY_ASSIGN(auto v, (views::View<double, 2>::from(a, "a")));
  if (width == 2) {
    NUVREL_PY_ASSIGN(auto rows, convert::real_rows2(v, n));
    for (auto& r : rows) NUVREL_PY_TRY(add(r));
  } else {
    NUVREL_PY_ASSIGN(auto rows, convert::real_rows3(v, n));
    for (auto& r : rows) NUVREL_PY_TRY(add(r));
  }
  return list;
}

// One tangent or cotangent member by name, on an array converted to its
// element type, with the extents it takes.
PyResult<Ref> extract(PyObject* member, PyObject* array, convert::Shape e) {
  namespace c = convert;
  const std::string m = PyUnicode_AsUTF8(member);
  // rfind with position 0 can match only at the start, so this is a prefix test. It picks the
  // element type before the array is converted, since the member functions take a view of the
  // right type.
  const bool real = m.rfind("real_", 0) == 0;
  // An extent that was not given reads as 0 instead of past the end of e, so a caller that passes
  // too few gets the member's answer for a zero extent.
  auto ex = [&](std::size_t k) { return k < e.size() ? e[k] : 0; };
  if (real) {
    NUVREL_PY_ASSIGN(auto v, views::as_array<double>(array));
    if (m == "real_tangent_scalar") return array_of(c::real_tangent_scalar(std::move(v)));
    if (m == "real_tangent_1d") return array_of(c::real_tangent_1d(std::move(v), ex(0)));
    if (m == "real_tangent_2d") return array_of(c::real_tangent_2d(std::move(v), ex(0), ex(1)));
    if (m == "real_tangent_vector") return array_of(c::real_tangent_vector(std::move(v), ex(0)));
    return value_error("no member " + m);
  }
  NUVREL_PY_ASSIGN(auto v, views::as_array<Complex>(array));
  // v is moved into one member at most, because each matching branch returns. The names are
  // compared after the conversion, so an array that cannot be converted fails before an unknown
  // name is reported.
  if (m == "complex_array_with_shape") return array_of(c::complex_array_with_shape(std::move(v), e));
  if (m == "complex_2d_with_shape") return array_of(c::complex_2d_with_shape(std::move(v), ex(0), ex(1)));
  if (m == "complex_cotangent_with_shape")
    return array_of(c::complex_cotangent_with_shape(std::move(v), {ex(0), ex(1), ex(2)}));
  if (m == "complex_4d_with_shape") return array_of(c::complex_4d_with_shape(std::move(v), {ex(0), ex(1), ex(2), ex(3)}));
  if (m == "complex_cotangent_vector") return array_of(c::complex_cotangent_vector(std::move(v), e));
  if (m == "complex_cotangent_2d") return array_of(c::complex_cotangent_2d(std::move(v), ex(0), ex(1)));
  if (m == "owned_complex_2d") return array_of(c::owned_complex_2d(std::move(v), ex(0), ex(1)));
  // Takes six extents: the first four are those of the array, and the last two are passed on
  // separately.
  if (m == "complex_4d_cotangent_blocks")
    return array_of(c::complex_4d_cotangent_blocks(std::move(v), {ex(0), ex(1), ex(2), ex(3)}, ex(4), ex(5)));
  if (m == "complex_cotangent_1d") return array_of(c::complex_cotangent_1d(std::move(v), ex(0)));
  if (m == "complex_tangent_1d") return array_of(c::complex_tangent_1d(std::move(v), ex(0)));
  if (m == "complex_tangent_2d") return array_of(c::complex_tangent_2d(std::move(v), ex(0), ex(1)));
  if (m == "complex_tangent_4d") return array_of(c::complex_tangent_4d(std::move(v), {ex(0), ex(1), ex(2), ex(3)}));
  if (m == "complex_tangent_vector") return array_of(c::complex_tangent_vector(std::move(v), ex(0)));
  return value_error("no member " + m);
}

// ---- the shared parsers -------------------------------------------------------------

PyResult<Ref> coordinate_transform(PyObject* kind) {
  NUVREL_PY_ASSIGN(args::CoordinateTransform t, args::coordinate_transform(kind, "kind"));
  // The code s copies the C strings into new str objects, so the tuple does not depend on t.
  return Ref(Py_BuildValue("(iss)", t.kind, t.name, t.vector_name));
}

PyResult<Ref> material_list(const std::vector<coeffs::Material>& m) {
  Ref list(PyList_New(0));
  for (const auto& x : m) {
    // Variadic arguments are not type-checked: the three members have to be complex numbers laid
    // out as two doubles, which D reads through the pointers.
    Ref t(Py_BuildValue("(DDD)", &x.epsilon, &x.mu, &x.kappa));
    if (!t || PyList_Append(list.get(), t.get()) != 0) return PyError::fetch();
  }
  return list;
}

PyResult<Ref> material_arrays(views::View<Complex, 1> epsilon, views::View<Complex, 1> mu,
                              views::View<Complex, 1> kappa) {
  NUVREL_PY_ASSIGN(auto m, args::material_arrays(epsilon, mu, kappa));
  return material_list(m);
}

PyResult<Ref> sphere_cluster_geometry(views::View<double, 1> radii, views::View<Complex, 1> epsilon,
                                      views::View<double, 2> positions) {
  NUVREL_PY_ASSIGN(auto g, args::sphere_cluster_geometry(radii, epsilon, positions));
  // The code n reads a Py_ssize_t, and variadic arguments are not converted to fit, hence the
  // casts. Just the lengths are returned, enough to see that the three lists were filled.
  return Ref(Py_BuildValue("(nnn)", Py_ssize_t(g.radii.size()), Py_ssize_t(g.epsilon.size()),
                           Py_ssize_t(g.positions.size())));
}

PyResult<Ref> layered_tangents(std::uint64_t n, PyObject* sizes, views::AsArray<Complex> epsilon,
                               views::AsArray<Complex> mu, views::AsArray<Complex> kappa) {
  // sizes goes through tangent_argument, whereas the three material arrays have already been
  // converted by the binder. All four views are then moved into the parser.
  NUVREL_PY_ASSIGN(auto s, convert::tangent_argument(sizes, "sizes"));
  NUVREL_PY_ASSIGN(auto t, args::layered_tangents(n, std::move(s), std::move(epsilon.view), std::move(mu.view),
                                                  std::move(kappa.view)));
  NUVREL_PY_ASSIGN(Ref m, material_list(t.materials));
  NUVREL_PY_ASSIGN(Ref a, array_of(std::move(t.sizes)));
  return Ref(Py_BuildValue("(NN)", a.release(), m.release()));
}

// ---- sequences of numbers ----------------------------------------------------------

// The doubles of converted numbers in order as bytes (a complex number: its
// real, then its imaginary part).
template <class T>
void append_numbers(const T& v, std::string& out) {
  // Recurses until it meets a double, so nested rows are flattened in order with no separators or
  // lengths: two pairs of complex numbers give 2 * 2 * 16 = 64 bytes. Working on raw bytes keeps
  // the sign of zero and NaN bits visible.
  if constexpr (std::is_same_v<T, double>) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(double));
  } else if constexpr (std::is_same_v<T, Complex>) {
    append_numbers(v.re, out);
    append_numbers(v.im, out);
  } else {
    for (const auto& x : v) append_numbers(x, out);
  }
}
// (whether the array's buffer is read, the bytes of the numbers a converts to).
template <class T>
PyResult<Ref> numbers_bytes(PyObject* a) {
  T unused;
  // The direct read is tried for its answer alone and its numbers are dropped. The conversion
  // below starts afresh from a, so the bytes come from the same route a bound argument takes.
  const bool buffer = sequences::read_array(a, unused) == sequences::Taken::kYes;
  NUVREL_PY_ASSIGN(T v, bind::From<T>::convert(a, "a"));
  std::string out;
  append_numbers(v, out);
  // The length is passed explicitly because the bytes of doubles contain zeros, which would end a
  // plain C string early.
  return Ref(Py_BuildValue("(Oy#)", buffer ? Py_True : Py_False, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// ---- a broadcast-family context: values x * z**2, x real, z complex --------------

struct SquareRecord {
  // Keeps the flattened inputs and shapes that the derivatives need after the values are returned.
  // x and z each hold either one value, used for every output element, or size() values.
  std::vector<double> x;
  std::vector<Complex> z;
  convert::Shape output;
  // The order is fixed: pullback reads the shape of x at index 0 and that of z at index 1, and
  // pushforward takes the tangents in the same order.
  std::vector<convert::Shape> arguments;  // of x, then of z
  std::uint64_t size() const { return x.size() > z.size() ? x.size() : z.size(); }
  // A single value is broadcast to every i. With x = [3] and four values of z, xi(2) is 3 and
  // zi(2) is the third z.
  double xi(std::uint64_t i) const { return x.size() == 1 ? x[0] : x[i]; }
  Complex zi(std::uint64_t i) const { return z.size() == 1 ? z[0] : z[i]; }
};

struct SquareBinding {
  using Core = SquareRecord;

  static PyResult<Ref> pushforward(const Core& c, bind::Rest tangents) {
    NUVREL_PY_ASSIGN(auto ts, broadcast::split_tangents(tangents, c.arguments, c.output));
    // x is real, so its direction must be real too. The tangents arrive as complex numbers, and
    // any nonzero imaginary part is refused instead of being dropped.
    for (const Complex& t : ts[0])
      if (t.im != 0.0) return value_error("tangent of a real input must be real");
    auto out = numerics::alloc_buffer<Complex>(c.size());
    if (!out.ok()) return core_error_to_exception(std::move(out).error());
    auto v = std::move(out).value();
    // The product rule for x * z**2: tx * z**2 + 2 * x * z * tz. With x = 3, z = 2 and both
    // tangents 1 this is 4 + 12 = 16. A tangent of length one is reused for all i, as the inputs
    // are.
    for (std::uint64_t i = 0; i < c.size(); ++i) {
      const Complex tx = ts[0].size() == 1 ? ts[0][0] : ts[0][i], tz = ts[1].size() == 1 ? ts[1][0] : ts[1][i];
      const Complex z = c.zi(i);
      v[i] = tx.re * (z * z) + 2.0 * c.xi(i) * z * tz;
    }
    return convert::complex_output_array(std::move(v), c.output);
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    NUVREL_PY_ASSIGN(auto w, broadcast::output_cotangent(cotangent.view, c.output));
    const std::uint64_t n = c.size();
    auto gx = numerics::alloc_buffer<double>(n);
    auto gz = numerics::alloc_buffer<Complex>(n);
    if (!gx.ok() || !gz.ok()) return PyError(PyExc_MemoryError, "probe");
    auto bx = std::move(gx).value();
    auto bz = std::move(gz).value();
    // Multiplies the cotangent by the conjugated derivatives that pushforward uses. With x = 3, z
    // = 2 and w = 1, bx is 4 and bz is 12, the same two factors that add up to 16 there.
    for (std::uint64_t i = 0; i < n; ++i) {
      const Complex z = c.zi(i);
      const Complex d = 2.0 * c.xi(i) * z;
      bx[i] = (w[i] * conj(z * z)).re;  // Re(conj(w) z^2), the real input's part
      bz[i] = w[i] * conj(d);
    }
    // bx has one entry per output element. map_real brings it to the shape of x, so a broadcast x
    // gets a gradient of its own shape.
    NUVREL_PY_ASSIGN(auto rx, broadcast::map_real(std::move(bx), c.output, c.arguments[0]));
    NUVREL_PY_ASSIGN(Ref ax, convert::real_output_array(std::move(rx), c.arguments[0]));
    std::vector<numerics::Buffer<Complex>> rest;
    rest.push_back(std::move(bz));
    // Only z goes through this helper, as a list of one buffer and a span of one shape, since x
    // needs the real reduction above. The result is a tuple, whose first entry is the gradient of
    // z.
    NUVREL_PY_ASSIGN(Ref az, broadcast::argument_cotangents(std::move(rest), c.output, {&c.arguments[1], 1}));
    // PyTuple_Pack adds its own references, so ax releases its reference as usual, and the item
    // borrowed from az is held by the new tuple before az goes away.
    return Ref(PyTuple_Pack(2, ax.get(), PyTuple_GET_ITEM(az.get(), 0)));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"*tangents"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

const classes::ClassRow kSquareRow{"SquareProbeContext", nullptr, classes::Group::ModuleLevel,
                                   &classes::ContextClass<SquareBinding>::impl};

// (values, context) of x * z**2 over flattened broadcast inputs.
PyResult<Ref> square_record(views::View<double, 1> x, views::View<Complex, 1> z, convert::Shape shape,
                            PyObject* argument_shapes) {
  // Both checks come before any element is read: first the argument shapes against the output
  // shape, then the flattened lengths of x and z against it.
  NUVREL_PY_ASSIGN(auto shapes, shape_list(argument_shapes, "argument_shapes"));
  NUVREL_PY_TRY(broadcast::check_argument_shapes(shape, shapes));
  const std::uint64_t lengths[] = {x.size(), z.size()};
  NUVREL_PY_TRY(broadcast::check_output_shape(shape, lengths));
  SquareRecord r;
  x.for_each([&](double v) { r.x.push_back(v); });
  z.for_each([&](Complex v) { r.z.push_back(v); });
  // Copied, not moved, because shape is needed again below to build the array of values.
  r.output = shape;
  r.arguments = shapes;
  auto out = numerics::alloc_buffer<Complex>(r.size());
  if (!out.ok()) return core_error_to_exception(std::move(out).error());
  auto v = std::move(out).value();
  // Uses the same xi() and zi() as the derivatives, so values and gradients broadcast in the same
  // way. With x = 3 and z = 2 the value is 12.
  for (std::uint64_t i = 0; i < r.size(); ++i) v[i] = r.xi(i) * (r.zi(i) * r.zi(i));
  NUVREL_PY_ASSIGN(Ref values, convert::complex_output_array(std::move(v), shape));
  return classes::ContextClass<SquareBinding>::record_tuple(std::move(values), std::move(r));
}

// Python's names are the strings, which need not match the C++ ones (rows_of is "rows"). The
// parameter names follow the order of the C++ parameters. There is no closing null row, since exec
// passes the rows on one at a time, and the table is static because function objects keep pointers
// to their rows.
PyMethodDef methods[] = {
    bind::function<core_error>("core_error", {"kind", "text"}, ""),
    bind::function<shape_error>("shape_error", {"kind"}, ""),
    bind::function<allocate>("allocate", {"rows", "cols"}, ""),
    bind::function<throw_cpp>("throw_cpp", {"what"}, ""),
    bind::function<fp_bits_inside>("fp_bits_inside", {"fail=False"}, ""),
    bind::function<convert_scalars>("convert_scalars", {"x", "z", "n", "flag=False"}, ""),
    bind::function<output_array>("output_array", {"count", "shape"}, ""),
    bind::function<written_array>("written_array", {"shape"}, ""),
    {"get_fp_bits", get_fp_bits, METH_NOARGS, "get_fp_bits()\n--\n\n"},
    {"set_fp_bits", set_fp_bits, METH_O, "set_fp_bits(bits)\n--\n\n"},
    bind::function<probe_record>("probe_record", {"modes", "weights", "cylindrical=False", "k=0.0"},
                                 "A test-only context."),
    bind::function<check_argument_shapes>("check_argument_shapes", {"output", "arguments"}, ""),
    bind::function<check_output_shape>("check_output_shape", {"output", "lengths"}, ""),
    bind::function<split_tangents>("split_tangents", {"*tangents", "arguments", "output"}, ""),
    bind::function<output_cotangent>("output_cotangent", {"cotangent", "output"}, ""),
    bind::function<reduce_gradient>("reduce_gradient", {"gradient", "output", "argument"}, ""),
    bind::function<real_tangent>("real_tangent", {"tangent"}, ""),
    bind::function<square_record>("square_record", {"x", "z", "shape", "argument_shapes"}, ""),
    bind::function<matrix_argument>("matrix_argument", {"a"}, ""),
    bind::function<containers>("containers", {"n"}, ""),
    bind::function<coordinate_transform>("coordinate_transform", {"kind"}, ""),
    bind::function<material_arrays>("material_arrays", {"epsilon", "mu", "kappa"}, ""),
    bind::function<sphere_cluster_geometry>("sphere_cluster_geometry", {"radii", "epsilon", "positions"}, ""),
    bind::function<layered_tangents>("layered_tangents", {"n", "sizes", "epsilon", "mu", "kappa"}, ""),
    bind::function<forms>("forms", {"a", "b=None", "*rest", "c=True", "**keywords"}, "Every form."),
    bind::function<owned_copy>("owned_copy", {"a"}, ""),
    bind::function<block_forms>("block_forms", {"a"}, ""),
    bind::function<padded_cell>("padded_cell", {"d", "values", "a=3", "b=3"}, ""),
    bind::function<finite_matrix>("finite_matrix", {"a", "name"}, ""),
    bind::function<rows_of>("rows", {"a", "name", "width=3"}, ""),
    bind::function<extract>("extract", {"member", "array", "extents=()"}, ""),
    bind::function<numbers_bytes<std::vector<double>>>("reals", {"a"}, ""),
    bind::function<numbers_bytes<std::vector<Complex>>>("complexes", {"a"}, ""),
    bind::function<numbers_bytes<std::array<double, 3>>>("real_triple", {"a"}, ""),
    bind::function<numbers_bytes<std::vector<std::array<double, 2>>>>("real_pairs", {"a"}, ""),
    bind::function<numbers_bytes<std::vector<std::array<Complex, 2>>>>("complex_pairs", {"a"}, ""),
    bind::function<numbers_bytes<std::array<std::array<Complex, 2>, 2>>>("complex_2x2", {"a"}, ""),
    bind::function<numbers_bytes<std::vector<std::vector<double>>>>("real_rows", {"a"}, ""),
    bind::function<numbers_bytes<std::vector<std::array<std::array<Complex, 2>, 2>>>>("complex_blocks", {"a"}, ""),
    bind::function<register_ufuncs>("register_ufuncs", {"module"}, ""),
    bind::function<front_end_ufuncs>("front_end_ufuncs", {}, ""),
};

// Fills a newly created module and returns -1 with a Python exception set on failure, as the
// import machinery expects. NumPy's array table is loaded first because the code after it works
// with arrays and ufuncs.
int exec(PyObject* module) {
  if (import_numpy_array() != 0) return -1;
  for (PyMethodDef& row : methods)
    if (probe::add_functions(module, {&row}) != 0) return -1;
  // Its own copies of front ends (without the ufunc registration that fills
  // their registry) and of the thread budget's control.
  if (probe::add_functions(module, {module::function_row("car2cyl"), module::function_row("volume"),
                                   module::function_row("reciprocal"), module::function_row("set_num_threads")}) != 0)
    return -1;
  if (auto added = add_gufuncs(module); !added.ok()) {
    // A PyError is a C++ value. raise() makes it the current Python exception; returning -1
    // without one set would surface as a SystemError.
    std::move(added).error().raise();
    return -1;
  }
  for (const classes::ClassRow* row : {&kProbeRow, &kSquareRow, &kSolverRow}) {
    auto added = classes::add_to_module(module, *row);
    if (!added.ok()) {
      std::move(added).error().raise();
      return -1;
    }
  }
  return 0;
}
// The exec slot selects multi-phase initialisation: Python creates the module and then runs exec
// on it. The zero entry ends the list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};
// The state size 0 says that the module keeps no state of its own. Multi-phase initialisation does
// not accept a negative size.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_callpath_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace nuvrel::py

// Python looks this symbol up by name, PyInit_ followed by the module name, whose own leading
// underscore makes the double one. The attribute keeps it exported when the build hides symbols by
// default. It returns the definition, not a finished module.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__callpath_probe(void) {
  return PyModuleDef_Init(&nuvrel::py::def);
}
