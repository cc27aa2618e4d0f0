/*
 * Picks one audio stream by its container flags, then overwrites the others' codec parameters, so
 * the choice must come first.
 */
#include "media/audio/track_choice.h"

namespace wkz::media {

int choose_audio_track(const AVFormatContext& format) {
  int first = -1;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream* stream = format.streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // A default track wins over earlier audio: with audio at 0 and default audio at 2, this
    // returns 2, not 0.
    if (stream->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

void make_other_streams_inert(AVFormatContext& format, int chosen) {
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    // A `chosen` of -1 equals no index, so nothing is skipped.
    if (static_cast<int>(i) == chosen) continue;
    AVStream* stream = format.streams[i];
    stream->discard = AVDISCARD_ALL;
    stream->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    stream->codecpar->codec_id = AV_CODEC_ID_NONE;
  }
}

bool has_audio_parameters(const AVStream& stream) {
  const AVCodecParameters& params = *stream.codecpar;
  return params.codec_type == AVMEDIA_TYPE_AUDIO && params.ch_layout.nb_channels > 0 && params.sample_rate > 0;
}

}  // namespace wkz::media
