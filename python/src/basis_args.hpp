// Basis arguments of the expansion and rotation functions: lists of mode
// rows, lists of positions and the three Euler angles.
//
// A spherical mode row is a tuple (position index, l, m, pol), a cylindrical
// one (position index, kz, m, pol): the index fits 64 unsigned bits, l and m
// 32 signed bits, pol 0 to 255 (the core checks the ranges). A list of rows
// or of positions is any sequence but a str; a position and the angles are
// sequences of exactly three numbers.
#pragma once

#include <string>
#include <vector>

#include "bind.hpp"
#include "nuvrel/basis/basis.hpp"

namespace nuvrel::py::basis_args {

struct SphericalModes {
  std::vector<basis::SphericalEntry> entries;
};
// Modes without a position: tuples (l, m, pol).
struct ModeTriples {
  std::vector<basis::SphericalMode> items;
};
struct CylindricalModes {
  std::vector<basis::CylindricalEntry> entries;
};
struct Positions {
  std::vector<basis::Position> items;
};
// Wave vectors: a sequence (not a str) of sequences of three complex numbers.
struct WaveVectors {
  std::vector<std::array<Complex, 3>> items;
};
struct Point {
  basis::Position xyz{};
};
// `ks`: a sequence of exactly two numbers convertible to complex.
struct Ks {
  basis::Wavenumbers ks{};
};
struct EulerAngles {
  double phi = 0.0, theta = 0.0, psi = 0.0;
};
// Real numbers of any count (a Bloch vector), and rows of them (lattice
// vectors); the lattice builder checks the shape.
struct Reals {
  std::vector<double> items;
};
struct RealRows {
  std::vector<std::vector<double>> rows;
};

// name == nullptr: the conversion's own exception without a note.
PyResult<SphericalModes> spherical_modes(PyObject* o, const char* name);
// One (l, m, pol) tuple.
PyResult<basis::SphericalMode> mode_triple(PyObject* o, const char* name);
PyResult<ModeTriples> mode_triples(PyObject* o, const char* name);
PyResult<CylindricalModes> cylindrical_modes(PyObject* o, const char* name);
PyResult<Positions> positions(PyObject* o, const char* name);
PyResult<EulerAngles> euler_angles(PyObject* o, const char* name);
PyResult<Reals> reals(PyObject* o, const char* name);
PyResult<RealRows> real_rows(PyObject* o, const char* name);
PyResult<Point> point(PyObject* o, const char* name);
PyResult<WaveVectors> wave_vectors(PyObject* o, const char* name);
PyResult<Ks> wavenumbers(PyObject* o, const char* name);

// The notes on the core's refusals of a call's bases ("basis must be
// nonempty with finite positions", "invalid spherical mode", "require finite
// kz, |m| <= 128 and polarization 0 or 1", "basis position index outside
// positions"): for each text the first mode row or position that breaks its
// condition, with the rule, in the order of the add() calls (the order in
// which the core checks the bases). Nothing is formatted where every row
// keeps every rule; the scan may run before the bases move into the core.
class BasisNotes {
 public:
  void add(const char* modes, const std::vector<basis::SphericalEntry>& entries, const char* positions,
           const std::vector<basis::Position>& items);
  void add(const char* modes, const std::vector<basis::CylindricalEntry>& entries, const char* positions,
           const std::vector<basis::Position>& items);
  // Modes without positions, (l, m, pol) rows: their labels alone.
  void add(const char* modes, const std::vector<basis::SphericalMode>& items);
  // The note on the refusal with `text` (empty: none).
  std::string operator()(const std::string& text) const;

 private:
  template <class Entry>
  void add_entries(const char* modes, const std::vector<Entry>& entries, const char* positions,
                   const std::vector<basis::Position>& items);
  std::string empty_, spherical_, cylindrical_, index_;
};

// The notes of a destination and a source basis, their mode rows and
// positions, under their usual names ("destination", "source",
// "destination_positions", "source_positions").
template <class D, class S>
BasisNotes pair_notes(const std::vector<D>& destination, const std::vector<basis::Position>& destination_positions,
                      const std::vector<S>& source, const std::vector<basis::Position>& source_positions) {
  BasisNotes notes;
  notes.add("destination", destination, "destination_positions", destination_positions);
  notes.add("source", source, "source_positions", source_positions);
  return notes;
}

}  // namespace nuvrel::py::basis_args

namespace nuvrel::py::bind {
template <>
struct From<basis_args::SphericalModes> {
  static PyResult<basis_args::SphericalModes> convert(PyObject* o, const char* name) {
    return basis_args::spherical_modes(o, name);
  }
};
template <>
struct From<basis_args::ModeTriples> {
  static PyResult<basis_args::ModeTriples> convert(PyObject* o, const char* name) {
    return basis_args::mode_triples(o, name);
  }
};
template <>
struct From<basis_args::CylindricalModes> {
  static PyResult<basis_args::CylindricalModes> convert(PyObject* o, const char* name) {
    return basis_args::cylindrical_modes(o, name);
  }
};
template <>
struct Rows<basis_args::Positions> : std::true_type {};
template <>
struct Rows<basis_args::WaveVectors> : std::true_type {};
template <>
struct Rows<basis_args::RealRows> : std::true_type {};
template <>
struct From<basis_args::Positions> {
  static PyResult<basis_args::Positions> convert(PyObject* o, const char* name) {
    return basis_args::positions(o, name);
  }
};
template <>
struct From<basis_args::WaveVectors> {
  static PyResult<basis_args::WaveVectors> convert(PyObject* o, const char* name) {
    return basis_args::wave_vectors(o, name);
  }
};
template <>
struct From<basis_args::Point> {
  static PyResult<basis_args::Point> convert(PyObject* o, const char* name) { return basis_args::point(o, name); }
};
template <>
struct From<basis_args::Ks> {
  static PyResult<basis_args::Ks> convert(PyObject* o, const char* name) { return basis_args::wavenumbers(o, name); }
};
template <>
struct From<basis_args::EulerAngles> {
  static PyResult<basis_args::EulerAngles> convert(PyObject* o, const char* name) {
    return basis_args::euler_angles(o, name);
  }
};
template <>
struct From<basis_args::Reals> {
  static PyResult<basis_args::Reals> convert(PyObject* o, const char* name) { return basis_args::reals(o, name); }
};
template <>
struct From<basis_args::RealRows> {
  static PyResult<basis_args::RealRows> convert(PyObject* o, const char* name) {
    return basis_args::real_rows(o, name);
  }
};
}  // namespace nuvrel::py::bind
