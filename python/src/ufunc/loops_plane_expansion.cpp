// Loops of pw_to_sw_h, pw_to_sw_p and to_cw: the amplitude of one regular
// spherical or cylindrical wave in one plane wave, element by element.
#include "labels.hpp"
#include "loop.hpp"
#include "nuvrel/pw/expand.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// Evaluates plane-wave expansion coefficients one element at a time. Each element call reads one
// entry from each of seven inputs, checks its labels, packs the wave vector as three complex
// numbers and passes everything to a checked kernel, whose value or error it returns. The loop
// arrays pair these elements with input types, and the table at the end binds the arrays to Python
// names and help texts.
constexpr LoopFamily kExpansionFamily{1024, true};

// pw_to_sw_*(l, m, polsw, kx, ky, kz, polpw).
template <bool Helicity, class K>
struct ToSpherical {
  using Out = Complex;
  static constexpr int nin = 7;
  static constexpr LoopFamily family = kExpansionFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    NUVREL_ASSIGN(const vectorwaves::WaveLabel w, wave_labels(in.get<std::int64_t>(0, i), in.get<std::int64_t>(1, i),
                                                              in.get<std::int64_t>(2, i)));
    const std::int64_t p = in.get<std::int64_t>(6, i);
    // Has to precede the narrowing to eight bits, where 256 would become 0 and pass for a valid
    // polarization.
    if (p < 0 || p > 1) return Error::invalid("polarization must be 0 or 1");
    const pw::Vec3 k{Complex(in.get<K>(3, i)), Complex(in.get<K>(4, i)), Complex(in.get<K>(5, i))};
    return pw::expand::checked_to_sw({w.l, w.m, w.pol}, k, static_cast<std::uint8_t>(p), Helicity);
  }
};

template <bool Helicity>
constexpr UfuncLoopSpec kToSphericalLoops[] = {
    loop_record<ToSpherical<Helicity, double>, std::int64_t, std::int64_t, std::int64_t, double, double, double,
                std::int64_t>(),
    loop_record<ToSpherical<Helicity, Complex>, std::int64_t, std::int64_t, std::int64_t, Complex, Complex, Complex,
                std::int64_t>(),
};

// to_cw(kzcw, m, polcw, kx, ky, kzpw, polpw); only ky may be complex.
template <class K>
struct ToCylindrical {
  using Out = Complex;
  static constexpr int nin = 7;
  static constexpr LoopFamily family = kExpansionFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    const std::int64_t m = in.get<std::int64_t>(1, i);
    // The round trip through 32 bits fails for an order that would change: 4294967297 narrows to
    // 1, differs and is refused. An order such as 1000 passes, so this sets no limit on |m| beyond
    // the integer width.
    if (m != static_cast<std::int32_t>(m)) return Error::invalid("invalid order");
    // The unsigned view folds both bounds into one comparison: -1 becomes 2^64 - 1, which is above
    // 1.
    const std::uint64_t polcw = static_cast<std::uint64_t>(in.get<std::int64_t>(2, i));
    const std::int64_t polpw = in.get<std::int64_t>(6, i);
    if (polcw > 1 || polpw < 0 || polpw > 1) return Error::invalid("polarization must be 0 or 1");
    const pw::Vec3 k{Complex(in.get<double>(3, i)), Complex(in.get<K>(4, i)), Complex(in.get<double>(5, i))};
    const basis::CylindricalMode mode{in.get<double>(0, i), static_cast<std::int32_t>(m),
                                      static_cast<std::uint8_t>(polcw)};
    return pw::expand::checked_to_cw(mode, k, static_cast<std::uint8_t>(polpw));
  }
};

// NumPy searches the loops in order and a real ky also casts to complex, so the real loop comes
// first. The type list must agree position by position with the get calls in element.
constexpr UfuncLoopSpec kToCylindricalLoops[] = {
    loop_record<ToCylindrical<double>, double, std::int64_t, std::int64_t, double, double, double, std::int64_t>(),
    loop_record<ToCylindrical<Complex>, double, std::int64_t, std::int64_t, double, Complex, double, std::int64_t>(),
};

}  // namespace

// BASIS and POLTYPE must be string literals, because they join their neighbours by adjacency; NAME
// is a bare token that gets stringised.
#define NUVREL_TO_SW_DOC(NAME, BASIS, POLTYPE)                                                                          \
  #NAME "(l, m, polsw, kx, ky, kz, polpw, /, out=None, *, where=True)\n\n"                                              \
        "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the plane wave ``(kx, ky, kz, polpw)``, in " \
        "the " BASIS " basis.\n\n"                                                                                     \
        "Mirrors ``nuvrel.pw.to_sw`` with ``poltype='" POLTYPE "'``.\n\n"                                              \
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = " \
        "0``, where nuvrel raises ``ZeroDivisionError``, and for non-finite input."

namespace {

// The last row carries two names; its signature line uses the second.
Ufuncs ufunc_list{Family::PlaneExpansions, {
    ufunc_row("pw_to_sw_h", kToSphericalLoops<true>,
        NUVREL_TO_SW_DOC(pw_to_sw_h, "helicity", "helicity")),
    ufunc_row("pw_to_sw_p", kToSphericalLoops<false>,
        NUVREL_TO_SW_DOC(pw_to_sw_p, "parity", "parity")),
    ufunc_row("pw_to_cw", "to_cw", kToCylindricalLoops,
        "to_cw(kzcw, m, polcw, kx, ky, kzpw, polpw, /, out=None, *, where=True)\n\n"
        "The amplitude of the regular cylindrical wave ``(kzcw, m, polcw)`` in the plane wave ``(kx, ky, kzpw, polpw)``, "
        "and 0 unless ``kzcw == kzpw``.\n\n"
        "Mirrors ``nuvrel.pw.to_cw``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
