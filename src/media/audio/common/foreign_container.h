// The name of a container the decoder does not read, told by its signature.
// The module's FFmpeg holds only the readers of the accepted containers, so
// its probe cannot name any other; a file of a well-known other container is
// told apart here, so that its refusal says what it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wkz::media {

// The name FFmpeg gives the container whose signature `bytes` start with
// ("aiff", "mpegts", ...), or none when they start with no signature known.
std::optional<std::string_view> foreign_container_name(std::span<const uint8_t> bytes);

}  // namespace wkz::media
