// Loops of the rotation coefficients: sw_rotate and cw_rotate.
#include "labels.hpp"
#include "loop.hpp"
#include "nuvrel/basis/basis.hpp"
#include "nuvrel/rotation/rotation.hpp"
#include "nuvrel/sf/wigner.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// Computes rotation coefficients between pairs of modes, one number per element. The spherical
// element converts both label triples, validates them, and evaluates a Wigner function only when
// degree and polarization agree; the cylindrical one leaves every decision to its kernel. Both can
// return an error in place of a value, and the two single-loop arrays feed the table that names
// the functions.
constexpr LoopFamily kRotationFamily{1024, true};

struct SwRotate {
  using Out = Complex;
  static constexpr int nin = 9;
  static constexpr LoopFamily family = kRotationFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // Both triples are read before either is checked.
    NUVREL_ASSIGN(const vectorwaves::WaveLabel d, wave_labels(in.get<std::int64_t>(0, i), in.get<std::int64_t>(1, i),
                                                  in.get<std::int64_t>(2, i)));
    NUVREL_ASSIGN(const vectorwaves::WaveLabel s, wave_labels(in.get<std::int64_t>(3, i), in.get<std::int64_t>(4, i),
                                                  in.get<std::int64_t>(5, i)));
    // Comes before the comparison below, so an invalid mode is an error even where unequal labels
    // would make the coefficient 0.
    for (const vectorwaves::WaveLabel& w : {d, s})
      if (!basis::valid_mode(basis::SphericalMode{w.l, w.m, w.pol}))
        return Error::invalid("invalid spherical mode");
    // A rotation mixes only the orders m within one degree and polarization. Going from (2, 1, 0)
    // to (3, 1, 0) gives 0 here, while (2, -1, 0) to (2, 1, 0) goes on to D^2 with orders 1 and
    // -1.
    if (d.l != s.l || d.pol != s.pol) return Complex{0.0, 0.0};
    return sf::wigner::big_d(d.l, d.m, s.m, Complex{in.get<double>(6, i), 0.0},
                                  Complex{in.get<double>(7, i), 0.0}, Complex{in.get<double>(8, i), 0.0});
  }
};

struct CwRotate {
  using Out = Complex;
  static constexpr int nin = 7;
  static constexpr LoopFamily family = kRotationFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // Labels go on as 64-bit integers, with no narrowing here that could turn a large order into a
    // small one.
    return rotation::cw_rotate(in.get<double>(0, i), in.get<std::int64_t>(1, i), in.get<std::int64_t>(2, i),
                               in.get<double>(3, i), in.get<std::int64_t>(4, i), in.get<std::int64_t>(5, i),
                               in.get<double>(6, i));
  }
};

using q = std::int64_t;
using d = double;
// Six integers, then three reals: the nine inputs in the order in which element indexes them.
constexpr UfuncLoopSpec kSwRotateLoops[] = {loop_record<SwRotate, q, q, q, q, q, q, d, d, d>()};
constexpr UfuncLoopSpec kCwRotateLoops[] = {loop_record<CwRotate, d, q, q, d, q, q, d>()};

Ufuncs ufunc_list{Family::Rotations, {
    ufunc_row("sw_rotate", kSwRotateLoops,
        "sw_rotate(lambda_, mu, pol, l, m, qol, phi, theta, psi, /, out=None, *, where=True)\n\n"
        "``D^l_(mu m)(phi, theta, psi)`` for ``lambda_ == l`` and ``pol == qol``, else 0: the coefficient that rotates "
        "the spherical mode ``(l, m, qol)`` into ``(lambda_, mu, pol)`` by the z-y-z Euler angles.\n\n"
        "Mirrors ``nuvrel.sw.rotate``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("cw_rotate", kCwRotateLoops,
        "cw_rotate(kz, mu, pol, qz, m, qol, phi, /, out=None, *, where=True)\n\n"
        "``exp(-i m phi)`` for equal labels ``(kz, mu, pol) == (qz, m, qol)``, else 0: the coefficient that rotates a "
        "cylindrical mode about the z axis.\n\n"
        "Mirrors ``nuvrel.cw.rotate``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
