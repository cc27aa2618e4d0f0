#include "media/audio/matroska/matroska_container.h"

#include <cmath>

#include "media/audio/common/duration_check.h"
#include "media/audio/matroska/content_compression.h"
#include "media/audio/matroska/matroska_layout.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> matroska_preread(std::span<const uint8_t> bytes) {
  if (auto inflation = check_matroska_compression(bytes); !inflation) return std::unexpected(inflation.error());
  return stored_bytes_preread(bytes);
}

std::optional<std::string> matroska_fault(const DecodedTrack& track) {
  auto layout = check_matroska_layout(track.bytes);
  if (!layout) return layout.error();
  // The segment's duration covers all its tracks, so it only bounds a lone one.
  if (!layout->duration_seconds || track.format.nb_streams != 1) return std::nullopt;
  // A duration beyond any count of frames (the header's float may say
  // anything, up to infinity) is stated as the largest count.
  const double frames = *layout->duration_seconds * track.sample_rate;
  const int64_t stated = frames < 9.0e18 ? std::llround(frames) : INT64_MAX;
  return duration_fault(stated, track.stream, track.tally);
}

}  // namespace wkz::media
