// Reading whole files, for the native benchmarks.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace wkz::bench {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace wkz::bench
