// The STREAMINFO block of a native FLAC file, read from the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace wkz::media {

// The total samples per channel that the STREAMINFO block of a FLAC file
// (after any ID3v2 tags) states, as stored: a count of samples at whatever
// rate the frames decode at, whichever rate STREAMINFO itself states. None
// when the bytes hold no such block or it leaves the total unknown (0).
std::optional<int64_t> flac_stated_samples(std::span<const uint8_t> bytes);

}  // namespace wkz::media
