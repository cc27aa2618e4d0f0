// ID3v2 tags as FFmpeg's tag reader would meet them: at the start of any file,
// and in the places some containers allow them (see adts/adts_container.h and
// wav/riff_chunks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio/common/byte_patch.h"

namespace wkz::media {

// True when an ID3v2 header that FFmpeg accepts starts at `pos`.
bool is_id3v2_header(std::span<const uint8_t> bytes, size_t pos);

// The length of the ID3v2 tags at the start of `bytes`, one after another,
// which FFmpeg's tag reader skips before any container reader starts; 0 when
// there are none.
size_t leading_id3v2_tags_size(std::span<const uint8_t> bytes);

// A patch that gives the tag at `pos` a version FFmpeg's tag reader skips
// whole. Versions 2.3 and 2.4 allow zlib-compressed frames, which the reader
// inflates into a buffer of the size the frame states (up to 32,768 times the
// compressed size) and copies out again: 60 KB of tag take over 100 MB. The
// decoder reads nothing from tags, so they are skipped unread.
BytePatch skip_id3v2_tag(size_t pos);

// The patches that skip the tags at the start of `bytes`; several may follow
// each other.
std::vector<BytePatch> leading_id3v2_tag_patches(std::span<const uint8_t> bytes);

}  // namespace wkz::media
