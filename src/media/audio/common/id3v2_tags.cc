/*
 * Recognises ID3v2 headers and builds patches that make FFmpeg's tag reader skip them. Both walks
 * over leading tags advance by id3v2_tag_size, which is at least 10 for a header is_id3v2_header
 * accepts, so they end.
 */
#include "media/audio/common/id3v2_tags.h"

#include "media/audio/common/file_bytes.h"

namespace wkz::media {
namespace {

constexpr uint8_t kSkippedVersion = 0xFE;

}  // namespace

bool is_id3v2_header(std::span<const uint8_t> bytes, size_t pos) {
  // A tag may state more bytes than the input holds, leaving `pos` past the end; this order keeps
  // the subtraction from wrapping.
  if (pos > bytes.size() || bytes.size() - pos < 10) return false;
  const uint8_t* h = bytes.data() + pos;
  return h[0] == 'I' && h[1] == 'D' && h[2] == '3' && h[3] != 0xFF && h[4] != 0xFF && !(h[6] & 0x80) &&
         !(h[7] & 0x80) && !(h[8] & 0x80) && !(h[9] & 0x80);
}

size_t leading_id3v2_tags_size(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  while (is_id3v2_header(bytes, pos)) pos += id3v2_tag_size(bytes.subspan(pos));
  return pos;
}

BytePatch skip_id3v2_tag(size_t pos) { return BytePatch{pos, {'I', 'D', '3', kSkippedVersion}}; }

std::vector<BytePatch> leading_id3v2_tag_patches(std::span<const uint8_t> bytes) {
  std::vector<BytePatch> patches;
  size_t pos = 0;
  while (is_id3v2_header(bytes, pos)) {
    patches.push_back(skip_id3v2_tag(pos));
    pos += id3v2_tag_size(bytes.subspan(pos));
  }
  return patches;
}

}  // namespace wkz::media
