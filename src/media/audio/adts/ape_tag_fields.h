// The APE tag at the end of an ADTS AAC file, which FFmpeg's AAC reader
// reads when it opens the file. Each field states its size; the reader
// allocates that size (up to 2 GiB) before it reads the value, from wherever
// the field begins.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wkz::media {

// Refuses an APE tag, as the reader finds it from the footer in the last 32
// bytes of `bytes`, with a field whose value would run past the end of the
// data; the error names the first.
std::expected<void, std::string> check_ape_tag_fields(std::span<const uint8_t> bytes);

}  // namespace wkz::media
