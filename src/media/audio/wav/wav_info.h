// The frame count and rate of a WAV file, read the way the audio path reads
// it, for callers that describe audio without encoding it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "media/audio/audio_decoder.h"

namespace wkz::media {

// The frames and rate that decoding `bytes` gives, before any resampling
// (count_decoded_frames): open-ended data chunks, compressed formats and
// padded blocks are counted as they decode, where a header's stated count may
// be a placeholder. Only a WAV file is read: other bytes fail, as a file the
// decoder cannot read does. A first fmt chunk stating a rate of 0 gives rate
// 0 and no frames, unread, so the caller can refuse that rate by name.
std::expected<AudioFrameCount, AudioDecodeError> wav_info(std::span<const uint8_t> bytes);

}  // namespace wkz::media
