// Reads a whitespace-separated table of numbers from the test data directory;
// lines starting with '#' are comments. strtod reads inf and nan as well.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nuvrel::testing {

inline std::vector<std::vector<double>> read_table(const std::string& name) {
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/" + name);
  std::vector<std::vector<double>> rows;
  std::string line, token;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::vector<double> row;
    while (ls >> token) row.push_back(std::strtod(token.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace nuvrel::testing
