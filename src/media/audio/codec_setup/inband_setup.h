// Set-up data that a track's packets carry again. FFmpeg's Vorbis decoder
// takes a packet that begins with an identification header as the start of a
// new stream: it frees its tables and builds them again from the next set-up
// header packet, whatever the track's extradata stated. Each rebuild counts
// toward the same budget as the extradata's set-up, together with it, so a
// track of many header packets, or of one large one, costs no more than the
// input allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace wkz::media::codec_setup {

class InbandSetupCheck {
 public:
  // `setup_bytes`: what the track's own set-up data takes (setup_cost).
  InbandSetupCheck(AVCodecID codec, uint64_t setup_bytes, size_t input_bytes);

  // Why the decoder must not be handed `packet`, or none.
  std::optional<std::string> refusal(std::span<const uint8_t> packet);

 private:
  bool vorbis_ = false;
  size_t input_bytes_ = 0;
  uint64_t built_ = 0;
  // The identification header of the rebuild under way, empty when none is,
  // and what it takes alone.
  std::vector<uint8_t> identification_;
  uint64_t identification_bytes_ = 0;
};

}  // namespace wkz::media::codec_setup
