// Set-up data held to a budget before a decoder opens: what the chosen
// track's extradata would make its decoder allocate, against the same
// allowance the MP4 reader's index has (common/input_budget.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "media/audio/codec_setup/setup_cost.h"

namespace wkz::media::codec_setup {

// What the set-up data of a `codec` track would make its decoder allocate.
// Codecs whose decoders take a bounded amount whatever their set-up data
// states (AAC, FLAC, MPEG audio, PCM, ADPCM, GSM) are not read: they cost
// nothing here.
SetupCost setup_cost(AVCodecID codec, std::span<const uint8_t> extradata);

// Why `cost` is refused for an input of `input_bytes`, or none.
std::optional<std::string> setup_refusal(const SetupCost& cost, size_t input_bytes);

// The refusal of set-up data described by `what` that would take the decoder
// `bytes` in all, `qualifier` following the amount, where `input_bytes` allow
// less; none where they allow it.
std::optional<std::string> over_budget(std::string_view what, uint64_t bytes, std::string_view qualifier,
                                       size_t input_bytes);

}  // namespace wkz::media::codec_setup
