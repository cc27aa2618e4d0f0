#include "media/audio/codec_setup/opus_setup.h"

namespace wkz::media::codec_setup {

SetupCost opus_setup_cost(std::span<const uint8_t> extradata) {
  // OpusHead: magic (8), version, channels, pre-skip (2), rate (4), gain (2),
  // mapping family, then for a family other than 0 the stream count.
  unsigned streams = 1;
  if (extradata.size() >= 21 && extradata[18] != 0) streams = extradata[19];
  return SetupCost{uint64_t{streams} * kOpusStreamBytes,
                   "Opus channel mapping of " + std::to_string(streams) + " streams"};
}

}  // namespace wkz::media::codec_setup
