// Test-only: reads the vector tables under testdata/crypto (made by make_vectors.sh), shared by
// the crypto package's tests and the script library's. Include only from *_test.cpp files, which
// are built with TAVIK_SOURCE_DIR.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::crypto::testing {

// Rows of tab-separated cells; a trailing tab makes a last empty cell.
inline std::vector<std::vector<std::string>> ReadTable(const std::string& name) {
  std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/testdata/crypto/" + name);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
    if (!line.empty() && line.back() == '\t') cells.emplace_back();
    rows.push_back(cells);
  }
  return rows;
}

// Bytes of a hex text the tables hold (well formed by construction).
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace tavik::crypto::testing
