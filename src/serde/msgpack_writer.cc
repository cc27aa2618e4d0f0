/*
 * Turns scalars, strings, blobs and container sizes into MessagePack bytes by choosing a marker
 * from the value's type and range, then passing any multi-byte number to put_be. The map and array
 * calls emit only a header, so the caller must follow with exactly that many entries or elements.
 * Nothing here tracks open containers, so a mismatched count is not reported.
 */
#include "serde/msgpack_writer.h"

#include <bit>
#include <cstring>

namespace wkz::serde {
namespace {

constexpr uint64_t kMaxLength = 0xFFFFFFFFull;

}  // namespace

MsgpackEncodeError msgpack_length_error(size_t length, std::string_view what) {
  return {"length " + std::to_string(length) + " does not fit a MessagePack " + std::string(what) + " header"};
}

// Shifts out the highest requested byte first: 0x1234 with bytes = 2 appends 0x12, then 0x34. Bits
// above that width are dropped silently, so callers pick the width by range first.
void MsgpackWriter::put_be(uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) buffer_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void MsgpackWriter::write_uint(uint64_t value) {
  if (value <= 0x7F) {
    // Up to 127 the value is its own marker: 5 is the single byte 05, while 200 becomes CC C8.
    buffer_.push_back(static_cast<uint8_t>(value));
  } else if (value <= 0xFF) {
    buffer_.push_back(0xCC);
    put_be(value, 1);
  } else if (value <= 0xFFFF) {
    buffer_.push_back(0xCD);
    put_be(value, 2);
  } else if (value <= 0xFFFFFFFFull) {
    buffer_.push_back(0xCE);
    put_be(value, 4);
  } else {
    buffer_.push_back(0xCF);
    put_be(value, 8);
  }
}

void MsgpackWriter::write_f64(double value) {
  buffer_.push_back(0xCB);
  // The bit pattern is kept exactly, negative zero included; 1.0 gives CB 3F F0 and six zero
  // bytes.
  put_be(std::bit_cast<uint64_t>(value), 8);
}

void MsgpackWriter::write_f32(float value) {
  buffer_.push_back(0xCA);
  put_be(std::bit_cast<uint32_t>(value), 4);
}

MsgpackEncodeResult MsgpackWriter::write_map_header(size_t entries) {
  if (entries <= 15) {
    // The low four bits carry the count, hence the limit of 15; two key-value pairs give 0x82.
    buffer_.push_back(static_cast<uint8_t>(0x80 | entries));
  } else if (entries <= 0xFFFF) {
    buffer_.push_back(0xDE);
    put_be(entries, 2);
  } else if (entries <= kMaxLength) {
    buffer_.push_back(0xDF);
    put_be(entries, 4);
  } else {
    return std::unexpected(msgpack_length_error(entries, "map"));
  }
  return {};
}

MsgpackEncodeResult MsgpackWriter::write_array_header(size_t elements) {
  if (elements <= 15) {
    buffer_.push_back(static_cast<uint8_t>(0x90 | elements));
  } else if (elements <= 0xFFFF) {
    buffer_.push_back(0xDC);
    put_be(elements, 2);
  } else if (elements <= kMaxLength) {
    buffer_.push_back(0xDD);
    put_be(elements, 4);
  } else {
    return std::unexpected(msgpack_length_error(elements, "array"));
  }
  return {};
}

MsgpackEncodeResult MsgpackWriter::write_str(std::string_view text) {
  size_t n = text.size();
  // Counts bytes, not characters, and the text is not checked for UTF-8.
  if (n <= 31) {
    buffer_.push_back(static_cast<uint8_t>(0xA0 | n));
  } else if (n <= 0xFF) {
    buffer_.push_back(0xD9);
    put_be(n, 1);
  } else if (n <= 0xFFFF) {
    buffer_.push_back(0xDA);
    put_be(n, 2);
  } else if (n <= kMaxLength) {
    buffer_.push_back(0xDB);
    put_be(n, 4);
  } else {
    return std::unexpected(msgpack_length_error(n, "str"));
  }
  buffer_.insert(buffer_.end(), text.begin(), text.end());
  return {};
}

MsgpackEncodeResult MsgpackWriter::write_bin(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  // Blobs have no one-byte header form, so an empty one is still written as C4 00.
  if (n <= 0xFF) {
    buffer_.push_back(0xC4);
    put_be(n, 1);
  } else if (n <= 0xFFFF) {
    buffer_.push_back(0xC5);
    put_be(n, 2);
  } else if (n <= kMaxLength) {
    buffer_.push_back(0xC6);
    put_be(n, 4);
  } else {
    return std::unexpected(msgpack_length_error(n, "bin"));
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace wkz::serde
