#include "media/audio/adts/ape_tag_fields.h"

#include <cstring>

#include "media/audio/common/file_bytes.h"

namespace wkz::media {
namespace {

// The reader's limits and flags: footer size, newest version, largest tag
// and count of fields (a tag flagged as a header is not read), longest key
// and largest value it reads.
constexpr size_t kFooterBytes = 32;
constexpr uint32_t kNewestVersion = 2000;
constexpr uint32_t kLargestTag = 16 * 1024 * 1024;
constexpr uint32_t kMostFields = 65536;
constexpr uint32_t kIsHeader = 1u << 29;
constexpr size_t kLongestKey = 1023;
constexpr uint32_t kLargestValue = 0x7FFFFFFF - 64;

}  // namespace

std::expected<void, std::string> check_ape_tag_fields(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFooterBytes) return {};
  const uint8_t* footer = bytes.data() + bytes.size() - kFooterBytes;
  if (std::memcmp(footer, "APETAGEX", 8) != 0 || read_le32(footer + 8) > kNewestVersion) return {};
  // The size counts the fields and the footer, not a header before them.
  const uint32_t tag_bytes = read_le32(footer + 12);
  const uint32_t fields = read_le32(footer + 16);
  if (tag_bytes - static_cast<uint32_t>(kFooterBytes) > kLargestTag || tag_bytes > bytes.size() - kFooterBytes ||
      fields > kMostFields || (read_le32(footer + 20) & kIsHeader)) {
    return {};
  }
  size_t pos = bytes.size() - tag_bytes;
  for (uint32_t field = 0; field < fields; ++field) {
    if (bytes.size() - pos < 8) return {};
    const size_t field_at = pos;
    const uint32_t size = read_le32(bytes.data() + pos);
    pos += 8;
    size_t key = 0;
    // A value's size and flags, then its key up to a zero byte; a key byte
    // outside printable ASCII, or 1023 bytes of key, end the reading; the end
    // of the data reads as a zero byte.
    while (pos < bytes.size() && key < kLongestKey && bytes[pos] >= 0x20 && bytes[pos] <= 0x7E) ++pos, ++key;
    if (key == kLongestKey) return {};
    if (pos < bytes.size() && bytes[pos++] != 0) return {};
    // The reader refuses a size this large before it allocates.
    if (size > kLargestValue) return {};
    const size_t left = bytes.size() - pos;
    if (size > left) {
      return std::unexpected("APE tag field at byte " + std::to_string(field_at) + " states a value of " +
                             std::to_string(size) + " bytes, more than the " + std::to_string(left) +
                             " bytes after it");
    }
    pos += size;
  }
  return {};
}

}  // namespace wkz::media
