// MPEG audio (layers 1 to 3): the frame count an Xing/Info frame states, and
// the last frame of a cut file, which FFmpeg's reader hands on as if whole.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media/audio/container_rules.h"

namespace wkz::media {

// True when `packet` is an MPEG audio frame shorter than its header states:
// the last frame of a cut MP3 file, which FFmpeg decodes as if whole.
bool is_cut_mpeg_audio_frame(std::span<const uint8_t> packet);

std::expected<ContainerPreread, std::string> mp3_preread(std::span<const uint8_t> bytes);
std::optional<std::string> mp3_fault(const DecodedTrack& track);

}  // namespace wkz::media
