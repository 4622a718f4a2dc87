// Loops of pw_permute_xyz_h, _p, _inverse_h and _inverse_p: one amplitude of
// a plane wave after a cyclic permutation of the axes (one turn, or two for
// the inverse), element by element.
#include "../bind.hpp"
#include "../registry.hpp"
#include "loop.hpp"
#include "nuvrel/pw/permute.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// pw_permute_xyz_*(kx, ky, kz, p, q).
template <unsigned Turns, bool Helicity, class K>
struct Permute {
  using Out = Complex;
  static constexpr int nin = 5;
  static constexpr LoopFamily family{1024, true};
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    const std::int64_t p = in.get<std::int64_t>(3, i), q = in.get<std::int64_t>(4, i);
    // Tested before the casts to uint8, where 256 would wrap to 0 and pass for a valid
    // polarization.
    if (p < 0 || p > 1 || q < 0 || q > 1) return Error::invalid("polarization must be 0 or 1");
    // All three components share the type K, so a single complex component sends the whole call to
    // the complex loop.
    const pw::Vec3 k{Complex(in.get<K>(0, i)), Complex(in.get<K>(1, i)), Complex(in.get<K>(2, i))};
    // Three cyclic turns bring every axis back to its place, so two turns undo one. That is why
    // the inverse needs no code of its own, just Turns = 2.
    return pw::permute_xyz(k, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q), Turns, Helicity);
  }
};

// Real input matches the first loop; the complex loop would accept it too, so it has to come
// second to leave the real one in use.
template <unsigned Turns, bool Helicity>
constexpr UfuncLoopSpec kPermuteLoops[] = {
    loop_record<Permute<Turns, Helicity, double>, double, double, double, std::int64_t, std::int64_t>(),
    loop_record<Permute<Turns, Helicity, Complex>, Complex, Complex, Complex, std::int64_t, std::int64_t>(),
};

// Makes the same core call as Permute::element for one set of Python scalars, with basis and
// direction chosen at run time instead of by template arguments.
PyResult<Ref> pw_permute_xyz_scalar(Complex kx, Complex ky, Complex kz, std::int64_t p, std::int64_t q, bool helicity,
                                    bool inverse) {
  // This path does not pass through element(), so it needs its own test before the narrowing
  // casts; the message is kept the same.
  if (p < 0 || p > 1 || q < 0 || q > 1) return value_error("polarization must be 0 or 1");
  Result<Complex> r = pw::permute_xyz({kx, ky, kz}, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q),
                                      inverse ? 2 : 1, helicity);
  // No ufunc loop stands in between here to report a core error, so it is turned into a Python
  // exception directly.
  if (!r.ok()) return core_error_to_exception(std::move(r).error());
  // PyComplex_FromDoubles returns a new reference, which the Ref takes over.
  return Ref(PyComplex_FromDoubles(r.value().re, r.value().im));
}

}  // namespace

#define NUVREL_PERMUTE_DOC(NAME, WHICH, BASIS, INVERSE)                                                              \
  #NAME "(kx, ky, kz, p, q, /, out=None, *, where=True)\n\n"                                                        \
        "The amplitude of polarization ``p`` after " WHICH " of the Cartesian axes, for the plane wave ``(kx, ky, " \
        "kz)`` of polarization ``q``, in the " BASIS " basis.\n\n"                                                  \
        "Mirrors ``nuvrel.pw.permute_xyz`` with ``poltype='" BASIS "'`` and ``inverse=" INVERSE "``.\n\n"          \
        "Differences from nuvrel: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for "     \
        "non-finite input."

namespace {

// The turn count and the INVERSE text must agree: 1 goes with "False" and 2 with "True", the same
// mapping as in pw_permute_xyz_scalar.
Ufuncs ufunc_list{Family::Permutations, {
    ufunc_row("pw_permute_xyz_h", kPermuteLoops<1, true>,
        NUVREL_PERMUTE_DOC(pw_permute_xyz_h, "one cyclic permutation", "helicity", "False")),
    ufunc_row("pw_permute_xyz_p", kPermuteLoops<1, false>,
        NUVREL_PERMUTE_DOC(pw_permute_xyz_p, "one cyclic permutation", "parity", "False")),
    ufunc_row("pw_permute_xyz_inverse_h", kPermuteLoops<2, true>,
        NUVREL_PERMUTE_DOC(pw_permute_xyz_inverse_h, "the inverse cyclic permutation", "helicity", "True")),
    ufunc_row("pw_permute_xyz_inverse_p", kPermuteLoops<2, false>,
        NUVREL_PERMUTE_DOC(pw_permute_xyz_inverse_p, "the inverse cyclic permutation", "parity", "True")),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc

namespace nuvrel::py {

namespace {

// The keyword names stand in the order of the C++ parameters; helicity and inverse are both bool,
// so the compiler would not notice if they were swapped.
module::Functions function_list{
    {Group::ScalarsAndFrontEnds, bind::function<ufunc::pw_permute_xyz_scalar>(
        "pw_permute_xyz_scalar", {"kx", "ky", "kz", "p", "q", "helicity", "inverse"},
        "One element of the `pw_permute_xyz_*` ufuncs: `pw::permute_xyz`.")},
};

}  // namespace

}  // namespace nuvrel::py
