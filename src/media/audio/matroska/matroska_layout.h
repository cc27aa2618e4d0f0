// A walk over the top of a Matroska/WebM file's element tree. FFmpeg's
// Matroska reader stops quietly at a cut element and resynchronises past a
// damaged one, so damage there would otherwise read as shorter audio.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace wkz::media {

struct MatroskaLayout {
  // The segment's stated duration in seconds, when it states one.
  std::optional<double> duration_seconds;
};

// Checks that the first segment and each element directly inside it fit in
// `bytes`, and that every such element which starts with a CRC-32 element
// matches it. The walk stops at an element of unknown size (a live
// recording), which cannot be stepped over. The error describes the first
// fault.
std::expected<MatroskaLayout, std::string> check_matroska_layout(std::span<const uint8_t> bytes);

}  // namespace wkz::media
