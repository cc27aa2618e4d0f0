/*
 * Picks the estimator for a track's codec and words a refusal when the estimate is more than the
 * input's size allows. setup_cost yields the estimate, and setup_refusal hands it with an empty
 * qualifier to over_budget, which makes the comparison. No state is kept between calls, so an
 * estimate can be checked against any input size.
 */
#include "media/audio/codec_setup/setup_budget.h"

#include "media/audio/codec_setup/alac_setup.h"
#include "media/audio/codec_setup/opus_setup.h"
#include "media/audio/codec_setup/vorbis_setup.h"
#include "media/audio/common/input_budget.h"

namespace wkz::media::codec_setup {

SetupCost setup_cost(AVCodecID codec, std::span<const uint8_t> extradata) {
  switch (codec) {
    case AV_CODEC_ID_VORBIS: return vorbis_setup_cost(extradata);
    case AV_CODEC_ID_OPUS: return opus_setup_cost(extradata);
    case AV_CODEC_ID_ALAC: return alac_setup_cost(extradata);
    default: return {};
  }
}

std::optional<std::string> setup_refusal(const SetupCost& cost, size_t input_bytes) {
  return over_budget(cost.what, cost.bytes, "", input_bytes);
}

std::optional<std::string> over_budget(std::string_view what, uint64_t bytes, std::string_view qualifier,
                                       size_t input_bytes) {
  const uint64_t allowed = max_built_bytes(input_bytes);
  // An exact match passes: 1 MiB of input allows 64 + 128 = 192 MiB.
  if (bytes <= allowed) return std::nullopt;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return "the " + std::string(what) + " would take the decoder about " + std::to_string(bytes / kMiB) + " MiB" +
         std::string(qualifier) + ", more than the " + std::to_string(allowed / kMiB) + " MiB that " +
         std::to_string(input_bytes) + " bytes of input allow";
}

}  // namespace wkz::media::codec_setup
