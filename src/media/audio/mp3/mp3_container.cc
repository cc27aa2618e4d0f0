/*
 * Prepares what is known of an MP3 before decoding: the stored-bytes defaults, any sample count
 * its Xing/Info frame states, and a test for cut packets.
 */
#include "media/audio/mp3/mp3_container.h"

#include "media/audio/mp3/mpeg_audio_frames.h"

namespace wkz::media {

bool is_cut_mpeg_audio_frame(std::span<const uint8_t> packet) {
  if (packet.empty()) return false;
  auto length = mpeg_audio_frame_length(packet);
  // An invalid or free-format header gives no length, so such a packet is not reported as cut.
  return length && *length > packet.size();
}

std::expected<ContainerPreread, std::string> mp3_preread(std::span<const uint8_t> bytes) {
  ContainerPreread preread = stored_bytes_preread(bytes);
  // Audio decoded without trimming fills every frame the Xing/Info frame counts.
  if (auto stated = xing_stated_samples(bytes)) preread.stated_frames = StatedFrameCount{*stated, false};
  preread.cut_packet = is_cut_mpeg_audio_frame;
  return preread;
}

std::optional<std::string> mp3_fault(const DecodedTrack&) { return std::nullopt; }

}  // namespace wkz::media
