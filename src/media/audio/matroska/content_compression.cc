#include "media/audio/matroska/content_compression.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/lzo.h>
#include <zlib.h>
}

#include "media/audio/common/input_budget.h"
#include "media/audio/matroska/ebml.h"

namespace wkz::media {
namespace {

using ebml::ElementHeader;
using ebml::for_each_child;
using ebml::read_header;
using ebml::read_uint;
using ebml::uint_value;

constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackNumber = 0xD7;
constexpr uint32_t kCodecPrivate = 0x63A2;
constexpr uint32_t kContentEncodings = 0x6D80;
constexpr uint32_t kContentEncoding = 0x6240;
constexpr uint32_t kEncodingScope = 0x5032;
constexpr uint32_t kEncodingType = 0x5033;
constexpr uint32_t kContentCompression = 0x5034;
constexpr uint32_t kCompressionAlgorithm = 0x4254;
constexpr uint32_t kCompressionSettings = 0x4255;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kBlockGroup = 0xA0;
constexpr uint32_t kBlock = 0xA1;
constexpr uint32_t kSimpleBlock = 0xA3;
// The other elements a cluster holds, by which the end of a cluster of
// unknown size is found: timestamp, position, previous size, silent tracks,
// encrypted block, and the void and CRC-32 elements any element may hold.
constexpr uint32_t kClusterChildren[] = {0xE7, 0xA7, 0xAB, 0x5854, 0xAF, 0xEC, 0xBF, kBlockGroup, kSimpleBlock};

enum Algorithm : uint64_t { kZlib = 0, kBzip2 = 1, kLzo = 2, kHeaderStripping = 3 };

// FFmpeg's reader: the padding after each buffer, and the input size from
// which, and the buffer size up to which, it inflates.
constexpr uint64_t kPadding = 64;
constexpr uint64_t kLzoPadding = 8;
constexpr uint64_t kLargestInflatedInput = 10000000;

struct Track {
  std::optional<uint64_t> number;
  std::span<const uint8_t> codec_private;
  int encodings = 0;
  // Of the first ContentEncoding, with the reader's defaults.
  uint64_t scope = 1;
  uint64_t type = 0;
  uint64_t algorithm = kZlib;
  std::span<const uint8_t> settings;

  bool compressed() const { return encodings > 0 && type == 0; }
  bool compresses_frames() const {
    return compressed() && (scope & 1) && (algorithm != kHeaderStripping || !settings.empty());
  }
};

Track read_track(std::span<const uint8_t> entry) {
  Track track;
  for_each_child(entry, [&](uint32_t id, std::span<const uint8_t> data) {
    if (id == kTrackNumber) track.number = uint_value(data);
    if (id == kCodecPrivate) track.codec_private = data;
    if (id != kContentEncodings) return;
    for_each_child(data, [&](uint32_t encoding_id, std::span<const uint8_t> encoding) {
      if (encoding_id != kContentEncoding || track.encodings++ > 0) return;
      for_each_child(encoding, [&](uint32_t field, std::span<const uint8_t> value) {
        if (field == kEncodingScope) track.scope = uint_value(value);
        if (field == kEncodingType) track.type = uint_value(value);
        if (field != kContentCompression) return;
        for_each_child(value, [&](uint32_t setting, std::span<const uint8_t> v) {
          if (setting == kCompressionAlgorithm) track.algorithm = uint_value(v);
          if (setting == kCompressionSettings) track.settings = v;
        });
      });
    });
  });
  return track;
}

// Counts what the reader allocates as it inflates, up to a budget.
class InflationCount {
 public:
  explicit InflationCount(uint64_t budget) : budget_(budget) {}

  uint64_t bytes() const { return bytes_; }
  uint64_t largest() const { return largest_; }
  bool exceeded() const { return exceeded_; }

  // What the reader allocates to inflate `in` as `track` states.
  void inflate(const Track& track, std::span<const uint8_t> in) {
    if (exceeded_ || in.size() >= kLargestInflatedInput) return;
    switch (track.algorithm) {
      case kHeaderStripping:
        if (!track.settings.empty()) charge(in.size() + track.settings.size() + kPadding);
        break;
      case kZlib: zlib(in); break;
      case kLzo: lzo(in); break;
      default: break;  // refused (bzip2) or not inflated by the reader
    }
  }

 private:
  // False, and the count exceeded, when `size` more bytes pass the budget.
  bool fits(uint64_t size) {
    if (size > budget_ - bytes_) exceeded_ = true;
    return !exceeded_;
  }
  void charge(uint64_t size) {
    if (!fits(size)) return;
    bytes_ += size;
    largest_ = std::max(largest_, size);
  }

  // The reader's loop: a buffer three times the input, then three times that,
  // while inflate() makes progress and the buffer is below 10 MB; each call
  // is given the rest of the buffer. Inflated here in pieces, into a scratch
  // buffer, for the sizes alone.
  void zlib(std::span<const uint8_t> in) {
    if (in.empty()) return;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    scratch_.resize(size_t{1} << 16);
    std::vector<uint8_t>& scratch = scratch_;
    uint64_t size = in.size();
    int result = Z_OK;
    do {
      size *= 3;
      if (!fits(size + kPadding)) break;
      uint64_t room = size - stream.total_out;
      bool progressed = false;
      result = Z_OK;
      while (room > 0) {
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(std::min<uint64_t>(room, scratch.size()));
        const uInt out_before = stream.avail_out;
        const uInt in_before = stream.avail_in;
        const int r = ::inflate(&stream, Z_NO_FLUSH);
        room -= out_before - stream.avail_out;
        progressed = progressed || out_before != stream.avail_out || in_before != stream.avail_in;
        if (r == Z_MEM_ERROR) {
          inflateEnd(&stream);
          throw std::bad_alloc();
        }
        if (r == Z_BUF_ERROR) {
          result = progressed ? Z_OK : Z_BUF_ERROR;
          break;
        }
        if (r != Z_OK) {
          result = r;
          break;
        }
      }
    } while (result == Z_OK && size < kLargestInflatedInput);
    inflateEnd(&stream);
    if (!exceeded_) charge(size + kPadding);
  }

  // The reader's loop for LZO, which decodes whole buffers: tried at three
  // times the input, then three times that, while the output does not fit
  // and the buffer is below 10 MB.
  void lzo(std::span<const uint8_t> in) {
    std::vector<uint8_t> input(in.begin(), in.end());
    input.resize(in.size() + AV_LZO_INPUT_PADDING);
    std::vector<uint8_t> output;
    uint64_t size = in.size();
    int result = 0;
    do {
      size *= 3;
      if (!fits(size + kLzoPadding + kPadding)) return;
      output.resize(size + kLzoPadding);
      int out_left = static_cast<int>(size);
      int in_left = static_cast<int>(in.size());
      result = av_lzo1x_decode(output.data(), &out_left, input.data(), &in_left);
    } while (result == AV_LZO_OUTPUT_FULL && size < kLargestInflatedInput);
    charge(size + kLzoPadding + kPadding);
  }

  uint64_t budget_;
  std::vector<uint8_t> scratch_;
  uint64_t bytes_ = 0;
  uint64_t largest_ = 0;
  bool exceeded_ = false;
};

// The frames of a block as the reader cuts them (none where it refuses the
// lacing), after its track number: `block` begins with the timestamp.
std::vector<std::span<const uint8_t>> block_frames(std::span<const uint8_t> block) {
  std::vector<std::span<const uint8_t>> frames;
  if (block.size() < 3) return frames;
  const int lacing = (block[2] & 0x06) >> 1;
  std::span<const uint8_t> data = block.subspan(3);
  if (lacing == 0) {
    frames.push_back(data);
    return frames;
  }
  if (data.empty()) return frames;
  const size_t laces = static_cast<size_t>(data[0]) + 1;
  data = data.subspan(1);
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  if (lacing == 1) {  // Xiph: each size but the last as bytes of 255 and a last below
    size_t pos = 0;
    for (size_t n = 0; n + 1 < laces; ++n) {
      uint64_t size = 0;
      uint8_t byte = 0;
      do {
        if (data.size() - pos <= total) return {};
        byte = data[pos++];
        total += byte;
        size += byte;
      } while (byte == 0xFF);
      sizes.push_back(size);
    }
    data = data.subspan(pos);
  } else if (lacing == 2) {  // fixed: equal frames
    if (data.size() % laces != 0) return {};
    sizes.assign(laces - 1, data.size() / laces);
    total = data.size() - data.size() / laces;
  } else {  // EBML: the first size, then signed differences
    size_t pos = 0;
    auto first = ebml::read_vint(data, pos, 8, false);
    if (!first || *first > INT32_MAX) return {};
    sizes.push_back(*first);
    total = *first;
    for (size_t n = 1; n + 1 < laces; ++n) {
      const size_t at = pos;
      auto raw = ebml::read_vint(data, pos, 8, false);
      if (!raw) return {};
      const int length = static_cast<int>(pos - at);
      const int64_t difference = static_cast<int64_t>(*raw) - ((int64_t{1} << (7 * length - 1)) - 1);
      const int64_t size = static_cast<int64_t>(sizes.back()) + difference;
      if (size < 0 || size > INT32_MAX) return {};
      sizes.push_back(static_cast<uint64_t>(size));
      total += static_cast<uint64_t>(size);
    }
    data = data.subspan(pos);
  }
  if (lacing != 2 && data.size() < total) return {};
  size_t pos = 0;
  for (const uint64_t size : sizes) {
    frames.push_back(data.subspan(pos, size));
    pos += size;
  }
  frames.push_back(data.subspan(pos));
  return frames;
}

// Whether `left` bytes are too few to hold an element header (an ID of up to
// 4 bytes and a size of up to 8): a header there is cut by the end of the
// data, and nothing is read past it.
bool cut_short(size_t left) { return left < 12; }

std::string at(const char* what, size_t pos) { return std::string(what) + " at byte " + std::to_string(pos); }

}  // namespace

std::expected<MatroskaInflation, std::string> check_matroska_compression(std::span<const uint8_t> bytes) {
  const std::optional<ElementHeader> segment = ebml::find_segment(bytes);
  if (!segment) return MatroskaInflation{};
  const size_t end =
      segment->size ? segment->data + std::min<uint64_t>(*segment->size, bytes.size() - segment->data) : bytes.size();
  const auto inside = bytes.first(end);

  // The tracks, and the blocks of every cluster; a cluster of unknown size
  // ends where an element that no cluster holds begins.
  std::vector<Track> tracks;
  std::vector<std::span<const uint8_t>> blocks;
  std::optional<size_t> unwalked;  // where the walk stopped short of the end
  // False where a block group holds a malformed element.
  auto walk_cluster_child = [&](uint32_t id, std::span<const uint8_t> data) {
    if (id == kSimpleBlock) blocks.push_back(data);
    if (id != kBlockGroup) return true;
    return for_each_child(data, [&](uint32_t child, std::span<const uint8_t> block) {
      if (child == kBlock) blocks.push_back(block);
    });
  };
  size_t pos = segment->data;
  while (pos < end) {
    auto header = read_header(inside, pos);
    if (!header) {
      if (!cut_short(end - pos)) unwalked = pos;
      break;
    }
    const uint64_t left = end - header->data;
    if (header->id == kCluster && !header->size) {
      size_t child = header->data;
      while (child < end) {
        auto inner = read_header(inside, child);
        if (!inner) {
          if (!cut_short(end - child)) unwalked = child;
          break;
        }
        if (std::find(std::begin(kClusterChildren), std::end(kClusterChildren), inner->id) ==
            std::end(kClusterChildren)) {
          break;
        }
        if (!inner->size) {
          unwalked = child;
          break;
        }
        const uint64_t size = std::min<uint64_t>(*inner->size, end - inner->data);
        if (!walk_cluster_child(inner->id, inside.subspan(inner->data, size))) unwalked = child;
        child = inner->data + size;
      }
      if (unwalked) break;
      pos = child;
      continue;
    }
    if (!header->size) {
      unwalked = pos;
      break;
    }
    const uint64_t size = std::min<uint64_t>(*header->size, left);
    const auto data = inside.subspan(header->data, size);
    if (header->id == kTracks) {
      for_each_child(data, [&](uint32_t id, std::span<const uint8_t> entry) {
        if (id == kTrackEntry) tracks.push_back(read_track(entry));
      });
    } else if (header->id == kCluster) {
      const size_t base = header->data;
      size_t child = 0;
      while (child < data.size()) {
        auto inner = read_header(data, child);
        if (!inner) {
          if (!cut_short(data.size() - child)) unwalked = base + child;
          break;
        }
        const uint64_t inner_size = std::min<uint64_t>(inner->size.value_or(UINT64_MAX), data.size() - inner->data);
        if (!walk_cluster_child(inner->id, data.subspan(inner->data, inner_size))) {
          unwalked = base + child;
        }
        child = inner->data + inner_size;
      }
      if (unwalked) break;
    }
    pos = header->data + size;
  }

  const bool compresses_frames =
      std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.compresses_frames(); });
  const bool compresses =
      std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.compressed(); });
  for (const Track& track : tracks) {
    if (track.compressed() && track.algorithm == kBzip2 && (track.scope & 3)) {
      const std::string number = track.number ? std::to_string(*track.number) : std::string("without a number");
      return std::unexpected("Matroska track " + number + " is compressed with bzip2, which is not read");
    }
  }
  if (compresses && unwalked) {
    return std::unexpected(at("Matroska element that hides compressed content from its count", *unwalked));
  }

  const uint64_t budget = max_built_bytes(bytes.size());
  InflationCount count(budget);
  for (const Track& track : tracks) {
    // The reader inflates the codec private data of a track with one encoding.
    if (track.compressed() && track.encodings == 1 && (track.scope & 2) && !track.codec_private.empty()) {
      count.inflate(track, track.codec_private);
    }
  }
  for (const std::span<const uint8_t> block : blocks) {
    if (count.exceeded() || !compresses_frames) break;
    size_t p = 0;
    auto number = ebml::read_vint(block, p, 8, false);
    if (!number) continue;
    // The reader takes the first track of the number.
    auto track = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.number == *number; });
    if (track == tracks.end() || !track->compresses_frames()) continue;
    for (const auto frame : block_frames(block.subspan(p))) count.inflate(*track, frame);
  }
  if (count.exceeded()) {
    return std::unexpected("Matroska content compression inflates frames and codec private data to more than " +
                           std::to_string(budget) + " bytes, the most that " + std::to_string(bytes.size()) +
                           " bytes of input may take");
  }
  return MatroskaInflation{count.bytes(), count.largest()};
}

}  // namespace wkz::media
