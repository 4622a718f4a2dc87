// Loops of the periodic-array ufuncs sw_periodic_to_pw_h / _p and
// periodic_to_pw (published as cw_periodic_to_pw): one plane-wave amplitude
// of a lattice of outgoing waves per element.
#include "labels.hpp"
#include "loop.hpp"
#include "nuvrel/channels/amplitudes.hpp"
#include "nuvrel/sw/periodic_to_cw.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// Computes single expansion amplitudes of the field of a lattice of spherical or cylindrical
// waves, in plane waves or, for a chain of spherical waves, in cylindrical waves. Each struct
// reads eight operands by position, tests the integer labels while they are still int64, narrows
// them and calls the core. The first failing test decides which error an element reports. Helicity
// is a template argument of the spherical loops, so the two bases become separate ufuncs that
// share their code.
constexpr LoopFamily kPeriodicFamily{1024, true};

Error polarization_error() { return Error::invalid("polarization must be 0 or 1"); }
// The cast folds both bounds into one comparison: -1 becomes 2**64 - 1, which is greater than 1
// and fails like any other wrong value.
bool is_polarization(std::int64_t p) { return static_cast<std::uint64_t>(p) <= 1; }

// sw_periodic_to_pw_*(kx, ky, kz, pol, l, m, qol, area).
template <bool Helicity, class Kz>
struct SwPeriodicToPw {
  using Out = Complex;
  static constexpr int nin = 8;
  static constexpr LoopFamily family = kPeriodicFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // Only kz has a type parameter: with a lattice in the xy plane kx and ky are real, but kz
    // turns imaginary for evanescent orders. For example, k = 1, kx = 2, ky = 0 give kz**2 = -3.
    // Real components are widened so that the core sees one type.
    const std::array<Complex, 3> wave{Complex(in.get<double>(0, i)), Complex(in.get<double>(1, i)),
                                      Complex(in.get<Kz>(2, i))};
    // Operands 4 to 6 describe the spherical wave of the lattice, operand 3 the plane wave. If
    // both are wrong, the error from wave_labels is the one returned.
    NUVREL_ASSIGN(const vectorwaves::WaveLabel w, wave_labels(in.get<std::int64_t>(4, i), in.get<std::int64_t>(5, i),
                                                              in.get<std::int64_t>(6, i)));
    const std::int64_t pol = in.get<std::int64_t>(3, i);
    if (!is_polarization(pol)) return polarization_error();
    // w.pol is the operand qol, the source polarization, and must not be confused with pol. The
    // narrowing of pol is exact because it is 0 or 1 by now.
    return channels::sw_periodic_to_pw({w.l, w.m, w.pol}, wave, static_cast<std::uint8_t>(pol),
                                       in.get<double>(7, i), Helicity);
  }
};

// periodic_to_pw(kx, ky, kz, pol, qz, m, qol, area).
template <class Ky>
struct PeriodicToPw {
  using Out = Complex;
  static constexpr int nin = 8;
  static constexpr LoopFamily family = kPeriodicFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // Here ky is the component that may be complex: a lattice on the x axis leaves kx and kz real,
    // and ky follows from them and the wavenumber.
    const std::array<Complex, 3> wave{Complex(in.get<double>(0, i)), Complex(in.get<Ky>(1, i)),
                                      Complex(in.get<double>(2, i))};
    const std::int64_t m = in.get<std::int64_t>(5, i), qol = in.get<std::int64_t>(6, i),
                       pol = in.get<std::int64_t>(3, i);
    // Must come before the cast below: an order of 2**32 + 1 would otherwise wrap to 1 and
    // silently give the amplitude of another wave.
    if (!fits_i32(m)) return Error::invalid("invalid order");
    if (!is_polarization(qol) || !is_polarization(pol)) return polarization_error();
    const basis::CylindricalMode mode{in.get<double>(4, i), static_cast<std::int32_t>(m),
                                      static_cast<std::uint8_t>(qol)};
    // Takes no basis flag, unlike the spherical loops, so one ufunc is enough and there is no _h
    // and _p pair.
    return channels::periodic_to_pw(mode, wave, static_cast<std::uint8_t>(pol), in.get<double>(7, i));
  }
};

// sw_periodic_to_cw_*(kz, m, pol, l, mu, qol, k, area): the cylindrical
// labels are checked before the spherical ones.
template <bool Helicity>
struct SwPeriodicToCw {
  using Out = Complex;
  static constexpr int nin = 8;
  static constexpr LoopFamily family = kPeriodicFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    const std::int64_t m = in.get<std::int64_t>(1, i), pol = in.get<std::int64_t>(2, i);
    if (!fits_i32(m)) return Error::invalid("invalid order");
    if (!is_polarization(pol)) return polarization_error();
    // Operand 4 is mu, the order of the spherical wave, and ends up in w.m; the m read above
    // belongs to the cylindrical wave. Both are passed on, each in its own mode.
    NUVREL_ASSIGN(const vectorwaves::WaveLabel w, wave_labels(in.get<std::int64_t>(3, i), in.get<std::int64_t>(4, i),
                                                              in.get<std::int64_t>(5, i)));
    const basis::CylindricalMode cylindrical{in.get<double>(0, i), static_cast<std::int32_t>(m),
                                             static_cast<std::uint8_t>(pol)};
    return sw::periodic_to_cw::checked_element(cylindrical, {w.l, w.m, w.pol}, in.get<Complex>(6, i),
                                               in.get<double>(7, i), Helicity);
  }
};

using q = std::int64_t;
using d = double;
using D = Complex;

// The types follow the operand order of element(), which reads them by the same positions. The
// real loop comes first so that NumPy picks the complex one just for input that does not cast
// safely to double. Floating-point labels match neither loop.
template <bool H>
constexpr UfuncLoopSpec kSwLoops[] = {loop_record<SwPeriodicToPw<H, d>, d, d, d, q, q, q, q, d>(),
                                      loop_record<SwPeriodicToPw<H, D>, d, d, D, q, q, q, q, d>()};
// The fifth type is d, not q as in the table above, because operand 4 is the wavenumber qz instead
// of a degree.
constexpr UfuncLoopSpec kCwLoops[] = {loop_record<PeriodicToPw<d>, d, d, d, q, d, q, q, d>(),
                                      loop_record<PeriodicToPw<D>, d, D, d, q, d, q, q, d>()};

// One loop is enough: k is read as Complex, and NumPy converts a real k to it.
template <bool H>
constexpr UfuncLoopSpec kToCwLoops[] = {loop_record<SwPeriodicToCw<H>, d, q, q, q, q, q, D, d>()};

// name is turned into text by the preprocessor, while basis and poltype must be string literals,
// as they are joined to their neighbours by literal concatenation.
#define NUVREL_SW_PERIODIC_CW_DOC(name, basis, poltype)                                                           \
  #name "(kz, m, pol, l, mu, qol, k, area, /, out=None, *, where=True)\n\n"                                     \
        "The amplitude of the singular cylindrical wave ``(kz, m, pol)`` in the field of a lattice on the z axis " \
        "of singular spherical waves ``(l, mu, qol)`` with wavenumber ``k`` and period ``area``, in the " basis   \
        " basis.\n\n"                                                                                             \
        "Mirrors ``nuvrel.sw.periodic_to_cw`` with ``poltype='" poltype "'``.\n\n"                               \
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for ``k = 0`` and ``area = 0``, where nuvrel " \
        "raises ``ZeroDivisionError``, and for non-finite input."

#define NUVREL_SW_PERIODIC_DOC(name, basis, poltype)                                                             \
  #name "(kx, ky, kz, pol, l, m, qol, area, /, out=None, *, where=True)\n\n"                                    \
        "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice in the xy plane of "  \
        "singular spherical waves ``(l, m, qol)``, with unit cell area ``area``, in the " basis " basis.\n\n" \
        "Mirrors ``nuvrel.sw.periodic_to_pw`` with ``poltype='" poltype "'``.\n\n"                             \
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for ``area = 0`` and a zero wave vector, " \
        "where nuvrel raises ``ZeroDivisionError``, and for non-finite input."

// The template flag, the name and the basis words of a row are written separately and must agree:
// true goes with _h and "helicity", false with _p and "parity". In the row with two names the
// first is the published one and the second the ufunc's own, which its docstring uses.
Ufuncs ufunc_list{Family::Periodic, {
    ufunc_row("sw_periodic_to_pw_h", kSwLoops<true>,
        NUVREL_SW_PERIODIC_DOC(sw_periodic_to_pw_h, "helicity", "helicity")),
    ufunc_row("sw_periodic_to_pw_p", kSwLoops<false>,
        NUVREL_SW_PERIODIC_DOC(sw_periodic_to_pw_p, "parity", "parity")),
    ufunc_row("cw_periodic_to_pw", "periodic_to_pw", kCwLoops,
        "periodic_to_pw(kx, ky, kz, pol, qz, m, qol, area, /, out=None, *, where=True)\n\n"
        "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice on the x axis of singular "
        "cylindrical waves ``(qz, m, qol)`` with period ``area``.\n\n"
        "Mirrors ``nuvrel.cw.periodic_to_pw``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at a diffraction threshold (``ky = 0``), "
        "where nuvrel returns a large finite value; ``ValueError`` for ``area = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("sw_periodic_to_cw_h", kToCwLoops<true>,
        NUVREL_SW_PERIODIC_CW_DOC(sw_periodic_to_cw_h, "helicity", "helicity")),
    ufunc_row("sw_periodic_to_cw_p", kToCwLoops<false>,
        NUVREL_SW_PERIODIC_CW_DOC(sw_periodic_to_cw_p, "parity", "parity")),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
