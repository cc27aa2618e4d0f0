/*
 * Walks an ADTS stream frame by frame to collect the patches that skip its ID3v2 tags, and builds
 * the preread once the APE tag check has passed.
 */
#include "media/audio/adts/adts_container.h"

#include "media/audio/adts/ape_tag_fields.h"
#include "media/audio/common/file_bytes.h"
#include "media/audio/common/id3v2_tags.h"

namespace wkz::media {
namespace {

bool is_adts_header(std::span<const uint8_t> bytes, size_t pos) {
  // The subtraction needs pos to be within the data. The mask ignores the version and protection
  // bits, so 0xF1 and 0xF9 both match.
  return bytes.size() - pos >= 7 && bytes[pos] == 0xFF && (bytes[pos + 1] & 0xF6) == 0xF0;
}

}  // namespace

std::vector<BytePatch> adts_id3v2_tag_patches(std::span<const uint8_t> bytes) {
  std::vector<BytePatch> patches = leading_id3v2_tag_patches(bytes);
  size_t pos = leading_id3v2_tags_size(bytes);
  // ADTS frames state their length (13 bits, header included).
  while (pos < bytes.size()) {
    if (is_adts_header(bytes, pos)) {
      // Bytes 0x01, 0x20, 0x60 give 2048 + 256 + 3 = 2307.
      const size_t length = ((bytes[pos + 3] & 0x03u) << 11) | (bytes[pos + 4] << 3) | (bytes[pos + 5] >> 5);
      // A length shorter than the header is invalid, and zero would keep the loop in place
      // forever.
      if (length < 7) break;
      pos += length;
    } else if (is_id3v2_header(bytes, pos)) {
      patches.push_back(skip_id3v2_tag(pos));
      pos += id3v2_tag_size(bytes.subspan(pos));
    } else {
      break;
    }
  }
  return patches;
}

std::expected<ContainerPreread, std::string> adts_preread(std::span<const uint8_t> bytes) {
  if (auto tag = check_ape_tag_fields(bytes); !tag) return std::unexpected(tag.error());
  ContainerPreread preread = stored_bytes_preread(bytes);
  preread.patches = adts_id3v2_tag_patches(bytes);
  return preread;
}

std::optional<std::string> adts_fault(const DecodedTrack&) { return std::nullopt; }

}  // namespace wkz::media
