// A small EBML writer for hand-built Matroska files in tests: elements with
// eight-byte sizes, a PCM track, simple blocks with each kind of lacing, and
// the content compression a track may state.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace wkz::media::test::mkv {

using Bytes = std::vector<uint8_t>;

// Joins parts in the order given. Building a body this way before passing it to el lets the
// enclosing size be taken from finished bytes, so nesting works from the inside out.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes id_bytes(uint32_t id) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    // The test is on the whole shifted value, not on the single byte, so only leading zeros are
    // dropped. For 0x4255 the shifts by 24 and 16 give 0, then 0x42 and 0x55 are written; a zero
    // byte inside an ID would be kept. An ID of 0 gives no bytes.
    if ((id >> shift) != 0) out.push_back(static_cast<uint8_t>(id >> shift));
  }
  return out;
}

// An element; with `unknown_size`, one whose size is left unknown.
inline Bytes el(uint32_t id, const Bytes& data, bool unknown_size = false) {
  Bytes out = id_bytes(id);
  // The leading 0x01 says that seven more size bytes follow, so three bytes of data are sized 01
  // 00 00 00 00 00 00 03. Seven bytes of 0xFF are the reserved pattern for an unknown size; the
  // data is still written after it.
  out.push_back(0x01);
  for (int i = 6; i >= 0; --i) out.push_back(unknown_size ? 0xFF : static_cast<uint8_t>(data.size() >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The value takes eight big-endian bytes however small it is, so an element's length depends on
// its ID alone: with a one-byte ID it is 1 + 8 + 8 = 17 bytes.
inline Bytes uint_el(uint32_t id, uint64_t value) {
  Bytes data;
  for (int i = 7; i >= 0; --i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return el(id, data);
}

inline Bytes float_el(uint32_t id, double value) {
  return el(id, [&] {
    Bytes data;
    // Shifting the bit pattern, rather than copying the double's memory, gives big-endian order on
    // any host.
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return data;
  }());
}

inline Bytes string_el(uint32_t id, const std::string& text) { return el(id, Bytes(text.begin(), text.end())); }

// Unscoped, so that an enumerator converts by itself to the uint64_t that Compression and uint_el
// take.
enum Algorithm : uint64_t { kZlib = 0, kBzip2 = 1, kLzo = 2, kHeaderStripping = 3 };

struct Compression {
  uint64_t algorithm = kZlib;
  uint64_t scope = 1;  // 1 frames, 2 codec private data
  Bytes settings;      // the stripped bytes, for header stripping
};

inline Bytes content_encodings(const Compression& compression) {
  // Without settings the element is left out altogether instead of being written with no data; cat
  // adds nothing for an empty part.
  Bytes settings = compression.settings.empty() ? Bytes{} : el(0x4255, compression.settings);
  return el(0x6D80, el(0x6240, cat({uint_el(0x5032, compression.scope),
                                     el(0x5034, cat({uint_el(0x4254, compression.algorithm), settings}))})));
}

// A track of 16-bit little-endian PCM, mono at 16 kHz.
inline Bytes pcm_track(uint64_t number, const std::optional<Compression>& compression = std::nullopt,
                       const Bytes& codec_private = {}) {
  Bytes audio = el(0xE1, cat({float_el(0xB5, 16000.0), uint_el(0x9F, 1), uint_el(0x6264, 16)}));
  Bytes parts = cat({uint_el(0xD7, number), uint_el(0x73C5, number), uint_el(0x83, 2),
                     string_el(0x86, "A_PCM/INT/LIT"), audio});
  // Stored as given: a caller whose compression covers the codec private data must pass bytes that
  // are already compressed.
  if (!codec_private.empty()) parts = cat({parts, el(0x63A2, codec_private)});
  if (compression) parts = cat({parts, content_encodings(*compression)});
  return el(0xAE, parts);
}

enum class Lacing : uint8_t { kNone = 0, kXiph = 1, kFixed = 2, kEbml = 3 };

// A simple block of track `track` (below 127) holding `frames`.
inline Bytes simple_block(uint64_t track, int16_t time, const std::vector<Bytes>& frames,
                          Lacing lacing = Lacing::kNone) {
  // The top bit marks a one-byte track number, and 127 would set every bit, which is reserved.
  // Time is big-endian two's complement, so -2 becomes FF FE. Lacing sits in bits 1 and 2 of the
  // flags: kFixed gives 0x84, kEbml 0x86.
  Bytes data = {static_cast<uint8_t>(0x80 | track), static_cast<uint8_t>(static_cast<uint16_t>(time) >> 8),
                static_cast<uint8_t>(time), static_cast<uint8_t>(0x80 | (static_cast<uint8_t>(lacing) << 1))};
  // One less than the count is stored, so a laced block needs 1 to 256 frames. Fixed lacing adds
  // no sizes, so its frames must be equally long.
  if (lacing != Lacing::kNone) data.push_back(static_cast<uint8_t>(frames.size() - 1));
  if (lacing == Lacing::kXiph) {
    // The last frame's size is not written, since a reader takes what remains of the block.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      size_t size = frames[i].size();
      // A byte below 255 ends each size: 300 is written as 255, 45, and 255 as 255, 0.
      for (; size >= 255; size -= 255) data.push_back(255);
      data.push_back(static_cast<uint8_t>(size));
    }
  } else if (lacing == Lacing::kEbml && frames.size() > 1) {
    // Sizes as eight-byte numbers: the first unsigned, the rest as signed
    // differences from the one before.
    auto put = [&data](uint64_t value) {
      data.push_back(0x01);
      for (int i = 6; i >= 0; --i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(frames[0].size());
    // Half the range of a 56-bit number, added so that a negative difference is stored as an
    // unsigned value. After frames of 3 and 300 bytes, one of 7 stores -293 + bias.
    const int64_t bias = (int64_t{1} << 55) - 1;
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
      put(static_cast<uint64_t>(static_cast<int64_t>(frames[i].size()) - static_cast<int64_t>(frames[i - 1].size()) +
                                bias));
    }
  }
  for (const Bytes& frame : frames) data.insert(data.end(), frame.begin(), frame.end());
  return el(0xA3, data);
}

inline Bytes ebml_header() {
  return el(0x1A45DFA3, cat({uint_el(0x4286, 1), uint_el(0x42F7, 1), uint_el(0x42F2, 4), uint_el(0x42F3, 8),
                             string_el(0x4282, "matroska"), uint_el(0x4287, 4), uint_el(0x4285, 2)}));
}

inline Bytes cluster(const std::vector<Bytes>& blocks, bool unknown_size = false) {
  Bytes data = uint_el(0xE7, 0);
  for (const Bytes& block : blocks) data.insert(data.end(), block.begin(), block.end());
  return el(0x1F43B675, data, unknown_size);
}

// A file of `tracks` and then `clusters`.
inline Bytes file(const std::vector<Bytes>& tracks, const std::vector<Bytes>& clusters) {
  // At 1,000,000 ns a unit, block times are in milliseconds; 64 samples at 16 kHz last 4 of them.
  Bytes segment = el(0x1549A966, uint_el(0x2AD7B1, 1000000));
  Bytes entries;
  for (const Bytes& track : tracks) entries.insert(entries.end(), track.begin(), track.end());
  segment = cat({segment, el(0x1654AE6B, entries)});
  for (const Bytes& c : clusters) segment.insert(segment.end(), c.begin(), c.end());
  return cat({ebml_header(), el(0x18538067, segment)});
}

}  // namespace wkz::media::test::mkv
