// The audio track to decode, chosen from what the container states before any
// stream is probed, and every other stream kept from costing anything.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace wkz::media {

// The index of the audio track to decode, from the streams the container
// reader found when it opened the input: the first audio track marked
// default, else the first audio track; -1 when there is none. Nothing is
// decoded to choose it, so attached pictures, video, subtitles, data and the
// other audio tracks need not be probed.
int choose_audio_track(const AVFormatContext& format);

// Makes every stream but `chosen` inert before the stream-info probe: its
// packets are discarded where the container reader can skip them, and it is
// restated as a data stream of no codec, which the probe neither opens a
// decoder for nor decodes (it opens and decodes every stream whose parameters
// it lacks, pictures and video included, and would otherwise read on until
// it had them). `chosen` may be -1: then every stream is made inert.
void make_other_streams_inert(AVFormatContext& format, int chosen);

// Whether the chosen track, after the probe, states what its samples need: a
// channel count and a sample rate.
bool has_audio_parameters(const AVStream& stream);

}  // namespace wkz::media
