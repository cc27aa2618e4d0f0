#include "media/audio/codec_setup/setup_budget.h"

#include "media/audio/codec_setup/alac_setup.h"
#include "media/audio/codec_setup/opus_setup.h"
#include "media/audio/codec_setup/vorbis_setup.h"
#include "media/audio/common/input_budget.h"

namespace wkz::media::codec_setup {

std::optional<std::string> setup_refusal(AVCodecID codec, std::span<const uint8_t> extradata, size_t input_bytes) {
  SetupCost cost;
  switch (codec) {
    case AV_CODEC_ID_VORBIS: cost = vorbis_setup_cost(extradata); break;
    case AV_CODEC_ID_OPUS: cost = opus_setup_cost(extradata); break;
    case AV_CODEC_ID_ALAC: cost = alac_setup_cost(extradata); break;
    default: return std::nullopt;
  }
  const uint64_t allowed = max_built_bytes(input_bytes);
  if (cost.bytes <= allowed) return std::nullopt;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return "the " + cost.what + " would take the decoder about " + std::to_string(cost.bytes / kMiB) +
         " MiB, more than the " + std::to_string(allowed / kMiB) + " MiB that " + std::to_string(input_bytes) +
         " bytes of input allow";
}

}  // namespace wkz::media::codec_setup
