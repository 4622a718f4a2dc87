// Recorded plane waves at points: plane_field with PlaneFieldContext and
// plane_phases with PlanePhasesContext; plane_permutation with
// PlanePermutationContext and plane_polarization for single plane waves. Inputs are copied into owned rows
// with the lock held; the core runs without it.
#include <string>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "broadcast.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "nuvrel/pw/field.hpp"
#include "nuvrel/pw/permute.hpp"
#include "polarization_bytes.hpp"
#include "recorded.hpp"
#include "registry.hpp"
#include "views.hpp"

namespace nuvrel::py {

namespace {

// The call's own refusal of counts that do not match, given by their lengths
// before anything is copied.

namespace pf = nuvrel::pw::field;
using numerics::ComplexMatrix;
using ArrayLike = views::AsArray<Complex>;

// (P, 3) over a one-column field matrix; (P, 3, M) as the axes (1, 2, 0) of
// the (M, P, 3) reading of an operator, so each wave's block stays contiguous.
PyResult<Ref> plane_values_array(ComplexMatrix m, bool weighted) {
  // The single column stacks x, y and z of one point after another, which is already the row order
  // of the result. For 4 points, 12 rows become an array of shape (4, 3).
  if (weighted) return convert::complex_output_array(std::move(m.data), {m.rows / 3, 3});
  return convert::point_blocks_array(std::move(m));
}

// The rows of a tangent: two axes of three.
PyResult<std::vector<pw::Point>> point_tangent(const views::View<double>& v) {
  // The rank is tested first because the cast below only reinterprets the array object and would
  // accept one of another rank.
  if (v.rank() != 2) return shape_error_to_exception(ShapeError::IncompatibleShape);
  return convert::real_rows3(views::View<double, 2>(reinterpret_cast<PyArrayObject*>(v.object())), "point tangent");
}

// The complex counterpart of point_tangent for wavevectors. It checks only the rank and the rows;
// the number of rows is left to the core and explained by tangents_noted.
PyResult<std::vector<pw::Vec3>> vector_tangent(const ArrayLike& t) {
  if (t.view.rank() != 2) return shape_error_to_exception(ShapeError::IncompatibleShape);
  return convert::complex_rows3(views::View<Complex, 2>(reinterpret_cast<PyArrayObject*>(t.view.object())),
                                "wavevector tangent");
}

// The core checks the tangents against its record: its refusal is noted
// with the first (points, then vectors) that breaks the check.
template <class R>
Expected<R, PyError> tangents_noted(Expected<R, PyError> r, const views::View<double>* points, std::uint64_t n_points,
                                    const ArrayLike& vectors, std::uint64_t n_vectors) {
  // A null points pointer means the operation has no point argument, and it then contributes an
  // empty note so that only the wavevectors are examined. The counts come from the record, so the
  // note states the shape that was wanted.
  return explained(std::move(r), [&](const std::string&) {
    return convert::first_note(points != nullptr ? convert::tangent_note(*points, {n_points, 3}) : std::string(),
                               convert::tangent_note(vectors.view, {n_vectors, 3}));
  });
}

// ---- plane_field ----------------------------------------------------------------

struct FieldBinding {
  using Core = pf::FieldContext;

  static constexpr std::array<const char*, 3> state_spec_params{"points", "modes", "weighted"};

  // The shape of the recorded values, which a cotangent must match. With 4 points and 5 waves it
  // is (4, 3) for a weighted field and (4, 3, 5) for the operator.
  static convert::Shape values_shape(const Core& c) {
    if (c.weighted) return {c.points.size(), 3};
    return {c.points.size(), 3, c.vectors.size()};
  }

  // The tangents are converted in argument order and the first failure is returned. The number of
  // coefficients is fixed here from the record, while the row counts of points and vectors are
  // checked by the core.
  static PyResult<Ref> pushforward(const Core& c, ArrayLike coefficients, PyObject* points, ArrayLike vectors) {
    NUVREL_PY_ASSIGN(numerics::Buffer<Complex> da,
                     convert::complex_tangent_vector(std::move(coefficients.view), c.coefficients.size()));
    // The view is kept beside the converted rows because the note on a refusal needs the shape as
    // it was given.
    NUVREL_PY_ASSIGN(views::View<double> pv, convert::tangent_argument(points, "points"));
    NUVREL_PY_ASSIGN(std::vector<pw::Point> dr, point_tangent(pv));
    NUVREL_PY_ASSIGN(std::vector<pw::Vec3> dk, vector_tangent(vectors));
    // The core gets da as a pointer and a length, not as a copy, so da has to outlive the call.
    NUVREL_PY_ASSIGN(ComplexMatrix t,
                     tangents_noted(core_call([&] { return pf::pushforward(c, {da.data(), da.size()}, dr, dk); }),
                                    &pv, c.points.size(), vectors, c.vectors.size()));
    return plane_values_array(std::move(t), c.weighted);
  }

  // Spreads the cotangent into the core's matrix layout, with 3 rows per point and one column per
  // wave, or one column in all if weighted. It returns the cotangents of coefficients, points and
  // vectors as a triple.
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    const convert::Shape shape = values_shape(c);
    NUVREL_PY_ASSIGN(views::View<Complex> v, convert::complex_array_with_shape(std::move(cotangent.view), shape));
    const std::uint64_t np = c.points.size(), cols = c.weighted ? 1 : c.vectors.size();
    auto alloc = numerics::alloc_complex(3 * np, cols);
    // A matrix that cannot be allocated ends the call with a Python exception before the value is
    // taken out.
    if (!alloc.ok()) return core_error_to_exception(std::move(alloc).error());
    ComplexMatrix g = std::move(alloc).value();
    // [p, c] or [p, c, j] goes to row 3p + c of column 0 or j.
    std::uint64_t n = 0;
    // The running index n is split on the understanding that elements come with the last axis
    // fastest. With 5 waves, n = 17 gives column 2 and row 3, which is entry [1, 0, 2]: point 1,
    // component 0, wave 2. With no waves there are no elements, so the division by cols = 0 is not
    // reached.
    v.for_each([&](Complex z) {
      const std::uint64_t j = c.weighted ? 0 : n % cols, row = c.weighted ? n : n / cols;
      g(row, j) = z;
      ++n;
    });
    // The test runs on the filled copy, which is what the core will read; the view v is used again
    // only to word the refusal.
    for (const Complex& z : g.data)
      if (!isfinite(z)) return convert::cotangent_refusal(v, shape);
    NUVREL_PY_ASSIGN(pf::FieldCotangents r, core_call([&] { return pf::pullback(c, g); }));
    std::vector<Ref> items(3);
    NUVREL_PY_ASSIGN(items[0], convert::complex_vector_array(r.coefficients));
    NUVREL_PY_ASSIGN(items[1], convert::real_rows_array(r.points));
    NUVREL_PY_ASSIGN(items[2], convert::complex_rows_array(r.vectors));
    return convert::tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"coefficients", "points", "vectors"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// Vectors are converted before points, so a fault in the vectors is raised first. The result is
// the values together with the context that pushforward and pullback later work from.
PyResult<Ref> plane_field_entry(views::View<Complex, 2> vectors, PolarizationBytes polarizations,
                                views::View<double, 2> points, std::optional<views::View<Complex, 1>> coefficients,
                                bool helicity, bool fixed_vectors) {
  NUVREL_PY_ASSIGN(std::vector<pw::Vec3> k, convert::complex_rows3(vectors, "vectors"));
  NUVREL_PY_ASSIGN(std::vector<pw::Point> r, convert::real_rows3(points, "points"));
  // Leaving out the coefficients keeps the optional empty, which is different from giving an empty
  // array. The core is told of the difference through this optional, and the resulting record says
  // whether it is weighted.
  std::optional<std::vector<Complex>> a;
  if (coefficients) a = coefficients->to_vector();
  NUVREL_PY_ASSIGN(pf::FieldRecord rec, core_call([&] {
                     return pf::field(std::move(k), std::move(polarizations.items), std::move(r), std::move(a),
                                      helicity, fixed_vectors);
                   }));
  // The weighted flag picks the layout of the array, so it is read here before the context is
  // moved away on the next line.
  NUVREL_PY_ASSIGN(Ref values, plane_values_array(std::move(rec.values), rec.context.weighted));
  return classes::ContextClass<FieldBinding>::record_tuple(std::move(values), std::move(rec.context));
}

// ---- plane_phases ----------------------------------------------------------------

struct PhasesBinding {
  using Core = pf::PhasesContext;

  static constexpr std::array<const char*, 2> state_spec_params{"points", "modes"};

  // The result is a matrix with a row per point and a column per wave, as the pullback's cotangent
  // shows: 4 points and 5 waves give (4, 5). No coefficients take part.
  static PyResult<Ref> pushforward(const Core& c, PyObject* points, ArrayLike vectors) {
    NUVREL_PY_ASSIGN(views::View<double> pv, convert::tangent_argument(points, "points"));
    NUVREL_PY_ASSIGN(std::vector<pw::Point> dr, point_tangent(pv));
    NUVREL_PY_ASSIGN(std::vector<pw::Vec3> dk, vector_tangent(vectors));
    NUVREL_PY_ASSIGN(ComplexMatrix t, tangents_noted(core_call([&] { return pf::phases_pushforward(c, dr, dk); }), &pv,
                                                     c.points.size(), vectors, c.vectors.size()));
    return convert::complex_array_from_shape(std::move(t));
  }

  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    // An owned copy: the core runs without the lock.
    NUVREL_PY_ASSIGN(ComplexMatrix g,
                     convert::owned_complex_2d(std::move(cotangent.view), c.points.size(), c.vectors.size()));
    NUVREL_PY_ASSIGN(pf::PhasesCotangents r, core_call([&] { return pf::phases_pullback(c, g); }));
    // The two cotangents are placed in the order of pushforward's arguments, points and then
    // vectors.
    std::vector<Ref> items(2);
    NUVREL_PY_ASSIGN(items[0], convert::real_rows_array(r.points));
    NUVREL_PY_ASSIGN(items[1], convert::complex_rows_array(r.vectors));
    return convert::tuple_of(std::move(items));
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"points", "vectors"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// Points come before vectors here, the reverse of plane_field_entry, and the conversions keep to
// that order. The two counts are independent of each other.
PyResult<Ref> plane_phases_entry(views::View<double, 2> points, views::View<Complex, 2> vectors) {
  NUVREL_PY_ASSIGN(std::vector<pw::Point> r, convert::real_rows3(points, "points"));
  NUVREL_PY_ASSIGN(std::vector<pw::Vec3> k, convert::complex_rows3(vectors, "vectors"));
  NUVREL_PY_ASSIGN(pf::PhasesRecord rec, core_call([&] { return pf::phases(std::move(r), std::move(k)); }));
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(rec.values)));
  return classes::ContextClass<PhasesBinding>::record_tuple(std::move(values), std::move(rec.context));
}

// ---- plane_permutation ----------------------------------------------------------

namespace pp = nuvrel::pw::permute;

struct PermutationBinding {
  using Core = pp::PermutationContext;

  static constexpr std::array<const char*, 1> state_spec_params{"modes"};

  static PyResult<Ref> pushforward(const Core& c, ArrayLike vectors) {
    NUVREL_PY_ASSIGN(std::vector<pw::Vec3> dk, vector_tangent(vectors));
    // There are no points in this operation, so the null pointer and the zero count switch off
    // that half of the note.
    NUVREL_PY_ASSIGN(ComplexMatrix t,
                     tangents_noted(core_call([&] { return pp::pushforward(c, dk); }), nullptr, 0, vectors, c.vectors.size()));
    return convert::complex_array_from_shape(std::move(t));
  }

  // The cotangent needs 2 rows and one column per recorded wave. As the vectors are the only
  // differentiable input, a single array is returned and not a tuple.
  static PyResult<Ref> pullback(const Core& c, ArrayLike cotangent) {
    // An owned copy: the core runs without the lock.
    NUVREL_PY_ASSIGN(ComplexMatrix g, convert::owned_complex_2d(std::move(cotangent.view), 2, c.vectors.size()));
    NUVREL_PY_ASSIGN(std::vector<pw::Vec3> r, core_call([&] { return pp::pullback(c, g); }));
    return convert::complex_rows_array(r);
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"vectors"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

// The polarizations arrive as doubles and are narrowed to bytes only after each has proved to be
// exactly 0 or 1, so a value such as 0.5 is refused instead of being cut down to 0.
PyResult<Ref> plane_permutation_entry(views::View<Complex, 2> vectors, views::View<double, 1> polarizations,
                                      std::uint64_t turns, bool helicity) {
  NUVREL_PY_ASSIGN(std::vector<pw::Vec3> k, convert::complex_rows3(vectors, "vectors"));
  std::vector<std::uint8_t> pols;
  numerics::reserve(pols, polarizations.size());
  bool ok = true;
  double bad = 0.0;
  polarizations.for_each([&](double x) {
    // The condition also assigns ok, so the first bad value is kept in bad and the later ones are
    // passed over. NaN fails both comparisons and counts as bad.
    if (ok && !(ok = x == 0.0 || x == 1.0)) bad = x;
    if (ok) pols.push_back(x == 1.0 ? 1 : 0);
  });
  // Nothing is appended after the first bad value, so pols.size() is that value's index. For 0, 1,
  // 0.5, 1 the list stops at two items and the note names item 2 with 0.5.
  if (!ok)
    return with_note(value_error("polarizations must be 0 or 1"),
                     convert::element_place("polarizations", polarizations.shape(), pols.size()) + " is " +
                         args::number_text(bad) + ": wanted 0 or 1");
  NUVREL_PY_ASSIGN(pp::PermutationRecord rec, core_call([&] {
                     return pw::permutation(std::move(k), std::move(pols), turns, helicity);
                   }));
  NUVREL_PY_ASSIGN(Ref values, convert::complex_array_from_shape(std::move(rec.values)));
  return classes::ContextClass<PermutationBinding>::record_tuple(std::move(values), std::move(rec.context));
}

// ---- plane_polarization ----------------------------------------------------------

// `vector`: a sequence of exactly three numbers, each converted like Python's complex.
PyResult<Ref> plane_polarization_entry(pw::Vec3 vector, std::uint8_t pol, bool helicity) {
  // The core function is called directly and from_core turns its result into a value or an
  // exception. Nothing is recorded, so no context goes with the returned list.
  NUVREL_PY_ASSIGN(pw::Vec3 e, from_core(pw::polarization::vector(vector, pol, helicity)));
  return convert::complex3_to_list(e);
}

// Only the three recording functions have a row here; plane_polarization has no derivatives to
// keep state for.
module::Classes class_list{
    {"PlaneFieldContext", nullptr, Group::PlaneWaves, &classes::ContextClass<FieldBinding>::impl},
    {"PlanePermutationContext", nullptr, Group::PlaneWaves, &classes::ContextClass<PermutationBinding>::impl},
    {"PlanePhasesContext", nullptr, Group::PlaneWaves, &classes::ContextClass<PhasesBinding>::impl},
};

// The count rules use offset 0, so 5 vectors need 5 polarizations. plane_phases has no such rule
// because any number of points may go with any number of waves.
module::Functions function_list{
    {Group::PlaneWaves, bind::function<plane_field_entry>(
        "plane_field", {"vectors", "polarizations", "points", "coefficients", "helicity", "fixed_vectors"},
        "Record weighted plane-wave fields at points, or their operator: `pw::field`.",
        {bind::same_count("polarizations", "vectors", 0, pf::kFieldInputs)})},
    {Group::PlaneWaves, bind::function<plane_phases_entry>(
        "plane_phases", {"points", "vectors"}, "Record the phases `exp(i k.r)` of plane waves at points: `pw::phases`.")},
    {Group::PlaneWaves, bind::function<plane_permutation_entry>(
        "plane_permutation", {"vectors", "polarizations", "turns", "helicity"},
        "Record the coefficients of plane waves under a cyclic change of the axes: `pw::permutation`.",
        {bind::same_count("polarizations", "vectors", 0, nuvrel::pw::permute::kPermutationInputs)})},
    {Group::PlaneWaves, bind::function<plane_polarization_entry>(
        "plane_polarization", {"vector", "pol", "helicity"},
        "The polarization vector of one plane wave: `pw::polarization`.")},
};

}  // namespace

}  // namespace nuvrel::py
