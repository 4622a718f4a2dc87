// Loops of the cylindrical-wave coefficients: tl_vcw, tl_vcw_r,
// cw_translate_s, cw_translate_r, cw_to_sw_h and cw_to_sw_p. The cylindrical
// kernels take the raw int64 labels and check them themselves.
#include "labels.hpp"
#include "loop.hpp"
#include "nuvrel/cw/polar.hpp"
#include "nuvrel/cw/to_sw.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// tl_vcw*(kz1, mu, kz2, m, xrho, phi, z).
template <bool Singular, class X>
struct TlVcw {
  using Out = Complex;
  // This count must match both the highest input index read in element, 6, and the number of input
  // types in the loop records further down.
  static constexpr int nin = 7;
  // The first value depends on the template flag, so the singular and regular coefficients run
  // with different loop settings although they share one element function.
  static constexpr LoopFamily family{Singular ? 64u : 512u, true};
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // X is the type in which xrho arrives, double or Complex. Widening it here lets both loops
    // fill the same argument struct; phi and z are real inputs and get a zero imaginary part.
    const cw::CylindricalTranslationArguments a{Complex(in.get<X>(4, i)), Complex(in.get<double>(5, i)),
                                                Complex(in.get<double>(6, i))};
    // The orders are passed on as int64 on purpose. Narrowed here, mu = 4294967297 would turn into
    // 1 and slip through the kernel's own range check.
    return cw::tl_vcw(in.get<double>(0, i), in.get<std::int64_t>(1, i), in.get<double>(2, i),
                      in.get<std::int64_t>(3, i), a, Singular);
  }
};

// cw_translate_*(kz, mu, pol, qz, m, qol, krr, phi, z).
template <bool Singular, class X>
struct CwTranslate {
  using Out = Complex;
  static constexpr int nin = 9;
  static constexpr LoopFamily family{64, true};
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // The displacement sits at inputs 6 to 8, two places later than in TlVcw, because each wave
    // also carries a polarization.
    const cw::CylindricalTranslationArguments a{Complex(in.get<X>(6, i)), Complex(in.get<double>(7, i)),
                                                Complex(in.get<double>(8, i))};
    // Inputs 0 to 2 are the wave translated into and 3 to 5 the wave translated from. Both triples
    // have the same types, so exchanging them would compile and yield the coefficient for the
    // opposite roles.
    return cw::translate(in.get<double>(0, i), in.get<std::int64_t>(1, i), in.get<std::int64_t>(2, i),
                         in.get<double>(3, i), in.get<std::int64_t>(4, i), in.get<std::int64_t>(5, i), a, Singular);
  }
};

// cw_to_sw_*(l, m, polsw, kz, mu, polcw, k).
template <bool Helicity>
struct CwToSw {
  using Out = Complex;
  static constexpr int nin = 7;
  static constexpr LoopFamily family{1024, true};
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // The conversion kernel takes narrowed labels, so unlike in the two structs above they are
    // checked here. The spherical ones come first: a bad l, m or polsw is reported before a bad mu
    // or polcw.
    NUVREL_ASSIGN(const vectorwaves::WaveLabel w, wave_labels(in.get<std::int64_t>(0, i), in.get<std::int64_t>(1, i),
                                                              in.get<std::int64_t>(2, i)));
    const std::int64_t mu = in.get<std::int64_t>(4, i), polcw = in.get<std::int64_t>(5, i);
    // This has to come before the cast to int32_t below; otherwise mu = 4294967296 would become 0
    // and silently give the coefficient of order 0.
    if (!fits_i32(mu)) return Error::invalid("invalid order");
    // The unsigned comparison covers both ends at once: -1 becomes 18446744073709551615 and fails
    // like 2 does. After it the cast to uint8_t loses nothing, whereas an unchecked 256 would turn
    // into 0.
    if (static_cast<std::uint64_t>(polcw) > 1) return Error::invalid("polarization must be 0 or 1");
    return cw::to_sw::checked_coefficient(
        {w.l, w.m, w.pol},
        {in.get<double>(3, i), static_cast<std::int32_t>(mu), static_cast<std::uint8_t>(polcw)},
        in.get<Complex>(6, i), Helicity);
  }
};

using q = std::int64_t;
using d = double;
using D = Complex;

// The types follow the input order kz1, mu, kz2, m, xrho, phi, z; the result type comes from the
// struct's Out. There is no record with real xrho, so a real one is cast to complex128.
constexpr UfuncLoopSpec kTlVcwLoops[] = {loop_record<TlVcw<true, D>, d, q, d, q, D, d, d>()};
// The record with real xrho must stand first, as a real value also casts safely to complex and
// would otherwise never reach it. Both give a complex result, so the choice only affects how xrho
// is read.
constexpr UfuncLoopSpec kTlVcwRLoops[] = {loop_record<TlVcw<false, d>, d, q, d, q, d, d, d>(),
                                          loop_record<TlVcw<false, D>, d, q, d, q, D, d, d>()};
// One shape serves both translation ufuncs, so here the singular coefficient has a loop for real
// krr too, unlike tl_vcw.
template <bool S>
constexpr UfuncLoopSpec kCwTranslateLoops[] = {loop_record<CwTranslate<S, d>, d, q, q, d, q, q, d, d, d>(),
                                               loop_record<CwTranslate<S, D>, d, q, q, d, q, q, D, d, d>()};
template <bool H>
constexpr UfuncLoopSpec kCwToSwLoops[] = {loop_record<CwToSw<H>, q, q, q, d, q, q, D>()};

// The name is turned into text for the signature line, while basis and poltype must be string
// literals because they are joined to their neighbours by concatenation.
#define NUVREL_CW_TO_SW_DOC(name, basis, poltype)                                                                 \
  #name "(l, m, polsw, kz, mu, polcw, k, /, out=None, *, where=True)\n\n"                                        \
        "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the regular cylindrical wave ``(kz, mu, " \
        "polcw)`` of wavenumber ``k``, in the " basis " basis.\n\n"                                                \
        "Mirrors ``nuvrel.cw.to_sw`` with ``poltype='" poltype "'``.\n\n"                                          \
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for ``k = 0``, where nuvrel raises "           \
        "``ZeroDivisionError``, and for non-finite input."

Ufuncs vector_cylindrical_translations{Family::VectorCylindricalTranslations, {
    ufunc_row("tl_vcw", kTlVcwLoops,
        "tl_vcw(kz1, mu, kz2, m, xrho, phi, z, /, out=None, *, where=True)\n\n"
        "``H_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient from singular to "
        "regular vector cylindrical waves.\n\n"
        "Mirrors ``nuvrel.special.tl_vcw``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0``, where nuvrel returns NaN, "
        "and for non-finite input."),
    ufunc_row("tl_vcw_r", kTlVcwRLoops,
        "tl_vcw_r(kz1, mu, kz2, m, xrho, phi, z, /, out=None, *, where=True)\n\n"
        "``J_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient between vector "
        "cylindrical waves of one kind.\n\n"
        "Mirrors ``nuvrel.special.tl_vcw_r``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."),
}};

Ufuncs cylindrical_translations{Family::CylindricalTranslations, {
    ufunc_row("cw_translate_s", kCwTranslateLoops<true>,
        "cw_translate_s(kz, mu, pol, qz, m, qol, krr, phi, z, /, out=None, *, where=True)\n\n"
        "The coefficient that translates the singular cylindrical wave ``(qz, m, qol)`` into the regular wave ``(kz, "
        "mu, pol)`` across the displacement ``(krr, phi, z)``: ``tl_vcw`` for ``pol == qol``, else 0.\n\n"
        "Mirrors ``nuvrel.cw.translate`` with ``singular=True``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at ``krr = 0``, where nuvrel returns NaN, "
        "and for non-finite input."),
    ufunc_row("cw_translate_r", kCwTranslateLoops<false>,
        "cw_translate_r(kz, mu, pol, qz, m, qol, krr, phi, z, /, out=None, *, where=True)\n\n"
        "The coefficient that translates the cylindrical wave ``(qz, m, qol)`` into the wave ``(kz, mu, pol)`` of the "
        "same kind across the displacement ``(krr, phi, z)``: ``tl_vcw_r`` for ``pol == qol``, else 0.\n\n"
        "Mirrors ``nuvrel.cw.translate`` with ``singular=False``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."),
}};

// The flag and the two words have to agree: true reaches checked_coefficient as Helicity and
// belongs with "helicity", false with "parity". A mismatch would compile and leave the docstring
// describing the other basis.
Ufuncs cylindrical_to_spherical{Family::CylindricalToSpherical, {
    ufunc_row("cw_to_sw_h", kCwToSwLoops<true>,
        NUVREL_CW_TO_SW_DOC(cw_to_sw_h, "helicity", "helicity")),
    ufunc_row("cw_to_sw_p", kCwToSwLoops<false>,
        NUVREL_CW_TO_SW_DOC(cw_to_sw_p, "parity", "parity")),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
