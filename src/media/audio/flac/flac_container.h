// Native FLAC: the total its STREAMINFO block states.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media/audio/container_rules.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> flac_preread(std::span<const uint8_t> bytes);
std::optional<std::string> flac_fault(const DecodedTrack& track);

}  // namespace wkz::media
