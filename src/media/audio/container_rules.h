// What an audio container states about itself, read from the bytes before
// FFmpeg's reader reads them, and checked against the decode at its end. Each
// container the decoder accepts has its rules in a folder of its own (wav/,
// mp4/, matroska/, ogg/, flac/, mp3/, adts/), behind the two calls of
// ContainerRules; the decoder picks them by the reader FFmpeg's probe chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavformat/avformat.h>
}

#include "media/audio/common/byte_patch.h"
#include "media/audio/common/stated_frame_count.h"
#include "media/audio/wav/wave_format.h"

namespace wkz::media {

// The blocks of a block codec, for the FFmpeg codec that decodes them.
struct CodecBlocks {
  AVCodecID codec = AV_CODEC_ID_NONE;
  WaveBlocks blocks;
};

// What a container states before its reader reads it.
struct ContainerPreread {
  // What FFmpeg's reader is shown: the first `reader_length` bytes, with
  // `patches` (sorted by offset) in place of the stored bytes.
  size_t reader_length = 0;
  std::vector<BytePatch> patches;
  // The frame count the container states, where it is exact: a decode that
  // gives another count lost or gained audio.
  std::optional<StatedFrameCount> stated_frames;
  // The samples are stored big-endian, whichever PCM codec the reader names.
  bool big_endian_samples = false;
  // The block codecs whose last packet may end in part of a block; every
  // other packet holds whole blocks.
  std::vector<CodecBlocks> block_codecs;
  // True for a packet the reader hands on as if whole although the bytes end
  // inside it; none where the reader itself tells.
  bool (*cut_packet)(std::span<const uint8_t> packet) = nullptr;
};

// What the decode loop counted on the decoded track.
struct DecodeTally {
  int64_t frames = 0;          // decoded samples per channel
  int64_t largest_buffer = 0;  // frames of the largest decoded buffer
};

// The decoded track, for the checks made once it has been read to its end.
struct DecodedTrack {
  std::span<const uint8_t> bytes;
  const AVFormatContext& format;
  const AVStream& stream;
  uint32_t sample_rate = 0;  // as decoded
  DecodeTally tally;
};

// One container's rules.
struct ContainerRules {
  // The name of FFmpeg's reader for the container.
  std::string_view reader;
  // What the container in `bytes` states, or why it is refused.
  std::expected<ContainerPreread, std::string> (*preread)(std::span<const uint8_t> bytes);
  // The first statement of the container that the decode contradicts, as a
  // description; none when all hold or it states nothing that can be checked.
  std::optional<std::string> (*fault)(const DecodedTrack& track);
};

// The rules for FFmpeg's reader named `reader`; none for the readers that
// untrusted bytes never reach.
const ContainerRules* container_rules(std::string_view reader);

// The pre-read every container starts from: all of `bytes`, with the ID3v2
// tags at their start skipped unread (see leading_id3v2_tag_patches).
ContainerPreread stored_bytes_preread(std::span<const uint8_t> bytes);

}  // namespace wkz::media
