// Rotations of spherical and cylindrical bases: rotation,
// cylindrical_rotation, cw_rotate_scalar and the class RotationContext.
#include "basis_args.hpp"
#include "classes.hpp"
#include "broadcast.hpp"
#include "convert.hpp"
#include "nuvrel/rotation/rotation.hpp"
#include "registry.hpp"

namespace nuvrel::py {

namespace rotations {

using basis_args::CylindricalModes;
using basis_args::EulerAngles;
using basis_args::Positions;
using basis_args::SphericalModes;

// Plugs rotation::Context into classes::ContextClass: the type to record, the size of its saved
// state and the two derivative methods. One binding serves both kinds of basis, because
// sw_rotation and cw_rotation both give a rotation::Context.
struct RotationBinding {
  using Core = rotation::Context;

  // The mode lists are converted by the kind `cylindrical` names, so their
  // conversion errors carry no argument note.
  static PyResult<Ref> state_spec(PyObject* destination, PyObject* source, bool cylindrical) {
    // Starts as a plain zero so that either branch can assign its own Result. A failed size is not
    // unwrapped here but handed whole to to_python at the end.
    Result<std::uint64_t> n = std::uint64_t{0};
    if (cylindrical) {
      NUVREL_PY_ASSIGN(CylindricalModes d, basis_args::cylindrical_modes(destination, nullptr));
      NUVREL_PY_ASSIGN(CylindricalModes s, basis_args::cylindrical_modes(source, nullptr));
      // The mode entries alone decide the size; positions are not asked for.
      n = saved::Codec<Core>::size(d.entries, s.entries);
    } else {
      NUVREL_PY_ASSIGN(SphericalModes d, basis_args::spherical_modes(destination, nullptr));
      NUVREL_PY_ASSIGN(SphericalModes s, basis_args::spherical_modes(source, nullptr));
      n = saved::Codec<Core>::size(d.entries, s.entries);
    }
    return bind::to_python(std::move(n));
  }
  // The default is part of the parameter text, so state_spec(destination, source) takes the
  // spherical branch.
  static constexpr std::array<const char*, 3> state_spec_params{"destination", "source", "cylindrical=False"};

  // Maps a tangent of the three Euler angles, in the order phi, theta, psi, to the tangent of the
  // recorded matrix. pullback returns its three numbers in the same order.
  static PyResult<Ref> pushforward(const Core& c, PyObject* angles) {
    NUVREL_PY_ASSIGN(views::View<double> t, convert::tangent_argument(angles, "angles"));
    // Length 3 is asked for here, before v(0), v(1) and v(2) are read.
    NUVREL_PY_ASSIGN(views::View<double> v, convert::real_tangent_1d(std::move(t), 3));
    const rotation::Angles a{v(0), v(1), v(2)};
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix dm, core_call([&] { return rotation::pushforward(c, a); }));
    return convert::complex_array_from_shape(std::move(dm));
  }

  static PyResult<Ref> pullback(const Core& c, views::AsArray<Complex> cotangent) {
    // The cotangent must have the shape of the recorded matrix, c.rows() by c.cols(). It becomes
    // an owned matrix, so the core call works on memory that Python code cannot reach.
    NUVREL_PY_ASSIGN(numerics::ComplexMatrix g,
                     convert::owned_complex_2d(std::move(cotangent.view), c.rows(), c.cols()));
    NUVREL_PY_ASSIGN(rotation::Angles a, core_call([&] { return rotation::pullback(c, g); }));
    // PyList_New leaves its slots NULL and PyList_SET_ITEM takes over the reference to f, so f is
    // not released here. If a float cannot be made, dropping the half-filled list frees the floats
    // already stored and skips the NULL slots.
    Ref list(PyList_New(3));
    if (!list) return PyError::fetch();
    const double parts[3] = {a.phi, a.theta, a.psi};
    for (Py_ssize_t k = 0; k < 3; ++k) {
      PyObject* f = PyFloat_FromDouble(parts[k]);
      if (f == nullptr) return PyError::fetch();
      PyList_SET_ITEM(list.get(), k, f);
    }
    return list;
  }

  static std::vector<PyMethodDef> methods() {
    return {bind::method<&pushforward>("pushforward", {"angles"}, ""),
            bind::method<&pullback>("pullback", {"cotangent"}, "")};
  }
};

using Class = classes::ContextClass<RotationBinding>;

// The notes on a refusal of the two bases (they are still at hand).
template <class Basis>
basis_args::BasisNotes notes(const Basis& d, const Basis& s) {
  return basis_args::pair_notes(d.entries, d.positions, s.entries, s.positions);
}

// The values as a C-contiguous array of their own, with the context.
PyResult<Ref> record_pair(rotation::Context c) {
  // Read while c is still whole: the sizes shape the array, and the core then writes the matrix
  // through a row-major view straight into it.
  const std::uint64_t rows = c.rows(), cols = c.cols();
  NUVREL_PY_ASSIGN(Ref values, convert::written_array({rows, cols}, [&](Complex* t) {
                     rotation::place(c, convert::row_major_view(t, rows, cols));
                   }));
  // The context is moved away last, since the callback above still reads it.
  return Class::record_tuple(std::move(values), std::move(c));
}

// Builds both bases, records the rotation between them and hands the context to record_pair, which
// returns the values together with the context.
PyResult<Ref> spherical_record(SphericalModes destination, SphericalModes source, Positions destination_positions,
                               Positions source_positions, EulerAngles angles) {
  // The entries and positions are moved into the bases, so from here on d and s are the sole
  // source for the notes. They have to live until explained has returned.
  const basis::SphericalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  const basis::SphericalBasis s{std::move(source.entries), std::move(source_positions.items)};
  const rotation::Angles a{angles.phi, angles.theta, angles.psi};
  NUVREL_PY_ASSIGN(rotation::Context c, explained(core_call([&] { return rotation::sw_rotation(d, s, a); }),
                                                  [&](const std::string& text) { return notes(d, s)(text); }));
  return record_pair(std::move(c));
}

// The same path as spherical_record, with cylindrical bases and cw_rotation; the result is a
// RotationContext here too.
PyResult<Ref> cylindrical_record(CylindricalModes destination, CylindricalModes source,
                                 Positions destination_positions, Positions source_positions, EulerAngles angles) {
  const basis::CylindricalBasis d{std::move(destination.entries), std::move(destination_positions.items)};
  const basis::CylindricalBasis s{std::move(source.entries), std::move(source_positions.items)};
  const rotation::Angles a{angles.phi, angles.theta, angles.psi};
  NUVREL_PY_ASSIGN(rotation::Context c, explained(core_call([&] { return rotation::cw_rotation(d, s, a); }),
                                                  [&](const std::string& text) { return notes(d, s)(text); }));
  return record_pair(std::move(c));
}

// Gives a bare number and no context, so there is nothing to differentiate through. It calls the
// core directly, without core_call.
Result<Complex> cw_rotate_scalar(double kz, std::int64_t mu, std::int64_t p, double qz, std::int64_t m,
                                 std::int64_t q, double phi) {
  return rotation::cw_rotate(kz, mu, p, qz, m, q, phi);
}

}  // namespace rotations

namespace {

module::Classes class_list{
    {"RotationContext", nullptr, Group::Rotations, &rotations::Class::impl},
};

// The names in braces pair with the C++ parameters by position, so both must be reordered
// together. The scalar function belongs to another group, which places it apart from the two
// matrix functions in __all__.
module::Functions function_list{
    {Group::Rotations, bind::function<rotations::spherical_record>(
        "rotation", {"destination", "source", "destination_positions", "source_positions", "angles"},
        "Record the rotation matrix of a spherical basis: `rotation::sw_rotation`.")},
    {Group::Rotations, bind::function<rotations::cylindrical_record>(
        "cylindrical_rotation", {"destination", "source", "destination_positions", "source_positions", "angles"},
        "Record the rotation matrix of a cylindrical basis: `rotation::cw_rotation`.")},
    {Group::ScalarsAndFrontEnds, bind::function<rotations::cw_rotate_scalar>(
        "cw_rotate_scalar", {"kz", "mu", "p", "qz", "m", "q", "phi"}, "One element of `cw_rotate`: `rotation::cw_rotate`.")},
};

}  // namespace

}  // namespace nuvrel::py
