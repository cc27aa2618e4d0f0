/*
 * Decodes EBML element headers straight from a byte span, without copying payloads. A header is
 * two variable-length integers, ID then size, and records where the payload starts, so a caller
 * reaches the next sibling by adding the size. Malformed or cut input gives an empty optional.
 */
#include "media/audio/matroska/ebml.h"

#include <bit>

#include "media/audio/common/file_bytes.h"

namespace wkz::media::ebml {

std::optional<uint64_t> read_vint(std::span<const uint8_t> bytes, size_t& pos, int max_length, bool keep_marker,
                                  bool* all_ones) {
  if (pos >= bytes.size() || bytes[pos] == 0) return std::nullopt;
  // The leading zero bits give the length: 0x40 0x02 has one, so it takes 2 bytes, data_bits is
  // 0x3F and the value is 2.
  const int length = std::countl_zero(bytes[pos]) + 1;
  if (length > max_length || bytes.size() - pos < static_cast<size_t>(length)) return std::nullopt;
  const uint8_t data_bits = 0xFF >> length;  // of the first byte, below the marker
  uint64_t value = keep_marker ? bytes[pos] : bytes[pos] & data_bits;
  bool ones = (bytes[pos] & data_bits) == data_bits;
  for (int i = 1; i < length; ++i) {
    value = (value << 8) | bytes[pos + i];
    ones = ones && bytes[pos + i] == 0xFF;
  }
  pos += length;
  if (all_ones) *all_ones = ones;
  return value;
}

std::optional<ElementHeader> read_header(std::span<const uint8_t> bytes, size_t pos) {
  ElementHeader header;
  auto id = read_vint(bytes, pos, 4, true);
  bool unknown = false;
  auto size = id ? read_vint(bytes, pos, 8, false, &unknown) : std::nullopt;
  if (!size) return std::nullopt;
  header.id = static_cast<uint32_t>(*id);
  if (!unknown) header.size = *size;
  header.data = pos;
  return header;
}

uint64_t read_uint(const uint8_t* p, uint64_t size) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

std::optional<ElementHeader> find_segment(std::span<const uint8_t> bytes) {
  size_t pos = id3v2_tag_size(bytes);
  while (pos < bytes.size()) {
    auto header = read_header(bytes, pos);
    if (!header) return std::nullopt;
    if (header->id == kSegmentId) return header;
    // The segment has already returned above, so its own size may be unknown or exceed the data;
    // callers must bound it.
    if (!header->size || *header->size > bytes.size() - header->data) return std::nullopt;
    pos = header->data + *header->size;
  }
  return std::nullopt;
}

}  // namespace wkz::media::ebml
