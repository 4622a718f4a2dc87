#include "basis_args.hpp"

#include <string>

#include <array>
#include <climits>

#include "recorded.hpp"

namespace nuvrel::py::basis_args {

namespace {

// A row: a tuple of exactly `items` items.
PyResult<PyObject*> row(PyObject* o, const char* name, Py_ssize_t items = 4) {
  NUVREL_PY_TRY(args::fixed_tuple(o, name, items));
  return o;
}

using args::to_double;
using args::to_int32;
using args::to_uint64;
using args::to_uint8;

// Exactly three numbers.
PyResult<std::array<double, 3>> reals3(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(Ref seq, recorded::fixed_sequence(o, name, 3));
  std::array<double, 3> out;
  for (Py_ssize_t k = 0; k < 3; ++k) {
    NUVREL_PY_ASSIGN(out[k], to_double(PySequence_Fast_GET_ITEM(seq.get(), k), name));
  }
  return out;
}

template <class Entry, class Second>
PyResult<std::vector<Entry>> modes(PyObject* o, const char* name, Second&& second) {
  return args::items<Entry>(o, name, [&](PyObject* item) -> PyResult<Entry> {
    NUVREL_PY_ASSIGN(PyObject* t, row(item, name));
    Entry e;
    NUVREL_PY_ASSIGN(e.position, to_uint64(PyTuple_GET_ITEM(t, 0), name));
    NUVREL_PY_TRY(second(PyTuple_GET_ITEM(t, 1), e));
    NUVREL_PY_ASSIGN(e.mode.m, to_int32(PyTuple_GET_ITEM(t, 2), name));
    NUVREL_PY_ASSIGN(e.mode.pol, to_uint8(PyTuple_GET_ITEM(t, 3), name));
    return e;
  });
}

}  // namespace

PyResult<SphericalModes> spherical_modes(PyObject* o, const char* name) {
  auto degree = [name](PyObject* x, basis::SphericalEntry& e) -> PyStatus {
    NUVREL_PY_ASSIGN(const std::int32_t l, to_int32(x, name));
    // A negative degree wraps far above 128, where the check refuses it.
    e.mode.l = static_cast<std::uint32_t>(l);
    return Unit{};
  };
  NUVREL_PY_ASSIGN(auto entries, modes<basis::SphericalEntry>(o, name, degree));
  return SphericalModes{std::move(entries)};
}

PyResult<basis::SphericalMode> mode_triple(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(PyObject* t, row(o, name, 3));
  basis::SphericalMode md;
  NUVREL_PY_ASSIGN(const std::int32_t l, to_int32(PyTuple_GET_ITEM(t, 0), name));
  md.l = static_cast<std::uint32_t>(l);  // a negative degree wraps far above 128
  NUVREL_PY_ASSIGN(md.m, to_int32(PyTuple_GET_ITEM(t, 1), name));
  NUVREL_PY_ASSIGN(md.pol, to_uint8(PyTuple_GET_ITEM(t, 2), name));
  return md;
}

PyResult<ModeTriples> mode_triples(PyObject* o, const char* name) {
  auto triple = [name](PyObject* item) { return mode_triple(item, name); };
  NUVREL_PY_ASSIGN(auto items, args::items<basis::SphericalMode>(o, name, triple));
  return ModeTriples{std::move(items)};
}

PyResult<CylindricalModes> cylindrical_modes(PyObject* o, const char* name) {
  auto kz = [name](PyObject* x, basis::CylindricalEntry& e) -> PyStatus {
    NUVREL_PY_ASSIGN(e.mode.kz, to_double(x, name));
    return Unit{};
  };
  NUVREL_PY_ASSIGN(auto entries, modes<basis::CylindricalEntry>(o, name, kz));
  return CylindricalModes{std::move(entries)};
}

PyResult<Positions> positions(PyObject* o, const char* name) {
  auto position = [name](PyObject* item) { return reals3(item, name); };
  NUVREL_PY_ASSIGN(auto items, args::items<basis::Position>(o, name, position));
  return Positions{std::move(items)};
}

PyResult<EulerAngles> euler_angles(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto a, reals3(o, name));
  return EulerAngles{a[0], a[1], a[2]};
}

PyResult<Reals> reals(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto items, args::items<double>(o, name, [&](PyObject* item) { return to_double(item, name); }));
  return Reals{std::move(items)};
}

PyResult<RealRows> real_rows(PyObject* o, const char* name) {
  auto row_of = [name](PyObject* item) -> PyResult<std::vector<double>> {
    NUVREL_PY_ASSIGN(Reals row, reals(item, name));
    return std::move(row.items);
  };
  NUVREL_PY_ASSIGN(auto rows, args::items<std::vector<double>>(o, name, row_of));
  return RealRows{std::move(rows)};
}

PyResult<Point> point(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto a, reals3(o, name));
  return Point{a};
}

PyResult<WaveVectors> wave_vectors(PyObject* o, const char* name) {
  using Row = std::array<Complex, 3>;
  NUVREL_PY_ASSIGN(auto items, args::items<Row>(o, name, [&](PyObject* item) -> PyResult<Row> {
    NUVREL_PY_ASSIGN(Ref row, recorded::fixed_sequence(item, name, 3));
    Row k;
    for (Py_ssize_t d = 0; d < 3; ++d) {
      NUVREL_PY_ASSIGN(k[static_cast<std::size_t>(d)], args::to_complex(PySequence_Fast_GET_ITEM(row.get(), d), name));
    }
    return k;
  }));
  return WaveVectors{std::move(items)};
}

}  // namespace nuvrel::py::basis_args

namespace nuvrel::py::basis_args {

PyResult<Ks> wavenumbers(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(Ref seq, recorded::fixed_sequence(o, name, 2));
  Ks out;
  for (Py_ssize_t j = 0; j < 2; ++j) {
    const Py_complex c = PyComplex_AsCComplex(PySequence_Fast_GET_ITEM(seq.get(), j));
    if (c.real == -1.0 && PyErr_Occurred()) return args::noted(name);
    out.ks[static_cast<std::size_t>(j)] = Complex{c.real, c.imag};
  }
  return out;
}

}  // namespace nuvrel::py::basis_args
