// Integers and tags read straight from audio file bytes, for the checks that
// look at a container's own statements rather than at what FFmpeg reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wkz::media {

inline uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t read_le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t read_le64(const uint8_t* p) {
  return read_le32(p) | (static_cast<uint64_t>(read_le32(p + 4)) << 32);
}

inline uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t read_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The length of an ID3v2 tag at the start of `bytes` (header, body and
// footer), or 0 when there is none. FFmpeg skips such a tag before probing
// any container, so the checks skip it too.
inline size_t id3v2_tag_size(std::span<const uint8_t> bytes) {
  if (bytes.size() < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return 0;
  size_t body = 0;
  for (int i = 6; i < 10; ++i) {
    if (bytes[i] & 0x80) return 0;  // sizes are 7 bits per byte
    body = (body << 7) | bytes[i];
  }
  const size_t footer = (bytes[5] & 0x10) ? 10 : 0;
  return 10 + body + footer;
}

}  // namespace wkz::media
