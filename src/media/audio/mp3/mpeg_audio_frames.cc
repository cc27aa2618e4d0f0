#include "media/audio/mp3/mpeg_audio_frames.h"

#include <cstring>

#include "media/audio/common/file_bytes.h"
#include "media/audio/common/id3v2_tags.h"

namespace wkz::media {
namespace {

// Bit rates in kbit/s by [MPEG-1 or not][layer 1, 2, 3][index]; index 0 is
// the free format and 15 is invalid.
constexpr uint16_t kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr uint32_t kMpeg1SampleRates[3] = {44100, 48000, 32000};

struct FrameHeader {
  bool mpeg1 = false;
  int layer = 0;  // 1, 2 or 3
  bool mono = false;
  uint32_t bit_rate = 0;  // bit/s, 0 for the free format
  uint32_t sample_rate = 0;
  bool padded = false;
};

std::optional<FrameHeader> parse_header(std::span<const uint8_t> frame) {
  if (frame.size() < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (frame[1] >> 3) & 3;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  const int layer_bits = (frame[1] >> 1) & 3;
  const int rate_index = frame[2] >> 4;
  const int sample_rate_index = (frame[2] >> 2) & 3;
  if (version == 1 || layer_bits == 0 || rate_index == 15 || sample_rate_index == 3) return std::nullopt;
  FrameHeader header;
  header.mpeg1 = version == 3;
  header.layer = 4 - layer_bits;
  header.mono = (frame[3] >> 6) == 3;
  header.bit_rate = 1000u * kBitRates[header.mpeg1 ? 0 : 1][header.layer - 1][rate_index];
  const int divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
  header.sample_rate = kMpeg1SampleRates[sample_rate_index] / divisor;
  header.padded = (frame[2] >> 1) & 1;
  return header;
}

}  // namespace

std::optional<size_t> mpeg_audio_frame_length(std::span<const uint8_t> frame) {
  auto header = parse_header(frame);
  if (!header || header->bit_rate == 0) return std::nullopt;
  const size_t pad = header->padded ? 1 : 0;
  if (header->layer == 1) return (12 * header->bit_rate / header->sample_rate + pad) * 4;
  // Layer 3 outside MPEG-1 holds half as many samples per frame.
  const uint32_t factor = header->layer == 3 && !header->mpeg1 ? 72 : 144;
  return factor * header->bit_rate / header->sample_rate + pad;
}

std::optional<int64_t> xing_stated_samples(std::span<const uint8_t> bytes) {
  const size_t start = leading_id3v2_tags_size(bytes);
  if (start >= bytes.size()) return std::nullopt;
  const auto frame = bytes.subspan(start);
  auto header = parse_header(frame);
  if (!header || header->layer != 3) return std::nullopt;
  // The tag follows the side information, whose size depends on the version
  // and the channel mode.
  const size_t side_info = header->mpeg1 ? (header->mono ? 17 : 32) : (header->mono ? 9 : 17);
  const size_t tag = 4 + side_info;
  if (frame.size() < tag + 12) return std::nullopt;
  if (std::memcmp(frame.data() + tag, "Xing", 4) != 0 && std::memcmp(frame.data() + tag, "Info", 4) != 0) {
    return std::nullopt;
  }
  const uint32_t flags = read_be32(frame.data() + tag + 4);
  if (!(flags & 1)) return std::nullopt;
  // Layer 3 outside MPEG-1 holds half as many samples per frame.
  const int64_t samples_per_frame = header->mpeg1 ? 1152 : 576;
  return static_cast<int64_t>(read_be32(frame.data() + tag + 8)) * samples_per_frame;
}

}  // namespace wkz::media
