// Reads a whitespace-separated table of numbers from the test data directory;
// lines starting with '#' are comments. strtod reads inf and nan as well.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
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

// The rows of a table whose lines open with a word naming their kind: that
// word, then the numbers.
inline std::vector<std::pair<std::string, std::vector<double>>> read_named_table(const std::string& name) {
  std::ifstream in(std::string(NUVREL_TEST_DATA) + "/" + name);
  std::vector<std::pair<std::string, std::vector<double>>> rows;
  std::string line, token;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::pair<std::string, std::vector<double>> row;
    ls >> row.first;
    while (ls >> token) row.second.push_back(std::strtod(token.c_str(), nullptr));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nuvrel::testing
