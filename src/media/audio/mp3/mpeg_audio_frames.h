// MPEG audio (layers 1 to 3) frame headers and the Xing/Info frame, read from
// the bytes. FFmpeg's MP3 reader hands on a frame cut short at the end of the
// data and its decoder decodes it; a file cut between frames looks whole
// unless its Xing/Info frame states the frame count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wkz::media {

// The length in bytes of the frame whose 4-byte header starts `frame`, or none
// when it is no valid header or the bit rate is free (no length stated).
std::optional<size_t> mpeg_audio_frame_length(std::span<const uint8_t> frame);

// The number of samples per channel that the Xing or Info frame at the start
// of an MP3 file states (after any ID3v2 tags): its count of audio
// frames, that frame itself not counted, times the samples of one frame, with
// no encoder delay or padding taken off. None when the file has no such frame
// or it states no count.
std::optional<int64_t> xing_stated_samples(std::span<const uint8_t> bytes);

}  // namespace wkz::media
