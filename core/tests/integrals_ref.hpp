// Reference tables of the incomplete gamma and Kambe tests: whitespace-
// separated numbers, one case a line (see data/make_incgamma_kambe.py).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nuvrel/numerics/complex.hpp"

namespace nuvrel::testing {

inline std::vector<std::vector<double>> read_ref_table(const std::string& name) {
  std::vector<std::vector<double>> rows;
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::vector<double> row;
    std::string tok;
    // strtod keeps the sign of -0.0, which selects the side of a branch cut.
    while (s >> tok) row.push_back(std::strtod(tok.c_str(), nullptr));
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string sci(double v) {
  std::ostringstream s;
  s.precision(3);
  s << std::scientific << v;
  return s.str();
}

inline double rel_error(Complex got, Complex want) { return abs(got - want) / abs(want); }

}  // namespace nuvrel::testing
