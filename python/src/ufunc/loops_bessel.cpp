// Loops of the Bessel-family ufuncs: one element function, three fixed
// kernel arguments per ufunc.
#include <cmath>
#include <limits>

#include "loop.hpp"
#include "nuvrel/sf/bessel.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// Serves the cylindrical and spherical Bessel and Hankel ufuncs, with their first derivatives,
// from a single struct template. The function kind, the spherical flag and the derivative number
// are template arguments, so each ufunc gets its own instantiation, and element passes those
// constants to one kernel. The row helper binds such a triple to a name, a docstring and two loop
// tables, one for complex z and one for real z, and ufunc_list collects the rows. Spherical
// instantiations also offer block, which tries eight neighbouring elements in one kernel call and
// leaves those it does not take to element.
constexpr LoopFamily kBesselFamily{64, true};

template <std::uint8_t Kind, bool Spherical, std::uint8_t Derivative>
struct Bessel {
  using Out = Complex;
  static constexpr int nin = 2;
  static constexpr LoopFamily family = kBesselFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // No argument is tested here: a pole, an overflow or a non-finite input shows only in the
    // Result that value returns. The order is read as a double for the spherical functions too.
    return sf::bessel::value(in.get<double>(0, i), in.get<Complex>(1, i), Kind, Spherical, Derivative);
  }
  // spherical functions on the real axis, eight elements at once where they
  // take its recurrence at small orders (the values element gives), the rest left
  static std::uint32_t block(const Inputs& in, std::size_t i, Complex* out)
    requires(Spherical)
  {
    // The block size is fixed, so the caller must make sure that elements i to i + 7 exist and
    // that out has room for eight results; no remaining length is passed in or checked.
    double n[8], x[8];
    for (std::size_t k = 0; k < 8; ++k) {
      n[k] = in.get<double>(0, i + k);
      const Complex z = in.get<Complex>(1, i + k);
      // Only an imaginary part of +0.0 counts as the real axis: z = 2 + 0i gives x = 2, while 2 -
      // 0i and 2 + 1e-300i give NaN, which marks the element as not eligible. The signbit test is
      // needed because -0.0 == 0.0 is true; without it the sign of the zero would be lost, since
      // only z.re is passed on, and the result could differ from the one element gives.
      x[k] = z.im == 0.0 && !std::signbit(z.im) ? z.re : std::numeric_limits<double>::quiet_NaN();
    }
    // The return type is a plain integer and not a Result, so an error cannot be reported from
    // here. Input that must fail has to be among the elements left over, for which element then
    // produces the error.
    return sf::bessel::spherical_block(Kind, Derivative, n, x, out);
  }
};

// A variable template gives each triple its own array with static storage, so a spec can refer to
// it for the whole run. The only record has complex z, which is why results are complex128 even
// for real z.
template <std::uint8_t Kind, bool Spherical, std::uint8_t Derivative>
constexpr UfuncLoopSpec kLoops[] = {loop_record<Bessel<Kind, Spherical, Derivative>, double, Complex>()};

// Real z without NumPy's buffered cast to complex.
template <std::uint8_t Kind, bool Spherical, std::uint8_t Derivative>
constexpr RealLoopSpec kRealLoops[] = {real_loop_record<Bessel<Kind, Spherical, Derivative>, double, Complex>()};

// The same triple selects both tables, so real and complex z cannot end up on different functions
// by a slip in one entry. The callers pass string literals, whose storage lasts as long as the
// program.
template <std::uint8_t Kind, bool Spherical, std::uint8_t Derivative>
constexpr UfuncSpec row(std::string_view name, const char* doc) {
  return ufunc_row(name, kLoops<Kind, Spherical, Derivative>, doc, kRealLoops<Kind, Spherical, Derivative>);
}

using sf::bessel::kH1;
using sf::bessel::kH2;
using sf::bessel::kJ;
using sf::bessel::kY;

// These texts are macros because they are joined to the docstrings by literal concatenation, which
// a const char* constant would not allow. The wording for J speaks of a pole rather than of z = 0,
// since J_v is finite there for v >= 0 but can diverge for negative non-integer orders:
// J_(-1/2)(z) = sqrt(2 / (pi z)) cos(z).
#define NUVREL_CYL_DIFF_J                                                                                         \
  "Differences from nuvrel: complex128 results also for real ``z``, with the principal-branch value (``arg z = " \
  "pi``) at ``z < 0``, where nuvrel returns NaN for non-integer ``v``; ``ValueError`` for non-finite input, at a " \
  "pole and on overflow."
// Unlike the text for J, this one does not single out non-integer orders: on the branch arg z =
// pi, Y_0(-x) = Y_0(x) + 2i J_0(x), so integer orders are complex at z < 0 as well.
#define NUVREL_CYL_DIFF_Y                                                                                         \
  "Differences from nuvrel: complex128 results also for real ``z``, with the principal-branch value (``arg z = " \
  "pi``) at ``z < 0``, where nuvrel returns NaN; ``ValueError`` for non-finite input, at ``z = 0`` and on "      \
  "overflow."
// Complex results need no mention here, as J_v + i Y_v and J_v - i Y_v are already complex for
// real positive z.
#define NUVREL_CYL_DIFF_H                                                                                         \
  "Differences from nuvrel: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where nuvrel "    \
  "returns NaN or infinity."

// The template arguments of a row must agree with its name and text, which the compiler cannot
// check. For example, row<kY, true, 0> is second kind, spherical and underived, hence
// spherical_yn, and changing the last argument to 1 gives spherical_yn_d.
Ufuncs ufunc_list{Family::Bessel, {
    row<kJ, false, 0>(
        "jv",
        "jv(v, z, /, out=None, *, where=True)\n\n"
        "``J_v(z)``, the Bessel function of the first kind of real order ``v``.\n\n"
        "Mirrors ``nuvrel.special.jv``.\n\n" NUVREL_CYL_DIFF_J),
    row<kY, false, 0>(
        "yv",
        "yv(v, z, /, out=None, *, where=True)\n\n"
        "``Y_v(z)``, the Bessel function of the second kind of real order ``v``.\n\n"
        "Mirrors ``nuvrel.special.yv``.\n\n" NUVREL_CYL_DIFF_Y),
    row<kH1, false, 0>(
        "hankel1",
        "hankel1(v, z, /, out=None, *, where=True)\n\n"
        "``H1_v(z) = J_v(z) + i Y_v(z)``, the Hankel function of the first kind.\n\n"
        "Mirrors ``nuvrel.special.hankel1``.\n\n" NUVREL_CYL_DIFF_H),
    row<kH2, false, 0>(
        "hankel2",
        "hankel2(v, z, /, out=None, *, where=True)\n\n"
        "``H2_v(z) = J_v(z) - i Y_v(z)``, the Hankel function of the second kind.\n\n"
        "Mirrors ``nuvrel.special.hankel2``.\n\n" NUVREL_CYL_DIFF_H),
    row<kJ, false, 1>(
        "jv_d",
        "jv_d(v, z, /, out=None, *, where=True)\n\n"
        "``J_v'(z) = (J_(v-1)(z) - J_(v+1)(z)) / 2``, the derivative of ``J_v``.\n\n"
        "Mirrors ``nuvrel.special.jv_d``.\n\n" NUVREL_CYL_DIFF_J),
    row<kY, false, 1>(
        "yv_d",
        "yv_d(v, z, /, out=None, *, where=True)\n\n"
        "``Y_v'(z) = (Y_(v-1)(z) - Y_(v+1)(z)) / 2``, the derivative of ``Y_v``.\n\n"
        "Mirrors ``nuvrel.special.yv_d``.\n\n" NUVREL_CYL_DIFF_Y),
    row<kH1, false, 1>(
        "hankel1_d",
        "hankel1_d(v, z, /, out=None, *, where=True)\n\n"
        "``H1_v'(z) = (H1_(v-1)(z) - H1_(v+1)(z)) / 2``, the derivative of ``H1_v``.\n\n"
        "Mirrors ``nuvrel.special.hankel1_d``.\n\n" NUVREL_CYL_DIFF_H),
    row<kH2, false, 1>(
        "hankel2_d",
        "hankel2_d(v, z, /, out=None, *, where=True)\n\n"
        "``H2_v'(z) = (H2_(v-1)(z) - H2_(v+1)(z)) / 2``, the derivative of ``H2_v``.\n\n"
        "Mirrors ``nuvrel.special.hankel2_d``.\n\n" NUVREL_CYL_DIFF_H),
    row<kJ, true, 0>(
        "spherical_jn",
        "spherical_jn(n, z, /, out=None, *, where=True)\n\n"
        "``j_n(z) = sqrt(pi / (2 z)) J_(n+1/2)(z)``, the spherical Bessel function of the first kind.\n\n"
        "Mirrors ``nuvrel.special.spherical_jn`` with ``derivative=False``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``z``; ``ValueError`` for non-finite input and on "
        "overflow."),
    row<kY, true, 0>(
        "spherical_yn",
        "spherical_yn(n, z, /, out=None, *, where=True)\n\n"
        "``y_n(z) = sqrt(pi / (2 z)) Y_(n+1/2)(z)``, the spherical Bessel function of the second kind.\n\n"
        "Mirrors ``nuvrel.special.spherical_yn`` with ``derivative=False``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at "
        "``z = 0`` and on overflow."),
    row<kH1, true, 0>(
        "spherical_hankel1",
        "spherical_hankel1(n, z, /, out=None, *, where=True)\n\n"
        "``h1_n(z) = j_n(z) + i y_n(z)``, the spherical Hankel function of the first kind.\n\n"
        "Mirrors ``nuvrel.special.spherical_hankel1``.\n\n"
        "Differences from nuvrel: ``ValueError`` at ``z = 0``, where nuvrel raises ``ZeroDivisionError``; also for "
        "non-finite input and on overflow."),
    row<kH2, true, 0>(
        "spherical_hankel2",
        "spherical_hankel2(n, z, /, out=None, *, where=True)\n\n"
        "``h2_n(z) = j_n(z) - i y_n(z)``, the spherical Hankel function of the second kind.\n\n"
        "Mirrors ``nuvrel.special.spherical_hankel2``.\n\n"
        "Differences from nuvrel: ``ValueError`` at ``z = 0``, where nuvrel raises ``ZeroDivisionError``; also for "
        "non-finite input and on overflow."),
    row<kJ, true, 1>(
        "spherical_jn_d",
        "spherical_jn_d(n, z, /, out=None, *, where=True)\n\n"
        "``j_n'(z) = (n j_(n-1)(z) - (n + 1) j_(n+1)(z)) / (2 n + 1)``, the derivative of ``j_n``.\n\n"
        "Mirrors ``nuvrel.special.spherical_jn_d``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``z``; ``ValueError`` for non-finite input and on "
        "overflow."),
    row<kY, true, 1>(
        "spherical_yn_d",
        "spherical_yn_d(n, z, /, out=None, *, where=True)\n\n"
        "``y_n'(z) = (n y_(n-1)(z) - (n + 1) y_(n+1)(z)) / (2 n + 1)``, the derivative of ``y_n``.\n\n"
        "Mirrors ``nuvrel.special.spherical_yn_d``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at "
        "``z = 0`` and on overflow."),
    row<kH1, true, 1>(
        "spherical_hankel1_d",
        "spherical_hankel1_d(n, z, /, out=None, *, where=True)\n\n"
        "``h1_n'(z) = (n h1_(n-1)(z) - (n + 1) h1_(n+1)(z)) / (2 n + 1)``, the derivative of ``h1_n``.\n\n"
        "Mirrors ``nuvrel.special.spherical_hankel1_d``.\n\n"
        "Differences from nuvrel: ``ValueError`` at ``z = 0``, where nuvrel raises ``ZeroDivisionError``; also for "
        "non-finite input and on overflow."),
    row<kH2, true, 1>(
        "spherical_hankel2_d",
        "spherical_hankel2_d(n, z, /, out=None, *, where=True)\n\n"
        "``h2_n'(z) = (n h2_(n-1)(z) - (n + 1) h2_(n+1)(z)) / (2 n + 1)``, the derivative of ``h2_n``.\n\n"
        "Mirrors ``nuvrel.special.spherical_hankel2_d``.\n\n"
        "Differences from nuvrel: ``ValueError`` at ``z = 0``, where nuvrel raises ``ZeroDivisionError``; also for "
        "non-finite input and on overflow."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
