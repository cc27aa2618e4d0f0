/*
 * Keeps a running total of Vorbis table bytes, starting from the track's own set-up, and tests it
 * against the budget after each header it counts. Packets must come in stream order, since a
 * set-up header is costed together with the identification header held before it.
 */
#include "media/audio/codec_setup/inband_setup.h"

#include "media/audio/codec_setup/setup_budget.h"
#include "media/audio/codec_setup/vorbis_setup.h"

namespace wkz::media::codec_setup {
namespace {

// vorbis_decode_frame's test for a header packet of `type`.
bool is_vorbis_header_packet(std::span<const uint8_t> packet, uint8_t type) {
  return packet.size() > 7 && packet[0] == type;
}

}  // namespace

InbandSetupCheck::InbandSetupCheck(AVCodecID codec, uint64_t setup_bytes, size_t input_bytes)
    : vorbis_(codec == AV_CODEC_ID_VORBIS), input_bytes_(input_bytes), built_(setup_bytes) {}

std::optional<std::string> InbandSetupCheck::refusal(std::span<const uint8_t> packet) {
  if (!vorbis_) return std::nullopt;
  if (is_vorbis_header_packet(packet, 1)) {
    identification_.assign(packet.begin(), packet.end());
    identification_bytes_ = vorbis_headers_cost(identification_, {}).bytes;
    // Two identification headers in a row each add their cost; the later one replaces the earlier.
    built_ += identification_bytes_;
  } else if (is_vorbis_header_packet(packet, 5) && !identification_.empty()) {
    // What the set-up header adds to the identification header counted above.
    built_ += vorbis_headers_cost(identification_, packet).bytes - identification_bytes_;
    // With none held, a repeated set-up header falls to the last branch and adds nothing.
    identification_.clear();
  } else {
    return std::nullopt;
  }
  return over_budget("Vorbis headers that the track's packets carry again", built_, " in all", input_bytes_);
}

}  // namespace wkz::media::codec_setup
