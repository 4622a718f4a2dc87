// Reads "what order n zre zim" lines and prints the order sequences that the
// other modules use, one value per line ("ok re im" or "err text"), then
// "end". what: seq0..seq3 (bessel::sequence of that kind from order, n
// values), hseq (spherical_hankel_sequence from order to order + n - 1),
// rad0 / rad1 (spherical_radial_sequence to degree n, regular / singular:
// f then df per degree). Built and driven by sf_audit.py --families sequence.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "nuvrel/sf/bessel.hpp"

using nuvrel::Complex;
namespace sf = nuvrel::sf;

namespace {

void put(const Complex& v) { std::printf("ok %.17g %.17g\n", v.re, v.im); }

template <class R>
void put_all(const R& r, long n) {
  if (!r.ok()) {
    for (long j = 0; j < n; ++j) std::printf("err %s\n", r.error().fmt().c_str());
    return;
  }
  for (long j = 0; j < n; ++j) put((*r)[j]);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream s(line);
    std::string what;
    double order = 0, zr = 0, zi = 0;
    long n = 0;
    s >> what >> order >> n >> zr >> zi;
    const Complex z{zr, zi};
    if (what.size() == 4 && what.rfind("seq", 0) == 0) {
      put_all(sf::bessel::sequence(static_cast<std::uint8_t>(what[3] - '0'), order, z, n), n);
    } else if (what == "hseq") {
      const auto first = static_cast<std::uint32_t>(order);
      put_all(sf::bessel::spherical_hankel_sequence(first, first + static_cast<std::uint32_t>(n) - 1, z), n);
    } else if (what == "rad0" || what == "rad1") {
      for (const auto& r : sf::spherical_radial_sequence(static_cast<std::uint32_t>(n), z, what == "rad1")) {
        if (!r.ok()) {
          std::printf("err %s\nerr %s\n", r.error().fmt().c_str(), r.error().fmt().c_str());
        } else {
          put(r->f);
          put(r->df);
        }
      }
    }
    std::printf("end\n");
    std::fflush(stdout);
  }
}
