/*
 * Turns Python mode rows, positions, angles and wave vectors into the argument structs of the
 * expansion functions, and words the notes on bases that the core refuses. The mode rows are read
 * here, tuple by tuple, through args::items; the other arguments go to the bind::From conversion
 * of their element type and are only wrapped. Range checks are not part of the conversion:
 * BasisNotes scans the converted rows, keeps the first breach of each kind as text, and later
 * hands out the one that belongs to the core's message.
 */
#include "basis_args.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <type_traits>

namespace nuvrel::py::basis_args {

namespace {

// A row: a tuple of exactly `items` items.
PyResult<PyObject*> row(PyObject* o, const char* name, Py_ssize_t items = 4) {
  // The check of type and length is what lets callers read the fields with the unchecked
  // PyTuple_GET_ITEM. The pointer returned is `o` itself, with no new reference.
  NUVREL_PY_TRY(args::fixed_tuple(o, name, items));
  return o;
}

using args::to_double;
using args::to_int32;
using args::to_uint64;
using args::to_uint8;

// Both kinds of row differ only in field 1, which `second` converts and writes into the entry. The
// fields are converted in tuple order, so the leftmost bad one gives the exception.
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

namespace {

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// The rule of a spherical label it breaks (empty: none).
std::string rule(const basis::SphericalMode& md) {
  // The tests run in the order degree, polarization, order, so a row that breaks several rules is
  // told the first. A degree of -1 is stored as 4294967295; cast back it is -1 again and fails l <
  // 1.
  if (basis::valid_mode(md)) return {};
  const auto l = static_cast<std::int32_t>(md.l);  // (a negative degree wrapped: shown as given)
  if (l < 1 || md.l > basis::kMaxDegree) return "1 <= l <= " + std::to_string(basis::kMaxDegree);
  if (md.pol > 1) return "polarization 0 or 1";
  return "|m| <= l";
}

// As for spherical labels, the last return takes whatever the tests before it did not explain.
std::string rule(const basis::CylindricalMode& md) {
  if (basis::valid_mode(md)) return {};
  if (!std::isfinite(md.kz)) return "a finite kz";
  if (md.pol > 1) return "polarization 0 or 1";
  return "|m| <= " + std::to_string(basis::kMaxCylindricalOrder);
}

// The cast back to signed shows a degree given as -1 as "-1", not as 4294967295.
std::string label_text(const basis::SphericalMode& md) {
  return std::to_string(static_cast<std::int32_t>(md.l)) + ", " + std::to_string(md.m) + ", " + std::to_string(md.pol);
}
std::string label_text(const basis::CylindricalMode& md) {
  return args::number_text(md.kz) + ", " + std::to_string(md.m) + ", " + std::to_string(md.pol);
}

}  // namespace

// Each string is filled once and then left alone, so the first breach wins, within a basis and
// across several add() calls. The entry type picks which of the two label strings is used.
template <class Entry>
void BasisNotes::add_entries(const char* modes, const std::vector<Entry>& entries, const char* positions,
                             const std::vector<basis::Position>& items) {
  constexpr bool spherical = std::is_same_v<Entry, basis::SphericalEntry>;
  std::string& label = spherical ? spherical_ : cylindrical_;
  // One message of the core covers both an empty mode list and a position that is not finite, so
  // both share empty_. It stays empty when neither holds, and a later basis may still fill it.
  if (empty_.empty()) {
    empty_ = entries.empty() ? quoted(modes) + " has 0 items: wanted at least 1"
                             : args::infinite_row_note(positions, items);
  }
  // The scan ends early once a label and an index breach are both known; a basis without either is
  // read to its end.
  for (std::size_t i = 0; i < entries.size() && (label.empty() || index_.empty()); ++i) {
    const Entry& e = entries[i];
    // (formatted only for a row that breaks a rule)
    const auto row = [&] {
      // For item 1 of 'source' with position 5, l = 2, m = 3, pol = 0 the label note is "'source'
      // item 1 is (5, 2, 3, 0): wanted |m| <= l". With two positions the same row also gives the
      // index note, "wanted a position index below 2".
      return quoted(modes) + " item " + std::to_string(i) + " is (" + std::to_string(e.position) + ", " +
             label_text(e.mode) + "): wanted ";
    };
    if (label.empty() && !basis::valid_mode(e.mode)) label = row() + rule(e.mode);
    if (index_.empty() && e.position >= items.size())
      index_ = row() + "a position index below " + std::to_string(items.size()) + " (" + quoted(positions) + " has " +
               args::items_text(static_cast<Py_ssize_t>(items.size())) + ")";
  }
}

void BasisNotes::add(const char* modes, const std::vector<basis::SphericalEntry>& entries, const char* positions,
                     const std::vector<basis::Position>& items) {
  add_entries(modes, entries, positions, items);
}

void BasisNotes::add(const char* modes, const std::vector<basis::CylindricalEntry>& entries, const char* positions,
                     const std::vector<basis::Position>& items) {
  add_entries(modes, entries, positions, items);
}

// Without positions there is no index or emptiness to judge, so only spherical_ can be filled.
void BasisNotes::add(const char* modes, const std::vector<basis::SphericalMode>& items) {
  for (std::size_t i = 0; i < items.size() && spherical_.empty(); ++i) {
    const std::string broken = rule(items[i]);
    if (!broken.empty())
      spherical_ = quoted(modes) + " item " + std::to_string(i) + " is (" + label_text(items[i]) + "): wanted " + broken;
  }
}

// The text must equal a core message exactly; any other text gets no note.
std::string BasisNotes::operator()(const std::string& text) const {
  if (text == basis::kSphericalModeMessage) return spherical_;
  if (text == basis::kCylindricalModeMessage) return cylindrical_;
  if (text == basis::kNonemptyMessage) return empty_;
  if (text == basis::kIndexMessage) return index_;
  return {};
}

// The degree passes to_int32 first, so an integer outside 32 signed bits is refused before the
// cast could fold it into a valid degree.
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

// Here l is field 0, since the triple has no position index in front.
PyResult<basis::SphericalMode> mode_triple(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(PyObject* t, row(o, name, 3));
  basis::SphericalMode md;
  NUVREL_PY_ASSIGN(const std::int32_t l, to_int32(PyTuple_GET_ITEM(t, 0), name));
  md.l = static_cast<std::uint32_t>(l);  // a negative degree wraps far above 128
  NUVREL_PY_ASSIGN(md.m, to_int32(PyTuple_GET_ITEM(t, 1), name));
  NUVREL_PY_ASSIGN(md.pol, to_uint8(PyTuple_GET_ITEM(t, 2), name));
  return md;
}

// Each item goes through mode_triple, so a list reports a bad triple just as a single argument
// does.
PyResult<ModeTriples> mode_triples(PyObject* o, const char* name) {
  auto triple = [name](PyObject* item) { return mode_triple(item, name); };
  NUVREL_PY_ASSIGN(auto items, args::items<basis::SphericalMode>(o, name, triple));
  return ModeTriples{std::move(items)};
}

// No finiteness test is added here; rule() has the wording for a kz that is not finite.
PyResult<CylindricalModes> cylindrical_modes(PyObject* o, const char* name) {
  auto kz = [name](PyObject* x, basis::CylindricalEntry& e) -> PyStatus {
    NUVREL_PY_ASSIGN(e.mode.kz, to_double(x, name));
    return Unit{};
  };
  NUVREL_PY_ASSIGN(auto entries, modes<basis::CylindricalEntry>(o, name, kz));
  return CylindricalModes{std::move(entries)};
}

// The wrapper gives the list a type of its own, which the header marks as an argument of rows
// (Rows<Positions>).
PyResult<Positions> positions(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto items, (bind::From<std::vector<basis::Position>>::convert(o, name)));
  return Positions{std::move(items)};
}

// The three numbers are taken in the order phi, theta, psi.
PyResult<EulerAngles> euler_angles(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto a, (bind::From<std::array<double, 3>>::convert(o, name)));
  return EulerAngles{a[0], a[1], a[2]};
}

PyResult<Reals> reals(PyObject* o, const char* name) {
  NUVREL_PY_ASSIGN(auto items, (bind::From<std::vector<double>>::convert(o, name)));
  return Reals{std::move(items)};
}

// Each row is a vector of its own, so the result type does not force rows of equal length.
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
