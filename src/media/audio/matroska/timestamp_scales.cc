#include "media/audio/matroska/timestamp_scales.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "media/audio/common/file_bytes.h"
#include "media/audio/matroska/ebml.h"

namespace wkz::media {
namespace {

using ebml::read_header;
using ebml::read_uint;

constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kSeekHead = 0x114D9B74;
constexpr uint32_t kSeek = 0x4DBB;
constexpr uint32_t kSeekPosition = 0x53AC;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTimestampScale = 0x2AD7B1;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackNumber = 0xD7;
constexpr uint32_t kTrackTimestampScale = 0x23314F;
// The elements the reader resynchronises on: information, tracks, cues,
// tags, seek head, attachments, cluster, chapters.
constexpr uint32_t kTopLevel[] = {kInfo, kTracks, 0x1C53BB6B, 0x1254C367, kSeekHead, 0x1941A469, 0x1F43B675, 0x1043A770};
bool is_top_level(uint32_t id) { return std::find(std::begin(kTopLevel), std::end(kTopLevel), id) != std::end(kTopLevel); }

// The reader's default TimestampScale, also taken for a stated 0.
constexpr uint64_t kDefaultTimestampScale = 1000000;

// The children of `data` in order, each cut to what `data` holds.
template <class Visit>
void for_each_child(std::span<const uint8_t> data, Visit visit) {
  size_t pos = 0;
  while (pos < data.size()) {
    auto header = read_header(data, pos);
    if (!header) return;
    const uint64_t size = std::min<uint64_t>(header->size.value_or(UINT64_MAX), data.size() - header->data);
    visit(header->id, data.subspan(header->data, size));
    pos = header->data + size;
  }
}

uint64_t uint_of(std::span<const uint8_t> data) { return data.size() <= 8 ? read_uint(data.data(), data.size()) : 0; }

// A float element as the reader reads it: none for a size it refuses.
std::optional<double> float_of(std::span<const uint8_t> data) {
  if (data.empty()) return 0.0;
  if (data.size() == 4) return std::bit_cast<float>(static_cast<uint32_t>(read_uint(data.data(), 4)));
  if (data.size() == 8) return std::bit_cast<double>(read_uint(data.data(), 8));
  return std::nullopt;
}

struct Scales {
  uint64_t largest_segment_scale = kDefaultTimestampScale;
  struct Track {
    std::optional<uint64_t> number;
    double scale = 1.0;
  };
  std::vector<Track> tracks;

  void read(uint32_t id, std::span<const uint8_t> data) {
    if (id == kInfo) {
      for_each_child(data, [&](uint32_t child, std::span<const uint8_t> value) {
        if (child != kTimestampScale || value.size() > 8) return;
        const uint64_t scale = uint_of(value);
        largest_segment_scale = std::max(largest_segment_scale, scale == 0 ? kDefaultTimestampScale : scale);
      });
    } else if (id == kTracks) {
      for_each_child(data, [&](uint32_t child, std::span<const uint8_t> entry) {
        if (child != kTrackEntry) return;
        Track track;
        for_each_child(entry, [&](uint32_t field, std::span<const uint8_t> value) {
          if (field == kTrackNumber) track.number = uint_of(value);
          if (field != kTrackTimestampScale) return;
          if (auto scale = float_of(value)) track.scale = *scale;
        });
        // The reader takes a scale below 0.01 for 1.
        if (track.scale < 0.01) track.scale = 1.0;
        tracks.push_back(track);
      });
    }
  }
};

}  // namespace

std::expected<void, std::string> check_matroska_timestamp_scales(std::span<const uint8_t> bytes) {
  size_t pos = id3v2_tag_size(bytes);
  std::optional<ebml::ElementHeader> segment;
  while (pos < bytes.size()) {
    auto header = read_header(bytes, pos);
    if (!header) return {};
    if (header->id == kSegment) {
      segment = header;
      break;
    }
    if (!header->size || *header->size > bytes.size() - header->data) return {};
    pos = header->data + *header->size;
  }
  if (!segment) return {};
  const auto inside = bytes.subspan(segment->data);
  Scales scales;
  std::unordered_set<uint64_t> sought;
  // The seek heads' positions are from the start of the segment's data; the
  // reader reads an element they point to wherever it is, seek heads too.
  std::function<void(uint32_t, std::span<const uint8_t>)> read_element;
  auto read_at = [&](uint64_t position) {
    if (position >= inside.size() || !sought.insert(position).second) return;
    auto header = read_header(inside, position);
    if (!header || (header->id != kInfo && header->id != kTracks && header->id != kSeekHead)) return;
    const uint64_t size = std::min<uint64_t>(header->size.value_or(UINT64_MAX), inside.size() - header->data);
    read_element(header->id, inside.subspan(header->data, size));
  };
  // Segments nested in segments are followed as deep as the reader nests
  // elements (16 levels) and no deeper, so that no input makes this walk
  // recurse without bound.
  int nested = 0;
  read_element = [&](uint32_t id, std::span<const uint8_t> data) {
    scales.read(id, data);
    // A segment inside the segment: the reader takes its elements for the
    // segment's own.
    if (id == kSegment && nested < 16) {
      ++nested;
      for_each_child(data, read_element);
      --nested;
    }
    if (id != kSeekHead) return;
    for_each_child(data, [&](uint32_t seek_id, std::span<const uint8_t> seek) {
      if (seek_id != kSeek) return;
      for_each_child(seek, [&](uint32_t field, std::span<const uint8_t> value) {
        if (field == kSeekPosition && value.size() <= 8) read_at(uint_of(value));
      });
    });
  };
  // The segment's elements; past a malformed one the reader looks for the
  // next top-level element byte by byte, by its ID, and reads on from there.
  size_t at = 0;
  while (at < inside.size()) {
    auto header = read_header(inside, at);
    if (!header) {
      size_t next = at + 1;
      while (inside.size() - next >= 4 && !is_top_level(static_cast<uint32_t>(read_uint(inside.data() + next, 4)))) {
        ++next;
      }
      if (inside.size() - next < 4) break;
      at = next;
      continue;
    }
    const uint64_t size = std::min<uint64_t>(header->size.value_or(UINT64_MAX), inside.size() - header->data);
    read_element(header->id, inside.subspan(header->data, size));
    at = header->data + size;
  }
  for (const Scales::Track& track : scales.tracks) {
    const double product = static_cast<double>(scales.largest_segment_scale) * track.scale;
    if (!(product > 4294967295.0)) continue;
    const std::string number = track.number ? std::to_string(*track.number) : std::string("without a number");
    return std::unexpected("Matroska track " + number + " states a timestamp scale of " +
                           std::to_string(track.scale) + " times " + std::to_string(scales.largest_segment_scale) +
                           " ns, more than 4294967295 ns");
  }
  return {};
}

}  // namespace wkz::media
