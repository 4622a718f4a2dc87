// Loops of the spherical translation ufuncs sw_translate_{sh,rh,sp,rp} and
// tl_vsw_{A,B,rA,rB}. An element prepares its mode pair and evaluates it;
// when every label is a broadcast scalar the pair is prepared once per call.
#include <cmath>
#include <optional>

#include "labels.hpp"
#include "loop.hpp"
#include "nuvrel/sw/polar.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

using sw::polar::ModePairCouplings;
using sw::polar::SphericalDisplacement;

// Computes translation coefficients in two stages: the labels of a mode pair give a set of
// couplings, and the couplings with a displacement give one complex number. Both element types
// offer the same static interface, so one loop template drives them: it prepares the couplings up
// front when no label varies and hands them to element by pointer; otherwise element builds its
// own. The tables at the end bind each choice of basis, kind and source polarization to a name.
constexpr LoopFamily kTranslationFamily{64, true};

basis::SphericalMode to_mode(const vectorwaves::WaveLabel& w) { return {w.l, w.m, w.pol}; }

// sw_translate_*(lambda_, mu, pol, l, m, qol, kr, theta, phi).
template <bool Helicity, bool Singular, class Kr>
struct Translate {
  using Out = Complex;
  // translation_loop inspects the strides of the first nlabels inputs only, so the labels have to
  // stay in front of the displacement.
  static constexpr int nin = 9, nlabels = 6;
  static constexpr LoopFamily family = kTranslationFamily;

  struct Modes {
    basis::SphericalMode destination, source;
  };
  static Result<Modes> modes(const Inputs& in, std::size_t i) {
    NUVREL_ASSIGN(const vectorwaves::WaveLabel d, wave_labels(in.get<std::int64_t>(0, i), in.get<std::int64_t>(1, i),
                                                              in.get<std::int64_t>(2, i)));
    NUVREL_ASSIGN(const vectorwaves::WaveLabel s, wave_labels(in.get<std::int64_t>(3, i), in.get<std::int64_t>(4, i),
                                                              in.get<std::int64_t>(5, i)));
    return Modes{to_mode(d), to_mode(s)};
  }
  // Reads inputs 0 to 5 and nothing of the displacement, which is what lets one result serve a
  // whole loop with fixed labels.
  static Result<ModePairCouplings> couplings(const Inputs& in, std::size_t i) {
    NUVREL_ASSIGN(const Modes md, modes(in, i));
    return sw::polar::mode_pair_couplings(md.destination, md.source, Helicity, Singular);
  }
  // A non-null shared replaces the labels of element i, which are then not read; the caller has to
  // have prepared the pair from the same labels.
  static Result<Complex> element(const Inputs& in, std::size_t i, const ModePairCouplings* shared = nullptr) {
    const SphericalDisplacement d{Complex(in.get<Kr>(6, i)), Complex(in.get<double>(7, i)),
                                  Complex(in.get<double>(8, i))};
    // Regular kinds have no such branch and evaluate kr = 0 like any other value. For the singular
    // ones kr = 3e-17 + 4e-17i has modulus 5e-17 and gives 0, while exactly 1e-16 goes on to the
    // evaluation.
    if constexpr (Singular) {
      // Below this modulus the singular kinds answer 0 (a NaN modulus is not small).
      if (std::hypot(d.kr.re, d.kr.im) < 1e-16) {
        // Without a shared pair the labels are still unchecked, so bad ones must be refused before
        // the 0 is returned. A shared pair exists only after couplings succeeded. Testing
        // valid_mode avoids building couplings that the zero answer would not use.
        if (shared == nullptr) {
          NUVREL_ASSIGN(const Modes md, modes(in, i));
          if (!basis::valid_mode(md.destination) || !basis::valid_mode(md.source))
            return Error::invalid("invalid spherical mode");
        }
        return Complex{0.0, 0.0};
      }
    }
    if (shared != nullptr) return sw::polar::translation_coefficient(*shared, d);
    NUVREL_ASSIGN(const ModePairCouplings pair, couplings(in, i));
    return sw::polar::translation_coefficient(pair, d);
  }
};

// tl_vsw_{A,B,rA,rB}(lambda_, mu, l, m, x, theta, phi): destination
// polarization 0, source SourcePol, parity basis.
template <std::uint8_t SourcePol, bool Singular, class Theta>
struct ParityCoefficient {
  using Out = Complex;
  static constexpr int nin = 7, nlabels = 4;
  static constexpr LoopFamily family = kTranslationFamily;

  static Result<ModePairCouplings> couplings(const Inputs& in, std::size_t i) {
    std::int32_t v[4];
    for (int k = 0; k < 4; ++k) {
      const std::int64_t x = in.get<std::int64_t>(k, i);
      // Tested before the cast, which would otherwise map 4294967298 to the valid-looking degree
      // 2.
      if (!fits_i32(x)) return label_error();
      v[k] = static_cast<std::int32_t>(x);
    }
    // A negative degree passes the 32-bit test and wraps here to a huge unsigned one, -1 to
    // 4294967295, so it cannot be mistaken for a small degree.
    const basis::SphericalMode destination{static_cast<std::uint32_t>(v[0]), v[1], 0};
    const basis::SphericalMode source{static_cast<std::uint32_t>(v[2]), v[3], SourcePol};
    return sw::polar::mode_pair_couplings(destination, source, false, Singular);
  }
  static Result<Complex> element(const Inputs& in, std::size_t i, const ModePairCouplings* shared = nullptr) {
    // Unlike Translate there is no shortcut for a small argument: x = 0 reaches
    // translation_coefficient in the singular kinds too.
    const SphericalDisplacement d{in.get<Complex>(4, i), Complex(in.get<Theta>(5, i)), Complex(in.get<double>(6, i))};
    if (shared != nullptr) return sw::polar::translation_coefficient(*shared, d);
    NUVREL_ASSIGN(const ModePairCouplings pair, couplings(in, i));
    return sw::polar::translation_coefficient(pair, d);
  }
};

// The frame with one addition: with constant labels and n >= 2 the pair is
// prepared before any element, and its failure is raised with nothing written.
template <class S>
void translation_loop(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
  static constexpr CoreLayout layout = layout_of<S>();
  const npy_intp n = dims[0];
  // Local to one inner-loop call. NumPy may split a ufunc call into several of these, and each
  // then prepares its own pair. The lambdas capture it by reference, so run_loop must be done with
  // them when it returns.
  std::optional<ModePairCouplings> shared;
  auto prepare = [&](const Inputs& in) -> Status {
    // With n = 0 there is no element 0 to read, and with n = 1 preparing ahead saves nothing.
    bool constant = n >= 2;
    // A zero stride marks a broadcast scalar. Scalar labels with 1000 values of kr cost one
    // couplings call instead of 1000; a label array holding equal values has a nonzero stride and
    // takes the per-element path.
    for (int k = 0; k < S::nlabels && constant; ++k) constant = in.steps[k] == 0;
    if (!constant) return ok_status();
    NUVREL_ASSIGN(ModePairCouplings pair, S::couplings(in, 0));
    shared.emplace(std::move(pair));
    return ok_status();
  };
  // Turns the optional into the pointer that element expects. The pair is only read from here on,
  // so elements may share it in any order.
  auto element = [&](const Inputs& in, std::size_t i) { return S::element(in, i, shared ? &*shared : nullptr); };
  run_loop<Complex, S::nin>(args, dims, steps, layout, S::family, element, S::family.parallel_min, prepare);
}

template <class S, class... In>
constexpr UfuncLoopSpec translation_record() {
  // Keeps the types and counts of the ordinary record and swaps only the function pointer.
  UfuncLoopSpec r = loop_record<S, In...>();
  r.function = &translation_loop<S>;
  return r;
}

using q = std::int64_t;
using d = double;
using D = Complex;

template <bool H, bool S>
constexpr UfuncLoopSpec kTranslateLoops[] = {
    translation_record<Translate<H, S, d>, q, q, q, q, q, q, d, d, d>(),
    translation_record<Translate<H, S, D>, q, q, q, q, q, q, D, d, d>()};

template <std::uint8_t P, bool S>
constexpr UfuncLoopSpec kParityLoops[] = {translation_record<ParityCoefficient<P, S, d>, q, q, q, q, D, d, d>(),
                                          translation_record<ParityCoefficient<P, S, D>, q, q, q, q, D, D, d>()};

// poltype and singular are plain text, not tied to the loops: each row has to pass words that
// match its template arguments, such as "helicity" and "False" for H true and S false.
#define NUVREL_TRANSLATE_DOC(name, summary, poltype, singular)                                    \
  #name "(lambda_, mu, pol, l, m, qol, kr, theta, phi, /, out=None, *, where=True)\n\n" summary \
        "\n\nMirrors ``nuvrel.sw.translate`` with ``poltype='" poltype "'`` and ``singular=" singular "``.\n\n" \
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."

Ufuncs spherical_translations{Family::SphericalTranslations, {
    ufunc_row("sw_translate_sh", kTranslateLoops<true, true>,
        NUVREL_TRANSLATE_DOC(sw_translate_sh,
        "The coefficient that translates the singular spherical wave ``(l, m, qol)`` into the regular "
        "wave ``(lambda_, mu, pol)`` across the displacement ``(kr, theta, phi)``, in the helicity basis.",
        "helicity", "True")),
    ufunc_row("sw_translate_rh", kTranslateLoops<true, false>,
        NUVREL_TRANSLATE_DOC(sw_translate_rh,
        "The coefficient that translates the spherical wave ``(l, m, qol)`` into the wave ``(lambda_, "
        "mu, pol)`` of the same kind across the displacement ``(kr, theta, phi)``, in the helicity basis.",
        "helicity", "False")),
    ufunc_row("sw_translate_sp", kTranslateLoops<false, true>,
        NUVREL_TRANSLATE_DOC(sw_translate_sp,
        "The coefficient that translates the singular spherical wave ``(l, m, qol)`` into the regular "
        "wave ``(lambda_, mu, pol)`` across the displacement ``(kr, theta, phi)``, in the parity basis.",
        "parity", "True")),
    ufunc_row("sw_translate_rp", kTranslateLoops<false, false>,
        NUVREL_TRANSLATE_DOC(sw_translate_rp,
        "The coefficient that translates the spherical wave ``(l, m, qol)`` into the wave ``(lambda_, "
        "mu, pol)`` of the same kind across the displacement ``(kr, theta, phi)``, in the parity basis.",
        "parity", "False")),
}};

// P is 0 for the A coefficients and 1 for B, against a destination polarization fixed at 0; S is
// false for the names with r.
Ufuncs vector_spherical_translations{Family::VectorSphericalTranslations, {
    ufunc_row("tl_vsw_A", kParityLoops<0, true>,
        "tl_vsw_A(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
        "The translation coefficient ``A`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of equal parity, from "
        "singular to regular vector spherical waves, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
        "Mirrors ``nuvrel.special.tl_vsw_A``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` at ``x = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("tl_vsw_B", kParityLoops<1, true>,
        "tl_vsw_B(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
        "The translation coefficient ``B`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of opposite parity, from "
        "singular to regular vector spherical waves, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
        "Mirrors ``nuvrel.special.tl_vsw_B``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` at ``x = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("tl_vsw_rA", kParityLoops<0, false>,
        "tl_vsw_rA(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
        "The translation coefficient ``A`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of equal parity, between "
        "vector spherical waves of one kind, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
        "Mirrors ``nuvrel.special.tl_vsw_rA``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("tl_vsw_rB", kParityLoops<1, false>,
        "tl_vsw_rB(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)\n\n"
        "The translation coefficient ``B`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of opposite parity, "
        "between vector spherical waves of one kind, across the displacement ``(x, theta, phi)`` with ``x = k r``.\n\n"
        "Mirrors ``nuvrel.special.tl_vsw_rB``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
