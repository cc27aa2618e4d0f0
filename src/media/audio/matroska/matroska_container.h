// Matroska and WebM: what the tracks' content compression inflates to (see
// content_compression.h), the layout of the segment's top elements and the
// duration the segment states (see matroska_layout.h).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media/audio/container_rules.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> matroska_preread(std::span<const uint8_t> bytes);
std::optional<std::string> matroska_fault(const DecodedTrack& track);

}  // namespace wkz::media
