// Test-only module reaching the lattice core where no public function does
// yet: single elements of any mode and part with their jets, shell walks,
// compensated accumulation, the shell loop on a Gaussian lattice sum and the
// saved lattice geometry.
#include <cmath>
#include <vector>

#include "args.hpp"
#include "call.hpp"
#include "numpy_api.hpp"
#include "nuvrel/lattice/saved.hpp"
#include "nuvrel/lattice/sum.hpp"
#include "probe_module.hpp"

namespace nuvrel::py {
namespace {

PyResult<std::vector<double>> doubles(PyObject* o, const char* name) {
  Ref seq(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return args::noted(name);
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    NUVREL_PY_ASSIGN(const double v, args::to_double(PySequence_Fast_GET_ITEM(seq.get(), i), name));
    out.push_back(v);
  }
  return out;
}

PyObject* complex_list(const Complex* z, std::size_t n) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
  for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), PyComplex_FromDoubles(z[i].re, z[i].im));
  return l;
}

// A cell from flat d x d rows and a Bloch vector of length d.
PyResult<lattice::LatticeCell> cell_from(const std::vector<double>& rows, const std::vector<double>& bloch) {
  if (rows.size() != bloch.size() * bloch.size()) return value_error("bad probe arguments");
  std::vector<std::vector<double>> rr;
  for (std::size_t i = 0; i < bloch.size(); ++i)
    rr.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i * bloch.size()),
                    rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * bloch.size()));
  Result<lattice::LatticeCell> c = lattice::cell::from_arrays(rr, bloch);
  if (!c.ok()) return core_error_to_exception(std::move(c).error());
  return c.value();
}

struct ElementArgs {
  lattice::LatticeSumMode mode;
  Complex k, eta;
  lattice::LatticeCell cell;
  lattice::Vec3 r;
  std::uint64_t part, shell;
};

// (cylindrical, l, m, k, rows, bloch, r, eta, part, shell); rows flat, d*d.
PyResult<ElementArgs> element_args(PyObject* const* a, Py_ssize_t n, PyObject* kw, const char* fname) {
  static constexpr std::array<const char*, 10> names = {"cylindrical", "l", "m", "k", "rows", "bloch", "r", "eta",
                                                        "part", "shell"};
  NUVREL_PY_ASSIGN(auto p, args::parse<10>(fname, names, 10, a, n, kw));
  ElementArgs e;
  NUVREL_PY_ASSIGN(const bool cyl, args::to_bool(p[0], "cylindrical"));
  NUVREL_PY_ASSIGN(const std::int64_t l, args::to_int64(p[1], "l"));
  NUVREL_PY_ASSIGN(const std::int32_t m, args::to_int32(p[2], "m"));
  e.mode = cyl ? lattice::LatticeSumMode::cylinder(m)
               : lattice::LatticeSumMode::spherical(static_cast<std::uint32_t>(l), m);
  NUVREL_PY_ASSIGN(e.k, args::to_complex(p[3], "k"));
  NUVREL_PY_ASSIGN(const std::vector<double> rows, doubles(p[4], "rows"));
  NUVREL_PY_ASSIGN(const std::vector<double> bloch, doubles(p[5], "bloch"));
  NUVREL_PY_ASSIGN(const std::vector<double> r, doubles(p[6], "r"));
  NUVREL_PY_ASSIGN(e.eta, args::to_complex(p[7], "eta"));
  NUVREL_PY_ASSIGN(e.part, args::to_uint64(p[8], "part"));
  NUVREL_PY_ASSIGN(e.shell, args::to_uint64(p[9], "shell"));
  if (r.size() != 3) return value_error("bad probe arguments");
  NUVREL_PY_ASSIGN(e.cell, cell_from(rows, bloch));
  e.r = {r[0], r[1], r[2]};
  return e;
}

PyResult<Ref> sum_part(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(a, n, kw, "sum_part"));
  Result<Complex> v = lattice::sum_part(e.mode, e.k, e.cell, e.r, e.eta, e.part, e.shell);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(PyComplex_FromDoubles(v.value().re, v.value().im));
}

PyResult<Ref> sum_jet(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(a, n, kw, "sum_jet"));
  Result<lattice::WideLatticeSumJet> v = lattice::inputs::sum_jet(e.mode, e.k, e.cell, e.r, e.eta, e.part, e.shell);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  return Ref(complex_list(v.value().data(), 18));
}

PyResult<Ref> sum_dual(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(const ElementArgs e, element_args(a, n, kw, "sum_dual"));
  auto v = lattice::inputs::sum_split_dual(e.mode, e.k, e.cell, e.r, e.eta, e.part, e.shell);
  if (!v.ok()) return core_error_to_exception(std::move(v).error());
  const Complex z[2] = {v.value().v, v.value().d[0]};
  return Ref(complex_list(z, 2));
}

PyResult<Ref> shell_points(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<2>("shell_points", {"dim", "n"}, 2, a, n, kw));
  NUVREL_PY_ASSIGN(const std::uint64_t dim, args::to_uint64(p[0], "dim"));
  NUVREL_PY_ASSIGN(const std::int64_t shell, args::to_int64(p[1], "n"));
  Ref list(PyList_New(0));
  auto visit = [&](const std::int64_t (&c)[3]) {
    PyObject* t = Py_BuildValue("(LLL)", static_cast<long long>(c[0]), static_cast<long long>(c[1]),
                                static_cast<long long>(c[2]));
    PyList_Append(list.get(), t);
    Py_DECREF(t);
    return ok_status();
  };
  (void)lattice::geometry::walk_shell(dim, shell, visit);
  return list;
}

// Compensated addition of the terms, one shell: (sum, compensation,
// magnitude) before and after the compensation is folded in.
PyResult<Ref> accumulate(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<1>("accumulate", {"terms"}, 1, a, n, kw));
  Ref seq(PySequence_Fast(p[0], "expected a sequence"));
  if (!seq) return args::noted("terms");
  lattice::ShellAccumulator<Complex> acc;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    NUVREL_PY_ASSIGN(const Complex t, args::to_complex(PySequence_Fast_GET_ITEM(seq.get(), i), "terms"));
    lattice::shells::add_term(acc, t);
  }
  const Complex s = acc.sum, c = acc.compensation;
  lattice::shells::fold_compensation(acc);
  return Ref(Py_BuildValue("(DDdDD)", &s, &c, acc.magnitudes[0], &acc.sum, &acc.compensation));
}

// sum over Z^dim of exp(-alpha |n|^2) by the shell loop: (value, shells
// done, converged).
PyResult<Ref> gaussian_shells(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  static constexpr std::array<const char*, 5> names = {"dim", "alpha", "limit", "min_shells", "compensated"};
  NUVREL_PY_ASSIGN(auto p, args::parse<5>("gaussian_shells", names, 5, a, n, kw));
  NUVREL_PY_ASSIGN(const std::uint64_t dim, args::to_uint64(p[0], "dim"));
  NUVREL_PY_ASSIGN(const double alpha, args::to_double(p[1], "alpha"));
  NUVREL_PY_ASSIGN(const std::int32_t limit, args::to_int32(p[2], "limit"));
  NUVREL_PY_ASSIGN(const std::int32_t min_shells, args::to_int32(p[3], "min_shells"));
  NUVREL_PY_ASSIGN(const bool compensated, args::to_bool(p[4], "compensated"));
  auto visit = [&](lattice::ShellContext<Complex>& ctx, const std::int64_t (&c)[3]) {
    const double r2 = static_cast<double>(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    return lattice::shells::add_point_term(ctx, Complex{std::exp(-alpha * r2), 0.0});
  };
  lattice::ShellAccumulator<Complex> acc;
  acc.min_shells = min_shells;
  acc.compensated = compensated;
  Result<bool> r = lattice::shells::shell_loop(acc, dim, limit, visit, false, 0.0);
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  const Complex total = acc.sum + acc.compensation;
  return Ref(Py_BuildValue("(DiO)", &total, acc.shells_done, r.value() ? Py_True : Py_False));
}

PyResult<Ref> geometry_state(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<2>("geometry_state", {"rows", "bloch"}, 2, a, n, kw));
  NUVREL_PY_ASSIGN(const std::vector<double> rows, doubles(p[0], "rows"));
  NUVREL_PY_ASSIGN(const std::vector<double> bloch, doubles(p[1], "bloch"));
  NUVREL_PY_ASSIGN(const lattice::LatticeCell cell, cell_from(rows, bloch));
  nuvrel::saved::Writer w;
  lattice::saved::write_geometry(cell, w);
  return Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.data()), static_cast<Py_ssize_t>(w.size())));
}

// Reads a record and writes the cell read back: the bytes of a faithful
// round trip equal the input.
PyResult<Ref> geometry_roundtrip(PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  NUVREL_PY_ASSIGN(auto p, args::parse<1>("geometry_roundtrip", {"state"}, 1, a, n, kw));
  char* data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(p[0], &data, &len) != 0) return args::noted("state");
  nuvrel::saved::SavedCursor cur(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::uint64_t>(len));
  Result<lattice::LatticeCell> c = lattice::saved::read_geometry(cur);
  if (!c.ok()) return core_error_to_exception(std::move(c).error());
  Status done = nuvrel::saved::finish(cur);
  if (!done.ok()) return core_error_to_exception(std::move(done).error());
  nuvrel::saved::Writer w;
  lattice::saved::write_geometry(c.value(), w);
  return Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.data()), static_cast<Py_ssize_t>(w.size())));
}

PyMethodDef methods[] = {
    NUVREL_FAST_ROW("sum_part", sum_part, "sum_part(cylindrical, l, m, k, rows, bloch, r, eta, part, shell)\n--\n\n"),
    NUVREL_FAST_ROW("sum_jet", sum_jet, "sum_jet(cylindrical, l, m, k, rows, bloch, r, eta, part, shell)\n--\n\n"),
    NUVREL_FAST_ROW("sum_dual", sum_dual, "sum_dual(cylindrical, l, m, k, rows, bloch, r, eta, part, shell)\n--\n\n"),
    NUVREL_FAST_ROW("shell_points", shell_points, "shell_points(dim, n)\n--\n\n"),
    NUVREL_FAST_ROW("accumulate", accumulate, "accumulate(terms)\n--\n\n"),
    NUVREL_FAST_ROW("gaussian_shells", gaussian_shells, "gaussian_shells(dim, alpha, limit, min_shells, compensated)\n--\n\n"),
    NUVREL_FAST_ROW("geometry_state", geometry_state, "geometry_state(rows, bloch)\n--\n\n"),
    NUVREL_FAST_ROW("geometry_roundtrip", geometry_roundtrip, "geometry_roundtrip(state)\n--\n\n"),
};

int exec(PyObject* module) {
  if (import_numpy_array() != 0) return -1;
  return probe::add_functions(module, {&methods[0], &methods[1], &methods[2], &methods[3], &methods[4], &methods[5],
                                       &methods[6], &methods[7]});
}
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_lattice_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace nuvrel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__lattice_probe(void) {
  return PyModuleDef_Init(&nuvrel::py::def);
}
