// Ogg: its pages end to end, and the duration its last granule position
// states (see ogg_pages.h).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media/audio/container_rules.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> ogg_preread(std::span<const uint8_t> bytes);
std::optional<std::string> ogg_fault(const DecodedTrack& track);

}  // namespace wkz::media
