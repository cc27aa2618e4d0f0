#include "media/audio/ogg/ogg_pages.h"

#include <cstring>
#include <unordered_map>

extern "C" {
#include <libavutil/crc.h>
}

#include "media/audio/common/file_bytes.h"

namespace wkz::media {
namespace {

constexpr size_t kHeaderSize = 27;
constexpr size_t kChecksumOffset = 22;
constexpr uint8_t kBeginningOfStream = 0x02;
constexpr uint8_t kEndOfStream = 0x04;

// The page checksum: CRC-32 with polynomial 0x04C11DB7, most significant bit
// first, initial value 0, over the page with its checksum field zeroed.
// FFmpeg's table of this polynomial yields the value byte-swapped, which is the
// stored little-endian field read big-endian.
bool checksum_matches(const uint8_t* page, size_t size) {
  static const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
  static constexpr uint8_t kZeros[4] = {};
  uint32_t crc = av_crc(table, 0, page, kChecksumOffset);
  crc = av_crc(table, crc, kZeros, sizeof kZeros);
  crc = av_crc(table, crc, page + kChecksumOffset + 4, size - kChecksumOffset - 4);
  return crc == read_be32(page + kChecksumOffset);
}

struct LogicalStream {
  uint32_t next_sequence = 0;
  bool ended = false;
};

std::string at(const char* what, size_t pos) { return std::string(what) + " at byte " + std::to_string(pos); }

}  // namespace

std::expected<OggPages, std::string> check_ogg_pages(std::span<const uint8_t> bytes) {
  std::unordered_map<uint32_t, LogicalStream> streams;
  size_t pos = id3v2_tag_size(bytes);
  while (pos < bytes.size()) {
    const uint8_t* page = bytes.data() + pos;
    const size_t left = bytes.size() - pos;
    if (left < 4 || std::memcmp(page, "OggS", 4) != 0) return std::unexpected(at("no Ogg page", pos));
    if (left < kHeaderSize || left < kHeaderSize + page[26]) return std::unexpected(at("cut Ogg page", pos));
    size_t size = kHeaderSize + page[26];
    for (size_t i = 0; i < page[26]; ++i) size += page[kHeaderSize + i];
    if (left < size) return std::unexpected(at("cut Ogg page", pos));
    if (page[4] != 0 || !checksum_matches(page, size)) return std::unexpected(at("Ogg page checksum mismatch", pos));

    const uint8_t flags = page[5];
    const uint32_t serial = read_le32(page + 14);
    const uint32_t sequence = read_le32(page + 18);
    auto [it, added] = streams.try_emplace(serial);
    LogicalStream& stream = it->second;
    // A chained file may start the same serial number again with a new stream.
    const bool restarts = stream.ended && (flags & kBeginningOfStream);
    if (!added && !restarts) {
      if (stream.ended) return std::unexpected(at("Ogg page after the end of its stream", pos));
      if (sequence != stream.next_sequence) return std::unexpected(at("missing Ogg page before the page", pos));
    }
    stream.next_sequence = sequence + 1;
    stream.ended = (flags & kEndOfStream) != 0;
    pos += size;
  }
  for (const auto& [serial, stream] : streams) {
    if (!stream.ended) return std::unexpected(std::string("Ogg stream without its end-of-stream page (cut file)"));
  }
  return OggPages{static_cast<int>(streams.size())};
}

}  // namespace wkz::media
