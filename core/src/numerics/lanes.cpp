/*
 * Picks the SIMD lane count from the CPU's features once per process.
 */
#include "nuvrel/numerics/lanes.hpp"

#include <cstdlib>
#include <cstring>

namespace nuvrel::numerics {

int lane_width() {
  static const int width = [] {
    __builtin_cpu_init();
    int w = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
    // The variable can only lower the detected width; 4 without AVX2, or another value, changes
    // nothing.
    if (const char* v = std::getenv("NUVREL_RS_LANES")) {
      if (std::strcmp(v, "2") == 0) w = 2;
      else if (std::strcmp(v, "4") == 0 && w >= 4) w = 4;
    }
    return w;
  }();
  return width;
}

}  // namespace nuvrel::numerics
