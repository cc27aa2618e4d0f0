// MP4 and QuickTime: the sample tables and what the reader builds from their
// counts, refused past the input's size before the reader reads them (see
// mp4_boxes.h and mp4_reader_load.h), and the top-level boxes fitting the
// bytes.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media/audio/container_rules.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> mp4_preread(std::span<const uint8_t> bytes);
std::optional<std::string> mp4_fault(const DecodedTrack& track);

}  // namespace wkz::media
