#include "media/audio/mp4/mp4_container.h"

#include "media/audio/mp4/mp4_boxes.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> mp4_preread(std::span<const uint8_t> bytes) {
  // The reader sizes its tables from the counts the boxes state before it
  // reads their entries, so a count beyond them is refused before it is read.
  if (auto tables = check_mp4_table_counts(bytes); !tables) return std::unexpected(tables.error());
  return stored_bytes_preread(bytes);
}

std::optional<std::string> mp4_fault(const DecodedTrack& track) {
  if (auto boxes = check_mp4_boxes(track.bytes); !boxes) return boxes.error();
  return std::nullopt;
}

}  // namespace wkz::media
