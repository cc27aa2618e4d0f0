// The content compression of Matroska and WebM tracks. A track's first
// ContentEncoding may state that its frames (scope 1), its codec private data
// (scope 2) or both are compressed with zlib, bzip2, LZO or header stripping.
// FFmpeg's reader inflates each such frame, and the codec private data when
// it reads the track, into a buffer it grows threefold at a time up to some
// 10 MB per frame; a block laces up to 256 frames, all held until they are
// handed on. So a few bytes of zlib, or a frame of no bytes behind a long
// stripped header, make megabytes each.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wkz::media {

struct MatroskaInflation {
  // The bytes the reader allocates for every inflated frame and codec private
  // data, of every track, over the whole file; and the most for one of them.
  uint64_t bytes = 0;
  uint64_t largest = 0;
};

// What the content compression of the tracks in `bytes` makes the reader
// allocate, held to max_built_bytes of the input: the error says what is
// refused. Refused too: bzip2, which is not read; and, in a file that
// compresses, damage that would hide blocks from the count: a malformed
// element, where the reader would resynchronise on what follows, or an
// element of unknown size other than a cluster. Elements that run past the
// end of the data are counted for the bytes present, all the reader reads.
std::expected<MatroskaInflation, std::string> check_matroska_compression(std::span<const uint8_t> bytes);

}  // namespace wkz::media
