#include "media/audio/ogg/ogg_container.h"

#include "media/audio/common/duration_check.h"
#include "media/audio/ogg/ogg_pages.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> ogg_preread(std::span<const uint8_t> bytes) {
  return stored_bytes_preread(bytes);
}

std::optional<std::string> ogg_fault(const DecodedTrack& track) {
  auto pages = check_ogg_pages(track.bytes);
  if (!pages) return pages.error();
  // The reader takes the duration from the last page's granule position; a
  // chain of several streams states one per stream.
  const AVStream& stream = track.stream;
  if (pages->logical_streams != 1 || stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return std::nullopt;
  return duration_fault(
      av_rescale_q(stream.duration, stream.time_base, AVRational{1, static_cast<int>(track.sample_rate)}), stream,
      track.tally);
}

}  // namespace wkz::media
