// The memory FFmpeg's Vorbis decoder takes for a track's headers: the
// identification header's per-channel buffers, and in the set-up header each
// codebook's vectors and lookup tables, each floor's maps and each residue's
// classification buffer.
#pragma once

#include <cstdint>
#include <span>

#include "media/audio/codec_setup/setup_cost.h"

namespace wkz::media::codec_setup {

// `extradata` holds the three headers as a Vorbis track states them: laced
// (Ogg and Matroska) or each behind a 16-bit size. Headers the decoder would
// refuse count up to the point where it stops reading them; extradata that is
// no Vorbis headers at all costs nothing here (the decoder refuses it).
SetupCost vorbis_setup_cost(std::span<const uint8_t> extradata);

// The same for an identification header and a set-up header given apart, as
// packets of a track carry them.
SetupCost vorbis_headers_cost(std::span<const uint8_t> identification, std::span<const uint8_t> setup);

}  // namespace wkz::media::codec_setup
