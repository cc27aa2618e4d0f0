// EBML, the element syntax of Matroska and WebM, read from the bytes.
#pragma once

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

}  // namespace wkz::media::ebml
