// A few bytes of the input shown to FFmpeg's container readers in place of
// the stored ones, where a stored header field would lead a reader astray.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wkz::media {

struct BytePatch {
  size_t offset = 0;
  std::array<uint8_t, 4> bytes{};
};

}  // namespace wkz::media
