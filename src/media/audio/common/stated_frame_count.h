// A frame count that an audio container states for its stream.
#pragma once

#include <cstdint>

namespace wkz::media {

struct StatedFrameCount {
  int64_t frames = 0;
  // True for a compressed WAV's fact chunk, which counts the samples of the
  // audio; writers pad the last block to its full size, and it decodes whole.
  bool last_block_padded = false;
};

}  // namespace wkz::media
