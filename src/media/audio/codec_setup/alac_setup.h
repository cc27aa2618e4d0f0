// The memory FFmpeg's ALAC decoder takes for a track's configuration: three
// buffers of 32-bit samples (two above 16 bits) for each of up to two
// channels, as long as the frame length it states.
#pragma once

#include <cstdint>
#include <span>

#include "media/audio/codec_setup/setup_cost.h"

namespace wkz::media::codec_setup {

// `extradata` as FFmpeg holds it: an 'alac' box (size, type, version) and the
// 24-byte configuration. Nothing where the decoder refuses the configuration.
SetupCost alac_setup_cost(std::span<const uint8_t> extradata);

}  // namespace wkz::media::codec_setup
