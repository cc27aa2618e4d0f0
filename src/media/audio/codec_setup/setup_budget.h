// Set-up data held to a budget before a decoder opens: what the chosen
// track's extradata would make its decoder allocate, against the same
// allowance the MP4 reader's index has (common/input_budget.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace wkz::media::codec_setup {

// Why the set-up data of a `codec` track is refused, or none. Codecs whose
// decoders take a bounded amount whatever their set-up data states (AAC,
// FLAC, MPEG audio, PCM, ADPCM, GSM) are not read.
std::optional<std::string> setup_refusal(AVCodecID codec, std::span<const uint8_t> extradata, size_t input_bytes);

}  // namespace wkz::media::codec_setup
