#include "media/audio/container_integrity.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "media/audio/av_error_text.h"
#include "media/audio/matroska_layout.h"
#include "media/audio/mp4_boxes.h"
#include "media/audio/mpeg_audio_frames.h"
#include "media/audio/ogg_pages.h"
#include "media/audio/riff_chunks.h"

namespace wkz::media {
namespace {

std::string_view format_name(const AVFormatContext& format) {
  return format.iformat ? std::string_view(format.iformat->name) : std::string_view();
}

// A stated duration is compared within one decoded buffer plus the codec's
// stated padding: containers state the end of the last packet, which
// decoders may trim or pad by up to that much.
std::optional<std::string> duration_fault(int64_t stated, const AVStream& stream, const DecodeTally& tally) {
  const int64_t slack = tally.largest_buffer + stream.codecpar->initial_padding + stream.codecpar->trailing_padding;
  // In 128 bits: a rescaled duration may be as far from the count as int64_t reaches.
  const __int128 gap = static_cast<__int128>(stated) - tally.frames;
  if ((gap < 0 ? -gap : gap) <= slack) return std::nullopt;
  return "decoded " + std::to_string(tally.frames) + " frames, but the container states a duration of " +
         std::to_string(stated) + " frames";
}

std::optional<std::string> ogg_fault(std::span<const uint8_t> bytes, const AVStream& stream, uint32_t sample_rate,
                                     const DecodeTally& tally) {
  auto pages = check_ogg_pages(bytes);
  if (!pages) return pages.error();
  // The reader takes the duration from the last page's granule position; a
  // chain of several streams states one per stream.
  if (pages->logical_streams != 1 || stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return std::nullopt;
  return duration_fault(av_rescale_q(stream.duration, stream.time_base, AVRational{1, static_cast<int>(sample_rate)}),
                        stream, tally);
}

std::optional<std::string> matroska_fault(std::span<const uint8_t> bytes, const AVFormatContext& format,
                                          const AVStream& stream, uint32_t sample_rate, const DecodeTally& tally) {
  auto layout = check_matroska_layout(bytes);
  if (!layout) return layout.error();
  // The segment's duration covers all its tracks, so it only bounds a lone one.
  if (!layout->duration_seconds || format.nb_streams != 1) return std::nullopt;
  // A duration beyond any count of frames (the header's float may say
  // anything, up to infinity) is stated as the largest count.
  const double frames = *layout->duration_seconds * sample_rate;
  const int64_t stated = frames < 9.0e18 ? std::llround(frames) : INT64_MAX;
  return duration_fault(stated, stream, tally);
}

}  // namespace

bool is_cut_mpeg_audio_frame(const AVFormatContext& format, const AVPacket& packet) {
  if (format_name(format) != "mp3" || packet.size <= 0) return false;
  auto length = mpeg_audio_frame_length({packet.data, static_cast<size_t>(packet.size)});
  return length && *length > static_cast<size_t>(packet.size);
}

std::optional<std::string> container_fault(std::span<const uint8_t> bytes, const AVFormatContext& format,
                                           const AVStream& stream, uint32_t sample_rate, const DecodeTally& tally) {
  const std::string_view name = format_name(format);
  if (name == "ogg") return ogg_fault(bytes, stream, sample_rate, tally);
  if (name == "matroska,webm") return matroska_fault(bytes, format, stream, sample_rate, tally);
  if (name == "mov,mp4,m4a,3gp,3g2,mj2") {
    if (auto boxes = check_mp4_boxes(bytes); !boxes) return boxes.error();
  }
  // A WAV file cut where one of the reader's packets ends leaves no packet
  // short: it fails as the same cut elsewhere in a packet fails.
  if (name == "wav" && wav_data_cut_short(bytes)) return av_error_text(AVERROR_INVALIDDATA);
  return std::nullopt;
}

}  // namespace wkz::media
