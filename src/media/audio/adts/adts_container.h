// ADTS AAC: a stream of frames that each state their length, with ID3v2 tags
// allowed between them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/audio/common/byte_patch.h"
#include "media/audio/container_rules.h"

namespace wkz::media {

// The patches that skip the ID3v2 tags at the start of `bytes` and those the
// AAC reader would meet between its frames, where it parses a tag it finds
// in place of the next frame (see skip_id3v2_tag).
std::vector<BytePatch> adts_id3v2_tag_patches(std::span<const uint8_t> bytes);

std::expected<ContainerPreread, std::string> adts_preread(std::span<const uint8_t> bytes);
std::optional<std::string> adts_fault(const DecodedTrack& track);

}  // namespace wkz::media
