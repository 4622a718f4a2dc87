// Channels of periodic sphere and cylinder arrays: spherical_channels and
// cylindrical_channels with their contexts.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "basis_args.hpp"
#include "broadcast.hpp"
#include "bind.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/channels/channels.hpp"
#include "polarization_bytes.hpp"
#include "registry.hpp"

namespace nuvrel::py {

namespace {

// The call's own refusal of counts that do not match, given by their lengths
// before anything is copied.

namespace ch = nuvrel::channels;

// The column-major 4M x C core matrix as a (2, 2, M, C) array over its own
// buffer: row (2a + b) M + i of column c is element [a, b, i, c].
PyResult<Ref> channels_array(numerics::ComplexMatrix m) {
  // The buffer is described in C order as (C, 2, 2, M), which matches column-major storage without
  // copying. With M = 3 and C = 2, element [c=1, a=1, b=0, i=2] lies at ((1*2+1)*2+0)*3+2 = 20,
  // the same place as row 8 of column 1 in a matrix of 12 rows.
  const std::uint64_t n = m.rows / 4, c = m.cols;
  NUVREL_PY_ASSIGN(Ref a, convert::complex_output_array(std::move(m.data), {c, 2, 2, n}));
  // Moves the column axis to the end, giving (2, 2, M, C). The transpose is a view that keeps the
  // base array alive, so the local reference may go.
  npy_intp order[] = {1, 2, 3, 0};
  PyArray_Dims perm{order, 4};
  PyObject* t = PyArray_Transpose(reinterpret_cast<PyArrayObject*>(a.get()), &perm);
  if (t == nullptr) return PyError::fetch();
  return Ref(t);
}

// A real array tangent of shape (N, width), as rows.
template <std::size_t W>
PyResult<std::vector<std::array<double, W>>> tangent_rows(const views::View<double>& v, const char* what) {
  // The rank has to be tested first, since the next line reinterprets the object as a
  // two-dimensional array.
  if (v.rank() != 2) return shape_error_to_exception(ShapeError::IncompatibleShape);
  const views::View<double, 2> rows(reinterpret_cast<PyArrayObject*>(v.object()));
  if constexpr (W == 3) {
    return convert::real_rows3(rows, what);
  } else {
    return convert::real_rows2(rows, what);
  }
}

// pushforward(positions, ks, q, measure) and pullback(cotangent), shared by
// both array kinds.
template <class Core, auto Push, auto Pull>
struct Derivatives {
  // Arguments are converted one after another and the first failure is returned, so this order
  // decides which error a caller sees when several are wrong. ks is only turned into an array at
  // its turn; the request for two entries follows after measure.
  static PyResult<Ref> pushforward(const Core& c, PyObject* positions, PyObject* ks, PyObject* q, PyObject* measure) {
    NUVREL_PY_ASSIGN(views::View<double> px, convert::tangent_argument(positions, "positions"));
    NUVREL_PY_ASSIGN(auto dx, tangent_rows<3>(px, "position tangent"));
    auto kv = views::as_array<Complex>(ks, "ks");
    if (!kv.ok()) return with_argument_note(std::move(kv).error(), "ks");
    NUVREL_PY_ASSIGN(views::View<double> qv, convert::tangent_argument(q, "q"));
    NUVREL_PY_ASSIGN(auto dq, tangent_rows<2>(qv, "wavevector tangent"));
    NUVREL_PY_ASSIGN(const double dm, convert::real_tangent_number(measure, "measure"));
    NUVREL_PY_ASSIGN(views::View<Complex> dk, convert::complex_tangent_1d(std::move(kv).value(), 2));
    ch::ChannelTangents t;
    t.positions = dx;
    int i = 0;
    // Nothing in this loop bounds i, so it relies on the length 2 requested from
    // complex_tangent_1d.
    dk.for_each([&](Complex z) { t.ks[i++] = z; });
    t.q = dq;
    t.measure = dm;
    // (the core checks the tangents against the record: its refusal names the first that breaks the check)
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix out, explained(core_call([&] { return Push(c, t); }), [&](const std::string&) {
                       return convert::first_note(convert::tangent_note(px, {c.basis.positions.size(), 3}),
                                                  convert::tangent_note(qv, {c.q.size(), 2}),
                                                  convert::tangent_note("measure", dm));
                     }));
    return channels_array(std::move(out));
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    // n counts the basis modes and m the wavevectors of the record, so the cotangent has the same
    // (2, 2, n, m) shape as the values returned by the forward call.
    const std::uint64_t n = c.basis.entries.size(), m = c.q.size();
    // Shape here, finiteness in the core.
    NUVREL_PY_ASSIGN(views::View<Complex> v, convert::complex_4d_with_shape(std::move(cotangent.view), {2, 2, n, m}));
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix g, from_core(numerics::alloc_complex(4 * n, m)));
    std::uint64_t f = 0;
    v.for_each([&](const Complex& z) {
      // f is the row-major position in the cotangent, so f / m joins the first three axes into a
      // matrix row and f % m is the column. With n = 3 and m = 2, element [1, 0, 2, 1] has f = 17
      // and goes to row 8, column 1, the inverse of the layout in channels_array. This holds only
      // while elements are visited in row-major order. An empty cotangent never reaches the
      // division.
      g(f / m, f % m) = z;
      ++f;
    });
    // The core runs without the interpreter lock, so the lambda may touch only C++ data such as c
    // and g; the Python objects are built after it returns.
    NUVREL_PY_ASSIGN(ch::ChannelGradients r, core_call([&] { return Pull(c, g); }));
    NUVREL_PY_ASSIGN(Ref px, convert::real_rows_array(r.positions));
    NUVREL_PY_ASSIGN(Ref pk, convert::complex_vector_array(r.ks));
    NUVREL_PY_ASSIGN(numerics::Buffer<double> qb, from_core(numerics::alloc_buffer<double>(2 * m)));
    for (std::uint64_t j = 0; j < m; ++j) {
      // Packs the pairs row by row for the (m, 2) array: wavevector 1 fills places 2 and 3.
      qb[2 * j] = r.q[j][0];
      qb[2 * j + 1] = r.q[j][1];
    }
    NUVREL_PY_ASSIGN(Ref pq, convert::real_output_array(std::move(qb), {m, 2}));
    Ref pm(PyFloat_FromDouble(r.measure));
    if (!pm) return PyError::fetch();
    // The gradients leave in the order positions, ks, q, measure, the same as the parameters of
    // pushforward.
    std::vector<Ref> items;
    items.push_back(std::move(px));
    items.push_back(std::move(pk));
    items.push_back(std::move(pq));
    items.push_back(std::move(pm));
    return convert::tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"positions", "ks", "q", "measure"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// ContextClass reads Core, the inherited methods() and the parameter names from this struct. The
// base fixes which core derivative functions the Python methods call.
struct SphericalBinding
    : Derivatives<ch::SphericalChannelsRecord, &ch::spherical_pushforward, &ch::spherical_pullback> {
  using Core = ch::SphericalChannelsRecord;
  // Names the arguments of `_state_spec`, which here is the codec's size function because the
  // struct has no state_spec. The saved-state concepts also require this member: without it the
  // class would lose `_state_spec`, `_state` and `_from_state` with no compile error.
  static constexpr std::array<const char*, 3> state_spec_params{"multipoles", "positions", "channels"};
};

struct CylindricalBinding
    : Derivatives<ch::CylindricalChannelsRecord, &ch::cylindrical_pushforward, &ch::cylindrical_pullback> {
  using Core = ch::CylindricalChannelsRecord;
  static constexpr std::array<const char*, 3> state_spec_params{"multipoles", "positions", "channels"};
};

// The first channel input that breaks a condition of the channels' refusal
// (the count of `polarizations` is the binder's rule), found before the
// inputs move into the core; empty where none does.
std::string inputs_note(const basis_args::Ks& ks, const std::vector<ch::Q>& q, const std::vector<std::uint8_t>& pols,
                        double measure, const char* measure_name) {
  // Tested before the counts are compared, because empty q and empty polarizations would agree
  // with each other.
  if (q.empty()) return "'q' has 0 items: wanted at least 1";
  if (q.size() != pols.size())
    return args::count_note("polarizations", static_cast<Py_ssize_t>(pols.size()), "q", static_cast<Py_ssize_t>(q.size()));
  // Items are scanned in order and only the first bad one is named, so a caller with several bad
  // values learns of them one at a time.
  for (std::size_t i = 0; i < q.size(); ++i)
    if (!std::isfinite(q[i][0]) || !std::isfinite(q[i][1]))
      return "'q' item " + std::to_string(i) + " is (" + args::number_text(q[i][0]) + ", " +
             args::number_text(q[i][1]) + "): wanted finite components";
  for (std::size_t i = 0; i < pols.size(); ++i)
    if (pols[i] > 1) return "'polarizations' item " + std::to_string(i) + " is " + std::to_string(pols[i]) + ": wanted 0 or 1";
  for (std::size_t i = 0; i < 2; ++i)
    if (!isfinite(ks.ks[i]) || is_zero(ks.ks[i]))
      return "'ks' item " + std::to_string(i) + " is " + args::number_text(ks.ks[i]) +
             ": wanted a finite nonzero wavenumber";
  // Both halves are needed: infinity passes the comparison with zero but is not finite, while 0.0
  // and negative values are finite. NaN fails both.
  if (!(std::isfinite(measure) && measure > 0.0))
    return std::string("'") + measure_name + "' is " + args::number_text(measure) + ": wanted a finite number > 0";
  return {};
}

PyResult<Ref> spherical_entry(basis_args::SphericalModes modes, basis_args::Positions positions, basis_args::Ks ks,
                              std::vector<ch::Q> qs, PolarizationBytes polarizations, double area, bool helicity,
                              bool fixed_q) {
  basis_args::BasisNotes notes;
  notes.add("modes", modes.entries, "positions", positions.items);
  // Worked out on each call, even though it is used only if the core refuses. The vectors are
  // moved from further down, so computing it later would describe emptied inputs.
  const std::string inputs = inputs_note(ks, qs, polarizations.items, area, "area");
  basis::SphericalBasis b{std::move(modes.entries), std::move(positions.items)};
  // The text of the core's refusal selects the note: kChannelInputs gets the note on the channel
  // inputs, and other texts are looked up among the notes on modes and positions.
  NUVREL_PY_ASSIGN(auto out, explained(core_call([&] {
                     return ch::spherical_channels(std::move(b), ks.ks, std::move(qs), std::move(polarizations.items),
                                                   area, helicity, fixed_q);
                   }), [&](const std::string& text) { return text == ch::kChannelInputs ? inputs : notes(text); }));
  // The matrix becomes the values array and the record moves into the context object, so Python
  // receives (values, context). If the array cannot be made, the record is released together with
  // out.
  NUVREL_PY_ASSIGN(Ref values, channels_array(std::move(out.first)));
  return classes::ContextClass<SphericalBinding>::record_tuple(std::move(values), std::move(out.second));
}

// Takes the same steps as spherical_entry, with a period in place of the area; the name passed to
// inputs_note has to match the Python argument.
PyResult<Ref> cylindrical_entry(basis_args::CylindricalModes modes, basis_args::Positions positions,
                                basis_args::Ks ks, std::vector<ch::Q> qs, PolarizationBytes polarizations,
                                double period, bool helicity, bool fixed_q) {
  basis_args::BasisNotes notes;
  notes.add("modes", modes.entries, "positions", positions.items);
  const std::string inputs = inputs_note(ks, qs, polarizations.items, period, "period");
  basis::CylindricalBasis b{std::move(modes.entries), std::move(positions.items)};
  NUVREL_PY_ASSIGN(auto out, explained(core_call([&] {
                     return ch::cylindrical_channels(std::move(b), ks.ks, std::move(qs),
                                                     std::move(polarizations.items), period, helicity, fixed_q);
                   }), [&](const std::string& text) { return text == ch::kChannelInputs ? inputs : notes(text); }));
  NUVREL_PY_ASSIGN(Ref values, channels_array(std::move(out.first)));
  return classes::ContextClass<CylindricalBinding>::record_tuple(std::move(values), std::move(out.second));
}

// The null docstring makes create_type leave out the doc slot. Neither binding has a constructor,
// so instances come from the record functions or from `_from_state`.
module::Classes class_list{
    {"CylindricalChannelsContext", nullptr, Group::Channels, &classes::ContextClass<CylindricalBinding>::impl},
    {"SphericalChannelsContext", nullptr, Group::Channels, &classes::ContextClass<SphericalBinding>::impl},
};

// Argument names stand in the order of the entry function's parameters, so the two must change
// together. The count rule is given the same kChannelInputs text that the entries compare against.
module::Functions function_list{
    {Group::Channels, bind::function<spherical_entry>(
        "spherical_channels", {"modes", "positions", "ks", "q", "polarizations", "area", "helicity", "fixed_q"},
        "Record the channels of a periodic sphere array: `channels::spherical_channels`.",
        {bind::same_count("polarizations", "q", 0, ch::kChannelInputs)})},
    {Group::Channels, bind::function<cylindrical_entry>(
        "cylindrical_channels", {"modes", "positions", "ks", "q", "polarizations", "period", "helicity", "fixed_q"},
        "Record the channels of a periodic cylinder array: `channels::cylindrical_channels`.",
        {bind::same_count("polarizations", "q", 0, ch::kChannelInputs)})},
};

}  // namespace

}  // namespace nuvrel::py
