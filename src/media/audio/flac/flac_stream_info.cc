#include "media/audio/flac/flac_stream_info.h"

#include <cstring>

#include "media/audio/common/file_bytes.h"
#include "media/audio/common/id3v2_tags.h"

namespace wkz::media {
namespace {

constexpr int kStreamInfoType = 0;
constexpr size_t kStreamInfoSize = 34;

}  // namespace

std::optional<int64_t> flac_stated_samples(std::span<const uint8_t> bytes) {
  size_t pos = leading_id3v2_tags_size(bytes);
  if (pos > bytes.size() || bytes.size() - pos < 4 || std::memcmp(bytes.data() + pos, "fLaC", 4) != 0) {
    return std::nullopt;
  }
  pos += 4;
  // Metadata blocks: a last-block flag and a 7-bit type, a 24-bit size, then
  // the body. The container reader takes STREAMINFO wherever it comes.
  while (bytes.size() - pos >= 4) {
    const uint8_t* header = bytes.data() + pos;
    const bool last = header[0] & 0x80;
    const int type = header[0] & 0x7F;
    const size_t size = (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
    pos += 4;
    if (type == kStreamInfoType) {
      if (size != kStreamInfoSize || bytes.size() - pos < kStreamInfoSize) return std::nullopt;
      // 36 bits from the low nibble of byte 13, after the block and frame
      // sizes (10 bytes), the rate (20 bits), channels (3) and sample size (5).
      const uint8_t* body = bytes.data() + pos;
      const int64_t total = (int64_t{body[13] & 0x0F} << 32) | read_be32(body + 14);
      if (total == 0) return std::nullopt;
      return total;
    }
    if (last || bytes.size() - pos < size) return std::nullopt;
    pos += size;
  }
  return std::nullopt;
}

}  // namespace wkz::media
