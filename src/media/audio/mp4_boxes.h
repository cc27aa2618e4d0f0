// The top-level boxes of an MP4/QuickTime file. FFmpeg's MP4 reader accepts a
// file whose last box is cut short when the sample data it needs is whole.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wkz::media {

// Checks that each top-level box of `bytes` fits in them; the error describes
// the first box that runs past the end.
std::expected<void, std::string> check_mp4_boxes(std::span<const uint8_t> bytes);

}  // namespace wkz::media
