#include "nuvrel/sf/integrals/erfc.hpp"

// libcerf's C interface, declared here with GCC's complex type so that its
// header (which pulls in <complex.h> and with it std::complex) stays out.
extern "C" {
__complex__ double cerfc(__complex__ double z);
__complex__ double cerfcx(__complex__ double z);
__complex__ double w_of_z(__complex__ double z);
}

namespace nuvrel::sf {
namespace {

__complex__ double to_c(Complex z) {
  __complex__ double c;
  __real__ c = z.re;
  __imag__ c = z.im;
  return c;
}

Complex from_c(__complex__ double c) { return {__real__ c, __imag__ c}; }

}  // namespace

Complex erfc(Complex z) { return from_c(cerfc(to_c(z))); }
Complex erfcx(Complex z) { return from_c(cerfcx(to_c(z))); }
Complex faddeeva_w(Complex z) { return from_c(w_of_z(to_c(z))); }

}  // namespace nuvrel::sf
