#include "media/audio/mp4_boxes.h"

#include "media/audio/file_bytes.h"

namespace wkz::media {

std::expected<void, std::string> check_mp4_boxes(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t left = bytes.size() - pos;
    uint64_t size = left >= 8 ? read_be32(bytes.data() + pos) : 0;
    if (left >= 8 && size == 0) return {};  // the last box, running to the end
    if (left >= 16 && size == 1) {  // a 64-bit size follows the type
      size = (static_cast<uint64_t>(read_be32(bytes.data() + pos + 8)) << 32) | read_be32(bytes.data() + pos + 12);
    }
    if (size < 8 || size > left) {
      return std::unexpected("MP4 box runs past the end of the data at byte " + std::to_string(pos));
    }
    pos += size;
  }
  return {};
}

}  // namespace wkz::media
