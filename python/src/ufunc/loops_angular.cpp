// Loops of the angular and Wigner ufuncs: lpmv, pi_fun, tau_fun, wigner3j,
// wignerd, wignersmalld.
#include "loop.hpp"
#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/sf/legendre.hpp"
#include "nuvrel/sf/wigner.hpp"
#include "nuvrel/sf/labels.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// Adapts the scalar kernels for associated Legendre functions and Wigner symbols to NumPy element
// loops. Each loop struct fixes its result type, input count and loop family, and its element
// function reads the inputs at index i and hands them to one kernel. The answer is a Result, so a
// refused argument travels back as an error rather than as a number. The constexpr arrays near the
// end pair these structs with input types, and ufunc_list ties the arrays to names and docstrings.
// An element depends on in and i alone, with no state carried from one to the next.
constexpr LoopFamily kAngularFamily{1024, true};

// Labels given as float64.
Result<std::int32_t> label(double x) { return sf::float_label(x); }

// DegreeArg is the input position of the degree, and the order is taken from the other of the
// first two, 1 - DegreeArg. For lpmv it is 1, so the degree comes from input 1 and the order from
// input 0; for pi_fun and tau_fun it is 0 and the roles swap. Other values would index outside
// that pair.
template <sf::AngularFunction F, int DegreeArg>
struct Angular {
  using Out = Complex;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kAngularFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    // lpmv takes (m, v, z), pi_fun and tau_fun (l, m, x).
    const double degree = in.get<double>(DegreeArg, i), order = in.get<double>(1 - DegreeArg, i);
    const Complex x = in.get<Complex>(2, i);
    return sf::angular_value(degree, order, x.re, x.im, F);
  }
};

// Real counterpart of Angular<AF::Legendre, 1>. A double result cannot hold a non-real value: for
// order 1 at z = 2 the factor sqrt(1 - z**2) is sqrt(-3), so such input has to end as an error
// here, while a complex z takes the other loop.
struct LpmvReal {
  using Out = double;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kAngularFamily;
  static Result<double> element(const Inputs& in, std::size_t i) {
    // The ufunc takes the order first but the kernel the degree, hence inputs 1, 0, 2: lpmv(1, 3,
    // 0.5) calls lpmv_real(3, 1, 0.5).
    return sf::lpmv_real(in.get<double>(1, i), in.get<double>(0, i), in.get<double>(2, i));
  }
};

struct Wigner3j {
  using Out = double;
  static constexpr int nin = 6;
  static constexpr LoopFamily family = kAngularFamily;
  static Result<double> element(const Inputs& in, std::size_t i) {
    std::int32_t j[6];
    for (int k = 0; k < 6; ++k) {
      // The first label that is refused ends the call, so with both j1 and m3 bad the error is the
      // one for j1, and the kernel sees only converted labels.
      NUVREL_ASSIGN(j[k], label(in.get<double>(k, i)));
    }
    return sf::wigner3j(j[0], j[1], j[2], j[3], j[4], j[5]);
  }
};

// The labels l, m, k of the Wigner D functions, inputs 0 to 2. A negative
// degree wraps far above 128, where the kernels refuse it.
struct DLabels {
  std::uint32_t l;
  std::int32_t m, k;
};
Result<DLabels> d_labels(const Inputs& in, std::size_t i) {
  NUVREL_ASSIGN(std::int32_t l, label(in.get<double>(0, i)));
  NUVREL_ASSIGN(std::int32_t m, label(in.get<double>(1, i)));
  NUVREL_ASSIGN(std::int32_t k, label(in.get<double>(2, i)));
  // The cast works modulo 2^32: l = -1 becomes 4294967295 and l = -260 becomes 4294967036. m and k
  // stay signed because negative values are valid for them.
  return DLabels{static_cast<std::uint32_t>(l), m, k};
}

struct WignerD {
  using Out = Complex;
  static constexpr int nin = 6;
  static constexpr LoopFamily family = kAngularFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    NUVREL_ASSIGN(DLabels d, d_labels(in, i));
    // Inputs 3, 4 and 5 are phi, theta and psi; all have the same type, so a swapped pair would
    // still compile.
    return sf::wigner::big_d(d.l, d.m, d.k, in.get<Complex>(3, i), in.get<Complex>(4, i), in.get<Complex>(5, i));
  }
};

struct WignerSmallD {
  using Out = Complex;
  static constexpr int nin = 4;
  static constexpr LoopFamily family = kAngularFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    NUVREL_ASSIGN(DLabels d, d_labels(in, i));
    return sf::wigner::small_d(d.l, d.m, d.k, in.get<Complex>(3, i));
  }
};

using AF = sf::AngularFunction;
// NumPy takes the first loop to which the arguments can be cast safely, so the real record has to
// stand first. Float and integer z then keep a double result; in the reverse order they would
// match the complex loop and come out as complex128.
constexpr UfuncLoopSpec kLpmvLoops[] = {
    loop_record<LpmvReal, double, double, double>(),
    loop_record<Angular<AF::Legendre, 1>, double, double, Complex>(),
};
constexpr UfuncLoopSpec kPiLoops[] = {loop_record<Angular<AF::Pi, 0>, double, double, Complex>()};
constexpr UfuncLoopSpec kTauLoops[] = {loop_record<Angular<AF::Tau, 0>, double, double, Complex>()};
constexpr UfuncLoopSpec kWigner3jLoops[] = {
    loop_record<Wigner3j, double, double, double, double, double, double>()};
constexpr UfuncLoopSpec kWignerDLoops[] = {
    loop_record<WignerD, double, double, double, Complex, Complex, Complex>()};
constexpr UfuncLoopSpec kWignerSmallDLoops[] = {loop_record<WignerSmallD, double, double, double, Complex>()};

Ufuncs ufunc_list{Family::Angular, {
    ufunc_row("lpmv", kLpmvLoops,
        "lpmv(m, v, z, /, out=None, *, where=True)\n\n"
        "``P_v^m(z)``, the associated Legendre function of order ``m`` and degree ``v``, with the branch cut at "
        "real ``|z| > 1``.\n\n"
        "Mirrors ``nuvrel.special.lpmv``.\n\n"
        "Differences from nuvrel: real arguments give real results and ``ValueError`` where the value is not real "
        "(odd orders at ``|z| > 1``); complex ``z`` gives the continuation; real degrees for real ``z`` in "
        "``[-1, 1]``, integer degrees elsewhere. The result is ``0`` for a degree below the order, ``v < |m|``, by "
        "convention also for a non-integer degree (where ``P_v^m`` itself is not zero); ``ValueError`` for "
        "non-finite input and for degrees or orders outside the supported range."),
    ufunc_row("pi_fun", kPiLoops,
        "pi_fun(l, m, x, /, out=None, *, where=True)\n\n"
        "``pi_lm(x) = m P_l^m(x) / sqrt(1 - x**2)``, the angular function of the vector spherical harmonics.\n\n"
        "Mirrors ``nuvrel.special.pi_fun``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``x``; the limit at ``x = +-1``; ``ValueError`` for "
        "non-finite input and for degrees or orders outside the supported range."),
    ufunc_row("tau_fun", kTauLoops,
        "tau_fun(l, m, x, /, out=None, *, where=True)\n\n"
        "``tau_lm(x) = d P_l^m(cos t) / dt`` at ``x = cos t``, the angular function of the vector spherical "
        "harmonics.\n\n"
        "Mirrors ``nuvrel.special.tau_fun``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``x``; the limit at ``x = +-1``; ``ValueError`` for "
        "non-finite input and for degrees or orders outside the supported range."),
    ufunc_row("wignersmalld", kWignerSmallDLoops,
        "wignersmalld(l, m, k, theta, /, out=None, *, where=True)\n\n"
        "``d^l_mk(theta)``, the Wigner small-d function, for complex ``theta``.\n\n"
        "Mirrors ``nuvrel.special.wignersmalld``.\n\n"
        "Differences from nuvrel: integer labels of magnitude at most 260 and degrees up to 128; ``ValueError`` for "
        "other labels and for a non-finite angle."),
    ufunc_row("wignerd", kWignerDLoops,
        "wignerd(l, m, k, phi, theta, psi, /, out=None, *, where=True)\n\n"
        "``D^l_mk(phi, theta, psi) = exp(-i m phi) d^l_mk(theta) exp(-i k psi)``, the Wigner D function, for complex "
        "angles.\n\n"
        "Mirrors ``nuvrel.special.wignerd``.\n\n"
        "Differences from nuvrel: integer labels of magnitude at most 260 and degrees up to 128; ``ValueError`` for "
        "other labels and for non-finite angles."),
    ufunc_row("wigner3j", kWigner3jLoops,
        "wigner3j(j1, j2, j3, m1, m2, m3, /, out=None, *, where=True)\n\n"
        "The Wigner 3j symbol ``(j1 j2 j3; m1 m2 m3)``; 0 where the selection rules forbid it.\n\n"
        "Mirrors ``nuvrel.special.wigner3j``.\n\n"
        "Differences from nuvrel: integer labels of magnitude at most 260; ``ValueError`` for other labels."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
