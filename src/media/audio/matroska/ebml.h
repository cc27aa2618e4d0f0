// EBML, the element syntax of Matroska and WebM, read from the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wkz::media::ebml {

struct ElementHeader {
  uint32_t id = 0;
  std::optional<uint64_t> size;  // none: unknown size
  size_t data = 0;               // offset of the element's data
};

// A variable-length integer at `pos`, at most `max_length` bytes long, and
// `pos` moved past it; none when malformed or cut. IDs keep their length
// marker, sizes drop it. `all_ones` tells a size whose bits are all set
// (unknown).
std::optional<uint64_t> read_vint(std::span<const uint8_t> bytes, size_t& pos, int max_length, bool keep_marker,
                                  bool* all_ones = nullptr);

// The header of the element at `pos`; none when malformed or cut.
std::optional<ElementHeader> read_header(std::span<const uint8_t> bytes, size_t pos);

// A big-endian unsigned integer of `size` bytes (at most 8).
uint64_t read_uint(const uint8_t* p, uint64_t size);

// The value of an unsigned integer element whose data is `data`; 0 for one
// over 8 bytes.
inline uint64_t uint_value(std::span<const uint8_t> data) {
  return data.size() <= 8 ? read_uint(data.data(), data.size()) : 0;
}

// The ID of the Matroska segment, the top-level element that holds the rest.
inline constexpr uint32_t kSegmentId = 0x18538067;

// The header of the segment of `bytes`, past the ID3v2 tags at the start and
// the top-level elements before it (the EBML header, perhaps padding); none
// where a malformed element, or one of unknown size or running past the end,
// comes first.
std::optional<ElementHeader> find_segment(std::span<const uint8_t> bytes);

// Calls `visit(id, data)` for the children of `data` in order, each cut to
// what `data` holds (one of unknown size runs to its end); false when one is
// malformed, which ends the walk.
template <class Visit>
bool for_each_child(std::span<const uint8_t> data, Visit visit) {
  size_t pos = 0;
  while (pos < data.size()) {
    auto header = read_header(data, pos);
    if (!header) return false;
    const uint64_t size = std::min<uint64_t>(header->size.value_or(UINT64_MAX), data.size() - header->data);
    visit(header->id, data.subspan(header->data, size));
    pos = header->data + size;
  }
  return true;
}

}  // namespace wkz::media::ebml
