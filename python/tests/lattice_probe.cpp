// Test-only module reaching the lattice core where no public function does
// yet: single elements of any mode and part with their jets, shell walks,
// compensated accumulation, the shell loop on a Gaussian lattice sum and the
// saved lattice geometry.
#include <cmath>
#include <vector>

#include "args.hpp"
#include "bind.hpp"
#include "call.hpp"
#include "numpy_api.hpp"
#include "nuvrel/lattice/batch.hpp"
#include "nuvrel/lattice/saved.hpp"
#include "nuvrel/numerics/parallel.hpp"
#include "nuvrel/lattice/sum.hpp"
#include "probe_module.hpp"

namespace nuvrel::py {
namespace {

// A sequence of floats as a probe argument.
struct Doubles {
  // Wraps the vector in a type of its own, so that the binder picks the conversion below for
  // parameters declared as Doubles.
  std::vector<double> v;
};

// Takes a list, a tuple or another iterable; an empty one gives an empty vector. The first element
// that fails to convert ends the call with its error, and name tells which argument was at fault.
PyResult<std::vector<double>> doubles(PyObject* o, const char* name) {
  Ref seq(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return args::noted(name);
  std::vector<double> out;
  // The items are borrowed from seq, so seq has to stay alive through the loop. For a list
  // argument seq is the caller's own list, not a copy, which is why the size is read again on each
  // pass.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    NUVREL_PY_ASSIGN(const double v, args::to_double(PySequence_Fast_GET_ITEM(seq.get(), i), name));
    out.push_back(v);
  }
  return out;
}

}  // namespace

// The unnamed namespace is closed around this specialization because it must be declared in a
// namespace that encloses bind.
template <>
struct bind::From<Doubles> {
  static PyResult<Doubles> convert(PyObject* o, const char* name) {
    NUVREL_PY_ASSIGN(std::vector<double> v, doubles(o, name));
    return Doubles{std::move(v)};
  }
};

namespace {

// Builds a new list of n Python complex numbers. PyList_SET_ITEM takes over the reference to each
// new number, so nothing is released here, and the values are copied, so z need only live through
// the call.
PyObject* complex_list(const Complex* z, std::size_t n) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
  for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), PyComplex_FromDoubles(z[i].re, z[i].im));
  return l;
}

// A cell from flat d x d rows and a Bloch vector of length d.
PyResult<lattice::LatticeCell> cell_from(const std::vector<double>& rows, const std::vector<double>& bloch) {
  // The length of bloch sets d, and this check keeps the slices below inside rows. With d = 2,
  // rows must hold 4 numbers, cut into [0, 2) and [2, 4). The value of d itself is left to
  // from_arrays.
  if (rows.size() != bloch.size() * bloch.size()) return value_error("bad probe arguments");
  std::vector<std::vector<double>> rr;
  for (std::size_t i = 0; i < bloch.size(); ++i)
    rr.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i * bloch.size()),
                    rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * bloch.size()));
  Result<lattice::LatticeCell> c = lattice::cell::from_arrays(rr, bloch);
  if (!c.ok()) return core_error_to_exception(std::move(c).error());
  return c.value();
}

// The arguments of one lattice element after conversion, in the types the core calls take; shared
// by the element probes and order_run.
struct ElementArgs {
  lattice::LatticeSumMode mode;
  Complex k, eta;
  lattice::LatticeCell cell;
  lattice::Vec3 r;
  std::uint64_t part, shell;
};

// (cylindrical, l, m, k, rows, bloch, r, eta, part, shell); rows flat, d*d.
PyResult<ElementArgs> element_args(bool cyl, std::int64_t l, std::int32_t m, Complex k, const Doubles& rows,
                                   const Doubles& bloch, const Doubles& r, Complex eta, std::uint64_t part,
                                   std::uint64_t shell) {
  ElementArgs e;
  // A cylindrical mode is built from m alone, so l is ignored when cyl is true.
  e.mode = cyl ? lattice::LatticeSumMode::cylinder(m)
               : lattice::LatticeSumMode::spherical(static_cast<std::uint32_t>(l), m);
  e.k = k;
  e.eta = eta;
  e.part = part;
  e.shell = shell;
  // The position needs three components whatever the dimension of the cell, unlike bloch, whose
  // length is d. This is tested before the cell is built, so a bad r is reported ahead of a bad
  // cell.
  if (r.v.size() != 3) return value_error("bad probe arguments");
  NUVREL_PY_ASSIGN(e.cell, cell_from(rows.v, bloch.v));
  e.r = {r.v[0], r.v[1], r.v[2]};
  return e;
}

// One parameter list for the element probes. NUVREL_ELEMENT_ARGS and NUVREL_ELEMENT_NAMES repeat
// its order, so a change to one has to be made in all three.
#define NUVREL_ELEMENT_PARAMS                                                                                   \
  bool cyl, std::int64_t l, std::int32_t m, Complex k, Doubles rows, Doubles bloch, Doubles r, Complex eta, \
      std::uint64_t part, std::uint64_t shell
#define NUVREL_ELEMENT_ARGS cyl, l, m, k, rows, bloch, r, eta, part, shell

PyResult<Ref> sum_part(NUVREL_ELEMENT_PARAMS) {
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(NUVREL_ELEMENT_ARGS));
  // The lattice:: qualifier is needed: the bare name would find this probe, not the core function.
  Result<Complex> v = lattice::sum_part(e.mode, e.k, e.cell, e.r, e.eta, e.part, e.shell);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(PyComplex_FromDoubles(v.value().re, v.value().im));
}

PyResult<Ref> sum_jet(NUVREL_ELEMENT_PARAMS) {
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(NUVREL_ELEMENT_ARGS));
  Result<lattice::WideLatticeSumJet> v = lattice::inputs::sum_jet(e.mode, e.k, e.cell, e.r, e.eta, e.part, e.shell);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  // The jet is flattened in its storage order, and the fixed 18 must match the number of entries
  // it holds.
  return Ref(complex_list(v.value().data(), 18));
}

PyResult<Ref> sum_dual(NUVREL_ELEMENT_PARAMS) {
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(NUVREL_ELEMENT_ARGS));
  auto v = lattice::inputs::sum_split_dual(e.mode, e.k, e.cell, e.r, e.eta, e.part, e.shell);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  // The value comes first, then the first derivative component only.
  const Complex z[2] = {v.value().v, v.value().d[0]};
  return Ref(complex_list(z, 2));
}

// The element at each wavenumber of ks, as one batch on the pool of the
// given number of threads.
PyResult<Ref> sum_batch(NUVREL_ELEMENT_PARAMS, PyObject* ks, std::uint64_t workers) {
  // The single k is still converted and must be valid, but the batch takes its wavenumbers from ks
  // instead.
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(NUVREL_ELEMENT_ARGS));
  Ref seq(PySequence_Fast(ks, "expected a sequence"));
  if (!seq) return args::noted("ks");
  std::vector<Complex> kv;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    NUVREL_PY_ASSIGN(const Complex z, args::to_complex(PySequence_Fast_GET_ITEM(seq.get(), i), "ks"));
    kv.push_back(z);
  }
  // Each input except kv has length one and is broadcast against the wavenumbers.
  Result<lattice::LatticeSumBatch> b = lattice::batch::broadcast_inputs(
      {e.mode}, kv, {e.cell}, {e.r}, {e.eta}, {lattice::LatticeSumPart{e.part, e.shell}});
  if (!b.ok()) return core_error_to_exception(std::move(b).error());
  threads::set_num_threads(workers);
  Result<numerics::Buffer<Complex>> v = lattice::sum_array(b.value());
  // Runs before v is examined, so that the error return below also leaves the requested thread
  // count behind.
  threads::set_num_threads(std::nullopt);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(complex_list(v.value().data(), v.value().size()));
}

PyResult<Ref> shell_points(std::uint64_t dim, std::int64_t shell) {
  Ref list(PyList_New(0));
  // Each point becomes a tuple of three integers for every dim, listed in the order of the walk.
  auto visit = [&](const std::int64_t (&c)[3]) {
    PyObject* t = Py_BuildValue("(LLL)", static_cast<long long>(c[0]), static_cast<long long>(c[1]),
                                static_cast<long long>(c[2]));
    PyList_Append(list.get(), t);
    // PyList_Append takes a reference of its own, so the one from Py_BuildValue is given up here.
    Py_DECREF(t);
    return ok_status();
  };
  (void)lattice::geometry::walk_shell(dim, shell, visit);
  return list;
}

// Compensated addition of the terms, one shell: (sum, compensation,
// magnitude) before and after the compensation is folded in.
PyResult<Ref> accumulate(PyObject* terms) {
  Ref seq(PySequence_Fast(terms, "expected a sequence"));
  if (!seq) return args::noted("terms");
  lattice::ShellAccumulator<Complex> acc;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    NUVREL_PY_ASSIGN(const Complex t, args::to_complex(PySequence_Fast_GET_ITEM(seq.get(), i), "terms"));
    lattice::shells::add_term(acc, t);
  }
  // Copied first because the fold changes acc in place, and the result shows both states.
  const Complex s = acc.sum, c = acc.compensation;
  lattice::shells::fold_compensation(acc);
  // The D format reads a Py_complex through the pointer, so Complex must be laid out as two
  // doubles, real part first.
  return Ref(Py_BuildValue("(DDdDD)", &s, &c, acc.magnitudes[0], &acc.sum, &acc.compensation));
}

// sum over Z^dim of exp(-alpha |n|^2) by the shell loop: (value, shells
// done, converged).
PyResult<Ref> gaussian_shells(std::uint64_t dim, double alpha, std::int32_t limit, std::int32_t min_shells,
                              bool compensated) {
  auto visit = [&](lattice::ShellContext<Complex>& ctx, const std::int64_t (&c)[3]) {
    // The point (1, 1, 0) gives r2 = 2 and the term exp(-2 alpha); the origin gives 1. In one
    // dimension with alpha = 1 the full sum is 1 + 2(e^-1 + e^-4 + e^-9 + ...), about 1.772637.
    const double r2 = static_cast<double>(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    return lattice::shells::add_point_term(ctx, Complex{std::exp(-alpha * r2), 0.0});
  };
  lattice::ShellAccumulator<Complex> acc;
  // Both settings have to be in place before shell_loop starts using the accumulator.
  acc.min_shells = min_shells;
  acc.compensated = compensated;
  Result<bool> r = lattice::shells::shell_loop(acc, dim, limit, visit, false, 0.0);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  // Adds whatever correction is still held apart from the sum.
  const Complex total = acc.sum + acc.compensation;
  // Ending without convergence is not an error here: the sum reached so far is returned with
  // False. The O format takes a new reference to the flag.
  return Ref(Py_BuildValue("(DiO)", &total, acc.shells_done, r.value() ? Py_True : Py_False));
}

PyResult<Ref> geometry_state(Doubles rows, Doubles bloch) {
  NUVREL_PY_ASSIGN(const lattice::LatticeCell cell, cell_from(rows.v, bloch.v));
  nuvrel::saved::Writer w;
  lattice::saved::write_geometry(cell, w);
  // The bytes object copies the buffer, so the writer may go out of scope.
  return Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.data()), static_cast<Py_ssize_t>(w.size())));
}

// Reads a record and writes the cell read back: the bytes of a faithful
// round trip equal the input.
PyResult<Ref> geometry_roundtrip(PyObject* state) {
  char* data;
  Py_ssize_t len;
  // Gives a pointer into the bytes object without copying, so the cursor depends on state staying
  // alive. Asking for the length allows zero bytes in the record; an argument that is not bytes
  // raises TypeError.
  if (PyBytes_AsStringAndSize(state, &data, &len) != 0) return args::noted("state");
  nuvrel::saved::SavedCursor cur(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::uint64_t>(len));
  Result<lattice::LatticeCell> c = lattice::saved::read_geometry(cur);
  if (!c.ok()) return core_error_to_exception(std::move(c).error());
  // Called on the same cursor once the geometry is read; a failure here is raised just as a failed
  // read is, and nothing is written back.
  Status done = nuvrel::saved::finish(cur);
  if (!done.ok()) return core_error_to_exception(std::move(done).error());
  nuvrel::saved::Writer w;
  lattice::saved::write_geometry(c.value(), w);
  return Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.data()), static_cast<Py_ssize_t>(w.size())));
}

// The spherical orders -l..l of one degree, part 0, one after the other,
// with one order-run cache for the run or none.
PyResult<Ref> order_run(std::int64_t l, Complex k, Doubles rows, Doubles bloch, Doubles r, Complex eta, bool cached) {
  // Used only for the converted k, eta, cell and r; the mode built here with order 0 is replaced
  // in the loop.
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(false, l, 0, k, rows, bloch, r, eta, 0, 0));
  // Declared outside the loop so that one cache serves the whole run, in which only m changes.
  lattice::OrderRunCache cache;
  std::vector<Complex> out;
  const auto li = static_cast<std::int32_t>(l);
  // For l = 2 this runs m = -2, -1, 0, 1, 2, so order m lands at index m + l. An error at one
  // order drops the values already gathered.
  for (std::int32_t m = -li; m <= li; ++m) {
    Result<Complex> v = lattice::sum_part(lattice::LatticeSumMode::spherical(static_cast<std::uint32_t>(l), m), e.k,
                                          e.cell, e.r, e.eta, 0, 0, cached ? &cache : nullptr);
    if (!v.ok()) return core_error_to_exception(std::move(v).error());
    out.push_back(v.value());
  }
  return Ref(complex_list(out.data(), out.size()));
}

// Python keyword names, matched by position to NUVREL_ELEMENT_PARAMS.
#define NUVREL_ELEMENT_NAMES {"cylindrical", "l", "m", "k", "rows", "bloch", "r", "eta", "part", "shell"}

// Static storage matters, since Python function objects keep a pointer to their PyMethodDef.
// sum_batch spells out its names because two more follow the shared ones.
PyMethodDef methods[] = {
    bind::function<sum_part>("sum_part", NUVREL_ELEMENT_NAMES, ""),
    bind::function<sum_jet>("sum_jet", NUVREL_ELEMENT_NAMES, ""),
    bind::function<sum_dual>("sum_dual", NUVREL_ELEMENT_NAMES, ""),
    bind::function<sum_batch>("sum_batch", {"cylindrical", "l", "m", "k", "rows", "bloch", "r", "eta", "part", "shell",
                                            "ks", "threads"}, ""),
    bind::function<order_run>("order_run", {"l", "k", "rows", "bloch", "r", "eta", "cached"}, ""),
    bind::function<shell_points>("shell_points", {"dim", "n"}, ""),
    bind::function<accumulate>("accumulate", {"terms"}, ""),
    bind::function<gaussian_shells>("gaussian_shells", {"dim", "alpha", "limit", "min_shells", "compensated"}, ""),
    bind::function<geometry_state>("geometry_state", {"rows", "bloch"}, ""),
    bind::function<geometry_roundtrip>("geometry_roundtrip", {"state"}, ""),
};

// Runs when the module is executed on import. The NumPy API is loaded before any probe is added,
// and -1 makes the import fail.
int exec(PyObject* module) {
  if (import_numpy_array() != 0) return -1;
  for (PyMethodDef& row : methods)
    if (probe::add_functions(module, {&row}) != 0) return -1;
  return 0;
}
// The zero entry ends the slot list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};
// The size 0 means no per-module state, which multi-phase initialization permits; the method table
// is null because exec adds the functions.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_lattice_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace nuvrel::py

// The import system looks this symbol up by name, so it must be PyInit_ followed by the module
// name and be exported even in a build with hidden visibility. It returns the definition, from
// which Python creates the module and then runs exec.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__lattice_probe(void) {
  return PyModuleDef_Init(&nuvrel::py::def);
}
