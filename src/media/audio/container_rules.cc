#include "media/audio/container_rules.h"

#include <algorithm>
#include <iterator>

#include "media/audio/adts/adts_container.h"
#include "media/audio/common/id3v2_tags.h"
#include "media/audio/flac/flac_container.h"
#include "media/audio/matroska/matroska_container.h"
#include "media/audio/mp3/mp3_container.h"
#include "media/audio/mp4/mp4_container.h"
#include "media/audio/ogg/ogg_container.h"
#include "media/audio/wav/wav_container.h"

namespace wkz::media {

// The container readers a probe may choose: FFmpeg registers hundreds more,
// several of which allocate sizes read from the input before checking them
// against the bytes present; untrusted bytes reach none of them.
const ContainerRules* container_rules(std::string_view reader) {
  static constexpr ContainerRules kRules[] = {
      {"wav", wav_preread, wav_fault},
      {"ogg", ogg_preread, ogg_fault},
      {"matroska,webm", matroska_preread, matroska_fault},
      {"mov,mp4,m4a,3gp,3g2,mj2", mp4_preread, mp4_fault},
      {"aac", adts_preread, adts_fault},
      {"mp3", mp3_preread, mp3_fault},
      {"flac", flac_preread, flac_fault},
  };
  const auto* found = std::find_if(std::begin(kRules), std::end(kRules),
                                   [reader](const ContainerRules& rules) { return rules.reader == reader; });
  return found == std::end(kRules) ? nullptr : found;
}

ContainerPreread stored_bytes_preread(std::span<const uint8_t> bytes) {
  ContainerPreread preread;
  preread.reader_length = bytes.size();
  preread.patches = leading_id3v2_tag_patches(bytes);
  return preread;
}

}  // namespace wkz::media
