// The memory FFmpeg's Opus decoder takes for a track's identification header
// (OpusHead, or MP4's dOps as FFmpeg restates it): a whole decoder per
// stream the channel mapping states, up to 255.
#pragma once

#include <cstdint>
#include <span>

#include "media/audio/codec_setup/setup_cost.h"

namespace wkz::media::codec_setup {

// What one stream's decoder takes when it opens (SILK and CELT state, their
// transforms, a resampler and delay buffers), measured with FFmpeg 5.1 on
// 255-stream tracks, rounded up.
inline constexpr uint64_t kOpusStreamBytes = uint64_t{256} << 10;

// Nothing for a header too short to state streams (the decoder takes one).
SetupCost opus_setup_cost(std::span<const uint8_t> extradata);

}  // namespace wkz::media::codec_setup
