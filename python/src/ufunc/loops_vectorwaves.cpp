// Loops of the spherical-harmonic and vector-wave ufuncs: sph_harm, vsh_X,
// vsh_Y, vsh_Z, vsw_M ... vsw_rA and vcw_M ... vcw_rA. Each element converts
// its labels and calls the vector-wave kernel once.
#include <cmath>
#include <string>
#include <type_traits>

#include "../args.hpp"
#include "labels.hpp"
#include "loop.hpp"
#include "nuvrel/sf/labels.hpp"
#include "nuvrel/vectorwaves/kernel.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

using vectorwaves::Vec3;
using vectorwaves::WaveLabel;

// Evaluates scalar and vector harmonics and waves, one kernel call per element. Four element
// templates differ mainly in how they read their inputs: each turns its labels into a WaveLabel,
// places its coordinates in the argument slots the kernel expects, and picks family, kind and
// basis through constants. A failed label conversion ends the element before the kernel runs. The
// spherical waves add a note that words the reason for a refusal. The loop arrays give each
// template its input types, and the table gives them names and help texts.
constexpr LoopFamily kWaveFamily{vectorwaves::kSerialBelow, true};

template <class T>
Complex complex_at(const Inputs& in, int k, std::size_t i) {
  return Complex(in.get<T>(k, i));
}

// The six argument slots, spare ones zero, stored one by one (a zero-filled
// aggregate costs a string store per element).
inline vectorwaves::Arguments arguments(Complex a, Complex b, Complex c = {}) {
  vectorwaves::Arguments s;
  s[0] = a;
  s[1] = b;
  s[2] = c;
  s[3] = s[4] = s[5] = Complex{};
  return s;
}

// sph_harm(m, l, phi, theta): -i times the radial component of Z_lm.
template <class Theta>
struct SphHarm {
  using Out = Complex;
  static constexpr int nin = 4;
  static constexpr LoopFamily family = kWaveFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // The labels arrive as doubles, so a value such as 1.5 has to be refused instead of truncated;
    // float_label does so. l is input 1 and m input 0, and l is converted first, so its error wins
    // when both are bad.
    NUVREL_ASSIGN(const std::int32_t l, sf::float_label(in.get<double>(1, i)));
    NUVREL_ASSIGN(const std::int32_t m, sf::float_label(in.get<double>(0, i)));
    // The kernel takes theta before phi, the reverse of this ufunc's input order, hence input 3
    // ahead of input 2.
    const vectorwaves::Arguments a = arguments(complex_at<Theta>(in, 3, i), Complex{in.get<double>(2, i), 0.0});
    // The label is built directly, without wave_labels, so a negative l becomes a huge unsigned
    // degree: -1 turns into 4294967295. The polarization is a constant 0, as sph_harm has none.
    NUVREL_ASSIGN(const Vec3 z, vectorwaves::vector_wave(vectorwaves::kZ, false,
                                                         WaveLabel{static_cast<std::uint32_t>(l), m, 0}, a, false));
    // Z is i Y r_hat, so the scalar harmonic sits in the radial component alone.
    const Complex c = z[0];
    // The product of c with (-0.0 - 1.0i), written out. For Y = 2 the kernel gives c = 2i, and the
    // result is 0 * -0.0 + 2 = 2 with imaginary part 2 * -0.0 - 0 = -0.0. For finite c the terms
    // with -0.0 change no magnitude but take part in the sign of a zero result, so dropping them
    // can flip that sign.
    return Complex{c.re * -0.0 + c.im, c.im * -0.0 - c.re};
  }
};

// vsh_X, vsh_Y, vsh_Z(l, m, theta, phi).
template <vectorwaves::WaveFamily Family, class Theta>
struct Harmonic {
  using Out = Vec3;
  static constexpr int nin = 4;
  static constexpr LoopFamily family = kWaveFamily;
  static Result<Vec3> element(const Inputs& in, std::size_t i) {
    NUVREL_ASSIGN(const WaveLabel label, wave_labels(in.get<std::int64_t>(0, i), in.get<std::int64_t>(1, i), 0));
    const vectorwaves::Arguments a = arguments(complex_at<Theta>(in, 2, i), Complex{in.get<double>(3, i), 0.0});
    return vectorwaves::vector_wave(Family, false, label, a, false);
  }
};

// vsw_M, vsw_N, vsw_rM, vsw_rN(l, m, x, theta, phi) and, with Helicity,
// vsw_A, vsw_rA(l, m, x, theta, phi, p).
template <bool Outgoing, std::uint8_t Pol, bool Helicity, class Theta>
struct Spherical {
  using Out = Vec3;
  static constexpr int nin = Helicity ? 6 : 5;
  static constexpr LoopFamily family = kWaveFamily;
  static Result<Vec3> element(const Inputs& in, std::size_t i) {
    // Both arms become 64-bit integers, so p and Pol take the same path through wave_labels. With
    // Helicity false the get of input 5 is not evaluated, which matters because that loop has only
    // inputs 0 to 4.
    NUVREL_ASSIGN(const WaveLabel label,
                  wave_labels(in.get<std::int64_t>(0, i), in.get<std::int64_t>(1, i),
                              Helicity ? in.get<std::int64_t>(5, i) : Pol));
    const vectorwaves::Arguments a =
        arguments(in.get<Complex>(2, i), complex_at<Theta>(in, 3, i), Complex{in.get<double>(4, i), 0.0});
    return vectorwaves::vector_wave(vectorwaves::kSpherical, Outgoing, label, a, Helicity);
  }
  // What element i gives that the waves refuse, by argument.
  static constexpr const char* kRefusal = vectorwaves::kArgumentsMessage;
  // Looks at the arguments of element i again, labels first and coordinates after, and words the
  // first one it finds out of range. An empty string means that none of these tests failed, as for
  // x = 0, which is finite.
  static std::string note(const Inputs& in, std::size_t i) {
    const std::int64_t l = in.get<std::int64_t>(0, i), m = in.get<std::int64_t>(1, i);
    // The test reads kMaxDegree but the text spells out 128, so the two have to change together. l
    // = 129 gives "'l' is 129: wanted 0 <= l <= 128".
    if (l < 0 || l > vectorwaves::kMaxDegree) return "'l' is " + std::to_string(l) + ": wanted 0 <= l <= 128";
    // m is held against the fixed limit, not against l: l = 2 with m = 5 passes.
    if (m < -128 || m > 128) return "'m' is " + std::to_string(m) + ": wanted |m| <= 128";
    // Without Helicity there is no input 5 to read, and Pol is a constant that needs no note.
    if constexpr (Helicity) {
      const std::int64_t p = in.get<std::int64_t>(5, i);
      if (p < 0 || p > 1) return "'p' is " + std::to_string(p) + ": wanted 0 or 1";
    }
    const auto infinite = [](const std::string& name, const std::string& given) {
      return "'" + name + "' is " + given + ": wanted a finite number";
    };
    const Complex x = in.get<Complex>(2, i);
    if (!isfinite(x)) return infinite("x", args::number_text(x));
    const Complex theta = complex_at<Theta>(in, 3, i);
    // In the real loop theta was widened to complex for the test, so its real part is printed
    // alone and the user sees the number as given.
    if (!isfinite(theta))
      return infinite("theta", std::is_same_v<Theta, double> ? args::number_text(theta.re) : args::number_text(theta));
    const double phi = in.get<double>(4, i);
    if (!std::isfinite(phi)) return infinite("phi", args::number_text(phi));
    return {};
  }
};

// vcw_M, vcw_rM(kz, m, xrho, phi, z); vcw_N, vcw_rN(..., k); vcw_A,
// vcw_rA(..., k, pol). Kind: 0 M, 1 N, 2 A.
template <bool Outgoing, int Kind>
struct Cylindrical {
  using Out = Vec3;
  // The comparisons add as 0 or 1: five inputs for M, six for N with k, seven for A with k and
  // pol.
  static constexpr int nin = 5 + (Kind >= 1) + (Kind == 2);
  static constexpr LoopFamily family = kWaveFamily;
  static Result<Vec3> element(const Inputs& in, std::size_t i) {
    // Cylindrical waves do not read l; 0 is in range.
    std::int64_t pol = Kind == 1 ? 1 : 0;
    // For M and N the polarization is fixed by Kind, at 0 and 1; for A the input decides. It stays
    // a 64-bit value until wave_labels converts it, so nothing is cut off early.
    if constexpr (Kind == 2) pol = in.get<std::int64_t>(6, i);
    NUVREL_ASSIGN(const WaveLabel label, wave_labels(0, in.get<std::int64_t>(1, i), pol));
    // M takes no k and passes zero in that slot; input 5 is read only for N and A, where it
    // exists.
    const Complex k = Kind >= 1 ? in.get<Complex>(5, i) : Complex{0.0, 0.0};
    // The slots hold kz, xrho, phi, z and k, while m, input 1, travels in the label; hence the
    // jump from input 0 to 2. The sixth slot is left to aggregate initialisation, which
    // value-initialises it.
    const vectorwaves::Arguments a{Complex{in.get<double>(0, i), 0.0}, in.get<Complex>(2, i),
                                   Complex{in.get<double>(3, i), 0.0}, Complex{in.get<double>(4, i), 0.0}, k};
    // Kind 2 turns on the helicity flag, under which pol selects the sign of the helicity instead
    // of M or N.
    return vectorwaves::vector_wave(vectorwaves::kCylindrical, Outgoing, label,
                                    a, Kind == 2);
  }
};

using q = std::int64_t;
using d = double;
using D = Complex;

// In NumPy's ordered search a real theta would also match the complex loop, so the real one stands
// first. The same holds for the harmonics and spherical waves below.
constexpr UfuncLoopSpec kSphHarmLoops[] = {loop_record<SphHarm<d>, d, d, d, d>(),
                                           loop_record<SphHarm<D>, d, d, d, D>()};

template <vectorwaves::WaveFamily F>
constexpr UfuncLoopSpec kHarmonicLoops[] = {loop_record<Harmonic<F, d>, q, q, d, d>(),
                                            loop_record<Harmonic<F, D>, q, q, D, d>()};

template <bool Out, std::uint8_t Pol>
constexpr UfuncLoopSpec kSphericalLoops[] = {loop_record<Spherical<Out, Pol, false, d>, q, q, D, d, d>(),
                                             loop_record<Spherical<Out, Pol, false, D>, q, q, D, D, d>()};

// The 0 for Pol is a filler: with Helicity true the polarization comes from input 5.
template <bool Out>
constexpr UfuncLoopSpec kHelicityLoops[] = {loop_record<Spherical<Out, 0, true, d>, q, q, D, d, d, q>(),
                                            loop_record<Spherical<Out, 0, true, D>, q, q, D, D, d, q>()};

// A single loop suffices, as no cylindrical input has separate real and complex variants; xrho is
// complex throughout, and kz, phi and z are real.
template <bool Out>
constexpr UfuncLoopSpec kCylMLoops[] = {loop_record<Cylindrical<Out, 0>, d, q, D, d, d>()};
template <bool Out>
constexpr UfuncLoopSpec kCylNLoops[] = {loop_record<Cylindrical<Out, 1>, d, q, D, d, d, D>()};
template <bool Out>
constexpr UfuncLoopSpec kCylALoops[] = {loop_record<Cylindrical<Out, 2>, d, q, D, d, d, D, q>()};

// The template argument true gives the singular waves and false the regular ones, whose names
// carry an r. Only sph_harm yields a scalar and lists where in its signature line; the rows with
// Vec3 output list out alone.
Ufuncs ufunc_list{Family::VectorWaves, {
    ufunc_row("sph_harm", kSphHarmLoops,
        "sph_harm(m, l, phi, theta, /, out=None, *, where=True)\n\n"
        "``Y_lm(theta, phi) = N_lm P_l^m(cos theta) exp(i m phi)``, the orthonormal spherical harmonic of order ``m`` "
        "and degree ``l`` with the Condon-Shortley phase, at the azimuth ``phi`` and the polar angle ``theta``; "
        "``0`` for ``|m| > l``.\n\n"
        "Mirrors ``nuvrel.special.sph_harm``.\n\n"
        "Differences from nuvrel: degrees up to 128; complex polar angles; ``ValueError`` for non-integer labels and "
        "non-finite input."),
    ufunc_row("vsh_X", kHarmonicLoops<vectorwaves::kX>,
        "vsh_X(l, m, theta, phi, /, out=None)\n\n"
        "``X_lm(theta, phi)``, the vector spherical harmonic tangent to the sphere of the ``M`` waves, in spherical "
        "components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsh_X``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("vsh_Y", kHarmonicLoops<vectorwaves::kY>,
        "vsh_Y(l, m, theta, phi, /, out=None)\n\n"
        "``Y_lm(theta, phi) = r_hat x X_lm(theta, phi)``, in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsh_Y``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("vsh_Z", kHarmonicLoops<vectorwaves::kZ>,
        "vsh_Z(l, m, theta, phi, /, out=None)\n\n"
        "``Z_lm(theta, phi) = i Y_lm(theta, phi) r_hat``, in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsh_Z``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("vsw_M", kSphericalLoops<true, 0>,
        "vsw_M(l, m, x, theta, phi, /, out=None)\n\n"
        "``M_lm(x, theta, phi) = h_l(x) X_lm(theta, phi)``, the singular vector spherical wave ``M`` at ``x = k r``, "
        "in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsw_M``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` at ``x = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("vsw_N", kSphericalLoops<true, 1>,
        "vsw_N(l, m, x, theta, phi, /, out=None)\n\n"
        "``N_lm(x, theta, phi)``, the curl of ``M_lm`` with respect to ``x = k r``: the singular vector spherical wave "
        "``N``, in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsw_N``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` at ``x = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("vsw_A", kHelicityLoops<true>,
        "vsw_A(l, m, x, theta, phi, p, /, out=None)\n\n"
        "``A_lm(x, theta, phi) = (N_lm +- M_lm) / sqrt(2)``, the singular vector spherical wave of helicity ``p`` "
        "(1 positive, 0 negative), in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsw_A``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` at ``x = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("vsw_rM", kSphericalLoops<false, 0>,
        "vsw_rM(l, m, x, theta, phi, /, out=None)\n\n"
        "``M_lm(x, theta, phi) = j_l(x) X_lm(theta, phi)``, the regular vector spherical wave ``M`` at ``x = k r``, "
        "in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsw_rM``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("vsw_rN", kSphericalLoops<false, 1>,
        "vsw_rN(l, m, x, theta, phi, /, out=None)\n\n"
        "``N_lm(x, theta, phi)``, the curl of ``M_lm`` with respect to ``x = k r``: the regular vector spherical wave "
        "``N``, in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsw_rN``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("vsw_rA", kHelicityLoops<false>,
        "vsw_rA(l, m, x, theta, phi, p, /, out=None)\n\n"
        "``A_lm(x, theta, phi) = (N_lm +- M_lm) / sqrt(2)``, the regular vector spherical wave of helicity ``p`` "
        "(1 positive, 0 negative), in spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``nuvrel.special.vsw_rA``.\n\n"
        "Differences from nuvrel: degrees up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("vcw_M", kCylMLoops<true>,
        "vcw_M(kz, m, xrho, phi, z, /, out=None)\n\n"
        "``M_kzm(xrho, phi, z)``, the singular vector cylindrical wave ``M`` built on ``H_m(xrho) exp(i (kz z + m "
        "phi))`` with ``xrho = k_rho rho``, in cylindrical components ``(rho, phi, z)``.\n\n"
        "Mirrors ``nuvrel.special.vcw_M``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("vcw_N", kCylNLoops<true>,
        "vcw_N(kz, m, xrho, phi, z, k, /, out=None)\n\n"
        "``N_kzm(xrho, phi, z)``, the curl of ``M_kzm`` divided by ``k``: the singular vector cylindrical wave ``N``, "
        "in cylindrical components ``(rho, phi, z)``.\n\n"
        "Mirrors ``nuvrel.special.vcw_N``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0`` and ``k = 0``, where nuvrel "
        "raises ``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("vcw_A", kCylALoops<true>,
        "vcw_A(kz, m, xrho, phi, z, k, pol, /, out=None)\n\n"
        "``A_kzm = (N_kzm +- M_kzm) / sqrt(2)``, the singular vector cylindrical wave of helicity ``pol`` (1 positive, "
        "0 negative), in cylindrical components ``(rho, phi, z)``.\n\n"
        "Mirrors ``nuvrel.special.vcw_A``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0`` and ``k = 0``, where nuvrel "
        "raises ``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("vcw_rM", kCylMLoops<false>,
        "vcw_rM(kz, m, xrho, phi, z, /, out=None)\n\n"
        "``M_kzm(xrho, phi, z)``, the regular vector cylindrical wave ``M`` built on ``J_m(xrho) exp(i (kz z + m "
        "phi))`` with ``xrho = k_rho rho``, in cylindrical components ``(rho, phi, z)``.\n\n"
        "Mirrors ``nuvrel.special.vcw_rM``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."),
    ufunc_row("vcw_rN", kCylNLoops<false>,
        "vcw_rN(kz, m, xrho, phi, z, k, /, out=None)\n\n"
        "``N_kzm(xrho, phi, z)``, the curl of ``M_kzm`` divided by ``k``: the regular vector cylindrical wave ``N``, "
        "in cylindrical components ``(rho, phi, z)``.\n\n"
        "Mirrors ``nuvrel.special.vcw_rN``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at ``k = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
    ufunc_row("vcw_rA", kCylALoops<false>,
        "vcw_rA(kz, m, xrho, phi, z, k, pol, /, out=None)\n\n"
        "``A_kzm = (N_kzm +- M_kzm) / sqrt(2)``, the regular vector cylindrical wave of helicity ``pol`` (1 positive, "
        "0 negative), in cylindrical components ``(rho, phi, z)``.\n\n"
        "Mirrors ``nuvrel.special.vcw_rA``.\n\n"
        "Differences from nuvrel: orders ``|m|`` up to 128; ``ValueError`` at ``k = 0``, where nuvrel raises "
        "``ZeroDivisionError``, and for non-finite input."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
