// RIFF/WAVE (and RIFX, RF64, BW64): the frame count its chunks state, the
// chunk sizes and open-ended data chunks its reader is shown in another form
// (see riff_chunks.h), big-endian samples, and the blocks of its block codecs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media/audio/container_rules.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> wav_preread(std::span<const uint8_t> bytes);
std::optional<std::string> wav_fault(const DecodedTrack& track);

}  // namespace wkz::media
