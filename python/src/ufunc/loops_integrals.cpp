// Loops of the incomplete gamma and Kambe integral ufuncs.
#include <cmath>

#include "loop.hpp"
#include "nuvrel/numerics/integer.hpp"
#include "nuvrel/sf/integrals/incgamma.hpp"
#include "nuvrel/sf/integrals/kambe.hpp"
#include "nuvrel/sf/labels.hpp"
#include "tables.hpp"

namespace nuvrel::py::ufunc {

namespace {

// Evaluates two special functions element by element for NumPy, the upper incomplete gamma
// function and the Kambe integral, with complex results even for real arguments. Each struct reads
// its operands by position and passes them to the core, whose value or error it returns. The loop
// records bind a struct to its input types, and the list at the end joins them to names and
// docstrings.
constexpr LoopFamily kIntegralFamily{1024, true};

struct Incgamma {
  using Out = Complex;
  static constexpr int nin = 2;
  static constexpr LoopFamily family = kIntegralFamily;
  // The degree stays a double because half-integer values such as 0.5 are valid; the Kambe order
  // below has to become an int32.
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    return sf::incgamma_element(in.get<double>(0, i), in.get<Complex>(1, i));
  }
};

struct Intkambe {
  using Out = Complex;
  static constexpr int nin = 3;
  static constexpr LoopFamily family = kIntegralFamily;
  static Result<Complex> element(const Inputs& in, std::size_t i) {
    NUVREL_ASSIGN(const std::int32_t n, sf::float_label(in.get<double>(0, i)));
    return sf::intkambe_element(n, in.get<Complex>(1, i), in.get<Complex>(2, i));
  }
  // One odd (or non-integer) order for all elements makes every element
  // costly enough to split from 8 elements on.
  static std::size_t parallel_min(const Inputs& in, npy_intp n) {
    // Step 0 means one broadcast order, so its first value holds for the whole call; n >= 1 keeps
    // an empty call from reading it. fmod keeps the sign: order -3 gives -1 and counts as odd,
    // while order 4 gives 0 and falls through to the family's minimum.
    if (n >= 1 && in.steps[0] == 0 && std::fmod(in.get<double>(0, 0), 2.0) != 0.0) return 8;
    return family.parallel_min;
  }
};

constexpr UfuncLoopSpec kIncgammaLoops[] = {loop_record<Incgamma, double, Complex>()};
constexpr UfuncLoopSpec kIntkambeLoops[] = {loop_record<Intkambe, double, Complex, Complex>()};

Ufuncs ufunc_list{Family::Integrals, {
    ufunc_row("incgamma", kIncgammaLoops,
        "incgamma(l, z, /, out=None, *, where=True)\n\n"
        "``Gamma(l, z)``, the upper incomplete gamma function of integer or half-integer degree ``l``, with the branch "
        "cut on the negative real axis.\n\n"
        "Mirrors ``nuvrel.special.incgamma``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``z``, with the principal-branch value (``arg z = "
        "pi``) at ``z < 0``, where nuvrel returns NaN for half-integer ``l`` and for ``l <= 0``; ``|l|`` up to 128; "
        "``ValueError`` for non-finite ``z``."),
    ufunc_row("intkambe", kIntkambeLoops,
        "intkambe(n, z, eta, /, out=None, *, where=True)\n\n"
        "``I_n(z, eta)``, the integral of ``t**n exp(-z**2 t**2 / 2 + 1 / (2 t**2))`` over ``t`` from ``eta`` to "
        "infinity: the Kambe integral of the Ewald lattice sums.\n\n"
        "Mirrors ``nuvrel.special.intkambe``.\n\n"
        "Differences from nuvrel: complex128 results also for real ``z`` and ``eta``; ``|n|`` up to 260; "
        "``ValueError`` for non-finite input."),
}};

}  // namespace

}  // namespace nuvrel::py::ufunc
