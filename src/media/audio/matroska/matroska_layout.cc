/*
 * Walks the top-level elements to the first segment, then that segment's direct children, and
 * reports the first structural fault with its byte offset. Each child of known size must fit in
 * the segment and pass its checksum, if it opens with one, before its contents are used. The
 * information element then yields the duration in seconds, which is returned once the walk ends
 * without a fault.
 */
#include "media/audio/matroska/matroska_layout.h"

#include <bit>
#include <cstring>

extern "C" {
#include <libavutil/crc.h>
}

#include "media/audio/common/file_bytes.h"
#include "media/audio/matroska/ebml.h"

namespace wkz::media {
namespace {

using ebml::ElementHeader;
using ebml::read_header;
using ebml::read_uint;

constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTimestampScale = 0x2AD7B1;
constexpr uint32_t kDuration = 0x4489;
constexpr uint8_t kCrc32 = 0xBF;

// The duration the segment information states, in seconds.
std::optional<double> stated_duration(std::span<const uint8_t> info) {
  uint64_t scale = 1000000;  // nanoseconds per timestamp unit unless stated
  std::optional<double> duration;
  size_t pos = 0;
  while (pos < info.size()) {
    auto header = read_header(info, pos);
    // A bad child ends the walk without an error; values read before it still count.
    if (!header || !header->size || *header->size > info.size() - header->data) break;
    const uint8_t* data = info.data() + header->data;
    if (header->id == kTimestampScale && *header->size >= 1 && *header->size <= 8) {
      scale = read_uint(data, *header->size);
    } else if (header->id == kDuration && *header->size == 4) {
      duration = std::bit_cast<float>(static_cast<uint32_t>(read_uint(data, 4)));
    } else if (header->id == kDuration && *header->size == 8) {
      duration = std::bit_cast<double>(read_uint(data, 8));
    }
    pos = header->data + *header->size;
  }
  // Scaling waits until the loop is over because the scale may follow the duration. The negated
  // comparison also rejects NaN, which `*duration <= 0.0` would let through. A duration of 5000 at
  // the default scale gives 5000 * 1000000 / 1e9 = 5 seconds.
  if (!duration || !(*duration > 0.0) || scale == 0) return std::nullopt;
  return *duration * static_cast<double>(scale) / 1e9;
}

// An element whose data opens with a CRC-32 element: the checksum (the one of
// zlib, stored little-endian) covers the rest of the data.
bool crc_matches(std::span<const uint8_t> data) {
  // The checksum element takes 6 bytes: the ID, the size byte 0x84 (marker bit plus 4) and 4 bytes
  // of checksum. Data that opens any other way has nothing to compare and passes.
  if (data.size() < 6 || data[0] != kCrc32 || data[1] != 0x84) return true;
  static const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
  // av_crc applies neither the initial nor the final inversion of the zlib checksum, so both are
  // done here.
  const uint32_t crc = av_crc(table, UINT32_MAX, data.data() + 6, data.size() - 6) ^ UINT32_MAX;
  return crc == read_le32(data.data() + 2);
}

std::string at(const char* what, size_t pos) { return std::string(what) + " at byte " + std::to_string(pos); }

}  // namespace

std::expected<MatroskaLayout, std::string> check_matroska_layout(std::span<const uint8_t> bytes) {
  size_t pos = id3v2_tag_size(bytes);
  // Top-level elements up to the segment: the EBML header, perhaps padding.
  std::optional<ElementHeader> segment;
  // Takes the same steps as ebml::find_segment, but keeps `pos` so that each failure gets its own
  // message and offset.
  while (pos < bytes.size()) {
    auto header = read_header(bytes, pos);
    if (!header) return std::unexpected(at("malformed Matroska element", pos));
    if (header->id == ebml::kSegmentId) {
      segment = header;
      break;
    }
    if (!header->size || *header->size > bytes.size() - header->data) {
      return std::unexpected(at("Matroska element runs past the end of the data", pos));
    }
    pos = header->data + *header->size;
  }
  if (!segment) return std::unexpected(std::string("no Matroska segment"));
  size_t end = bytes.size();
  if (segment->size) {
    if (*segment->size > bytes.size() - segment->data) {
      return std::unexpected(at("Matroska segment runs past the end of the data", pos));
    }
    end = segment->data + *segment->size;
  }

  MatroskaLayout layout;
  const auto inside = bytes.first(end);
  pos = segment->data;
  while (pos < end) {
    auto header = read_header(inside, pos);
    if (!header) return std::unexpected(at("malformed Matroska element", pos));
    // Without a size the next sibling can't be located, so the walk ends successfully, keeping a
    // duration found earlier.
    if (!header->size) break;
    // Subtracting from `end` avoids the wraparound that adding a huge stated size to the offset
    // could cause.
    if (*header->size > end - header->data) {
      return std::unexpected(at("Matroska element runs past the end of its segment", pos));
    }
    const auto data = inside.subspan(header->data, *header->size);
    if (!crc_matches(data)) return std::unexpected(at("Matroska CRC-32 mismatch in the element", pos));
    if (header->id == kInfo) layout.duration_seconds = stated_duration(data);
    pos = header->data + *header->size;
  }
  return layout;
}

}  // namespace wkz::media
