// A walk over every page of an Ogg file. FFmpeg's Ogg reader skips a page
// whose checksum fails and stops quietly at a cut page, so damage there would
// otherwise read as shorter audio.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wkz::media {

struct OggPages {
  int logical_streams = 0;
};

// Checks that `bytes` (after an optional ID3v2 tag) are whole Ogg pages end to
// end, each with a correct checksum and the next sequence number of its
// logical stream, and that every logical stream ends with its end-of-stream
// page. The error is a description of the first fault.
std::expected<OggPages, std::string> check_ogg_pages(std::span<const uint8_t> bytes);

}  // namespace wkz::media
