// Checks of what a container states about its own length and integrity
// against what was read and decoded from it, for the containers whose FFmpeg
// reader otherwise ends quietly at damage (Ogg, Matroska/WebM, MP3, MP4, and
// a WAV cut where one of the reader's packets ends).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace wkz::media {

// What the decode loop counted on the decoded track.
struct DecodeTally {
  int64_t frames = 0;          // decoded samples per channel
  int64_t largest_buffer = 0;  // frames of the largest decoded buffer
};

// True when `packet` is an MPEG audio frame shorter than its header states:
// the last frame of a cut MP3 file, which FFmpeg decodes as if whole.
bool is_cut_mpeg_audio_frame(const AVFormatContext& format, const AVPacket& packet);

// The first statement of the container in `bytes` that the decode contradicts,
// as a description; none when all hold or the container states nothing that
// can be checked. `sample_rate` is the decoded rate.
std::optional<std::string> container_fault(std::span<const uint8_t> bytes, const AVFormatContext& format,
                                           const AVStream& stream, uint32_t sample_rate, const DecodeTally& tally);

}  // namespace wkz::media
