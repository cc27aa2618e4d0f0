// Shared helpers of the tokenizer tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace wkz::tokenizers::testing {

// Binary mode keeps line endings as stored; a file that cannot be opened gives an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Read on the first call, then shared by later callers.
inline const std::string& o200k_rank_text() {
  static const std::string text = read_file(std::string(WKZ_SOURCE_DIR) + "/python/wkz_renderers/data/o200k_base.tiktoken");
  return text;
}

}  // namespace wkz::tokenizers::testing
