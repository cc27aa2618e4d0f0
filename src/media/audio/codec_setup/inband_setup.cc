#include "media/audio/codec_setup/inband_setup.h"

#include "media/audio/codec_setup/vorbis_setup.h"
#include "media/audio/common/input_budget.h"

namespace wkz::media::codec_setup {
namespace {

// vorbis_decode_frame's test for a header packet of `type`.
bool is_vorbis_header_packet(std::span<const uint8_t> packet, uint8_t type) {
  return packet.size() > 7 && packet[0] == type;
}

}  // namespace

InbandSetupCheck::InbandSetupCheck(AVCodecID codec, std::span<const uint8_t> extradata, size_t input_bytes)
    : vorbis_(codec == AV_CODEC_ID_VORBIS), input_bytes_(input_bytes), allowed_(max_built_bytes(input_bytes)) {
  if (vorbis_) built_ = vorbis_setup_cost(extradata).bytes;
}

std::optional<std::string> InbandSetupCheck::refusal(std::span<const uint8_t> packet) {
  if (!vorbis_) return std::nullopt;
  if (is_vorbis_header_packet(packet, 1)) {
    identification_.assign(packet.begin(), packet.end());
    built_ += vorbis_headers_cost(identification_, {}).bytes;
  } else if (is_vorbis_header_packet(packet, 5) && !identification_.empty()) {
    const SetupCost id_only = vorbis_headers_cost(identification_, {});
    const SetupCost whole = vorbis_headers_cost(identification_, packet);
    built_ += whole.bytes - id_only.bytes;
    identification_.clear();
  } else {
    return std::nullopt;
  }
  if (built_ <= allowed_) return std::nullopt;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return "the Vorbis headers that the track's packets carry again would take the decoder about " +
         std::to_string(built_ / kMiB) + " MiB in all, more than the " + std::to_string(allowed_ / kMiB) +
         " MiB that " + std::to_string(input_bytes_) + " bytes of input allow";
}

}  // namespace wkz::media::codec_setup
