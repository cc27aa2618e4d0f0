#include "media/audio/flac/flac_container.h"

#include "media/audio/flac/flac_stream_info.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> flac_preread(std::span<const uint8_t> bytes) {
  ContainerPreread preread = stored_bytes_preread(bytes);
  // Read from the bytes as stored: FFmpeg keeps the total as a duration in
  // STREAMINFO's rate, which the frames may not share.
  if (auto stated = flac_stated_samples(bytes)) preread.stated_frames = StatedFrameCount{*stated, false};
  return preread;
}

std::optional<std::string> flac_fault(const DecodedTrack&) { return std::nullopt; }

}  // namespace wkz::media
