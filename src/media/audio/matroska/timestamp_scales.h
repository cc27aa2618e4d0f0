// The timestamp scales of a Matroska/WebM file: the segment's TimestampScale
// (nanoseconds per tick) and each track's TrackTimestampScale, a factor on
// it. FFmpeg's reader refuses a track whose product of the two passes
// 2^32 - 1, but only after it has built the codec set-up data some codecs
// need (AAC without CodecPrivate, ALAC, TTA, WavPack), which it then loses:
// every such open left its bytes behind, up to the size of an ALAC
// CodecPrivate.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wkz::media {

// Refuses a file in which some track's timestamp scale, times the largest
// TimestampScale of any segment information element the reader may read
// (those of the first segment, and those its seek heads point to), passes
// 2^32 - 1 nanoseconds; such a file fails to open either way.
std::expected<void, std::string> check_matroska_timestamp_scales(std::span<const uint8_t> bytes);

}  // namespace wkz::media
