// Loads libtorch_cpu.so from the project's virtual environment into the test
// process, as importing torch does for the module: the module never loads it
// itself, it attaches to the one already resident.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace wkz::test {

// True once libtorch is resident; false when the virtual environment holds
// none, so that the tests that need it can skip.
inline bool load_venv_libtorch() {
  static const bool loaded = [] {
    const std::filesystem::path lib_dir = std::filesystem::path(WKZ_SOURCE_DIR) / ".venv" / "lib";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(lib_dir, ec)) {
      const auto candidate = entry.path() / "site-packages" / "torch" / "lib" / "libtorch_cpu.so";
      if (std::filesystem::exists(candidate) && dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL)) return true;
    }
    return false;
  }();
  return loaded;
}

}  // namespace wkz::test
