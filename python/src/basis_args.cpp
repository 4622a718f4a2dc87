#include "basis_args.hpp"

#include <array>
#include <climits>
#include <string>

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

std::string mode_note(const char* name, const std::vector<basis::SphericalEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const basis::SphericalMode& md = entries[i].mode;
    if (basis::valid_mode(md)) continue;
    // (a degree converted from a negative int wrapped: shown as given)
    const auto l = static_cast<std::int32_t>(md.l);
    const std::string rule = l < 1 || md.l > basis::kMaxDegree ? "1 <= l <= " + std::to_string(basis::kMaxDegree)
                             : md.pol > 1                       ? std::string("polarization 0 or 1")
                                                                : std::string("|m| <= l");
    return std::string("'") + name + "' item " + std::to_string(i) + " is (" + std::to_string(entries[i].position) +
           ", " + std::to_string(l) + ", " + std::to_string(md.m) + ", " + std::to_string(md.pol) + "): wanted " + rule;
  }
  return {};
}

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
  NUVREL_PY_ASSIGN(auto items, (bind::From<std::vector<basis::Position>>::convert(o, name)));
  return Positions{std::move(items)};
}

PyResult<EulerAngles> euler_angles(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto a, (bind::From<std::array<double, 3>>::convert(o, name)));
  return EulerAngles{a[0], a[1], a[2]};
}

PyResult<Reals> reals(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto items, (bind::From<std::vector<double>>::convert(o, name)));
  return Reals{std::move(items)};
}

PyResult<RealRows> real_rows(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto rows, (bind::From<std::vector<std::vector<double>>>::convert(o, name)));
  return RealRows{std::move(rows)};
}

PyResult<Point> point(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto a, (bind::From<basis::Position>::convert(o, name)));
  return Point{a};
}

PyResult<WaveVectors> wave_vectors(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto items, (bind::From<std::vector<std::array<Complex, 3>>>::convert(o, name)));
  return WaveVectors{std::move(items)};
}

PyResult<Ks> wavenumbers(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto ks, (bind::From<basis::Wavenumbers>::convert(o, name)));
  return Ks{ks};
}

}  // namespace nuvrel::py::basis_args
