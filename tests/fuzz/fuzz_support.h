// Small helpers shared by the fuzz targets: a failed check prints what broke
// and aborts (libFuzzer saves the input), and the input is read front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace wkz::fuzzing {

[[noreturn]] inline void fail(std::string_view where, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(where.size()), where.data(), static_cast<int>(what.size()),
               what.data());
  std::abort();
}

inline void check(bool ok, std::string_view where, std::string_view what) {
  if (!ok) fail(where, what);
}

// Reads the input from the front; reads past the end give zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : bytes_(data, size) {}

  uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  uint32_t u32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{byte()} << (8 * i);
    return value;
  }
  size_t remaining() const { return bytes_.size() - at_; }
  std::span<const uint8_t> rest() const { return bytes_.subspan(at_); }
  std::string_view rest_text() const {
    return {reinterpret_cast<const char*>(bytes_.data() + at_), bytes_.size() - at_};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Seeds are written only when the environment names a directory (see
// README.md); a normal fuzzing run never writes them.
inline const char* seed_directory() { return std::getenv("WKZ_FUZZ_WRITE_SEEDS"); }

inline void write_seed(const std::string& name, std::string_view bytes) {
  std::filesystem::path dir(seed_directory());
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace wkz::fuzzing
