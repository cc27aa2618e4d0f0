/*
 * Reads big-endian fields at fixed offsets and multiplies them into a byte count with a
 * description.
 */
#include "media/audio/codec_setup/alac_setup.h"

#include <algorithm>

namespace wkz::media::codec_setup {

SetupCost alac_setup_cost(std::span<const uint8_t> extradata) {
  if (extradata.size() < 36) return {};
  const uint32_t frame_length = static_cast<uint32_t>(extradata[12]) << 24 | extradata[13] << 16 |
                                extradata[14] << 8 | extradata[15];
  if (frame_length == 0 || frame_length > 4096u * 4096u) return {};
  const unsigned sample_size = extradata[17];
  const unsigned channels = std::min<unsigned>(extradata[21], 2);
  const uint64_t buffers = sample_size > 16 ? 2 : 3;
  // 4096 samples of 16-bit stereo take 4096 * 4 * 3 * 2 = 98,304 bytes; widening frame_length
  // first keeps the product in 64 bits.
  return SetupCost{uint64_t{frame_length} * sizeof(int32_t) * buffers * channels,
                   "ALAC configuration of " + std::to_string(frame_length) + " samples per frame"};
}

}  // namespace wkz::media::codec_setup
